#pragma once

// Structured logging for every component.
//
//   static const auto log = keelson::logp::NewLogger("harvester");  // after Configure
//   log.Infof("harvester started for file: %s", path);
//   log.Debugw("state updated", "offset", offset, "source", path);
//
// Configure installs the process-wide output; loggers made before it never
// write (they keep the no-op state they were made from), so long-lived
// components make their logger when they are built. A disabled call costs a
// level test; arguments are formatted only when the entry is written.

#include <concepts>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "keelson/logp/config.h"
#include "keelson/logp/core.h"
#include "keelson/logp/field.h"
#include "keelson/logp/level.h"

namespace keelson::common::file {
class Logger;
class Clock;
}

namespace keelson::logp {

// A message or format text together with its call site, which becomes the
// entry's caller.
struct Loc {
  std::string_view text;
  std::source_location where;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Loc(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

using Clock = std::function<base::Timestamp()>;

// What the agent does not configure: the time source of entries, the
// stand-ins for standard error and the event-log socket, the rotator's clock.
struct Options {
  Clock clock;                                            // default: local time
  std::shared_ptr<Sink> stderr_sink;                      // default: the process's standard error
  std::string event_log_socket;                           // default: /dev/log
  std::shared_ptr<common::file::Clock> rotator_clock;     // default: local time
};

namespace detail {

struct State;
const State* Current();

template <class... A>
std::string Sprint(std::string_view first, const A&... rest) {
  std::string out(first);
  if constexpr (sizeof...(A) == 0) return out;
  [[maybe_unused]] bool prev_text = true;
  [[maybe_unused]] auto one = [&](const auto& v) {
    constexpr bool is_text = std::is_convertible_v<decltype(v), std::string_view>;
    if (!prev_text && !is_text) out += ' ';
    out += base::ToText(v);
    prev_text = is_text;
  };
  (one(rest), ...);
  return out;
}

}  // namespace detail

class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  // A child named "<name>.<child>" (or just child when this one has no name).
  Logger Named(std::string_view child) const;
  // A child whose entries carry the given fields: alternating keys and
  // values, or ready fields from Namespace, Reflect and Stack.
  template <class... A>
  Logger With(const A&... args) const {
    return WithFields(MakeFields(args...));
  }
  Logger WithFields(std::vector<Field> fields) const;

  // True when a debug entry of this logger would be written.
  bool IsDebug() const { return min_ <= static_cast<std::int8_t>(CoreLevel::kDebug); }
  bool Enabled(CoreLevel l) const { return static_cast<std::int8_t>(l) >= min_; }
  const std::string& Name() const { return name_; }
  base::Status Sync() const;

#define KEELSON_LOGP_LEVEL_METHODS(Name, lvl)                                               \
  template <class... A>                                                                    \
  void Name(Loc m, const A&... a) const {                                                  \
    if (Enabled(lvl) || lvl >= CoreLevel::kPanic) Finish(lvl, m, detail::Sprint(m.text, a...), {}); \
  }                                                                                        \
  template <class... A>                                                                    \
  void Name##f(Loc f, const A&... a) const {                                               \
    if (Enabled(lvl) || lvl >= CoreLevel::kPanic) Finish(lvl, f, base::Sprintf(f.text, a...), {}); \
  }                                                                                        \
  template <class... A>                                                                    \
  void Name##w(Loc m, const A&... kv) const {                                              \
    if (Enabled(lvl) || lvl >= CoreLevel::kPanic) Finish(lvl, m, std::string(m.text), MakeFields(kv...)); \
  }

  KEELSON_LOGP_LEVEL_METHODS(Debug, CoreLevel::kDebug)
  KEELSON_LOGP_LEVEL_METHODS(Info, CoreLevel::kInfo)
  KEELSON_LOGP_LEVEL_METHODS(Warn, CoreLevel::kWarn)
  KEELSON_LOGP_LEVEL_METHODS(Error, CoreLevel::kError)
  // Written at the dpanic level; the program goes on (outside development mode).
  KEELSON_LOGP_LEVEL_METHODS(DPanic, CoreLevel::kDPanic)
  // Written, then a programming error carrying the message is raised.
  KEELSON_LOGP_LEVEL_METHODS(Panic, CoreLevel::kPanic)
  // Written and flushed, then the process ends with status 1.
  KEELSON_LOGP_LEVEL_METHODS(Fatal, CoreLevel::kFatal)
#undef KEELSON_LOGP_LEVEL_METHODS

