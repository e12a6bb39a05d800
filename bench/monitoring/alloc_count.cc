// Counts allocations so that benchmarks can report them per iteration.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace skerry_bench {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
  skerry_bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
