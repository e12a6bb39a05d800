// Each matcher shape against RE2::PartialMatch of the same pattern on
// 200-byte log lines, with heap allocations per match as a counter.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "keelson/common/match/matcher.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using keelson::common::match::Compile;
using keelson::common::match::Matcher;

// A 200-byte line: text, padded or cut to size.
std::string Line(std::string text, char pad = 'x') {
  text.resize(200, pad);
  return text;
}

struct Case {
  const char* name;
  const char* pattern;
  std::string line;
};

std::vector<Case> Cases() {
  const std::string log =
      "2024-05-06T07:08:09.123Z INFO  [http] request served method=GET path=/api/v1/items status=200 "
      "bytes=5123 duration=12ms user=alice remote=10.1.2.3:51234 agent=curl/8.1 trace=abcdef0123456789";
  return {
      {"substring", "connection refused", Line(log)},
      {"equals", "^GET /index\\.html HTTP/1\\.1$", Line(log)},
      {"prefix", "^2024-05-06T", Line(log)},
      {"altSubstring10", "error|fatal|panic|timeout|refused|denied|killed|segfault|overflow|corrupt",
       Line(log)},
      {"oneOf", "^(debug|info|warning|error|critical)$", Line(log)},
      {"prefixNumDate", "^\\d{4}-\\d{2}-\\d{2}", Line(log)},
      {"emptyWhite", "^\\s*$", Line("", ' ')},
      {"engine", "status=(4|5)\\d\\d\\b", Line(log)},
  };
}

void BM_Match(benchmark::State& state, const Case& c) {
  const Matcher m = *Compile(c.pattern);
  const std::string& line = c.line;
  const long before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(m.MatchString(line));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  state.SetLabel(m.String());
}

void BM_RE2PartialMatch(benchmark::State& state, const Case& c) {
  const RE2 re(c.pattern);
  const std::string& line = c.line;
  const long before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(line, re));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Case> cases = Cases();
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark((std::string("BM_Match/") + c.name).c_str(), BM_Match, c);
    benchmark::RegisterBenchmark((std::string("BM_RE2PartialMatch/") + c.name).c_str(), BM_RE2PartialMatch,
                                 c);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
