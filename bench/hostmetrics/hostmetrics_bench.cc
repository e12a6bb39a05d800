// What one collection of the agent's own figures costs: the process sample
// behind drift.cpu and memstats, the system CPU sample, and the host facts
// behind /state's "host" group.

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "hostprobe/providers/linux/linux.h"
#include "keelson/metric/system/cpu/cpu.h"
#include "keelson/metric/system/host/host.h"
#include "keelson/metric/system/process/process.h"
#include "keelson/monitoring/snapshot.h"

namespace {

namespace sys = keelson::metric::system;

void BM_ProcessGetOneSelf(benchmark::State& state) {
  sys::process::Stats s;
  // The pattern matches any process name, so the benchmark's binary may be called anything.
  s.Procs = {".*"};
  s.CpuTicks = true;
  s.CacheCmdLine = true;
  // The options are filled in before Init, and the sampling starts only after it.
  if (!s.Init()) state.SkipWithError("init");
  const auto pid = sys::process::GetSelfPid();
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto m = s.GetOne(pid);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessGetOneSelf);

void BM_CpuMonitorSample(benchmark::State& state) {
  // One monitor serves all iterations and is built outside the allocation scope, so the loop
  // covers sampling alone.
  sys::cpu::Monitor m;
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto s = m.Sample();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CpuMonitorSample);

void BM_HostReportInfo(benchmark::State& state) {
  // A local registry holding just the Linux system provider, handed to ReportInfoFrom directly;
  // nothing has to be registered globally first.
  hostprobe::internal::registry::Registry r;
  r.Register(std::make_shared<hostprobe::providers::linux::LinuxSystem>());
  // The callback drops every key and value, so the figure is the cost of collecting and visiting
  // the facts, with nothing spent on storing them.
  keelson::monitoring::KeyValueVisitor v([](const std::string&, const base::Value&) {});
  bench::AllocScope allocs(state);
  for (auto _ : state) sys::host::ReportInfoFrom(r, v);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostReportInfo);

}  // namespace

BENCHMARK_MAIN();
