#pragma once

// One interpreter heap with its execution deadline. The heap's user data is
// the deadline the executor's time-out check reads: a monotonic instant
// after which every check answers "stop", until ClearDeadline. A script's
// try/catch therefore cannot swallow a time-out: the interpreter keeps
// throwing at every catch point until the call is back at the host.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <duktape.h>

#include "base/error.h"

namespace platform::duktape {

class Heap {
 public:
  // A fresh heap; fails only when the interpreter cannot allocate one.
  static base::Result<std::unique_ptr<Heap>> New();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  duk_context* Context() const { return ctx_; }

  // Stops script code from the first check after the deadline on.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // Disarms the check and forgets a time-out that fired.
  void ClearDeadline();
  // Whether the check answered "stop" since the deadline was set.
  bool TimedOut() const { return fired_.load(std::memory_order_relaxed); }

  // The check itself (called by the executor through the user data).
  bool Check();

 private:
  Heap() = default;

  duk_context* ctx_ = nullptr;
  // Nanoseconds of the steady clock; 0 is disarmed.
  std::atomic<std::int64_t> deadline_{0};
  std::atomic<bool> fired_{false};
};

}  // namespace platform::duktape
