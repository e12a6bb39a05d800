#pragma once

// One interpreter heap with its execution deadline and its memory limit.
//
// The deadline is a monotonic instant after which every check of the
// interpreter answers "stop", until ClearDeadline; the interpreter checks
// every few thousand instructions, inside its long native loops (regular
// expressions, sorting) and right after native work that allocates much
// (JSON.parse), so a script's try/catch cannot swallow a time-out: it keeps
// throwing at every catch point until the call is back at the host.
// InterruptAll does the same for good, for the agent's stop.
//
// The memory limit counts the heap's live blocks through the allocator
// functions; an allocation beyond it is refused, which makes the
// interpreter collect garbage and, failing that, throw.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <duktape.h>

#include "base/error.h"
#include "platform/duktape/deadline.h"

namespace platform::duktape {

class Heap {
 public:
  // A fresh heap whose blocks may total max_bytes (0: no limit) while script
  // code runs; the heap's set-up is not held to it. Fails only when the
  // interpreter cannot allocate a heap.
  static base::Result<std::unique_ptr<Heap>> New(std::size_t max_bytes = 0);
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  duk_context* Context() const { return ctx_; }

  // Stops script code from the first check after the deadline on.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // Disarms the check and forgets a time-out or stop that fired.
  void ClearDeadline();
  // Whether the check answered "stop" for the deadline since it was set.
  bool TimedOut() const { return ud_.deadline.fired.load(std::memory_order_relaxed); }
  // Whether a check answered "stop" because InterruptAll reached this heap,
  // since ClearDeadline.
  bool Interrupted() const { return ud_.deadline.stop_fired.load(std::memory_order_relaxed); }

  // Whether an allocation was refused for the limit since ClearRefused.
  bool Refused() const { return ud_.budget.refused; }
  void ClearRefused() { ud_.budget.refused = false; }
  std::size_t Used() const { return ud_.budget.used; }
  std::size_t Limit() const { return ud_.budget.limit; }

 private:
  Heap() = default;

  duk_context* ctx_ = nullptr;
  UserData ud_;
};

// Holds the memory limit of the heap behind ctx for as long as it lives, as
// it must inside a protected call, where a refusal becomes a script error;
// nests.
class LimitScope {
 public:
  explicit LimitScope(duk_context* ctx);
  ~LimitScope();
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

 private:
  Budget* budget_;
  bool was_;
};

// Stops every script running in a heap that exists now, at its next check,
// and every later call into those heaps; heaps made afterwards run freely.
// Safe from any thread.
void InterruptAll();

}  // namespace platform::duktape
