#pragma once

// Writes the agent's own metrics into its log: every period the metrics that
// changed since the previous snapshot, at stop the totals and the uptime.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/report/report.h"
#include "keelson/monitoring/snapshot.h"

namespace keelson::drift {
struct Info;
}

namespace keelson::monitoring::report::log {

inline constexpr std::chrono::nanoseconds kDefaultPeriod = std::chrono::seconds(37);

struct Config {
  std::chrono::nanoseconds Period = kDefaultPeriod;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Period", &Config::Period).Config("period")};
  }
};

// Names logged with their current value rather than as a difference.
const std::set<std::string, std::less<>>& Gauges();
// Text metrics logged in every snapshot, changed or not.
const std::set<std::string, std::less<>>& StrConsts();

// What changed from prev to cur; gauges with their current value.
FlatSnapshot MakeDeltaSnapshot(const FlatSnapshot& prev, const FlatSnapshot& cur);
// The delta as nested maps: "a.b.c" becomes c inside b inside a.
common::MapStr ToKeyValuePairs(const FlatSnapshot& s);

// The beat of the snapshot thread. Wait blocks until the next tick (true) or
// until st is raised (false).
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(std::stop_token st) = 0;
};
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

// A ticker driven by hand. Tick delivers one tick and returns once the
// reporter has handled it and waits again.
class ManualTicker final : public Ticker {
 public:
  bool Wait(std::stop_token st) override;
  void Tick();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t ticks_ = 0;     // delivered
  std::uint64_t taken_ = 0;     // taken by Wait
  std::uint64_t waiting_ = 0;   // Wait calls begun
};

struct Options {
  Registry* registry = nullptr;  // null: Default
  std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds)> new_ticker;  // null: real time
};

class Reporter final : public report::Reporter {
 public:
  Reporter(std::chrono::nanoseconds period, Options opts);
  ~Reporter() override;
  // Logs the totals and the uptime, then ends the thread; later calls do
  // nothing.
  void Stop() override;

 private:
  void Run(std::stop_token st);
  void LogSnapshot(const FlatSnapshot& delta) const;

  const std::chrono::nanoseconds period_;
  Registry* const registry_;
  std::unique_ptr<Ticker> ticker_;
  const logp::Logger logger_;
  std::once_flag stopped_;
  std::jthread thread_;
};

// The reporter of the `logging.metrics` section (none: the defaults), its
// thread already running. The info is not used.
base::Result<std::unique_ptr<Reporter>> MakeReporter(const drift::Info& info, const common::Config& section,
                                                     Options opts = {});

}  // namespace keelson::monitoring::report::log
