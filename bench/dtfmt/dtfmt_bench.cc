// Formatting one time stamp with the output codecs' pattern into a reused
// buffer: time per call and heap allocations per call (expected 0).

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "keelson/common/dtfmt/dtfmt.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

// Counting replacements of the global allocation functions; malloc and free
// pair up, which the compiler cannot see through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  const long before = g_allocs.load();
  for (auto _ : state) {
    buf.clear();
    auto st = f->AppendTo(buf, t);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(buf.data());
    t.unix_nanos += 1'000'003;
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DtfmtAppendTo);

}  // namespace

BENCHMARK_MAIN();
