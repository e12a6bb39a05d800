#include "marram/inputsource/budget.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace marram::inputsource {
namespace {

using namespace std::chrono_literals;

// Acknowledgements give back what the bursts they cover took, in order,
// whether they split a burst or come before its report.
TEST(Budget, AcknowledgementsGiveBackWhatTheirEventsTook) {
  Budget b(1000);
  EXPECT_TRUE(b.Room(5000));  // nothing held: any frame may be read
  b.Handed(4, 400);
  b.Handed(1, 600);
  EXPECT_EQ(b.Held(), 1000);
  EXPECT_FALSE(b.Room());
  b.Acked(2);  // half the first burst
  EXPECT_EQ(b.Held(), 800);
  EXPECT_TRUE(b.Room(199));
  EXPECT_FALSE(b.Room(200));
  b.Acked(3);
  EXPECT_EQ(b.Held(), 0);
  // Acknowledged before reported: never held.
  b.Acked(3);
  b.Handed(5, 500);
  EXPECT_EQ(b.Held(), 200);
  b.Acked(2);
  EXPECT_EQ(b.Held(), 0);
  b.Handed(2, 200);
  EXPECT_EQ(b.Held(), 200);
  b.Acked(2);
  EXPECT_EQ(b.Held(), 0);
  // Many bursts in flight, acknowledged while more come.
  for (int i = 0; i < 10; ++i) b.Handed(1, 10);
  b.Acked(6);
  EXPECT_EQ(b.Held(), 40);
  for (int i = 0; i < 30; ++i) b.Handed(1, 10 + i);
  EXPECT_EQ(b.Held(), 40 + 735);
  b.Acked(5);
  EXPECT_EQ(b.Held(), 735 - 10);  // the four older ones and the first new one
  b.Acked(29);
  EXPECT_EQ(b.Held(), 0);
}

TEST(Budget, AWaitForRoomEndsWithAnAcknowledgementOrAStop) {
  Budget b(100);
  b.Handed(1, 150);
  auto waiting = std::async(std::launch::async, [&] { return b.WaitRoom(0, {}); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  b.Acked(1);
  EXPECT_TRUE(waiting.get());

  b.Handed(1, 150);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return b.WaitRoom(0, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

// A reservation is granted while what is held and reserved is below the
// limit, so readers that find room at once pass it by one burst at most;
// held events and reservations count alike against the room to read.
TEST(Budget, ReservationsPassTheLimitByOneBurst) {
  Budget b(1000);
  std::stop_source stop;
  EXPECT_TRUE(b.Reserve(1500, stop.get_token()));  // nothing used: any burst
  b.Unreserve(1500);
  b.Handed(1, 300);
  EXPECT_TRUE(b.Reserve(600, stop.get_token()));
  EXPECT_TRUE(b.Reserve(600, stop.get_token()));  // 900 used: below the limit
  EXPECT_EQ(b.Reserved(), 1200);
  EXPECT_FALSE(b.Room());
  auto third = std::async(std::launch::async, [&] { return b.Reserve(50, stop.get_token()); });
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  // The burst handed over counts as held until the reservation ends.
  b.Handed(1, 550);
  b.Unreserve(600);
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);  // 1450 used
  b.Acked(1);
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);  // 1150 used
  b.Unreserve(600);
  EXPECT_TRUE(third.get());  // 550 used
  EXPECT_EQ(b.Reserved(), 50);
  b.Unreserve(50);
  EXPECT_TRUE(b.Room(449));
  EXPECT_FALSE(b.Room(450));

  b.Handed(1, 1000);
  auto stopped = std::async(std::launch::async, [&] { return b.Reserve(10, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(b.Reserved(), 0);
}

// Waits until n readers stand in line.
void Queued(const Budget& b, int n) {
  while (b.Waiting() < n) std::this_thread::sleep_for(1ms);
}

// Once a reader waits, nobody is granted past it: later reservations queue
// behind, even those that would fit, and readers are served in the order
// they came. A frame larger than the limit waits for nothing held and is
// served first all the same.
TEST(Budget, WaitingReadersAreServedInTheOrderTheyCame) {
  Budget b(1000);
  std::stop_source stop;
  b.Handed(1, 900);
  // A frame of 3000 bytes read so far: room only with nothing used.
  auto large = std::async(std::launch::async, [&] { return b.WaitRoom(3000, stop.get_token()); });
  Queued(b, 1);
  EXPECT_FALSE(b.TryReserve(10));  // 900 used is below the limit, but one waits
  // Each reservation reaches the limit alone: one is granted at a time.
  std::vector<std::future<bool>> line;
  for (int i = 0; i < 3; ++i) {
    line.push_back(std::async(std::launch::async, [&] { return b.Reserve(1000, stop.get_token()); }));
    Queued(b, 2 + i);
  }
  auto served = [&] {
    std::vector<bool> ready;
    for (auto& f : line) ready.push_back(f.wait_for(20ms) == std::future_status::ready);
    return ready;
  };
  EXPECT_EQ(served(), (std::vector<bool>{false, false, false}));
  // Acknowledgements leave nothing used: the large frame reads on, and the
  // first reservation behind it is granted.
  b.Acked(1);
  EXPECT_TRUE(large.get());
  EXPECT_EQ(served(), (std::vector<bool>{true, false, false}));
  b.Unreserve(1000);
  EXPECT_EQ(served(), (std::vector<bool>{true, true, false}));
  b.Unreserve(1000);
  EXPECT_EQ(served(), (std::vector<bool>{true, true, true}));
  for (auto& f : line) EXPECT_TRUE(f.get());
  EXPECT_EQ(b.Waiting(), 0);

  // A reader stopped while it waits leaves the line, and the next is served.
  std::stop_source quit;
  auto leaving = std::async(std::launch::async, [&] { return b.WaitRoom(5000, quit.get_token()); });
  Queued(b, 1);
  auto behind = std::async(std::launch::async, [&] { return b.Reserve(100, stop.get_token()); });
  Queued(b, 2);
  b.Unreserve(500);  // 500 used: room for the reservation, none to read 5000 bytes
  EXPECT_EQ(behind.wait_for(20ms), std::future_status::timeout);
  quit.request_stop();
  EXPECT_FALSE(leaving.get());
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(b.Waiting(), 0);
  EXPECT_EQ(b.Reserved(), 600);
}

// Many readers at once against few bytes: everyone is served, what is held
// passes the limit by one burst at most, and nothing stays reserved.
TEST(Budget, ManyReadersAtOnceLoseNoTurn) {
  constexpr std::int64_t kLimit = 10'000;
  constexpr std::int64_t kBurst = 700;
  Budget b(kLimit);
  std::atomic<std::int64_t> most{0};
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 16; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(b.Reserve(kBurst, {}));
        b.Handed(1, kBurst);
        const std::int64_t held = b.Held();
        std::int64_t m = most.load();
        while (held > m && !most.compare_exchange_weak(m, held)) {
        }
        b.Unreserve(kBurst);
      }
      ++done;
    });
  }
  // The output: acknowledges what was handed over, a few at a time.
  std::int64_t acked = 0;
  while (done.load() < 16 || b.Held() > 0) {
    const std::int64_t held = b.Held() / kBurst;
    if (held > 0) b.Acked(held);
    acked += held;
    std::this_thread::sleep_for(100us);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(acked, 16 * 200);
  EXPECT_LE(most.load(), kLimit + kBurst);
  EXPECT_EQ(b.Reserved(), 0);
  EXPECT_EQ(b.Waiting(), 0);
}

// The pipeline is asked to hand out what is held once half the budget is,
// with each burst, and whenever a reader has to wait; below half, with
// nobody waiting, the queue keeps its own pace.
TEST(Budget, WhatIsHeldIsFlushedOnceItHoldsUpReaders) {
  Budget b(1000);
  std::atomic<int> flushes{0};
  b.SetFlusher([&] { ++flushes; });
  b.Handed(1, 300);
  b.Handed(1, 100);
  EXPECT_EQ(flushes.load(), 0);
  b.Handed(1, 100);  // 500 held
  EXPECT_EQ(flushes.load(), 1);
  b.Handed(2, 200);
  EXPECT_EQ(flushes.load(), 2);
  b.Acked(5);
  b.Handed(1, 100);
  EXPECT_EQ(flushes.load(), 2);

  ASSERT_TRUE(b.TryReserve(2000));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return b.Reserve(100, stop.get_token()); });
  Queued(b, 1);
  EXPECT_EQ(flushes.load(), 3);  // the reader that waits
  b.Handed(1, 10);               // handed over while it waits
  EXPECT_EQ(flushes.load(), 4);
  b.Unreserve(2000);
  EXPECT_TRUE(waiting.get());
}

// Without an estimator a frame's event counts its bytes and the fixed
// overhead; an input's estimator is the one figure for both.
TEST(Budget, OneEstimateForTheReservationAndTheCharge) {
  Budget b;
  EXPECT_EQ(b.Estimate("12345"), 5 + kEventOverhead);
  b.SetEstimator([](std::string_view f) { return static_cast<std::int64_t>(f.size()) * 10; });
  EXPECT_EQ(b.Estimate("12345"), 50);
}

}  // namespace
}  // namespace marram::inputsource
