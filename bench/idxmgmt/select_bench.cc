// Naming the index of every event: Select of one selector shared by all
// clients of an output, with the default index (a date format string), the
// metadata "index" (the UTC date) and the metadata "alias"; through Select
// (a returned text) and SelectInto (the caller's reused buffer), on 1 and 16
// threads. Time per event and heap allocations per event.

#include <benchmark/benchmark.h>

#include <atomic>

#include "support/alloc_counter.h"

#include "keelson/idxmgmt/idxmgmt.h"

namespace {

using keelson::drift::Event;

const std::shared_ptr<keelson::outputs::IndexSelector>& Selector() {
  static const auto sel = [] {
    keelson::drift::Info info;
    info.drift = info.index_prefix = "skerry";
    info.version = "1.1.1";
    auto root = keelson::common::NewConfigFrom(std::string("setup.ilm.enabled: auto"));
    auto support = keelson::idxmgmt::MakeDefaultSupport(nullptr)(nullptr, info, *root);
    auto s = (*support)->BuildSelector(keelson::common::NewConfig());
    return *s;
  }();
  return sel;
}

Event BenchEvent(const char* kind) {
  Event e;
  e.timestamp = base::Timestamp{1709622489123456789LL, 0};
  (void)e.PutValue("message", "GET /index.html 200");
  (void)e.PutValue("agent.name", "web-frontend-01");
  if (std::string_view(kind) == "index") e.meta = keelson::common::MapStr{{"index", base::Value("app-logs")}};
  if (std::string_view(kind) == "alias") e.meta = keelson::common::MapStr{{"alias", base::Value("logs-write")}};
  if (std::string_view(kind) == "default") e.meta = keelson::common::MapStr{{"id", base::Value("abc")}};
  return e;
}

// Allocations of every thread, reported once per event.
struct Allocs {
  static std::atomic<std::uint64_t>& start() {
    static std::atomic<std::uint64_t> s;
    return s;
  }
  explicit Allocs(benchmark::State& state) : state(state) {
    if (state.thread_index() == 0) start() = bench::Allocations();
  }
  ~Allocs() {
    if (state.thread_index() == 0) {
      state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::Allocations() - start()),
                                                    benchmark::Counter::kAvgIterations);
    }
  }
  benchmark::State& state;
};

void BM_Select(benchmark::State& state, const char* kind) {
  const auto& sel = Selector();
  Event e = BenchEvent(kind);
  // 82 ms per event: a day passes about every million events.
  Allocs allocs(state);
  for (auto _ : state) {
    auto name = sel->Select(e);
    benchmark::DoNotOptimize(name);
    e.timestamp.unix_nanos += 82'000'000LL;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SelectInto(benchmark::State& state, const char* kind) {
  const auto& sel = Selector();
  Event e = BenchEvent(kind);
  std::string out;
  out.reserve(64);
  Allocs allocs(state);
  for (auto _ : state) {
    auto st = sel->SelectInto(out, e);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
    e.timestamp.unix_nanos += 82'000'000LL;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Select, default_index, "default")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Select, meta_index, "index")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Select, meta_alias, "alias")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_SelectInto, default_index, "default")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_SelectInto, meta_index, "index")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_SelectInto, meta_alias, "alias")->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
