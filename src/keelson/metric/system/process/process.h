#pragma once

// One process sampled and rendered as an event map with CPU and memory
// percentages; the agent's own CPU time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "hostgauge/hostgauge.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/match/matcher.h"

namespace keelson::metric::system::process {

// Logical CPUs, taken once.
int NumCPU();

struct Process {
  std::int64_t Pid = 0, Ppid = 0, Pgid = 0;
  std::string Name, Username, State;
  std::vector<std::string> Args;
  std::string CmdLine, Cwd, Executable;
  hostgauge::ProcMem Mem;
  hostgauge::ProcTime Cpu;
  std::chrono::system_clock::time_point SampleTime;
  std::optional<hostgauge::ProcFDUsage> FD;
  std::optional<common::MapStr> Env;
  double cpuSinceStart = 0, cpuTotalPct = 0, cpuTotalPctNorm = 0;
};

using ProcsMap = std::map<std::int64_t, Process>;

// Sampler of processes whose name matches one of Procs. No lock: callers
// serialise GetOne.
class Stats {
 public:
  std::vector<std::string> Procs;
  ProcsMap procsMap;
  bool CpuTicks = false;
  std::vector<std::string> EnvWhitelist;
  bool CacheCmdLine = false;

  base::Status Init();
  // The event map of pid; nothing when Procs is empty; "cannot find
  // matching process for pid=%d" when it cannot be sampled or its name
  // matches no pattern (the previous samples then stay).
  base::Result<std::optional<common::MapStr>> GetOne(std::int64_t pid);

 private:
  std::optional<Process> getSingleProcess(std::int64_t pid, ProcsMap& fresh);
  base::Status getDetails(Process& p);
  bool isWhitelistedEnvVar(std::string_view name) const;

  std::vector<common::match::Matcher> procRegexps_;
  std::vector<common::match::Matcher> envRegexps_;
};

// (normalised share, share, CPU milliseconds since start) between two
// samples of one process; zeros when either is missing.
std::tuple<double, double, double> GetProcCPUPercentage(const Process* s0, const Process* s1);
// The resident share of total_phy_mem; with 0 the machine's total is read.
double GetProcMemPercentage(const Process& p, std::uint64_t total_phy_mem);
// (user ms, system ms) of the agent's own process.
base::Result<std::pair<std::int64_t, std::int64_t>> GetOwnResourceUsageTimeInMillis();
std::int64_t GetSelfPid();
// "running", "sleeping", "idle", "stopped", "zombie" or "unknown".
std::string GetProcState(hostgauge::RunState s);

// The event map of one sampled process.
common::MapStr GetProcessEvent(const Process& p, bool cpu_ticks);

// Live threads of the own process, at least 1.
std::int64_t ThreadCount();

}  // namespace keelson::metric::system::process
