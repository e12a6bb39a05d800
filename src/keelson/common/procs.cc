/*
 * Keeps one thread limit for the whole process: it is 1 until SetMaxProcs stores another, and a
 * request of zero or less is replaced by the size of the process's affinity mask.
 */
#include "keelson/common/procs.h"

#include <sched.h>

#include <atomic>
#include <thread>

namespace keelson::common {

namespace {

std::atomic<int>& Limit() {
  static std::atomic<int> limit{1};
  return limit;
}

int PlatformProcs() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) return CPU_COUNT(&mask);
  // The standard allows 0 here for an unknown count, hence the fallback to 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int MaxProcs() { return Limit().load(std::memory_order_relaxed); }

void SetMaxProcs(int n) { Limit().store(n > 0 ? n : PlatformProcs(), std::memory_order_relaxed); }

}  // namespace keelson::common
