// Parse of a five-statement program (extraction, a condition, a 10-entry
// dictionary, arithmetic, a field list), on one and on eight threads: the
// counter "per_stmt" is the time per statement, "allocs" the allocations
// per statement (one thread only: the counter is process-wide).

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "dsl/ast/parser.h"
#include "support/alloc_counter.h"

namespace {

constexpr std::array<std::string_view, 5> kProgram = {
    R"(e_regex('@raw', '(?P<ip>\S+) \S+ \S+ \[(?P<time>[^\]]+)\] "(?P<verb>\S+) (?P<path>\S+)', mode='fill'))",
    "e_if(v('status') >= 500 and not v('ip') is null, e_set('level', 'error'))",
    "e_dict_map({'200': 'OK', '201': 'Created', '204': 'No Content', '301': 'Moved', '302': 'Found', "
    "'304': 'Not Modified', '400': 'Bad Request', '403': 'Forbidden', '404': 'Not Found', '500': 'Error'}, "
    "'status', 'status_text', missing='unknown')",
    "e_set('size_kb', v('bytes') / 1024 + 1, mode='overwrite')",
    "e_drop_fields(['@raw', 'tmp', 'debug'])",
};

void BM_ParseProgram(benchmark::State& state) {
  const bool single = state.threads() == 1;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    for (std::string_view stmt : kProgram) {
      auto tree = dsl::ast::Parse(stmt);
      if (!tree) state.SkipWithError(tree.error().Text().c_str());
      benchmark::DoNotOptimize(tree);
    }
  }
  const double stmts = static_cast<double>(state.iterations() * kProgram.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(stmts));
  state.counters["per_stmt"] = benchmark::Counter(stmts, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (single) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::Allocations() - before) / stmts);
  }
}
BENCHMARK(BM_ParseProgram)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
