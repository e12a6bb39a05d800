#pragma once

// What a heap carries as its user data: the execution deadline and the
// agent's stop, read by the interpreter's check (exec_check.cc, compiled
// into the engine), and the account of its memory, kept by the allocator
// functions (heap.cc).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::duktape {

struct Deadline {
  // Nanoseconds of the steady clock; 0 is disarmed.
  std::atomic<std::int64_t> at{0};
  std::atomic<bool> fired{false};
  // Raised once for good when the agent stops; stop_fired tells that a
  // check answered "stop" for it.
  std::atomic<bool> stopped{false};
  std::atomic<bool> stop_fired{false};

  // Once past the deadline, or once stopped, "stop" until disarmed.
  bool Check() {
    if (stopped.load(std::memory_order_relaxed)) {
      stop_fired.store(true, std::memory_order_relaxed);
      return true;
    }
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

// Touched only by the thread that runs the heap.
struct Budget {
  std::size_t limit = 0;  // 0: none
  std::size_t used = 0;   // usable bytes of the live blocks
  std::uint32_t allocations = 0;
  // The limit holds while script code runs (LimitScope): the heap's set-up
  // and the host's own calls around the script must not fail, since a
  // failure outside a protected call is fatal to the interpreter.
  bool enforced = false;
  // An allocation was refused for the limit since the flag was cleared.
  bool refused = false;
};

struct UserData {
  Deadline deadline;
  Budget budget;
  void* ctx = nullptr;  // the heap's context, once made
};

}  // namespace platform::duktape
