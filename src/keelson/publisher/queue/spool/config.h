#pragma once

// Settings of the "spool" queue: the file, the write side and the read side,
// with their defaults and checks, and what NewSpool is given.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/cfgtype/bytesize.h"
#include "keelson/publisher/queue/queue.h"
#include "pagevault/file.h"

namespace keelson::publisher::queue::spool {

// The codec of new records, and the first byte of every stored record.
enum class codecID : std::uint8_t { unknown = 0, json = 1, ubjson = 2, cborl = 3 };

// A codec setting: "json", "ubjson" or "cbor" in any letter case.
struct codecSetting {
  codecID id = codecID::cborl;
  base::Status Unpack(const std::string& text);
};

inline constexpr std::int64_t kMinMaxSize = 1 << 20;
inline constexpr auto kMinInFlushTimeout = std::chrono::milliseconds(100);

struct pathConfig {
  std::string Path;
  std::uint32_t Permissions = 0600;
  common::cfgtype::ByteSize MaxSize{100 << 20};
  common::cfgtype::ByteSize PageSize{4096};
  bool Prealloc = true;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Path", &pathConfig::Path).Config("path"),
        base::Field("Permissions", &pathConfig::Permissions).Config("permissions"),
        base::Field("MaxSize", &pathConfig::MaxSize).Config("size"),
        base::Field("PageSize", &pathConfig::PageSize).Config("page_size"),
        base::Field("Prealloc", &pathConfig::Prealloc).Config("prealloc"),
    };
  }
  // Every problem at once ("1 error: ..." / "2 errors: ...; ...").
  base::Status Validate() const;
};

struct writeConfig {
  common::cfgtype::ByteSize BufferSize{1 << 20};
  std::int64_t FlushEvents = 16384;
  std::chrono::nanoseconds FlushTimeout = std::chrono::seconds(1);
  codecSetting Codec;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("BufferSize", &writeConfig::BufferSize).Config("buffer_size"),
        base::Field("FlushEvents", &writeConfig::FlushEvents).Config("flush.events"),
        base::Field("FlushTimeout", &writeConfig::FlushTimeout).Config("flush.timeout"),
        base::Field("Codec", &writeConfig::Codec).Config("codec"),
    };
  }
};

struct readConfig {
  std::chrono::nanoseconds FlushTimeout{0};

  static constexpr auto Fields() {
    return std::tuple{base::Field("FlushTimeout", &readConfig::FlushTimeout).Config("flush.timeout")};
  }
};

struct config {
  pathConfig File;
  writeConfig Write;
  readConfig Read;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("File", &config::File).Config("file"),
        base::Field("Write", &config::Write).Config("write"),
        base::Field("Read", &config::Read).Config("read"),
    };
  }
};

// A mode as `ls -l` shows it ("-rw-------"), for messages.
std::string ModeText(std::uint32_t mode);

// What NewSpool is given.
struct Settings {
  mode_t Mode = 0600;  // 0: 0600
  pagevault::Options File;
  std::uint64_t WriteBuffer = 1 << 20;
  Eventer* eventer = nullptr;
  std::chrono::nanoseconds WriteFlushTimeout = std::chrono::seconds(1);
  std::uint64_t WriteFlushEvents = 16384;
  std::chrono::nanoseconds ReadFlushTimeout{0};
  codecID Codec = codecID::cborl;
  // Told, on the consumer side's acknowledgement thread, how many entries
  // each acknowledgement removed from the file, in order.
  std::function<void(std::uint64_t)> QueueACKed;
};

// The settings of a queue section, checked; the path is resolved.
struct Resolved {
  std::string path;
  Settings settings;
};
base::Result<Resolved> ReadSettings(const common::Config& section, Eventer* eventer);

// The factory of the type "spool".
base::Result<std::shared_ptr<Queue>> Create(Eventer* eventer, const logp::Logger* logger,
                                            const common::Config& section);

// Files the type "spool" in the queue registry; once.
void Register();

}  // namespace keelson::publisher::queue::spool
