// Each matcher shape against RE2::PartialMatch of the same pattern on
// 200-byte log lines, with heap allocations per match as a counter.

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include <re2/re2.h>

#include <string>
#include <vector>

#include "keelson/common/match/matcher.h"

namespace {

using keelson::common::match::Compile;
using keelson::common::match::Matcher;

// A 200-byte line: text, padded or cut to size.
std::string Line(std::string text, char pad = 'x') {
  // The log line in Cases is 189 bytes long, so it gains 11 pad characters here. A longer text
  // would lose its tail instead.
  text.resize(200, pad);
  return text;
}

struct Case {
  const char* name;
  const char* pattern;
  std::string line;
};

// Three cases match their line: prefix, prefixNumDate and emptyWhite, whose line is 200 spaces.
// The other five miss. In engine, for instance, the line has status=200 while the pattern wants a
// 4 or a 5 after the equals sign.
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
  // Compiled before the allocation count is read, so only matching is measured. The pattern has to
  // compile, as the result is dereferenced at once.
  const Matcher m = *Compile(c.pattern);
  const std::string& line = c.line;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(m.MatchString(line));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
  state.SetLabel(m.String());
}

void BM_RE2PartialMatch(benchmark::State& state, const Case& c) {
  const RE2 re(c.pattern);
  const std::string& line = c.line;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(line, re));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Case> cases = Cases();
  for (const auto& c : cases) {
    // The two benchmarks of a case are registered in a row, so BM_Match/prefix is listed next to
    // BM_RE2PartialMatch/prefix.
    benchmark::RegisterBenchmark((std::string("BM_Match/") + c.name).c_str(), BM_Match, c);
    benchmark::RegisterBenchmark((std::string("BM_RE2PartialMatch/") + c.name).c_str(), BM_RE2PartialMatch,
                                 c);
  }
  // Registration only records the benchmarks. They run in RunSpecifiedBenchmarks, under the flags
  // that Initialize takes out of argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
