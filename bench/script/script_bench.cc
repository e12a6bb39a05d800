// The script processor's run: Get, Put and Tag per event through one
// processor, on one thread and on eight sharing it (its lock serialises
// them). Printed: ns per event, allocations per event (one thread), and on
// eight threads the share of each Run spent waiting for the lock, estimated
// against the one-thread cost of a run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/alloc_counter.h"
#include "keelson/processors/script/script.h"
#include "keelson/processors/script/javascript/javascript.h"

namespace {

using namespace keelson;
using Clock = std::chrono::steady_clock;

processors::ProcessorPtr& shared() {
  static processors::ProcessorPtr p = [] {
    processors::script::Register();
    processors::script::javascript::Config c;
    c.Tag = "bench";
    c.Timeout = std::chrono::seconds(1);
    c.Source = "function process(e) { var n = e.Get('n'); e.Put('m', n + 1); e.Tag('seen'); }";
    auto r = processors::script::javascript::NewFromConfig(&monitoring::Default(), c);
    if (!r) std::abort();
    return *r;
  }();
  return p;
}

drift::Event lineEvent(int i) {
  drift::Event e;
  e.fields = common::MapStr{{"n", i}, {"message", std::string(200, 'x')}};
  return e;
}

constexpr int kBatch = 256;

// Seconds of Run for a batch of fresh events; allocs gains Run's own.
double runBatch(processors::Processor& p, std::vector<drift::Event>& events, std::uint64_t* allocs = nullptr) {
  for (int i = 0; i < kBatch; ++i) events[i] = lineEvent(i);
  const std::uint64_t before = bench::Allocations();
  const auto start = Clock::now();
  for (auto& e : events) benchmark::DoNotOptimize(p.Run(&e));
  const auto end = Clock::now();
  if (allocs != nullptr) *allocs += bench::Allocations() - before;
  return std::chrono::duration<double>(end - start).count();
}

// One thread's seconds per run, measured once.
double soloRun() {
  static const double s = [] {
    std::vector<drift::Event> events(kBatch);
    double total = 0;
    for (int i = 0; i < 40; ++i) total += runBatch(*shared(), events);
    return total / (40.0 * kBatch);
  }();
  return s;
}

void BM_ScriptProcess(benchmark::State& state) {
  processors::Processor& p = *shared();
  const double solo = soloRun();
  std::vector<drift::Event> events(kBatch);
  double inRun = 0;
  std::int64_t runs = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const double s = runBatch(p, events, &allocs);
    state.SetIterationTime(s);
    inRun += s;
    runs += kBatch;
  }
  state.SetItemsProcessed(runs);
  state.counters["ns_per_event"] =
      benchmark::Counter(inRun * 1e9 / static_cast<double>(runs), benchmark::Counter::kAvgThreads);
  state.counters["lock_wait_share"] = benchmark::Counter(
      state.threads() == 1 ? 0.0 : 1.0 - solo * static_cast<double>(runs) / inRun, benchmark::Counter::kAvgThreads);
  // Other threads' allocations would land in the same counter.
  if (state.threads() == 1) state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(runs);
}

BENCHMARK(BM_ScriptProcess)->Iterations(400)->Threads(1)->Threads(8)->UseManualTime();

// A script that computes: a loop of 1,000 steps with a string and a number
// per event, where the interpreter's instruction count and its checks show.
void BM_ScriptLoop(benchmark::State& state) {
  static processors::ProcessorPtr p = [] {
    processors::script::javascript::Config c;
    c.Timeout = std::chrono::seconds(1);
    c.Source =
        "function process(e) { var s = 0, t = ''; for (var i = 0; i < 1000; i++) { s += i * 3 % 7; "
        "if (i % 100 == 0) t += String.fromCharCode(97 + i % 26); } e.Put('s', s); e.Put('t', t); }";
    auto r = processors::script::javascript::NewFromConfig(nullptr, c);
    if (!r) std::abort();
    return *r;
  }();
  std::vector<drift::Event> events(kBatch);
  std::uint64_t allocs = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.SetIterationTime(runBatch(*p, events, &allocs));
    runs += kBatch;
  }
  state.SetItemsProcessed(runs);
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(runs);
}

BENCHMARK(BM_ScriptLoop)->Iterations(40)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
