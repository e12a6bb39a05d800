#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keelson/common/fiber/fiber.h"
#include "keelson/common/fiber/pool.h"

namespace keelson::common::fiber {
namespace {

using namespace std::chrono_literals;
using Kind = Suspension::Kind;

TEST(Fiber, SuspendsToItsResumerAndNests) {
  std::vector<std::string> trace;
  Fiber inner([&] {
    trace.push_back("inner 1");
    Yield();
    trace.push_back("inner 2");
  });
  Fiber outer([&] {
    trace.push_back("outer 1");
    // The inner fiber's yield comes back here, not to the thread.
    EXPECT_EQ(inner.Resume().kind, Kind::kYield);
    EXPECT_EQ(Current(), &outer);
    const auto s = SleepUntil(Clock::now() + 1h, {});
    EXPECT_TRUE(s);
    EXPECT_EQ(inner.Resume().kind, Kind::kDone);
    trace.push_back("outer 2");
  });
  EXPECT_EQ(Current(), nullptr);
  Suspension s = outer.Resume();
  ASSERT_EQ(s.kind, Kind::kWait);
  EXPECT_GT(s.until, Clock::now() + 59min);
  // Resumed before its time, the fiber waits again; a resumer that decides
  // the time has come cannot be told so: the wait is what the fiber asked.
  s = outer.Resume();
  ASSERT_EQ(s.kind, Kind::kWait);
  EXPECT_FALSE(outer.Done());
  EXPECT_EQ((std::vector<std::string>{"outer 1", "inner 1"}), trace);
  // Leave it to a stop: a new fiber shows the stop path.
  std::stop_source stop;
  Fiber waiter([&] { EXPECT_FALSE(SleepUntil(Clock::now() + 1h, stop.get_token())); });
  ASSERT_EQ(waiter.Resume().kind, Kind::kWait);
  stop.request_stop();
  EXPECT_EQ(waiter.Resume().kind, Kind::kDone);
  EXPECT_TRUE(waiter.Done());
}

TEST(Fiber, SleepOnAThreadBlocksAndStops) {
  const auto start = Clock::now();
  EXPECT_TRUE(SleepUntil(start + 20ms, {}));
  EXPECT_GE(Clock::now() - start, 20ms);
  std::stop_source stop;
  std::jthread raiser([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(SleepUntil(Clock::now() + 1h, stop.get_token()));
}

TEST(Timer, RunsInOrderAndCancels) {
  auto timer = Timer::Shared();
  EXPECT_EQ(timer, Timer::Shared());
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> ran{0};
  const auto now = Clock::now();
  auto add = [&](int n, Clock::duration d) {
    return timer->At(now + d, [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      ++ran;
    });
  };
  add(3, 30ms);
  add(1, 10ms);
  const auto cancelled = add(9, 20ms);
  add(2, 15ms);
  EXPECT_TRUE(timer->Cancel(cancelled));
  while (ran.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
  EXPECT_FALSE(timer->Cancel(cancelled));

  // Cancel waits for a callback that is running.
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  const auto slow = timer->At(Clock::now(), [&] {
    inside = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  while (!inside.load()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(timer->Cancel(slow));
  EXPECT_TRUE(finished.load());
}

// Many fibers wait at once on two threads: the wait costs no thread, a stop
// ends it early, every fiber stays on its thread, and the pool's end waits
// for the last one.
TEST(Pool, WaitingFibersCostNoThread) {
  constexpr int kFibers = 400;
  std::atomic<int> done{0};
  std::atomic<int> stopped{0};
  std::atomic<int> moved{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::stop_source stop;
  {
    Pool pool(2, "fibertest");
    const auto start = Clock::now();
    for (int i = 0; i < kFibers; ++i) {
      pool.Spawn([&, i] {
        const auto self = std::this_thread::get_id();
        {
          std::lock_guard lock(mu);
          threads.insert(self);
        }
        for (int k = 0; k < 3; ++k) {
          // Odd fibers wait for the stop, even ones for short times.
          const bool ok = SleepUntil(Clock::now() + (i % 2 ? 1h : 5ms), stop.get_token());
          if (!ok) {
            ++stopped;
            break;
          }
          if (std::this_thread::get_id() != self) ++moved;
        }
        ++done;
      });
    }
    // A fiber counts as live until its thread has freed it, a moment after
    // its body counted itself done.
    while ((done.load() < kFibers / 2 || pool.Live() > kFibers / 2) && Clock::now() - start < 10s) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(pool.Live(), static_cast<std::size_t>(kFibers / 2));
    stop.request_stop();
  }
  EXPECT_EQ(done.load(), kFibers);
  EXPECT_EQ(stopped.load(), kFibers / 2);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(threads.size(), 2u);
}

// A fiber that never waits gives way to the others of its thread.
TEST(Pool, BusyFiberYields) {
  // The other fiber of the thread is ready at once, or once its wait ends
  // while the busy one is running: either way it runs before the busy one
  // gives up.
  for (const auto wait : {0ms, 10ms}) {
    SCOPED_TRACE(wait.count());
    std::atomic<bool> otherRan{false};
    std::atomic<bool> busySawOther{false};
    {
      Pool pool(1, "fibertest");
      pool.Spawn([&] {
        if (wait > 0ms) SleepUntil(Clock::now() + wait, {});
        otherRan = true;
      });
      pool.Spawn([&] {
        const auto until = Clock::now() + 5s;
        while (!otherRan.load() && Clock::now() < until) YieldIfBusy();
        busySawOther = otherRan.load();
      });
    }
    EXPECT_TRUE(otherRan.load());
    EXPECT_TRUE(busySawOther.load());
  }
}

}  // namespace
}  // namespace keelson::common::fiber
