// The parsing processors on their hot paths: dissect of a 200-byte access
// line (the cut alone and the processor), timestamp of a layout and of
// "unixTimestamp", convert of number texts. ns and allocations per call; the
// events are made outside the timed part where the processor changes them.

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/common/config.h"
#include "keelson/processors/convert/convert.h"
#include "keelson/processors/dissect/dissect.h"
#include "keelson/processors/processors.h"
#include "keelson/processors/timestamp/timestamp.h"

namespace {

using namespace keelson;
using base::Value;

// Builds processors from short YAML sections and times their Run in two ways. Where Run changes
// its event, runBatches refills a vector of events with the clock stopped and counts allocations
// by hand. Where one event can serve again, runTimestamp loops over it under an AllocScope. The
// plain cut needs no event and calls the Dissector itself. Setup failures and failing runs abort
// the program, so they never end up in a figure.
processors::ProcessorPtr Make(base::Result<processors::ProcessorPtr> (*ctor)(const common::Config&),
                              const std::string& yaml) {
  auto section = common::NewConfigFrom(yaml);
  if (!section) std::abort();
  auto p = ctor(*section);
  if (!p) std::abort();
  return *p;
}

// 200 bytes.
const std::string kLine =
    "203.0.113.42 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif?session=8f14e45fceea167a HTTP/1.1\" "
    "200 2326 \"http://www.example.com/start.html\" \"Mozilla/5.0 (X11; Linux x86_64)\" 0.0421";
// Escaped twice: the C++ literal leaves \" in the text, and the double-quoted YAML string in
// BM_DissectProcessor turns that into a plain quote. The processor thus gets the same tokenizer as
// BM_DissectCut, and the two figures can be compared.
const char* kTokenizer =
    "%{client} %{ident} %{user} [%{ts}] \\\"%{method} %{path} %{proto}\\\" %{status} %{bytes} \\\"%{referrer}\\\" "
    "\\\"%{agent}\\\" %{duration}";

void BM_DissectCut(benchmark::State& state) {
  auto d = processors::dissect::Dissector::New(
      "%{client} %{ident} %{user} [%{ts}] \"%{method} %{path} %{proto}\" %{status} %{bytes} \"%{referrer}\" "
      "\"%{agent}\" %{duration}");
  if (!d) std::abort();
  processors::dissect::Values out;
  // A first cut before the allocation scope opens checks that the line matches and fills out once
  // uncounted.
  if (!d->Dissect(kLine, out)) std::abort();
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto st = d->Dissect(kLine, out);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DissectCut);

// Runs p over batches of fresh events; counts Run's allocations only.
void runBatches(benchmark::State& state, processors::Processor& p, const std::function<drift::Event()>& make) {
  constexpr int kBatch = 256;
  std::vector<drift::Event> events(kBatch);
  std::uint64_t allocs = 0;
  std::int64_t runs = 0;
  // Each pass counts as 256 iterations, so the library's time per iteration is the time per event.
  // The count is rounded up to whole batches: 300 asked for become 512.
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    // Replaces the events of the last pass while the clock is stopped, so freeing their contents
    // is not timed either.
    for (auto& e : events) e = make();
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    for (auto& e : events) {
      auto r = p.Run(&e);
      if (r.error) std::abort();
    }
    allocs += bench::Allocations() - before;
    runs += kBatch;
  }
  state.SetItemsProcessed(runs);
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(runs);
}

void BM_DissectProcessor(benchmark::State& state) {
  auto p = Make(processors::dissect::New, std::string("{tokenizer: \"") + kTokenizer + "\"}");
  runBatches(state, *p, [] {
    drift::Event e;
    e.fields = common::MapStr{{"message", Value(kLine)}};
    return e;
  });
}
BENCHMARK(BM_DissectProcessor);

void runTimestamp(benchmark::State& state, const std::string& yaml, const Value& v) {
  auto p = Make(processors::timestamp::New, yaml);
  // One event serves all iterations, which works only while Run leaves ts readable; otherwise the
  // next run would end in the abort below.
  drift::Event e;
  e.fields = common::MapStr{{"ts", v}};
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    auto r = p->Run(&e);
    if (r.error) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TimestampLayout(benchmark::State& state) {
  runTimestamp(state, "{field: ts, layout: '02/Jan/2006:15:04:05 -0700', timezone: UTC}",
               Value("10/Oct/2000:13:55:36 -0700"));
}
BENCHMARK(BM_TimestampLayout);

void BM_TimestampLayoutNamedZone(benchmark::State& state) {
  // The text has no offset, so it has to come from the zone's rules. Berlin's clocks went from
  // 02:00 to 03:00 that morning, so 03:30 is already summer time, 01:30 UTC.
  runTimestamp(state, "{field: ts, layout: '2006-01-02 15:04:05.000', timezone: Europe/Berlin}",
               Value("2024-03-31 03:30:00.123"));
}
BENCHMARK(BM_TimestampLayoutNamedZone);

// The zone named in the text, checked against the configured zone.
void BM_TimestampLayoutAbbreviation(benchmark::State& state) {
  // EDT is the zone's summer name and July lies in summer time, so text and zone agree: 10:00 EDT
  // is 14:00 UTC.
  runTimestamp(state, "{field: ts, layout: 'Jan _2 15:04:05 MST 2006', timezone: America/New_York}",
               Value("Jul 10 10:00:00 EDT 2020"));
}
BENCHMARK(BM_TimestampLayoutAbbreviation);

void BM_TimestampUnix(benchmark::State& state) {
  runTimestamp(state, "{field: ts, layout: unixTimestamp, timezone: UTC}", Value("1600000000123"));
}
BENCHMARK(BM_TimestampUnix);

void BM_ConvertNumberText(benchmark::State& state) {
  // The three texts differ in form: plain digits, an exponent (325) and a hexadecimal prefix (31).
  // An item is one event, so the figures cover three conversions.
  auto p = Make(processors::convert::New,
                "{fields: [{from: a, type: long}, {from: b, type: double}, {from: c, type: integer}]}");
  runBatches(state, *p, [] {
    drift::Event e;
    e.fields = common::MapStr{{"a", Value("1234567890")}, {"b", Value("3.25e2")}, {"c", Value("0x1F")}};
    return e;
  });
}
BENCHMARK(BM_ConvertNumberText);

}  // namespace

BENCHMARK_MAIN();
