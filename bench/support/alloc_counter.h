#pragma once

#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace bench {

// Counts every operator new of the process.
std::uint64_t Allocations();

// Reports allocations per iteration as the counter "allocs".
class AllocScope {
 public:
  explicit AllocScope(benchmark::State& state) : state_(state), start_(Allocations()) {}
  ~AllocScope() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(Allocations() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace bench
