// Formatting one time stamp with the output codecs' pattern into a reused
// buffer: time per call and heap allocations per call (expected 0).

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/common/dtfmt/dtfmt.h"

namespace {

void BM_DtfmtAppendTo(benchmark::State& state) {
  auto f = keelson::common::dtfmt::NewFormatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");
  if (!f) {
    state.SkipWithError(f.error().Text().c_str());
    return;
  }
  std::string buf;
  buf.reserve(f->EstimateSize());
  base::Timestamp t{1709622489123456789LL, 0};
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    buf.clear();
    auto st = f->AppendTo(buf, t);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(buf.data());
    t.unix_nanos += 1'000'003;
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DtfmtAppendTo);

}  // namespace

BENCHMARK_MAIN();
