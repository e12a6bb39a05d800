// The monitoring reporter's sending side: one snapshot event (a stats tree
// of 60 values) turned into its two-line bulk request and posted, in both
// formats, to the loopback stand-in over a kept-alive connection; and the
// snapshot of a registry of that size into its event map.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/report/sorvex/sorvex.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/monitoring/vars.h"
#include "keelson/outputs/sorvex/standin/standin.h"
#include "keelson/outputs/testbatch.h"
#include "support/alloc_counter.h"

namespace {

using namespace keelson;
using namespace keelson::monitoring::report::sorvex;

// Measures what one monitoring report costs, from the registry to the posted request. The registry
// is built on the first call and shared by later ones; its six groups hold ten values each, 1000
// to 1009. Snapshot collects it into a tree and wraps that in an event with a fixed time stamp.
// One benchmark builds the event once and publishes copies of it, while the other repeats the
// building.
std::shared_ptr<monitoring::Registry> StatsRegistry() {
  static auto reg = [] {
    auto r = monitoring::NewRegistry();
    for (const char* group : {"pipeline", "output", "harvester", "registrar", "system", "runtime"}) {
      auto g = r->NewRegistry(group);
      for (int i = 0; i < 10; ++i) monitoring::NewInt(g.get(), "value_" + std::to_string(i))->Set(1000 + i);
    }
    return r;
  }();
  return reg;
}

publisher::Event Snapshot() {
  auto snap = monitoring::CollectStructSnapshot(StatsRegistry().get(), monitoring::Mode::Full, false);
  publisher::Event e;
  e.content.timestamp = base::Timestamp{1797663808'007'000'000, 0};
  e.content.fields = common::MapStr{{"metrics", base::Value(std::move(*snap))}};
  e.content.meta = common::MapStr{{"type", base::Value("drifts_stats")},
                                  {"interval_ms", base::Value(std::int64_t{10000})},
                                  {"params", base::Value(base::ValueMap{{"interval", base::Value("10s")}})}};
  return e;
}

void BM_PublishSnapshot(benchmark::State& state) {
  outputs::sorvex::standin::SearchServer server("7.10.0");
  config cfg;
  cfg.Format = static_cast<int>(state.range(0));
  auto c = makeClient(server.Host(), {{"system_id", "drifts"}}, "", nullptr, cfg, DefaultHooks().now);
  // Connects ahead of the loop, so that connection set-up stays out of the figures.
  if (!c || !(*c)->Connect()) {
    state.SkipWithError("no connection to the stand-in");
    return;
  }
  const publisher::Event event = Snapshot();
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      // The batch gets its own copy of the event, so that copy is part of the time and of the
      // allocations.
      outputs::testBatch batch({event});
      if (!(*c)->Publish(batch)) state.SkipWithError("publish failed");
      // This runs inside the loop and is timed along with the publishing.
      server.Clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Read only after the scope has closed, as the scope fills in allocs. Each iteration publishes
  // one event, so allocations per iteration and per event are the same number.
  state.counters["allocs/event"] = state.counters["allocs"];
}
BENCHMARK(BM_PublishSnapshot)->Arg(1)->Arg(2)->UseRealTime();

void BM_CollectSnapshot(benchmark::State& state) {
  // Builds the static registry now; otherwise the first iteration would pay for it.
  StatsRegistry();
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(Snapshot());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/event"] = state.counters["allocs"];
}
BENCHMARK(BM_CollectSnapshot);

}  // namespace

BENCHMARK_MAIN();
