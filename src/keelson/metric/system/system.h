#pragma once

// The few host and process figures the agent reports about itself, read
// from /proc: the own process's CPU ticks, CPU share and resident memory,
// the host's CPU times, and the process's open handles.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/match/matcher.h"

namespace keelson::metric::system {

// Number of logical processors, read once.
int NumCores();

// Statistics of processes whose name matches one of Procs.
class ProcessStats {
 public:
  std::vector<std::string> Procs;
  bool CpuTicks = false;
  std::vector<std::string> EnvWhitelist;
  bool CacheCmdLine = false;

  // Compiles the patterns; a bad pattern is an error.
  base::Status Init();

  // The fields of process pid: memory.rss.bytes (uint64), cpu.total.value
  // (float, CPU milliseconds since start), cpu.total.pct (float, CPU share
  // since the previous call), and with CpuTicks cpu.user.ticks,
  // cpu.system.ticks, cpu.total.ticks (uint64, milliseconds). Fails with
  // "cannot find matching process for pid=%d" when the name matches no
  // pattern.
  base::Result<common::MapStr> GetOne(int pid);

 private:
  struct Sample {
    std::uint64_t cpu_ms = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<common::match::Matcher> matchers_;
  std::mutex mu_;
  std::optional<Sample> previous_;
};

// The calling process's user and kernel CPU time in milliseconds.
base::Result<std::pair<std::uint64_t, std::uint64_t>> GetOwnResourceUsageTimeInMillis();

// Host CPU times in clock ticks, as /proc/stat gives them.
struct CPUTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  std::uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

// Per-mode shares of the CPU time between two samples, scaled by the number
// of cores and rounded to 4 decimals.
struct CPUPercentages {
  double User = 0, System = 0, Idle = 0, IOWait = 0, Total = 0;
};
CPUPercentages CpuPercentages(const std::optional<CPUTimes>& previous, const std::optional<CPUTimes>& current,
                              int cores);

// Keeps the previous host sample; it starts as the all-zero sample.
class Monitor {
 public:
  // (previous, current); the new sample becomes the previous one.
  base::Result<std::pair<CPUTimes, CPUTimes>> Sample();

 private:
  std::mutex mu_;
  CPUTimes previous_;
};

// The open descriptors of the own process.
base::Result<std::int64_t> OpenHandleCount();
// Live threads of the own process, at least 1.
std::int64_t ThreadCount();

// Parses the first "cpu" line of a /proc/stat text.
base::Result<CPUTimes> ParseProcStat(std::string_view text);

}  // namespace keelson::metric::system
