/*
 * Drives the lock's views from several threads and checks who may proceed while another holds on.
 * Atomics record what each thread has reached, and the main thread steers the order by polling
 * PendingSet or counters before its next move. Checks that something has not happened rest on
 * short sleeps or on readers that run until told to stop.
 */
#include "pagevault/lock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pagevault {
namespace {

using namespace std::chrono_literals;

// Waits, briefly, until cond holds; the waits under test block on their own.
template <class F>
bool eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Lock, PendingHoldsBackNewSharedLocks) {
  lock l;
  l.Pending().Lock();
  std::atomic<bool> in{false};
  std::thread reader([&] {
    l.Shared().Lock();
    in = true;
    l.Shared().Unlock();
  });
  // Gives the reader time to reach its wait; without the pause the checks below could pass merely
  // because it had not started.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(in.load());
  EXPECT_EQ(l.SharedCount(), 0u);
  l.Pending().Unlock();
  reader.join();
  EXPECT_TRUE(in.load());
}

TEST(Lock, ExclusiveWaitsForTheLastSharedUnlock) {
  lock l;
  // No reader: at once.
  l.Exclusive().Lock();
  l.Exclusive().Unlock();

  // Shared is a plain count with no owning thread, so one thread can stand in for two readers.
  l.Shared().Lock();
  l.Shared().Lock();
  std::atomic<bool> got{false};
  std::thread committer([&] {
    std::lock_guard reserved(l.Reserved());
    l.Pending().Lock();
    l.Exclusive().Lock();
    got = true;
    l.Exclusive().Unlock();
    l.Pending().Unlock();
  });
  // Pending must be up before a reader leaves, or the count could reach 0 before the committer
  // arrives.
  ASSERT_TRUE(eventually([&] { return l.PendingSet(); }));
  std::this_thread::sleep_for(20ms);
  l.Shared().Unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load()) << "one reader is still active";
  l.Shared().Unlock();
  committer.join();
  EXPECT_TRUE(got.load());
}

TEST(Lock, EarlierReadersKeepRunningWhileACommitWaits) {
  lock l;
  constexpr int kReaders = 4;
  std::atomic<int> active{0};
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      l.Shared().Lock();
      ++active;
      while (!stop) {
        ++reads;
        std::this_thread::yield();
      }
      --active;
      l.Shared().Unlock();
    });
  }
  ASSERT_TRUE(eventually([&] { return active == kReaders; }));

  std::atomic<bool> committed{false};
  std::atomic<bool> lateIn{false};
  std::thread committer([&] {
    withLocker(l.Reserved(), [&] {
      l.Pending().Lock();
      l.Exclusive().Lock();
      // Readers lower active before their shared Unlock, so a shared count of 0 implies active is
      // 0.
      EXPECT_EQ(active.load(), 0);
      committed = true;
      l.Exclusive().Unlock();
      l.Pending().Unlock();
    });
  });
  ASSERT_TRUE(eventually([&] { return l.PendingSet(); }));
  std::thread late([&] {
    l.Shared().Lock();
    lateIn = true;
    // The late reader starts with pending already raised, and committed is set before pending
    // falls, so it must see true.
    EXPECT_TRUE(committed.load()) << "a reader began during the commit";
    l.Shared().Unlock();
  });
  const int before = reads.load();
  // The baseline is taken after pending rose, so 100 more reads show that the old readers still
  // run.
  ASSERT_TRUE(eventually([&] { return reads.load() > before + 100; })) << "earlier readers stalled";
  EXPECT_FALSE(committed.load());
  EXPECT_FALSE(lateIn.load());
  stop = true;
  for (auto& t : readers) t.join();
  committer.join();
  late.join();
  EXPECT_TRUE(committed.load());
  EXPECT_TRUE(lateIn.load());
}

TEST(Lock, ReservedAdmitsOneWriterAtATime) {
  lock l;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        locker& r = l.TxLock(false);
        r.Lock();
        const int now = ++inside;
        int m = maxInside.load();
        // A failed exchange reloads m, so the loop ends once the stored maximum is at least now.
        while (now > m && !maxInside.compare_exchange_weak(m, now)) {
        }
        --inside;
        r.Unlock();
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(&l.TxLock(true), &l.Shared());
}

}  // namespace
}  // namespace pagevault
