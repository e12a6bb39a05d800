#pragma once

// The "file" output: every event of a task, encoded and followed by a line
// end, appended to a local file that the rotator rotates by size. The
// rotator buffers, so a batch reaches the file in one write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/common/file/rotator.h"
#include "keelson/common/workpool/workpool.h"
#include "keelson/logp/task.h"
#include "keelson/outputs/codec/codec.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"

namespace keelson::outputs::fileout {

// The pauses after a failed open or write: from init, growing up to max.
struct backoffConfig {
  std::chrono::nanoseconds Init = std::chrono::seconds(1);
  std::chrono::nanoseconds Max = std::chrono::seconds(60);

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Init", &backoffConfig::Init).Config("init").Validate("nonzero"),
        base::Field("Max", &backoffConfig::Max).Config("max").Validate("nonzero"),
    };
  }
};

struct config {
  std::string Path;
  std::string Filename;
  std::uint64_t RotateEveryKb = 10 * 1024;
  std::uint64_t NumberOfFiles = 7;
  codec::Config Codec;
  std::uint32_t Permissions = 0600;
  backoffConfig Backoff;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Path", &config::Path).Config("path"),
        base::Field("Filename", &config::Filename).Config("filename"),
        base::Field("RotateEveryKb", &config::RotateEveryKb).Config("rotate_every_kb").Validate("min=1"),
        base::Field("NumberOfFiles", &config::NumberOfFiles).Config("number_of_files"),
        base::Field("Codec", &config::Codec).Config("codec"),
        base::Field("Permissions", &config::Permissions).Config("permissions"),
        base::Field("Backoff", &config::Backoff).Config("backoff"),
    };
  }
  // "The number_of_files to keep should be between 2 and 1024".
  base::Status Validate() const;
};

inline config defaultConfig() { return config{}; }

class fileOutput final : public NetworkClient {
 public:
  using CodecFactory = std::function<base::Result<std::shared_ptr<codec::Codec>>()>;

  // With a pool, large batches are encoded in parts on it, one codec from
  // newCodec per part; the writing stays on the caller's thread, in order.
  fileOutput(std::string filePath, drift::Info info, std::shared_ptr<Observer> observer,
             std::unique_ptr<common::file::Rotator> rotator, std::shared_ptr<codec::Codec> codec,
             std::shared_ptr<common::workpool::Pool> pool = nullptr, CodecFactory newCodec = nullptr);

  // Closes the current file and ends the observer.
  base::Status Close() override;
  // Opens the file (and makes its directories) unless it is open.
  base::Status Connect() override;
  // Writes each event with one rotator write (an event larger than the
  // rotation size into a file of its own) and flushes the rotator. An event
  // that cannot be encoded is dropped and counted. When a write fails, the
  // events it refused, those after them and those whose bytes a failed
  // flush lost are handed back (RetryEvents) and the failure is returned;
  // otherwise the batch is acknowledged in full. A file found removed (or
  // its directory) after the batch is written is made anew and the batch
  // written again, with a warning. The batch's last failure is returned.
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return "file(" + filePath_ + ")"; }

  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
  drift::Info drift_;
  std::shared_ptr<Observer> observer_;
  std::unique_ptr<common::file::Rotator> rotator_;
  std::shared_ptr<codec::Codec> codec_;
  // One part of a batch encoded on the pool: its events' bytes, each with its
  // line end, and where each ends (-1: it could not be encoded).
  struct part {
    std::shared_ptr<codec::Codec> codec;
    std::string bytes;
    std::vector<std::int64_t> ends;
    std::vector<base::Error> errors;  // of the events that failed, in order
  };
  // Each part also frees its share of spent_, so that one hand-over to the
  // pool serves both.
  void encodeParts(std::span<publisher::Event> events, int parts);
  // Frees spent_ on the pool, when no encoding round follows to do it.
  void freeSpent();
  // Encodes the events and hands them to the rotator, noting where each
  // written one ends; returns the index of the first event a write refused
  // (the size when none did).
  std::size_t writeBatch(std::span<publisher::Event> events, int parts, std::int64_t& dropped,
                         std::optional<base::Error>& last);
  // One event to the rotator, in the batch's run of writes; false when the
  // write failed.
  bool writeOne(common::file::Rotator::Run& run, const publisher::Event& e, std::string_view line,
                std::uint64_t& taken, std::optional<base::Error>& last);
  void encodeFailed(const publisher::Event& e, const base::Error& err, std::int64_t& dropped,
                    std::optional<base::Error>& last);

  std::string line_;
  std::vector<std::uint64_t> ends_;  // where the batch's written events end, counted from its first byte
  std::vector<std::size_t> taken_;   // which events those are, by index in the batch
  std::uint64_t maxSize_ = 10 * 1024 * 1024;  // the rotation size
  logp::TaskLog log_;
  logp::TaskLog debug_;  // "file"
  // Waits after a failed open or write; reset by a success.
  void pause(const base::Status& st);
  std::stop_source done_;
  std::optional<common::backoff::EqualJitterBackoff> backoff_;
  friend base::Result<Group> makeFileout(const std::shared_ptr<IndexManager>&, const drift::Info&,
                                         const std::shared_ptr<Observer>&, const common::Config&, const std::string&);
  std::shared_ptr<common::workpool::Pool> pool_;
  CodecFactory newCodec_;
  std::vector<part> parts_;
  // Whether a batch large enough to spread is, by which way runs faster.
  common::workpool::SpreadChooser spread_;
  // The contents of the last batch written in parts, taken out of it before
  // its acknowledgement and freed by the next batch's encoding round.
  std::vector<drift::Event> spent_;
};

// The factory registered as "file".
base::Result<Group> makeFileout(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                                const std::shared_ptr<Observer>& observer, const common::Config& section,
                                const std::string& taskID);

// "-rw-------": permission bits in the form of a directory listing.
std::string SymbolicMode(std::uint32_t mode);

// True once "file" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::fileout
