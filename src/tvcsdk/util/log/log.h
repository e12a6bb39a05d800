#pragma once

// The cloud client's own levelled logger. Its default instance writes
// nothing (handler NONE) and nothing in the agent changes that, so every
// call on it returns after one comparison, before any text is formatted;
// the components that use the client log through the agent's logger.

#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"

namespace tvcsdk::util::log {

enum class Level : std::uint8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5 };
std::string_view LevelName(Level l);

// Output flags, combinable.
enum Handler : std::uint8_t { NONE = 0, STDOUT = 1, STDERR = 2 };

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

  bool Enabled(Level l) const { return handler_ != NONE && l >= threshold_; }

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
  // "[LEVEL] yyyy-mm-dd hh:mm:ss.uuuuuu file:line:function: message"; one
  // record at a time, in the order the calls take the lock.
  void Write(Level l, const std::source_location& where, const std::string& msg);

  Handler handler_ = NONE;
  Level threshold_ = Level::kDebug;
  base::ByteSink* out_ = nullptr;
  base::ByteSink* err_ = nullptr;
  std::mutex mu_;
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
