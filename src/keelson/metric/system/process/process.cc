/*
 * Samples a single process by pid and turns it into an event map with memory, CPU, descriptor and
 * environment data. Stats::Init compiles the name and environment patterns and must run before
 * GetOne. GetOne reads the process, compares it with the sample stored for the same pid to get CPU
 * percentages, builds the event and stores the new sample for the next call. The free functions at
 * the end report on the calling process itself.
 */
#include "keelson/metric/system/process/process.h"

#include <unistd.h>

#include "base/format.h"
#include "keelson/common/util.h"
#include "keelson/logp/logp.h"
#include "keelson/metric/system/memory/memory.h"
#include "platform/procfs/procfs.h"

namespace keelson::metric::system::process {

namespace {
constexpr std::string_view kSelector = "processes";

// A reading the platform lacks, or one refused or lost with another user's
// or a vanished process, leaves the value out rather than the process.
bool Skippable(const base::Error& e) {
  return hostgauge::IsNotImplemented(e) || hostgauge::IsPermission(e) || hostgauge::IsNotExist(e);
}
}  // namespace

// Counted on the first call and kept, so a later change in online CPUs does not alter the
// normalised percentages.
int NumCPU() {
  static const int n = static_cast<int>(platform::procfs::OnlineCPUs());
  return n;
}

std::string GetProcState(hostgauge::RunState s) {
  switch (s) {
    case hostgauge::RunState::Run: return "running";
    case hostgauge::RunState::Sleep: return "sleeping";
    case hostgauge::RunState::Idle: return "idle";
    case hostgauge::RunState::Stop: return "stopped";
    case hostgauge::RunState::Zombie: return "zombie";
    default: return "unknown";
  }
}

// Clears patterns and stored samples first, so a repeated call starts over and the next sample has
// no baseline.
base::Status Stats::Init() {
  procsMap.clear();
  procRegexps_.clear();
  envRegexps_.clear();
  // Without name patterns GetOne returns before it reads a process, so the environment patterns
  // are not needed either.
  if (Procs.empty()) return {};
  for (const auto& p : Procs) {
    auto m = common::match::Compile(p);
    if (!m) return base::Unexpected(base::Sprintf("Failed to compile regexp [%s]: %v", p, m.error()));
    procRegexps_.push_back(std::move(*m));
  }
  for (const auto& p : EnvWhitelist) {
    auto m = common::match::Compile(p);
    if (!m) return base::Unexpected(base::Sprintf("failed to compile env whitelist regexp [%v]: %v", p, m.error()));
    envRegexps_.push_back(std::move(*m));
  }
  return {};
}

bool Stats::isWhitelistedEnvVar(std::string_view name) const {
  for (const auto& m : envRegexps_) {
    if (m.MatchString(name)) return true;
  }
  return false;
}

// Three outcomes: an empty optional when no name patterns are configured, an error when the
// process is unreadable or its name does not match, and otherwise the event.
base::Result<std::optional<common::MapStr>> Stats::GetOne(std::int64_t pid) {
  if (Procs.empty()) return std::optional<common::MapStr>();
  ProcsMap fresh;
  auto p = getSingleProcess(pid, fresh);
  if (!p) return base::Unexpected(base::Sprintf("cannot find matching process for pid=%d", pid));
  common::MapStr event = GetProcessEvent(*p, CpuTicks);
  // Replaced only after success, so a failed call keeps the old baseline. The new map holds just
  // this pid: sampling 10, then 20, then 10 again leaves the third call without a baseline.
  procsMap = std::move(fresh);
  return std::optional<common::MapStr>(std::move(event));
}

// Reads into fresh and leaves procsMap alone, because previous points into procsMap and is needed
// until the percentages are computed. Any failure is logged at debug level and returned as an
// empty optional.
std::optional<Process> Stats::getSingleProcess(std::int64_t pid, ProcsMap& fresh) {
  const Process* previous = nullptr;
  if (auto it = procsMap.find(pid); it != procsMap.end()) previous = &it->second;

  Process p;
  p.Pid = pid;
  // What is carried over here is not gathered again, since getDetails fills Env and CmdLine only
  // when they are unset or empty. Args are not carried over and are read for each sample.
  if (previous) {
    p.Env = previous->Env;
    if (CacheCmdLine) p.CmdLine = previous->CmdLine;
  }
  {
    hostgauge::ProcState st;
    if (auto s = st.Get(pid); !s) {
      logp::Debug(kSelector, "Skip process pid=%d: %v", pid,
                  base::Error(base::Sprintf("error getting process state for pid=%d", pid), s.error()));
      return std::nullopt;
    }
    hostgauge::ProcExe exe;
    // Unlike the state, the executable may be unreadable for a skippable reason; the event later
    // leaves out an empty exe or cwd.
    if (auto s = exe.Get(pid); !s && !Skippable(s.error())) {
      logp::Debug(kSelector, "Skip process pid=%d: %v", pid,
                  base::Error(base::Sprintf("error getting process exe for pid=%d", pid), s.error()));
      return std::nullopt;
    }
    p.Ppid = st.Ppid;
    p.Pgid = st.Pgid;
    p.Name = st.Name;
    p.Username = st.Username;
    p.State = GetProcState(st.State);
    p.Executable = exe.Name;
    p.Cwd = exe.Cwd;
  }
  bool matched = false;
  // One matching pattern is enough. The name is tested before getDetails, so processes that do not
  // match cost no further readings.
  for (const auto& m : procRegexps_) {
    if (m.MatchString(p.Name)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    logp::Debug(kSelector, "Process name does not matches the provided regex; pid=%d; name=%s", pid, p.Name);
    return std::nullopt;
  }
  if (auto s = getDetails(p); !s) {
    logp::Debug(kSelector, "Error getting details for process %s with pid=%d: %v", p.Name, pid, s.error());
    return std::nullopt;
  }
  // Has to follow getDetails, which sets the sample time and CPU counters used here. The tie order
  // must match the returned tuple: normalised, plain, total.
  std::tie(p.cpuTotalPctNorm, p.cpuTotalPct, p.cpuSinceStart) = GetProcCPUPercentage(previous, &p);
  return fresh.insert_or_assign(pid, std::move(p)).first->second;
}

base::Status Stats::getDetails(Process& p) {
  // Taken next to the counter readings, since the difference between two of these times is the
  // interval the CPU share is divided by.
  p.SampleTime = std::chrono::system_clock::now();
  // Memory and CPU time are required: any error drops the process, even one that Skippable would
  // accept for other readings.
  if (auto s = p.Mem.Get(p.Pid); !s) {
    return base::Unexpected(base::Error(base::Sprintf("error getting process mem for pid=%d", p.Pid), s.error()));
  }
  if (auto s = p.Cpu.Get(p.Pid); !s) {
    return base::Unexpected(base::Error(base::Sprintf("error getting process cpu time for pid=%d", p.Pid), s.error()));
  }
  if (p.Args.empty()) {
    hostgauge::ProcArgs args;
    if (auto s = args.Get(p.Pid); !s) {
      // Narrower than Skippable: only a platform without this reading is tolerated, while a
      // refused or vanished process is an error.
      if (!hostgauge::IsNotImplemented(s.error())) {
        return base::Unexpected(
            base::Error(base::Sprintf("error getting process arguments for pid=%d", p.Pid), s.error()));
      }
    } else {
      p.Args = std::move(args.List);
    }
  }
  // A cached command line is kept; otherwise the arguments are joined with single spaces, so "ls"
  // and "-l" become "ls -l". No quoting is added.
  if (p.CmdLine.empty() && !p.Args.empty()) {
    for (std::size_t i = 0; i < p.Args.size(); ++i) {
      if (i > 0) p.CmdLine += ' ';
      p.CmdLine += p.Args[i];
    }
  }
  hostgauge::ProcFDUsage fd;
  if (auto s = fd.Get(p.Pid); !s) {
    if (!Skippable(s.error())) {
      return base::Unexpected(
          base::Error(base::Sprintf("error getting process file descriptor usage for pid=%d", p.Pid), s.error()));
    }
  } else {
    // Set only after a successful read, so the event can tell a missing reading from real numbers.
    p.FD = fd;
  }
  if (!p.Env) {
    // Set before the read, so a skipped reading still counts as done: the empty map is carried
    // into the next sample and the environment is not read again.
    p.Env = common::MapStr();
    if (!envRegexps_.empty()) {
      hostgauge::ProcEnv env;
      if (auto s = env.Get(p.Pid); !s) {
        if (!Skippable(s.error())) {
          return base::Unexpected(
              base::Error(base::Sprintf("error getting process environment variables for pid=%d", p.Pid), s.error()));
        }
      } else {
        for (const auto& [k, v] : env.Vars) {
          // Keys go in whole: a variable name with "." is no path.
          if (isWhitelistedEnvVar(k)) p.Env->Map().insert_or_assign(k, base::Value(v));
        }
      }
    }
  }
  return {};
}

// Returns the share per CPU, the share of one CPU and the total CPU time. With 500 ms used in 1 s,
// used is 500000 and elapsed 1000000, so the share is 0.5, and on 4 CPUs the first value is 0.125.
// A missing sample makes all three 0, as on a first reading.
std::tuple<double, double, double> GetProcCPUPercentage(const Process* s0, const Process* s1) {
  if (s0 == nullptr || s1 == nullptr) return {0, 0, 0};
  // Whole microseconds; computed from nanoseconds by division so that long
  // intervals cannot overflow.
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s1->SampleTime - s0->SampleTime).count() / 1000;
  // Scales the CPU total from milliseconds to microseconds, the unit of elapsed.
  const auto used = static_cast<std::int64_t>((s1->Cpu.Total - s0->Cpu.Total) * 1000);
  const double share = static_cast<double>(used) / static_cast<double>(elapsed);
  return {common::Round(share / NumCPU(), 4), common::Round(share, 4),
          common::Round(static_cast<double>(s1->Cpu.Total), 4)};
}

// A total of 0 asks for the machine's memory to be read here; if that fails, the result is 0 and a
// warning is logged. 512 MiB resident out of 8 GiB gives 0.0625.
double GetProcMemPercentage(const Process& p, std::uint64_t total_phy_mem) {
  if (total_phy_mem == 0) {
    auto m = memory::Get();
    if (!m) {
      logp::Warn("Getting memory details: %v", m.error());
      return 0;
    }
    total_phy_mem = m->Total;
  }
  return common::Round(static_cast<double>(p.Mem.Resident) / static_cast<double>(total_phy_mem), 4);
}

common::MapStr GetProcessEvent(const Process& p, bool cpu_ticks) {
  using base::Value;
  base::ValueMap memory{{"size", Value(p.Mem.Size)},
                        {"rss", Value(base::ValueMap{{"bytes", Value(p.Mem.Resident)},
                                                     {"pct", Value(GetProcMemPercentage(p, 0))}})},
                        {"share", Value(p.Mem.Share)}};
  // Milliseconds to the nanoseconds the timestamp takes.
  const auto start_ns = static_cast<std::int64_t>(p.Cpu.StartTime) * 1'000'000;
  base::ValueMap cpu{
      {"total", Value(base::ValueMap{{"value", Value(p.cpuSinceStart)},
                                     {"pct", Value(p.cpuTotalPct)},
                                     {"norm", Value(base::ValueMap{{"pct", Value(p.cpuTotalPctNorm)}})}})},
      {"start_time", Value(base::Timestamp{start_ns, 0})}};
  common::MapStr event{{"pid", Value(p.Pid)},           {"ppid", Value(p.Ppid)},
                       {"pgid", Value(p.Pgid)},         {"name", Value(p.Name)},
                       {"state", Value(p.State)},       {"username", Value(p.Username)},
                       {"memory", Value(std::move(memory))}, {"cpu", Value(std::move(cpu))}};
  if (!p.Args.empty()) {
    base::ValueList args;
    for (const auto& a : p.Args) args.emplace_back(a);
    event.Map().emplace("args", Value(std::move(args)));
  }
  if (!p.CmdLine.empty()) event.Map().emplace("cmdline", Value(p.CmdLine));
  if (!p.Cwd.empty()) event.Map().emplace("cwd", Value(p.Cwd));
  if (!p.Executable.empty()) event.Map().emplace("exe", Value(p.Executable));
  // Cloned because the same environment map stays with the stored sample and is handed on to later
  // ones.
  if (p.Env && !p.Env->Map().empty()) event.Map().emplace("env", p.Env->Clone().AsValue());
  // A reading with all three numbers at zero is left out like a missing one.
  if (p.FD && (p.FD->Open != 0 || p.FD->SoftLimit != 0 || p.FD->HardLimit != 0)) {
    event.Map().emplace("fd", Value(base::ValueMap{
                                  {"open", Value(p.FD->Open)},
                                  {"limit", Value(base::ValueMap{{"soft", Value(p.FD->SoftLimit)},
                                                                 {"hard", Value(p.FD->HardLimit)}})}}));
  }
  // The dotted paths add to the cpu map built above, so ticks under total sits beside value and
  // pct.
  if (cpu_ticks) {
    (void)event.Put("cpu.user.ticks", Value(p.Cpu.User));
    (void)event.Put("cpu.system.ticks", Value(p.Cpu.Sys));
    (void)event.Put("cpu.total.ticks", Value(p.Cpu.Total));
  }
  return event;
}

base::Result<std::pair<std::int64_t, std::int64_t>> GetOwnResourceUsageTimeInMillis() {
  hostgauge::Rusage ru;
  if (auto s = ru.Get(0); !s) return base::Unexpected(s.error());
  // The division drops fractions: a count of 1999999 gives 1.
  return std::pair{ru.Utime.count() / 1'000'000, ru.Stime.count() / 1'000'000};
}

std::int64_t GetSelfPid() { return ::getpid(); }

std::int64_t ThreadCount() {
  auto text = platform::procfs::ReadFile("/proc/self/status");
  if (text) {
    // A missing, unparsable or non-positive count falls through to 1, as a running process has at
    // least one thread.
    if (auto n = platform::procfs::ParseInt(platform::procfs::FieldOf(*text, "Threads")); n && *n >= 1) return *n;
  }
  return 1;
}

}  // namespace keelson::metric::system::process
