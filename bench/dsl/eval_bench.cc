// Per-event cost of the dsl processor: a program of e_set, e_if with v,
// e_rename and e_drop_fields over 10,000 events, and e_dict_map with a
// literal dictionary of 50 and 1,000 entries, case counting and not; ns and
// allocations per event.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "keelson/drift/event.h"
#include "keelson/processors/dsl/dsl.h"
#include "support/alloc_counter.h"

namespace {

namespace dsl = keelson::processors::dsl;
using keelson::common::MapStr;

// Both benchmarks compile their program once, then in each iteration copy the prepared events off
// the clock and run the processor over the copies one by one. The programs edit events in place,
// so the originals must stay untouched for the next iteration. Allocations are counted around the
// runs alone and divided by the events processed, not by the iterations.
constexpr int kEvents = 10'000;

std::vector<keelson::drift::Event> Events() {
  std::vector<keelson::drift::Event> out(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // Every fifth event has status 404, so 2,000 of the 10,000 take the first branch of e_if and
    // the other 8,000 the second.
    out[i].fields = MapStr{
        {"@raw", "192.168.1." + std::to_string(i % 250) + " - - GET /api/v1/items?page=" + std::to_string(i) + " 200"},
        {"status", i % 5 == 0 ? 404 : 200},
        {"host", "web-01"}};
  }
  return out;
}

void BM_DslProgram(benchmark::State& state) {
  auto p = dsl::NewFromConfig(dsl::Config{
      .TaskID = "bench",
      .DSL = "e_set('service', 'shop', 'tier', 2)\n"
             "e_if(v('status') == 404, e_set('missing', true), v('status') >= 200 and v('status') < 300, e_set('ok', true))\n"
             "e_rename('host', 'host_name')\n"
             "e_drop_fields('@raw')"});
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  const std::vector<keelson::drift::Event> originals = Events();
  std::vector<keelson::drift::Event> events;
  std::int64_t processed = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    events = originals;
    // Clone gives the event a field map of its own. Without it edits could reach the originals,
    // and a later iteration would find host already renamed and @raw gone.
    for (auto& e : events) e.fields = e.fields.Clone();
    state.ResumeTiming();
    // Counted around the runs only, not around the copies made above.
    const std::uint64_t before = bench::Allocations();
    for (auto& e : events) {
      auto r = (*p)->Run(&e);
      if (r.error) state.SkipWithError(r.error->Text().c_str());
      benchmark::DoNotOptimize(r.event);
    }
    allocs += bench::Allocations() - before;
    processed += kEvents;
  }
  state.SetItemsProcessed(processed);
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(processed);
  // kIsRate divides the events by the measured time and kInvert turns that into time per event:
  // 10,000 events in 20 ms give 0.000002 seconds, which is 2,000 ns.
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(processed),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DslProgram)->Unit(benchmark::kMillisecond);

// e_dict_map('{...}', 'status', 'status_text', <case>): one key in ten is
// not in the dictionary, keys are written in capitals.
void BM_DictMap(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const bool case_counts = state.range(1) != 0;
  std::string dict;
  for (int i = 0; i < entries; ++i) {
    if (!dict.empty()) dict += ", ";
    // Two entries would give 'CODE0': 'text 0', 'CODE1': 'text 1'; the separator is put in front
    // of each entry but the first.
    dict += "'CODE" + std::to_string(i) + "': 'text " + std::to_string(i) + "'";
  }
  auto p = dsl::NewFromConfig(dsl::Config{
      .TaskID = "bench",
      .DSL = "e_dict_map({" + dict + "}, 'status', 'status_text', " + (case_counts ? "true" : "false") + ")"});
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  std::vector<keelson::drift::Event> originals(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // Codes from entries upwards are not in the dictionary. With 50 entries, i = 20 gives 70, a
    // miss, and i = 3 gives 21, a hit. 7 has no factor in common with 50 or 1,000, so neighbouring
    // hits ask for different keys.
    const int code = i % 10 == 0 ? entries + i : (i * 7) % entries;
    // When case counts, the value is spelled as in the dictionary, CODE21. Otherwise it is code21,
    // which can match only if case is ignored, so both settings have the same share of hits.
    originals[i].fields = MapStr{{"status", (case_counts ? "CODE" : "code") + std::to_string(code)}};
  }
  std::vector<keelson::drift::Event> events;
  std::int64_t processed = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    events = originals;
    for (auto& e : events) e.fields = e.fields.Clone();
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    for (auto& e : events) {
      auto r = (*p)->Run(&e);
      if (r.error) state.SkipWithError(r.error->Text().c_str());
      benchmark::DoNotOptimize(r.event);
    }
    allocs += bench::Allocations() - before;
    processed += kEvents;
  }
  state.SetItemsProcessed(processed);
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(processed);
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(processed),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Four runs: each dictionary size with case counting and then without.
BENCHMARK(BM_DictMap)
    ->ArgNames({"entries", "case"})
    ->ArgsProduct({{50, 1000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
