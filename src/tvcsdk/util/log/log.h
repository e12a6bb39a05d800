#pragma once

// The cloud client's own levelled logger. Its default instance writes
// nothing (handler NONE) and nothing in the agent changes that, so every
// call on it returns after one comparison, before any text is formatted;
// the components that use the client log through the agent's logger.
//
// A logger given other settings writes each record to standard output,
// standard error and/or a log file; the file is named by the rotation
// strategy (default.log, a day, an hour or a minute, or numbered files of a
// bounded size) in the log directory ("/tmp" when none is set).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/io.h"

namespace tvcsdk::util::log {

enum class Level : std::uint8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5 };
std::string_view LevelName(Level l);

// Output flags, combinable.
enum Handler : std::uint8_t { NONE = 0, STDOUT = 1, STDERR = 2, FILE = 4 };

// How the log file is named and replaced.
enum RotateStrategy : std::uint8_t {
  ROTATE_NONE = 0,    // default.log
  ROTATE_DAY = 1,     // 2024-01-02.log
  ROTATE_HOUR = 2,    // 2024-01-02_03.log
  ROTATE_MINUTE = 3,  // 2024-01-02_03-04.log
  ROTATE_SIZE = 4,    // rotating-1GB.0.log, .1, ... while full
};
inline constexpr RotateStrategy DEFAULT_ROTATE_TYPE = ROTATE_HOUR;
inline constexpr std::int64_t DEFAULT_ROTATE_SIZE = std::int64_t{1} << 30;

// The record fields, in the default order.
inline const std::vector<std::string>& DefaultLogFormat() {
  static const std::vector<std::string> f{"level", "ltime", "location", "msg"};
  return f;
}

// "%dB", "%dkB", "%dMB", "%dGB" in whole units, "SUPER-LARGE" from 2^40.
std::string SizeText(std::int64_t bytes);
// The file name for a record written at local time t; index counts the
// files of size rotation.
std::string LogFileName(RotateStrategy r, const std::tm& t, std::int64_t rotateSize, std::uint64_t index);

// A format text with the place of the call, for the "location" field.
struct Format {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& text, std::source_location where = std::source_location::current()) : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  // NewLogger: no output, threshold DEBUG.
  Logger() = default;
  // A logger writing to sinks of its own (tests); out/err stand for the
  // standard streams.
  Logger(Handler handler, Level threshold, base::ByteSink* out, base::ByteSink* err)
      : handler_(handler), threshold_(threshold), out_(out), err_(err) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The settings; each takes effect from the next record.
  void SetHandler(std::uint8_t handler) { handler_.store(handler, std::memory_order_relaxed); }
  void SetLogLevel(Level l) { threshold_.store(l, std::memory_order_relaxed); }
  void SetLogFormat(std::vector<std::string> fields);
  // Empty: "/tmp". The directory must exist.
  void SetLogDir(std::string dir);
  // Above ROTATE_SIZE: ROTATE_HOUR.
  void SetRotateType(std::uint8_t rotate);
  // Bytes per file under ROTATE_SIZE; 0 or less: DEFAULT_ROTATE_SIZE.
  void SetRotateSize(std::int64_t bytes);
  // The clock of the record times and file names (tests).
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);

  bool Enabled(Level l) const {
    const std::uint8_t h = handler_.load(std::memory_order_relaxed);
    return h != NONE && l >= threshold_.load(std::memory_order_relaxed);
  }

  // The format with "\n" appended.
  template <class... A>
  void Logf(Level l, Format f, const A&... args) {
    if (!Enabled(l)) return;
    Write(l, f.where, base::Sprintf(f.text, args...) + "\n");
  }
  // The "%v" texts of the values joined by one blank, then "\n".
  template <class... A>
  void Log(Level l, std::source_location where, const A&... values) {
    if (!Enabled(l)) return;
    std::string msg;
    ((msg += (msg.empty() ? "" : " "), msg += base::ToText(values)), ...);
    Write(l, where, msg + "\n");
  }

 private:
  // The fields of the format joined by one blank; one record at a time, in
  // the order the calls take the lock.
  void Write(Level l, const std::source_location& where, const std::string& msg);
  // Appends the record to the file its time and size name, opening it
  // (never emptying it) when that is another file than the open one; false
  // when it cannot be opened or written.
  bool WriteFile(std::string_view record, const std::tm& local);
  void CloseFile();

  std::atomic<std::uint8_t> handler_{NONE};
  std::atomic<Level> threshold_{Level::kDebug};
  base::ByteSink* out_ = nullptr;
  base::ByteSink* err_ = nullptr;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> format_ = DefaultLogFormat();
  std::string dir_;
  std::uint8_t rotate_ = DEFAULT_ROTATE_TYPE;
  std::int64_t rotateSize_ = DEFAULT_ROTATE_SIZE;
  std::function<std::chrono::system_clock::time_point()> now_;
  int fd_ = -1;
  std::string path_;          // of fd_
  std::int64_t written_ = 0;  // the size of fd_'s file
  std::uint64_t index_ = 0;   // of size rotation
};

// The default logger (handler NONE).
Logger& Default();

template <class... A>
void Debugf(Format f, const A&... args) {
  Default().Logf(Level::kDebug, f, args...);
}
template <class... A>
void Infof(Format f, const A&... args) {
  Default().Logf(Level::kInfo, f, args...);
}
template <class... A>
void Warnf(Format f, const A&... args) {
  Default().Logf(Level::kWarn, f, args...);
}
template <class... A>
void Errorf(Format f, const A&... args) {
  Default().Logf(Level::kError, f, args...);
}
// Logs at fatal level; the process goes on.
template <class... A>
void Fatalf(Format f, const A&... args) {
  Default().Logf(Level::kFatal, f, args...);
}

}  // namespace tvcsdk::util::log
