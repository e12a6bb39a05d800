#pragma once

// The structured logging core: entries, encoders, sinks and the cores that
// decide whether and where an entry is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/logp/field.h"
#include "keelson/logp/level.h"

namespace platform {
class EventLog;
}

namespace keelson::logp {

struct Entry {
  CoreLevel level = CoreLevel::kInfo;
  base::Timestamp time;
  std::string_view logger_name;
  std::string_view file;  // empty: no caller
  std::uint32_t line = 0;
  std::string_view message;
  std::string stack;  // empty: none
};

// Encodes one entry and its fields as one line, line ending included.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void Encode(std::string& out, const Entry& e, std::span<const Field> context,
                      std::span<const Field> fields) const = 0;
};

struct EncoderOptions {
  bool json = false;
  bool with_time = true;  // console lines only
};
std::shared_ptr<const Encoder> NewEncoder(EncoderOptions opts);

// "2024-03-05T07:08:09.123+0800", or "...Z" in UTC.
std::string FormatTime(const base::Timestamp& t);
void AppendTime(std::string& out, const base::Timestamp& t);

// A write-and-sync destination; implementations lock themselves.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view line) = 0;
  virtual base::Status Sync() = 0;
};
// The process's standard error behind a lock.
std::shared_ptr<Sink> StderrSink();

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(CoreLevel level) const = 0;
  // A core whose entries all carry fields as well.
  virtual std::shared_ptr<Core> With(std::vector<Field> fields) const = 0;
  // Whether an entry of this level from this logger would be written.
  virtual bool Check(CoreLevel level, std::string_view /*logger_name*/) const { return Enabled(level); }
  virtual base::Status Write(const Entry& e, std::span<const Field> fields) = 0;
  virtual base::Status Sync() = 0;
};

std::shared_ptr<Core> NewNopCore();
std::shared_ptr<Core> NewIOCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<Sink> sink, CoreLevel min);
// Debug entries only for the named loggers (all with "*"); other levels pass.
std::shared_ptr<Core> NewSelectiveCore(std::shared_ptr<Core> inner, std::set<std::string, std::less<>> selectors);
std::shared_ptr<Core> NewEventLogCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<platform::EventLog> log,
                                      CoreLevel min);

}  // namespace keelson::logp
