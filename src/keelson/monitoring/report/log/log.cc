/*
 * Turns readings of a registry into log records. The reporter's own thread waits on a ticker,
 * flattens the registry into a snapshot, subtracts the snapshot before it and logs what is left as
 * nested maps. A stop request ends the wait; the thread then compares one last reading with an
 * empty snapshot and logs that as the totals. The previous snapshot is a local of that thread and
 * needs no lock.
 */
#include "keelson/monitoring/report/log/log.h"

#include <cmath>

#include "platform/thread.h"

namespace keelson::monitoring::report::log {
namespace {

// The start of the process, for the uptime.
const std::chrono::steady_clock::time_point kStartTime = std::chrono::steady_clock::now();

template <class M>
bool Lacks(const M& m, std::string_view k) {
  return m.find(k) == m.end();
}

// Keeps an absolute deadline across calls, so the time spent on a snapshot does not push later
// ticks back.
class RealTicker final : public Ticker {
 public:
  explicit RealTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(std::stop_token st) override {
    // Local on purpose: no one notifies this condition variable, so only the deadline or the stop
    // token ends the wait.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a timeout and a stop look alike here; asking the token
    // tells them apart, and a stop wins when both have happened.
    if (cv.wait_until(lock, st, next_, [] { return false; }) || st.stop_requested()) return false;
    // Like a ticker: ticks missed while busy are dropped, not queued.
    const auto now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += period_;
    // With a 10 s period and a deadline of 20 s, waking at 43 s leaves next_ at 50 s: one tick
    // now, and the beat stays on multiples of the period.
    return true;
  }

