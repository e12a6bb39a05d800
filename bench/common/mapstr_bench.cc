// Field-map costs per event: look-ups and writes by dotted key, the clone of
// configured fields, the output normaliser and the deep merge.

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "keelson/common/generic_event.h"
#include "keelson/common/mapstr.h"

namespace {

using base::Value;
using keelson::common::MapStr;

// A typical collected line: 25 leaf fields, two nested maps and a list.
MapStr Event25() {
  // The leaves mix types and depths. bytes is 2^64 - 1, which does not fit into a signed 64-bit
  // integer, while offset is signed, so a conversion meets both kinds.
  return MapStr{
      {"message", std::string(200, 'x')},
      {"event", MapStr{{"created", base::Timestamp{1709593689123456789, 3600}},
                       {"dataset", "app.log"},
                       {"module", "app"},
                       {"kind", "event"}}},
      {"log", MapStr{{"file", MapStr{{"path", "/var/log/app/service-current.log"}, {"inode", std::uint64_t{42}}}},
                     {"offset", std::int64_t{123456789}},
                     {"level", "info"}}},
      {"host", MapStr{{"name", "web-01.example.internal"},
                      {"ip", Value::List({"10.0.0.1", "fe80::1"})},
                      {"os", "linux"}}},
      {"agent", MapStr{{"name", "skerry"}, {"version", "0.1.0"}, {"id", "6f1c2a"}}},
      {"tags", Value::List({"prod", "eu-west", "app"})},
      {"task_id", "task-123"},
      {"source", "file"},
      {"bytes", std::uint64_t{18446744073709551615u}},
      {"duration", 12.5},
      {"retries", 0},
      {"ok", true},
  };
}

// The captured expression is evaluated on each call of the function, so the map is built before
// the allocation scope opens and is not counted.
void BM_MapStrGet(benchmark::State& state, const char* key, MapStr m) {
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto v = m.Find(key);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_CAPTURE(BM_MapStrGet, depth1, "retries", Event25());
BENCHMARK_CAPTURE(BM_MapStrGet, depth3, "log.file.path", Event25());
// The map holds the whole key "a.b.c" at the top and also a nested map a with nothing but x. A
// walk down the parts finds no b, so the literal key is the one entry that can match.
BENCHMARK_CAPTURE(BM_MapStrGet, literalDotted, "a.b.c", MapStr{{"a.b.c", 1}, {"a", MapStr{{"x", 1}}}});

void BM_MapStrGetValue(benchmark::State& state) {
  MapStr m = Event25();
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto v = m.GetValue("log.offset");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MapStrGetValue);

void BM_MapStrPut_new(benchmark::State& state) {
  MapStr m = Event25();
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    // log and log.file exist already, so the write adds one leaf beside path and inode.
    auto prev = m.Put("log.file.fingerprint", 1);
    benchmark::DoNotOptimize(prev);
    // Takes the key out again off the clock. Otherwise the second iteration would find it present
    // and measure an overwrite, which is the case below.
    state.PauseTiming();
    (void)m.Delete("log.file.fingerprint");
    state.ResumeTiming();
  }
}
// A slash cannot be part of a function name, so the reported name is set here to pair with
// BM_MapStrPut/existing.
BENCHMARK(BM_MapStrPut_new)->Name("BM_MapStrPut/new");

void BM_MapStrPut_existing(benchmark::State& state) {
  MapStr m = Event25();
  std::int64_t i = 0;
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    // The key is there from the start and the map keeps its shape, so nothing has to be undone
    // between iterations.
    auto prev = m.Put("log.offset", ++i);
    benchmark::DoNotOptimize(prev);
  }
}
BENCHMARK(BM_MapStrPut_existing)->Name("BM_MapStrPut/existing");

void BM_Clone(benchmark::State& state) {
  MapStr m = Event25();
  bench::AllocScope allocs(state);
  // The clone is a temporary that dies with the statement, so the time covers both building and
  // freeing it.
  for (auto _ : state) benchmark::DoNotOptimize(m.Clone());
}
BENCHMARK(BM_Clone)->Name("BM_Clone/25fields");

void BM_ConvertToGenericEvent(benchmark::State& state) {
  MapStr m = Event25();
  bench::AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(keelson::common::ConvertToGenericEvent(m));
}
BENCHMARK(BM_ConvertToGenericEvent)->Name("BM_ConvertToGenericEvent/25fields");

void BM_DeepUpdate(benchmark::State& state) {
  // The three keys meet the event in different ways: fields is missing there, host is a map on
  // both sides with name in common and arch new, and tags is a list on both sides.
  const MapStr configured{{"fields", MapStr{{"env", "prod"}, {"team", "core"}}},
                          {"host", MapStr{{"name", "override"}, {"arch", "x86_64"}}},
                          {"tags", Value::List({"configured"})}};
  MapStr base_event = Event25();
  // Counted around the merge only, not the untimed clone.
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The merge changes its target, so each iteration needs its own copy. On a reused event,
    // fields and host.arch would be present from the second iteration on, and the additions would
    // no longer be measured.
    MapStr ev = base_event.Clone();
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    ev.DeepUpdate(configured);
    allocs += bench::Allocations() - before;
    benchmark::DoNotOptimize(ev);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DeepUpdate);

}  // namespace

BENCHMARK_MAIN();
