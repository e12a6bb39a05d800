#pragma once

// The timer facility and the pool of threads fibers run on.
//
// Timer: one thread ("reader-timer") runs the callbacks of every timer of
// the process at their times, such as a harvester's close_timeout.
// Callbacks are short and never block.
//
// Pool: a fixed set of threads ("<name>-N"); a fiber stays on the thread it
// started on, so it never runs on two threads and thread-local state stays
// its thread's. A fiber that waits costs no thread until its time comes (its
// own thread keeps the times of its waiting fibers) or its stop token is
// raised; one that yields goes behind the fibers ready on its thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelson/common/fiber/fiber.h"

namespace keelson::common::fiber {

class Timer {
 public:
  // Names one callback; the default names none.
  struct Id {
    Clock::time_point at{};
    std::uint64_t seq = 0;
    explicit operator bool() const { return seq != 0; }
  };

  // The process's timer, started on first use and stopped with its last user.
  static std::shared_ptr<Timer> Shared();

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs fn on the timer's thread at `at` (at once when it has passed).
  Id At(Clock::time_point at, std::function<void()> fn);
  // Once it returns, the callback has run or never will; a callback running
  // on another thread is waited for. False when it had already run.
  bool Cancel(Id id);

 private:
  void run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> due_;
  std::uint64_t next_ = 1;
  // Raised when the earliest time changes, to end the thread's wait.
  std::uint64_t changed_ = 0;
  std::uint64_t running_ = 0;
  std::condition_variable done_;
  std::jthread thread_;
};

class Pool {
 public:
  Pool(int threads, std::string name);
  // Waits for every fiber to end, then joins the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts body as a fiber on one of the threads, in turn. The body's
  // captures are destroyed on that thread once it has returned.
  void Spawn(std::function<void()> body, std::size_t stackSize = Fiber::kDefaultStack);
  // Fibers not yet ended.
  std::size_t Live() const { return live_.load(std::memory_order_relaxed); }
  // Returns once every fiber started so far has ended and been freed.
  void WaitIdle();

 private:
  struct Worker;
  struct Task;
  void run(Worker& w, int index);
  void park(Worker& w, Task* t, const Suspension& s);
  void wake(Task* t, std::uint64_t gen);
  // Makes the tasks of w whose waits have ended ready; w.mu held.
  void fireDue(Worker& w);

  std::string name_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> live_{0};
  std::mutex idleMu_;
  std::condition_variable idle_;
};

// In a pool's fiber that has run for a while (a few milliseconds) while
// other fibers of its thread are ready: whether it should yield to them.
// Elsewhere false.
bool ShouldYield();
// Yields when ShouldYield says so.
void YieldIfBusy();

}  // namespace keelson::common::fiber
