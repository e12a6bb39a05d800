#pragma once

// The execution deadline a heap carries as its user data, read by the
// interpreter's time-out check (exec_check.cc, compiled into the engine).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::duktape {

struct Deadline {
  // Nanoseconds of the steady clock; 0 is disarmed.
  std::atomic<std::int64_t> at{0};
  std::atomic<bool> fired{false};

  // Once past the deadline, "stop" until disarmed.
  bool Check() {
    const std::int64_t d = at.load(std::memory_order_relaxed);
    if (d == 0) return false;
    if (fired.load(std::memory_order_relaxed)) return true;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now < d) return false;
    fired.store(true, std::memory_order_relaxed);
    return true;
  }
};

}  // namespace platform::duktape
