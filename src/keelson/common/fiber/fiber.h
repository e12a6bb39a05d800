#pragma once

// Stackful fibers for work that mostly waits: a harvester parked at the end
// of its file costs the touched pages of its stack, not a thread. A fiber
// runs on the thread that resumes it until it suspends; it hands its waits
// to whoever resumed it (a pool's worker, or a reader stage that runs the
// stage below it as a fiber of its own), which resumes it when the wait is
// over. Code that waits through SleepUntil works unchanged on a plain thread,
// where the wait blocks.
//
// A fiber must not hold a lock while it suspends: it may be resumed after
// other fibers of the same thread have run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

#include <ucontext.h>

namespace keelson::common::fiber {

// Where a suspended fiber or its resumer goes on: a stack pointer where the
// switch is our own, a full context elsewhere.
struct Context {
#if defined(__x86_64__)
  void* sp = nullptr;
#else
  ucontext_t uc{};
#endif
};

using Clock = std::chrono::steady_clock;

// Why a fiber handed control back to its resumer.
struct Suspension {
  enum class Kind { kYield, kWait, kDone };
  Kind kind = Kind::kDone;
  // kWait: resume it at this time, or once stop is raised.
  Clock::time_point until{};
  std::stop_token stop;
};

class Fiber {
 public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kDefaultStack = 4u << 20;
#else
  static constexpr std::size_t kDefaultStack = 512u << 10;
#endif

  // The stack is reserved, not committed: only the pages the body touches
  // count. A guard page below it turns an overflow into a fault.
  explicit Fiber(std::function<void()> body, std::size_t stackSize = kDefaultStack);
  // A fiber destroyed before its body returned leaks what lives on its stack.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it suspends or its body returns; from a thread's
  // own stack or from another fiber. Not after it is done.
  Suspension Resume();
  bool Done() const { return done_; }

 private:
  friend void Suspend(Suspension s);
  static void Entry(void* self);
  void switchOut(bool last);

  std::function<void()> body_;
  char* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  char* stackLow_ = nullptr;
  std::size_t stackSize_ = 0;
  Context ctx_;
  Context resumer_;
  Suspension suspension_;
  bool done_ = false;
  // The resumer's stack as the address sanitizer knows it.
  const void* resumerStack_ = nullptr;
  std::size_t resumerStackSize_ = 0;
  void* tsanFiber_ = nullptr;
  void* tsanResumer_ = nullptr;
};

// The fiber running on this thread, or null on a thread's own stack.
Fiber* Current();

// In a fiber: hands control back to its resumer, which resumes it when it
// sees fit. On a thread's own stack: returns at once.
void Yield();

// Waits until `until` or until st is raised; false when st was raised. In a
// fiber it suspends (and suspends again when resumed early); on a thread it
// blocks.
bool SleepUntil(Clock::time_point until, std::stop_token st);

// Suspends the current fiber with s; a no-op on a thread's own stack.
void Suspend(Suspension s);

}  // namespace keelson::common::fiber
