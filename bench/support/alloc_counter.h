#pragma once

#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace bench {

// Counts every operator new of the process.
std::uint64_t Allocations();

// The bytes operator new is asked for while a ByteCount lives (one at a
// time); off otherwise, so that benchmarks pay no second counter.
class ByteCount {
 public:
  ByteCount();
  ~ByteCount();
  ByteCount(const ByteCount&) = delete;
  ByteCount& operator=(const ByteCount&) = delete;
  std::uint64_t Bytes() const;

 private:
  std::uint64_t start_;
};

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
