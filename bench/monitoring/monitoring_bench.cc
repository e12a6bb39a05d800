// Counting on hot paths, histogram observations and registry snapshots.

#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/monitoring/metrics/metrics.h"
#include "keelson/monitoring/monitoring.h"
#include "keelson/prom/metrics.h"

namespace {

using AllocCounter = bench::AllocScope;

namespace mon = keelson::monitoring;

// Times metric updates and registry snapshots, and reports the allocations of each loop.
// Registries, metrics and the histogram are set up before the allocation scope opens, so the
// repeated call is what gets counted. The integer counter is a function-local static, so all 16
// threads of the threaded run increment the same one and contend for it.
void BM_IntInc(benchmark::State& state) {
  static std::shared_ptr<mon::Int> counter = mon::NewInt(mon::NewRegistry().get(), "events");
  AllocCounter allocs(state);
  for (auto _ : state) counter->Inc();
}
BENCHMARK(BM_IntInc)->Threads(1)->Threads(16);

void BM_PromObserve(benchmark::State& state) {
  // Each call reports the time since this one start, so the observed durations grow as the loop
  // runs.
  const auto st = std::chrono::steady_clock::now();
  AllocCounter allocs(state);
  for (auto _ : state) {
    keelson::prom::ReportExternalAPIDuration(st, "task-0123456789", "client_worker", "Publish", std::nullopt);
  }
}
BENCHMARK(BM_PromObserve)->Threads(1)->Threads(16);

void BM_HistogramUpdate(benchmark::State& state) {
  auto h = mon::metrics::NewUniformHistogram(2048);
  std::int64_t v = 0;
  AllocCounter allocs(state);
  for (auto _ : state) h->Update(++v);
}
BENCHMARK(BM_HistogramUpdate);

void BM_FlatSnapshot(benchmark::State& state) {
  auto r = mon::NewRegistry();
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    // For i = 123 the name is task3.pipeline.events.n123. With 500 values, ten tasks get 50 each,
    // and the running number keeps the names distinct.
    mon::NewUint(r.get(), "task" + std::to_string(i % 10) + ".pipeline.events.n" + std::to_string(i))->Set(i);
  }
  AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(mon::CollectFlatSnapshot(r.get(), mon::Mode::Full, false));
}
BENCHMARK(BM_FlatSnapshot)->Arg(500);

void BM_StructSnapshot(benchmark::State& state) {
  auto r = mon::NewRegistry();
  for (int i = 0; i < 500; ++i) {
    mon::NewUint(r.get(), "task" + std::to_string(i % 10) + ".pipeline.events.n" + std::to_string(i))->Set(i);
  }
  AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(mon::CollectStructSnapshot(r.get(), mon::Mode::Full, false));
}
BENCHMARK(BM_StructSnapshot);

}  // namespace

BENCHMARK_MAIN();
