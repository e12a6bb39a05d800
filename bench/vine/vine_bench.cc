// Unpacking a 40-key record from a parsed tree, and loading a 200-line YAML
// document; ns per call and allocations per call.
#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include <chrono>
#include <string>

#include "base/format.h"
#include "vine/vine.h"
#include "vine/yaml/yaml.h"

namespace {

using namespace std::chrono_literals;

// Ten integers, ten strings, ten booleans, five durations and five lists make the 40 keys;
// FortyYaml writes a value for each of them.
struct Forty {
  std::int64_t i0 = 0, i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0, i6 = 0, i7 = 0, i8 = 0, i9 = 0;
  std::string s0, s1, s2, s3, s4, s5, s6, s7, s8, s9;
  bool b0 = false, b1 = false, b2 = false, b3 = false, b4 = false, b5 = false, b6 = false, b7 = false, b8 = false,
       b9 = false;
  std::chrono::nanoseconds d0 = 1s, d1 = 1s, d2 = 1s, d3 = 1s, d4 = 1s;
  std::vector<std::string> l0, l1, l2, l3, l4;
  // I9 is the one field read from another path, nested.i9, so unpacking needs the PathSep(".")
  // option to reach into the sub-map. I0 and S0 also carry validation rules, which brings
  // validators into the measured work.
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("I0", &Forty::i0).Validate("min=0"), base::Field("I1", &Forty::i1), base::Field("I2", &Forty::i2),
        base::Field("I3", &Forty::i3), base::Field("I4", &Forty::i4), base::Field("I5", &Forty::i5),
        base::Field("I6", &Forty::i6), base::Field("I7", &Forty::i7), base::Field("I8", &Forty::i8),
        base::Field("I9", &Forty::i9).Config("nested.i9"), base::Field("S0", &Forty::s0).Validate("required"),
        base::Field("S1", &Forty::s1), base::Field("S2", &Forty::s2), base::Field("S3", &Forty::s3),
        base::Field("S4", &Forty::s4), base::Field("S5", &Forty::s5), base::Field("S6", &Forty::s6),
        base::Field("S7", &Forty::s7), base::Field("S8", &Forty::s8), base::Field("S9", &Forty::s9),
        base::Field("B0", &Forty::b0), base::Field("B1", &Forty::b1), base::Field("B2", &Forty::b2),
        base::Field("B3", &Forty::b3), base::Field("B4", &Forty::b4), base::Field("B5", &Forty::b5),
        base::Field("B6", &Forty::b6), base::Field("B7", &Forty::b7), base::Field("B8", &Forty::b8),
        base::Field("B9", &Forty::b9), base::Field("D0", &Forty::d0), base::Field("D1", &Forty::d1),
        base::Field("D2", &Forty::d2), base::Field("D3", &Forty::d3), base::Field("D4", &Forty::d4),
        base::Field("L0", &Forty::l0), base::Field("L1", &Forty::l1), base::Field("L2", &Forty::l2),
        base::Field("L3", &Forty::l3), base::Field("L4", &Forty::l4),
    };
  }
};

std::string FortyYaml() {
  std::string y;
  // Stops at i8 because i9 goes under "nested" below. For index 3 the loops write i3: 30, s3:
  // text-3, b3: true, d3: 4s and l3: [a, b, c].
  for (int i = 0; i < 9; ++i) y += base::Sprintf("i%d: %d\n", i, i * 10);
  y += "nested:\n  i9: 9\n";
  for (int i = 0; i < 10; ++i) y += base::Sprintf("s%d: text-%d\n", i, i);
  for (int i = 0; i < 10; ++i) y += base::Sprintf("b%d: %s\n", i, i % 2 ? "true" : "false");
  for (int i = 0; i < 5; ++i) y += base::Sprintf("d%d: %ds\n", i, i + 1);
  for (int i = 0; i < 5; ++i) y += base::Sprintf("l%d: [a, b, c]\n", i);
  return y;
}

void BM_UnpackRecord40(benchmark::State& state) {
  const vine::OptionList opts{vine::PathSep("."), vine::ResolveEnv, vine::VarExp};
  // Parsed once before the loop, so only Unpack is measured; a document that fails to parse skips
  // the benchmark with its error text.
  auto tree = vine::yaml::NewConfig(FortyYaml(), opts);
  if (!tree) {
    state.SkipWithError(tree.error().Text().c_str());
    return;
  }
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // A fresh record on each pass leaves no string or vector capacity to reuse, so every pass pays
    // the full allocations. Its construction and destruction are part of the time.
    Forty f;
    auto st = (*tree)->Unpack(&f, opts);
    benchmark::DoNotOptimize(st);
  }
  // Already divided by the iterations, so the Counter is given no averaging flag.
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnpackRecord40);

// Adds whole tasks until at least 200 lines are reached: 22 tasks give 198 lines, so a 23rd is
// added and the document ends at 207.
std::string TwoHundredLines() {
  std::string y;
  int lines = 0;
  for (int t = 0; lines < 200; ++t) {
    y += base::Sprintf("task_%d:\n  enabled: true\n  paths:\n    - /var/log/app%d/*.log\n    - /var/log/other%d.log\n"
                       "  multiline:\n    pattern: '^\\['\n    timeout: 5s\n  fields: {team: ops, id: %d}\n",
                       t, t, t, t);
    // Must match the number of lines in the format string above, which is nine, or the document's
    // size drifts from the benchmark's name.
    lines += 9;
  }
  return y;
}

// Each pass parses the same text from scratch and also destroys the resulting tree, so freeing it
// is part of the time. The text itself is built before the allocation count is read.
void BM_LoadYaml200Lines(benchmark::State& state) {
  const std::string doc = TwoHundredLines();
  const vine::OptionList opts{vine::PathSep("."), vine::ResolveEnv, vine::VarExp};
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto c = vine::yaml::NewConfig(doc, opts);
    benchmark::DoNotOptimize(c);
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LoadYaml200Lines);

}  // namespace

BENCHMARK_MAIN();
