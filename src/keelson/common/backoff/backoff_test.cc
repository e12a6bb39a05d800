/*
 * Exercises both back-offs mostly through a sleeper that records durations, so the sequences are
 * checked without real time passing. One case uses the real sleeper to show that a stop request
 * from another thread cuts a wait short. Jittered waits are compared with ranges, exact ones with
 * fixed lists.
 */
#include "keelson/common/backoff/backoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace keelson::common::backoff {
namespace {

using namespace std::chrono_literals;

// Records the waits instead of sleeping.
struct FakeSleeper {
  // A pointer, because the sleeper is stored by value in a std::function and its copies must write
  // to the test's own vector.
  std::vector<Duration>* waits;
  bool operator()(Duration d, std::stop_token st) const {
    waits->push_back(d);
    return !st.stop_requested();
  }
};

TEST(ExpBackoffTest, DoublesUpToMaxAndResets) {
  std::vector<Duration> waits;
  // An empty stop token can never be raised, so Wait succeeds each time.
  ExpBackoff b({}, 1s, 60s, FakeSleeper{&waits});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.Wait());
  // After 32s the doubled 64s is cut to 60s, and it stays there.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  b.Reset();
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(waits.back(), Duration(1s));
  EXPECT_TRUE(b.Last().has_value());

  // A max below init does not shorten the first wait.
  waits.clear();
  ExpBackoff small({}, 10s, 3s, FakeSleeper{&waits});
  small.Wait();
  small.Wait();
  EXPECT_EQ(waits, (std::vector<Duration>{10s, 3s}));
}

TEST(EqualJitterBackoffTest, WaitsGrowWithinTheirRanges) {
  std::vector<Duration> waits;
  EqualJitterBackoff b({}, 1s, 60s, FakeSleeper{&waits});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.Wait());
  // The lower bounds are half the base: 2s, 4s, up to 32s, then the base is capped at 60s and its
  // half stays 30s. The upper bound is twice the lower and excluded.
  const Duration lo[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(waits[i], lo[i]);
    EXPECT_LT(waits[i], 2 * lo[i]);
  }
}

TEST(BackoffTest, ZeroInitNeverSpins) {
  std::vector<Duration> waits;
  EqualJitterBackoff jitter({}, 0s, 0s, FakeSleeper{&waits});
  ExpBackoff exp({}, 0s, 0s, FakeSleeper{&waits});
  for (int i = 0; i < 3; ++i) {
    jitter.Wait();
    exp.Wait();
  }
  // Both kinds raise a zero init and max to the minimum wait, on the first wait as well as on
  // later ones.
  for (Duration d : waits) EXPECT_GE(d, kMinWait);
}

TEST(BackoffTest, DoneSignalEndsWaits) {
  std::stop_source done;
  done.request_stop();
  std::vector<Duration> waits;
  EqualJitterBackoff b(done.get_token(), 1s, 60s, FakeSleeper{&waits});
  EXPECT_FALSE(b.Wait());
  // The signal is tested before the sleeper is called, so nothing was recorded.
  EXPECT_TRUE(waits.empty());  // no wait at all

  // A wait in progress ends when the signal is raised from another thread.
  std::stop_source later;
  // No sleeper is given, so this one really sleeps, through SleepFor.
  ExpBackoff real(later.get_token(), 10s, 10s);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(5ms);
    later.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(real.Wait());
  // The bound lies far above the 5ms delay yet well under the full 10s, so a slow machine passes
  // but an uninterrupted wait fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BackoffTest, WaitOnError) {
  std::vector<Duration> waits;
  ExpBackoff b({}, 1s, 60s, FakeSleeper{&waits});
  EXPECT_TRUE(WaitOnError(b, base::Error("failed")));
  EXPECT_TRUE(WaitOnError(b, base::Error("failed")));
  EXPECT_TRUE(WaitOnError(b, std::nullopt));  // resets, no wait
  EXPECT_TRUE(WaitOnError(b, base::Result<int>(base::Unexpected("failed"))));
  // Two errors wait 1s and 2s, the success resets without waiting, and the failed Result starts
  // again at 1s.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 1s}));
}

}  // namespace
}  // namespace keelson::common::backoff
