// Evaluating event format strings per event: the default index template and
// a constant one, through Run (a returned text) and Eval (the caller's
// reused buffer). Time per call and heap allocations per call.

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/common/fmtstr/fmtstr.h"

namespace {

using keelson::common::fmtstr::CompileEvent;

keelson::drift::Event BenchEvent() {
  keelson::drift::Event e;
  // This is 2024-03-05 07:08:09 UTC. With the agent name below, the index template gives
  // "web-frontend-01-2024.03.05" for that day in UTC.
  e.timestamp = base::Timestamp{1709622489123456789LL, 0};
  (void)e.PutValue("agent.name", "web-frontend-01");
  (void)e.PutValue("message", "GET /index.html 200");
  return e;
}

// The caller reads the allocation count right before its loop and calls this right after it. The
// difference is divided by the number of iterations.
void countAllocs(benchmark::State& state, long before) {
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_FormatString(benchmark::State& state, const char* tmpl) {
  // A template that doesn't compile ends the benchmark with the compiler's message, before
  // anything dereferences the result.
  auto fs = CompileEvent(tmpl);
  if (!fs) {
    state.SkipWithError(fs.error().Text().c_str());
    return;
  }
  keelson::drift::Event e = BenchEvent();
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto s = fs->Run(e);
    benchmark::DoNotOptimize(s);
    // About a millisecond per call: each call sees a new time stamp, while the date changes only
    // after tens of millions of calls.
    e.timestamp.unix_nanos += 1'000'003;
  }
  countAllocs(state, before);
}
BENCHMARK_CAPTURE(BM_FormatString, index, "%{[agent.name]}-%{+yyyy.MM.dd}");
BENCHMARK_CAPTURE(BM_FormatString, const, "skerry-logs");

void BM_FormatStringEval(benchmark::State& state, const char* tmpl) {
  auto fs = CompileEvent(tmpl);
  if (!fs) {
    state.SkipWithError(fs.error().Text().c_str());
    return;
  }
  keelson::drift::Event e = BenchEvent();
  std::string buf;
  // Reserved before the count is read, so this allocation isn't charged to the calls. The
  // 26-character index name fits without growth.
  buf.reserve(64);
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    buf.clear();
    auto st = fs->Eval(buf, e);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(buf.data());
    e.timestamp.unix_nanos += 1'000'003;
  }
  countAllocs(state, before);
}
BENCHMARK_CAPTURE(BM_FormatStringEval, index, "%{[agent.name]}-%{+yyyy.MM.dd}");
BENCHMARK_CAPTURE(BM_FormatStringEval, const, "skerry-logs");

}  // namespace

BENCHMARK_MAIN();
