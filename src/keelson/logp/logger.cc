/*
 * Keeps the process-wide logging state and implements the loggers that write through it. Current
 * returns the state stored last, or a no-op state before the first Store. A logger holds a plain
 * pointer to its state, a shared core and a minimum level worked out when it is made, so a later
 * Store does not redirect it. Logger::Write stamps the entry and passes it to the core, and a
 * failed write is reported to the state's error sink.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/timefmt.h"
#include "keelson/common/file/rotator.h"
#include "keelson/logp/logp.h"
#include "keelson/logp/state.h"

namespace keelson::logp {
namespace detail {
namespace {

// Relaxed access is enough, as no other data is published through this flag.
std::atomic<bool> g_stdlog_discard{false};

State* MakeNopState() {
  auto* st = new State();
  st->root = NewNopCore();
  st->clock = [] { return base::NowLocal(); };
  st->error_sink = StderrSink();
  st->global = Logger();
  return st;
}

// Made on first use and never deleted, so loggers can still use it while static objects are being
// destroyed at exit.
State* NopState() {
  static State* const st = MakeNopState();
  return st;
}

// Null until the first Configure; constant-initialised so that reading it
// needs no guard.
constinit std::atomic<const State*> g_current{nullptr};

// Tries the levels from debug (-1) to fatal (5) and returns the first accepted one; those above it
// are taken as accepted too. If a core admits debug only for selected names, an unselected name
// gets 0, info.
std::int8_t MinLevel(const Core& core, std::string_view name) {
  for (int l = -1; l < kNoLevel; ++l) {
    if (core.Check(static_cast<CoreLevel>(l), name)) return static_cast<std::int8_t>(l);
  }
  return kNoLevel;
}

}  // namespace

const State* Current() {
  const State* st = g_current.load(std::memory_order_acquire);
  return st ? st : NopState();
}

void State::Store(std::unique_ptr<State> st) {
  static std::mutex mu;
  // Every installed state is kept for the life of the process, because loggers made from it still
  // point to it.
  static auto* kept = new std::vector<std::unique_ptr<State>>();
  std::lock_guard lock(mu);
  // The global logger must be complete before the release store below, which makes the state
  // visible to other threads.
  st->global = Logger(st.get(), st->root, "");
  const State* prev = Current();
  (void)prev->root->Sync();
  g_current.store(st.get(), std::memory_order_release);
  kept->push_back(std::move(st));
}

void SetStdLogDiscard(bool discard) { g_stdlog_discard.store(discard, std::memory_order_relaxed); }

bool DebugOn(const State* st, std::string_view selector) {
  return st->debug_enabled && st->root->Check(CoreLevel::kDebug, selector);
}

// Does no level test of its own; Debug asks DebugOn first. The global logger has no name, so the
// selector becomes the whole name.
void WriteDebug(const State* st, std::string_view selector, const std::source_location& where, std::string msg) {
  st->global.Named(selector).Write(CoreLevel::kDebug, where, msg, {});
}

void ReportRecovered(std::string_view msg, std::string_view what, const std::source_location& where,
                     std::string_view trace) {
  const std::vector<Field> fields = {Field{"panic", base::Value(what)},
                                     Field{"stack", base::Value(trace.empty() ? StackTrace(2) : std::string(trace))}};
  L().Write(CoreLevel::kError, where, base::Sprintf("%s. Recovering, but please report this.", msg), fields);
}

}  // namespace detail

Logger::Logger() : state_(nullptr), core_(nullptr), min_(kNoLevel) {}

// MinLevel reads core_ and name_, so both must be declared before min_, and core must not be null.
// A child with another name comes through here again, since selectors can give it a different
// minimum.
Logger::Logger(const detail::State* state, std::shared_ptr<Core> core, std::string name)
    : state_(state), core_(std::move(core)), name_(std::move(name)), min_(detail::MinLevel(*core_, name_)) {}

Logger Logger::Named(std::string_view child) const {
  if (!core_) return Logger();
  std::string name = name_.empty() ? std::string(child) : name_ + "." + std::string(child);
  return Logger(state_, core_, std::move(name));
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  if (!core_ || fields.empty()) return *this;
  return Logger(state_, core_->With(std::move(fields)), name_);
}

base::Status Logger::Sync() const {
  if (!core_) return {};
  return core_->Sync();
}

void Logger::Write(CoreLevel lvl, const std::source_location& where, std::string_view msg,
                   std::span<const Field> fields) const {
  if (!core_) return;
  Entry e;
  e.level = lvl;
  e.time = state_->clock();
  // The entry only views name_ and msg, so a core must be done with them when its Write returns.
  e.logger_name = name_;
  if (state_->add_caller) {
    e.file = where.file_name();
    e.line = where.line();
  }
  e.message = msg;
  if (auto st = core_->Write(e, fields); !st) {
    // The code that logged can't act on it; say so where an operator looks.
    std::string report = FormatTime(e.time) + " write error: " + st.error().Text() + "\n";
    (void)state_->error_sink->Write(report);
  }
}

void Logger::Finish(CoreLevel lvl, const Loc& where, std::string msg, std::vector<Field> fields) const {
  if (Enabled(lvl)) Write(lvl, where.where, msg, fields);
  // Stands outside the level test: a panic is raised even when its entry is not written. state_ is
  // null in a default-made logger, hence the check.
  if (lvl == CoreLevel::kPanic || (lvl == CoreLevel::kDPanic && state_ && state_->development)) {
    base::Panic(msg);
  }
  // _exit runs no destructors or exit handlers, so the output has to be flushed explicitly
  // beforehand.
  if (lvl == CoreLevel::kFatal) {
    (void)Sync();
    ::_exit(1);
  }
}

Logger NewLogger(std::string_view selector) {
  const detail::State* st = detail::Current();
  // Over the no-op state this gives an empty logger, which stays silent even after Configure.
  if (st->root == nullptr || !st->global.core_) return Logger();
  return Logger(st, st->root, std::string(selector));
}

const Logger& L() { return detail::Current()->global; }

bool IsDebug(std::string_view selector) { return detail::DebugOn(detail::Current(), selector); }

bool HasSelector(std::string_view selector) { return detail::Current()->selectors.contains(selector); }

base::Status Sync() { return detail::Current()->root->Sync(); }

void StdLog(std::string_view line) {
  if (detail::g_stdlog_discard.load(std::memory_order_relaxed)) return;
  // The line break is added to a copy so that text and break go out in one Write, under one hold
  // of the sink's lock.
  std::string out(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  (void)StderrSink()->Write(out);
}

bool StdLogDiscarded() { return detail::g_stdlog_discard.load(std::memory_order_relaxed); }

namespace {

class RotatorLoggerAdapter final : public common::file::Logger {
 public:
  explicit RotatorLoggerAdapter(logp::Logger l) : l_(std::move(l)) {}
  void Debugw(std::string_view msg, const KeyValues& kv) override {
    // Logger::Write tests no level, so it is done here, before the fields are built.
    if (!l_.IsDebug()) return;
    std::vector<Field> fields;
    fields.reserve(kv.size());
    for (const auto& [k, v] : kv) fields.push_back(Field{k, v});
    l_.Write(CoreLevel::kDebug, std::source_location::current(), msg, fields);
  }
  void Warnw(std::string_view msg, const KeyValues& kv) override {
    std::vector<Field> fields;
    fields.reserve(kv.size());
    for (const auto& [k, v] : kv) fields.push_back(Field{k, v});
    l_.Write(CoreLevel::kWarn, std::source_location::current(), msg, fields);
  }

 private:
  logp::Logger l_;
};

}  // namespace

std::shared_ptr<common::file::Logger> RotatorLogger(Logger l) {
  return std::make_shared<RotatorLoggerAdapter>(std::move(l));
}

}  // namespace keelson::logp