 private:
  // Must be positive: the catch-up loop in Wait would never get past the present by adding zero.
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

const std::set<std::string, std::less<>>& Gauges() {
  static const std::set<std::string, std::less<>> g = {
      "keelson.pipeline.events.active",
      "keelson.pipeline.clients",
      "keelson.config.module.running",
      "registrar.states.current",
      "marram.harvester.running",
      "marram.harvester.open_files",
      "drift.memstats.memory_total",
      "drift.memstats.memory_alloc",
      "drift.memstats.gc_next",
      "drift.info.uptime.ms",
      "drift.cpu.user.ticks",
      "drift.cpu.user.time",
      "drift.cpu.system.ticks",
      "drift.cpu.system.time",
      "drift.cpu.total.value",
      "drift.cpu.total.ticks",
      "drift.cpu.total.time",
      "drift.handles.open",
      "drift.handles.limit.hard",
      "drift.handles.limit.soft",
      "drift.runtime.threads",
      "system.load.1",
      "system.load.5",
      "system.load.15",
      "system.load.norm.1",
      "system.load.norm.5",
      "system.load.norm.15",
  };
  return g;
}

const std::set<std::string, std::less<>>& StrConsts() {
  static const std::set<std::string, std::less<>> s = {"drift.info.ephemeral_id"};
  return s;
}

// Walks only cur, so a name that vanished since prev leaves no trace. Lists of strings are not
// compared and stay out of the result.
FlatSnapshot MakeDeltaSnapshot(const FlatSnapshot& prev, const FlatSnapshot& cur) {
  FlatSnapshot d;
  const auto& gauges = Gauges();
  for (const auto& [k, v] : cur.Bools) {
    const auto it = prev.Bools.find(k);
    // A bool without an earlier value is kept even when false, unlike a number, where missing
    // counts as 0.
    if (it == prev.Bools.end() || it->second != v) d.Bools.emplace(k, v);
  }
  for (const auto& [k, v] : cur.Strings) {
    const auto it = prev.Strings.find(k);
    if (StrConsts().contains(k) || it == prev.Strings.end() || it->second != v) d.Strings.emplace(k, v);
  }
  for (const auto& [k, v] : cur.Ints) {
    if (gauges.contains(k)) {
      d.Ints.emplace(k, v);
      continue;
    }
    std::int64_t before = 0;
    if (const auto it = prev.Ints.find(k); it != prev.Ints.end()) before = it->second;
    // Subtracts as unsigned because signed overflow is undefined: 3 after 10 wraps to 2^64 - 7,
    // which converts back to -7.
    if (v != before) d.Ints.emplace(k, static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(before)));
  }
  // Counters past the signed range: a rise stays unsigned, a fall (a reset)
  // is a negative difference.
  for (const auto& [k, v] : cur.Uints) {
    if (gauges.contains(k)) {
      d.Uints.emplace(k, v);
      continue;
    }
    std::uint64_t before = 0;
    if (const auto it = prev.Uints.find(k); it != prev.Uints.end()) before = it->second;
    // A counter that has just outgrown the signed range was still in Ints last time: from 2^63 - 1
    // to 2^63 + 4 must give 5, not the whole value.
    if (const auto it = prev.Ints.find(k); it != prev.Ints.end() && it->second > 0) before = static_cast<std::uint64_t>(it->second);
    if (v > before) {
      d.Uints.emplace(k, v - before);
    } else if (v < before) {
      // The cap keeps the conversion and the negation in range; a fall from 2^63 + 10 to 2^63 + 4
      // is filed in Ints as -6.
      d.Ints.emplace(k, -static_cast<std::int64_t>(std::min<std::uint64_t>(before - v, INT64_MAX)));
    }
  }
  for (const auto& [k, v] : cur.Floats) {
    if (gauges.contains(k)) {
      d.Floats.emplace(k, v);
      continue;
    }
    double before = 0;
    if (const auto it = prev.Floats.find(k); it != prev.Floats.end()) before = it->second;
    // A NaN on either side makes the difference NaN, so such a metric is logged again in every
    // snapshot.
    if (std::isnan(v) || std::isnan(before) || v != before) d.Floats.emplace(k, v - before);
  }
  return d;
}

common::MapStr ToKeyValuePairs(const FlatSnapshot& s) {
  common::MapStr m;
  for (const auto& [k, v] : s.Bools) (void)m.Put(k, base::Value(v));
  for (const auto& [k, v] : s.Floats) (void)m.Put(k, base::Value(v));
  for (const auto& [k, v] : s.Ints) (void)m.Put(k, base::Value(v));
  for (const auto& [k, v] : s.Uints) (void)m.Put(k, base::Value(v));
  for (const auto& [k, v] : s.Strings) (void)m.Put(k, base::Value(v));
  return m;
}

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) { return std::make_unique<RealTicker>(period); }

bool ManualTicker::Wait(std::stop_token st) {
  std::unique_lock lock(mu_);
  // Counted before blocking, since beginning a new wait is what tells Tick that the previous tick
  // has been handled.
  ++waiting_;
  cv_.notify_all();
  // A tick already delivered is taken even if a stop was requested meanwhile, because this wait
  // returns the predicate's final value.
  if (!cv_.wait(lock, st, [&] { return ticks_ > taken_; })) return false;
  ++taken_;
  return true;
}

void ManualTicker::Tick() {
  std::unique_lock lock(mu_);
  // The reporter handled the previous tick once it waits for this one.
  const std::uint64_t target = ++ticks_ + 1;
  // For the first tick target is 2: the first Wait takes the tick, the second shows that it was
  // handled. This needs a running reporter, as nobody else begins a Wait.
  cv_.notify_all();
  cv_.wait(lock, [&] { return waiting_ >= target; });
}

Reporter::Reporter(std::chrono::nanoseconds period, Options opts)
    : period_(period),
      registry_(opts.registry != nullptr ? opts.registry : &Default()),
      ticker_(opts.new_ticker ? opts.new_ticker(period) : NewTicker(period)),
      logger_(logp::NewLogger("monitoring")) {
  // Started in the body, once the members that Run uses are built. The registry is held by plain
  // pointer and must outlive this thread.
  thread_ = std::jthread([this](std::stop_token st) {
    platform::SetThreadName("metrics-log");
    Run(st);
  });
}

Reporter::~Reporter() { Stop(); }

void Reporter::Stop() {
  // A second caller blocks until the first has joined, so the totals are logged by the time any
  // call returns.
  std::call_once(stopped_, [this] {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  });
}

void Reporter::LogSnapshot(const FlatSnapshot& delta) const {
  if (delta.Bools.empty() && delta.Ints.empty() && delta.Uints.empty() && delta.Floats.empty() &&
      delta.Strings.empty()) {
    logger_.Infof("No non-zero metrics in the last %v", period_);
    return;
  }
  logger_.Infow("Non-zero metrics in the last " + base::Sprintf("%v", period_), logp::Namespace("monitoring"),
                logp::Reflect("metrics", ToKeyValuePairs(delta).AsValue()));
}

void Reporter::Run(std::stop_token st) {
  logger_.Infof("Starting metrics logging every %v", period_);
  FlatSnapshot prev;
  while (ticker_->Wait(st)) {
    FlatSnapshot cur = CollectFlatSnapshot(registry_, Mode::Full, true);
    const FlatSnapshot delta = MakeDeltaSnapshot(prev, cur);
    // Only after the delta is computed, as the move gives up the contents of cur.
    prev = std::move(cur);
    LogSnapshot(delta);
  }
  // Against an empty snapshot each counter is measured from 0, and the fresh reading includes what
  // moved since the last tick.
  const FlatSnapshot total = MakeDeltaSnapshot(FlatSnapshot{}, CollectFlatSnapshot(registry_, Mode::Full, true));
  logger_.Infow("Total non-zero metrics", logp::Namespace("monitoring"),
                logp::Reflect("metrics", ToKeyValuePairs(total).AsValue()));
  logger_.Infof("Uptime: %v", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStartTime));
  logger_.Infof("Stopping metrics logging.");
}

base::Result<std::unique_ptr<Reporter>> MakeReporter(const drift::Info&, const common::Config& section, Options opts) {
  Config cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  // Checked before the reporter is built, because the real ticker cannot work with such a period.
  if (cfg.Period <= std::chrono::nanoseconds::zero()) {
    logp::NewLogger("monitoring")
        .Warnf("logging.metrics.period must be positive, got %v; using %v", cfg.Period, kDefaultPeriod);
    cfg.Period = kDefaultPeriod;
  }
  return std::make_unique<Reporter>(cfg.Period, std::move(opts));
}

}  // namespace keelson::monitoring::report::log
