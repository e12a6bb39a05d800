#include "keelson/cmd/instance/metrics.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/arena.h"
#include "base/format.h"
#include "keelson/logp/logp.h"
#include "hostprobe/hostprobe.h"
#include "keelson/metric/system/cpu/cpu.h"
#include "keelson/metric/system/process/process.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "platform/heap.h"

namespace keelson::cmd::instance {

namespace {

namespace cpu = metric::system::cpu;
namespace process = metric::system::process;
namespace mon = monitoring;

// The stats endpoint and the metrics reporter may collect at once; the
// samplers hold no lock of their own.
struct State {
  std::mutex mu;
  process::Stats process;
  cpu::Monitor monitor;
};

State& St() {
  static auto* s = new State();
  return *s;
}

// A group is opened and closed on every path.
void Group(mon::Visitor& v, const std::function<void()>& body) {
  v.OnRegistryStart();
  body();
  v.OnRegistryFinished();
}

base::Result<common::MapStr> SampleProcess() {
  // Kept past the visit: never in an arena.
  base::HeapScope heap;
  std::lock_guard lock(St().mu);
  auto m = St().process.GetOne(process::GetSelfPid());
  if (!m) return base::Unexpected(base::Sprintf("error retrieving process stats: %v", m.error()));
  if (!*m) return base::Unexpected("error retrieving process stats: no process pattern is set");
  return std::move(**m);
}

// The own process, read once per visit and shared by all its figures: the
// CPU share is taken since the sample before, so a second sample within one
// visit would give the share over no time at all (0, or no number).
const base::Result<common::MapStr>& DriftProcessState() {
  struct Reading {
    std::uint64_t visit = 0;
    std::optional<base::Result<common::MapStr>> state;
  };
  thread_local Reading last;
  const std::uint64_t visit = mon::CurrentVisit();
  if (!last.state || visit == 0 || visit != last.visit) {
    last.visit = visit;
    last.state = SampleProcess();
  }
  return *last.state;
}

template <class T>
base::Result<T> Typed(const common::MapStr& m, std::string_view key, std::string_view missing,
                      std::string_view wrong) {
  auto v = m.GetValue(key);
  if (!v) return base::Unexpected(base::Sprintf(missing, v.error()));
  if constexpr (std::is_same_v<T, double>) {
    if (const double* d = v->IfFloat()) return *d;
  } else {
    if (const std::uint64_t* u = v->IfUint()) return *u;
  }
  return base::Unexpected(base::Sprintf(wrong, *v));
}

void ReportSystemCPUUsage(mon::Mode, mon::Visitor& v) {
  Group(v, [&] { mon::ReportInt(v, "cores", cpu::NumCores()); });
}

void ReportCPUPercentage(mon::Mode, mon::Visitor& v) {
  Group(v, [&] {
    std::optional<double> total;
    base::Result<cpu::Metrics> s;
    {
      std::lock_guard lock(St().mu);
      s = St().monitor.Sample();
    }
    if (!s) {
      logp::Err("error getting total cpu usage: %s", s.error());
    } else {
      total = s->GetPercentages().Total;
    }
    const auto& state = DriftProcessState();
    if (!state) {
      logp::Err("error getting skerry state: %s", state.error());
      return;
    }
    auto pct = state->GetValue("cpu.total.pct");
    if (!pct || pct->IfFloat() == nullptr) {
      logp::Err("error getting skerry cpu usage: %s",
                pct ? base::Error(base::Sprintf("%v is no float", *pct)) : pct.error());
      return;
    }
    double p = *pct->IfFloat();
    if (!std::isfinite(p)) p = -1;
    mon::ReportFloat(v, "process", p);
    if (total) mon::ReportFloat(v, "total", *total);
  });
}

base::Result<std::uint64_t> RSSSize() {
  const auto& state = DriftProcessState();
  if (!state) return base::Unexpected(state.error());
  auto rss = state->GetValue("memory.rss.bytes");
  if (!rss) return base::Unexpected(base::Sprintf("error getting Resident Set Size: %v", rss.error()));
  if (const std::uint64_t* u = rss->IfUint()) return *u;
  return base::Unexpected(base::Sprintf("error converting Resident Set Size to uint64: %v", *rss));
}

void ReportMemStats(mon::Mode mode, mon::Visitor& v) {
  Group(v, [&] {
    // No cumulative allocation count exists here: the total is the memory
    // the allocator holds, the nearest figure.
    const platform::HeapFigures heap = platform::Heap();
    mon::ReportUint(v, "memory_total", heap.held);
    if (mode == mon::Mode::Full) {
      mon::ReportUint(v, "memory_alloc", heap.allocated);
      mon::ReportUint(v, "gc_next", 0);
    }
    auto rss = RSSSize();
    if (!rss) {
      logp::Err("Error while getting memory usage: %v", rss.error());
      return;
    }
    mon::ReportUint(v, "rss", *rss);
  });
}

struct CPUUsage {
  std::uint64_t user = 0, system = 0, total = 0;
  double value = 0;
};

base::Result<CPUUsage> GetCPUUsage() {
  const auto& state = DriftProcessState();
  if (!state) return base::Unexpected(state.error());
  CPUUsage u;
  auto value = Typed<double>(*state, "cpu.total.value", "error getting total CPU since start: %v",
                             "error converting value of CPU usage since start to float64: %v");
  if (!value) return base::Unexpected(value.error());
  u.value = *value;
  auto user = Typed<std::uint64_t>(*state, "cpu.user.ticks", "error getting number of user CPU ticks since start: %v",
                                   "error converting value of user CPU ticks since start to uint64: %v");
  if (!user) return base::Unexpected(user.error());
  u.user = *user;
  auto system = Typed<std::uint64_t>(*state, "cpu.system.ticks",
                                     "error getting number of system CPU ticks since start: %v",
                                     "error converting value of system CPU ticks since start to uint64: %v");
  if (!system) return base::Unexpected(system.error());
  u.system = *system;
  auto total = Typed<std::uint64_t>(*state, "cpu.total.ticks", "error getting total number of CPU ticks since start: %v",
                                    "error converting total value of CPU ticks since start to uint64: %v");
  if (!total) return base::Unexpected(total.error());
  u.total = *total;
  return u;
}

void ReportDriftCPU(mon::Mode, mon::Visitor& v) {
  Group(v, [&] {
    auto usage = GetCPUUsage();
    if (!usage) {
      logp::Err("Error retrieving CPU percentages: %v", usage.error());
      return;
    }
    auto times = process::GetOwnResourceUsageTimeInMillis();
    if (!times) {
      logp::Err("Error retrieving CPU usage time: %v", times.error());
      return;
    }
    const auto user_ms = static_cast<std::uint64_t>(times->first);
    const auto system_ms = static_cast<std::uint64_t>(times->second);
    auto time_ms = [&](std::uint64_t ms) { mon::ReportNamespace(v, "time", [&] { mon::ReportUint(v, "ms", ms); }); };
    mon::ReportNamespace(v, "user", [&] {
      mon::ReportUint(v, "ticks", usage->user);
      time_ms(user_ms);
    });
    mon::ReportNamespace(v, "system", [&] {
      mon::ReportUint(v, "ticks", usage->system);
      time_ms(system_ms);
    });
    mon::ReportNamespace(v, "total", [&] {
      mon::ReportFloat(v, "value", usage->value);
      mon::ReportUint(v, "ticks", usage->total);
      time_ms(user_ms + system_ms);
    });
  });
}

void ReportRuntime(mon::Mode, mon::Visitor& v) {
  Group(v, [&] { mon::ReportInt(v, "threads", process::ThreadCount()); });
}

// The open handles of the own process, as its provider counts them.
base::Result<std::int64_t> OpenHandleCount() {
  auto self = hostprobe::Self();
  if (!self) return base::Unexpected(self.error());
  const auto* counter = dynamic_cast<const hostprobe::types::OpenHandleCounter*>(self->get());
  if (counter == nullptr) return base::Unexpected(hostprobe::ErrNotImplemented());
  return counter->OpenHandleCount();
}

void ReportOpenHandles(mon::Mode, mon::Visitor& v) {
  Group(v, [&] {
    auto n = OpenHandleCount();
    if (!n) {
      logp::Err("Error while retrieving the number of open file handles: %v", n.error());
      return;
    }
    mon::ReportInt(v, "open", *n);
  });
}

void SetupHandlesMetrics(mon::Registry* drift) {
  // Without a provider that counts the own handles the one metric is left
  // out for the process's life.
  if (auto n = OpenHandleCount(); !n) {
    logp::Err("Error while getting own process info: %v", n.error());
    logp::Err("Following metrics will not be reported: drift.handles.open");
    return;
  }
  mon::NewFunc(drift, "handles", ReportOpenHandles, {mon::Report});
}

}  // namespace

base::Status SetupMetrics() {
  static std::mutex mu;
  static bool registered = false;
  std::lock_guard lock(mu);

  // The process statistics are set up anew on each call; the variables are
  // registered once per process. The registry's lock is taken by its
  // readers before the state's (a read of the variables samples the
  // process), so the state's lock is let go before registering.
  {
    std::lock_guard state_lock(St().mu);
    process::Stats& ps = St().process;
    // Only the own process is sampled, by its PID: any name it was started
    // under (a link, a copy) matches.
    ps.Procs = {".*"};
    ps.CpuTicks = true;
    ps.CacheCmdLine = true;
    ps.EnvWhitelist.clear();
    if (auto st = ps.Init(); !st) return st;
  }
  if (registered) return {};
  registered = true;

  mon::Registry& root = mon::Default();
  auto system = root.GetOrNewRegistry("system");
  auto drift = root.GetOrNewRegistry("drift");
  mon::NewFunc(system.get(), "cpu", ReportSystemCPUUsage, {mon::Report});
  mon::NewFunc(&root, "cpu", ReportCPUPercentage, {mon::Report});
  mon::NewFunc(&root, "memstats", ReportMemStats, {mon::Report});
  mon::NewFunc(drift.get(), "cpu", ReportDriftCPU, {mon::Report});
  mon::NewFunc(drift.get(), "runtime", ReportRuntime, {mon::Report});
  SetupHandlesMetrics(drift.get());
  return {};
}

}  // namespace keelson::cmd::instance