  // Writes an entry whose message is already made (no level test).
  void Write(CoreLevel lvl, const std::source_location& where, std::string_view msg,
             std::span<const Field> fields) const;

 private:
  friend Logger NewLogger(std::string_view selector);
  friend struct detail::State;
  Logger(const detail::State* state, std::shared_ptr<Core> core, std::string name);

  void Finish(CoreLevel lvl, const Loc& where, std::string msg, std::vector<Field> fields) const;

  const detail::State* state_;
  std::shared_ptr<Core> core_;
  std::string name_;
  std::int8_t min_;
};

// Installs the process-wide logging state from cfg. On failure the previous
// state stays installed.
base::Status Configure(const Config& cfg, const Options& opts = {});

// A logger named after the selector over the state installed now.
Logger NewLogger(std::string_view selector);

// The global logger (no name) of the installed state.
const Logger& L();

bool IsDebug(std::string_view selector);
bool HasSelector(std::string_view selector);
// Flushes the installed output.
base::Status Sync();

namespace detail {
bool DebugOn(const State* st, std::string_view selector);
void WriteDebug(const State* st, std::string_view selector, const std::source_location& where, std::string msg);
}  // namespace detail

// Printf-style entries on the global logger; Debug writes under the
// selector's name, so the selectors apply.
template <class... A>
void Debug(std::string_view selector, Loc f, const A&... a) {
  const detail::State* st = detail::Current();
  if (!detail::DebugOn(st, selector)) return;
  detail::WriteDebug(st, selector, f.where, base::Sprintf(f.text, a...));
}
template <class... A>
void Info(Loc f, const A&... a) {
  L().Infof(f, a...);
}
template <class... A>
void Warn(Loc f, const A&... a) {
  L().Warnf(f, a...);
}
template <class... A>
void Err(Loc f, const A&... a) {
  L().Errorf(f, a...);
}
// Critical entries are written as errors.
template <class... A>
void Critical(Loc f, const A&... a) {
  L().Errorf(f, a...);
}

// A debug writer bound to one selector.
class DebugFunc {
 public:
  explicit DebugFunc(std::string selector) : selector_(std::move(selector)) {}
  template <class... A>
  void operator()(Loc f, const A&... a) const {
    Debug(selector_, f, a...);
  }

 private:
  std::string selector_;
};
inline DebugFunc MakeDebug(std::string selector) { return DebugFunc(std::move(selector)); }

namespace detail {
// An empty trace means the one of the catch site.
void ReportRecovered(std::string_view msg, std::string_view what, const std::source_location& where,
                     std::string_view trace = {});
}

// Runs body; a programming error (or any other exception) escaping it is
// stopped here and written at error level with the fields "panic" and
// "stack", and Recover returns normally. For threads that must survive.
template <class F>
void Recover(std::string_view msg, F&& body, std::source_location where = std::source_location::current()) {
  try {
    std::forward<F>(body)();
  } catch (const base::ProgrammingError& e) {
    detail::ReportRecovered(msg, e.what(), where, e.Trace());
  } catch (const std::exception& e) {
    detail::ReportRecovered(msg, e.what(), where);
  } catch (...) {
    detail::ReportRecovered(msg, "unknown exception", where);
  }
}

// The process's plain logger, to which libraries write unstructured lines
// (standard error). Configure discards it when debug selectors are given
// without "stdlog".
void StdLog(std::string_view line);
bool StdLogDiscarded();

// The rotator's debug lines through a logger.
std::shared_ptr<common::file::Logger> RotatorLogger(Logger l);

}  // namespace keelson::logp
