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
#include "platform/duktape/deadline.h"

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
  bool TimedOut() const { return deadline_.fired.load(std::memory_order_relaxed); }

 private:
  Heap() = default;

  duk_context* ctx_ = nullptr;
  Deadline deadline_;
};

}  // namespace platform::duktape
