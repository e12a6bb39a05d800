#include "marram/inputsource/budget.h"

#include <chrono>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

namespace marram::inputsource {
namespace {

using namespace std::chrono_literals;

// Acknowledgements give back what the bursts they cover took, in order,
// whether they split a burst or come before its report.
TEST(Budget, AcknowledgementsGiveBackWhatTheirEventsTook) {
  Budget b(1000);
  EXPECT_TRUE(b.Room(5000));  // nothing held: any frame may be read
  b.Handed(4, 4, 400);
  b.Handed(1, 1, 600);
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
  b.Handed(5, 5, 500);
  EXPECT_EQ(b.Held(), 200);
  b.Acked(2);
  EXPECT_EQ(b.Held(), 0);
  // Of a burst the pipeline took in part, only that part is held.
  b.Handed(2, 8, 800);
  EXPECT_EQ(b.Held(), 200);
  b.Acked(2);
  EXPECT_EQ(b.Held(), 0);
  // Many bursts in flight, acknowledged while more come.
  for (int i = 0; i < 10; ++i) b.Handed(1, 1, 10);
  b.Acked(6);
  EXPECT_EQ(b.Held(), 40);
  for (int i = 0; i < 30; ++i) b.Handed(1, 1, 10 + i);
  EXPECT_EQ(b.Held(), 40 + 735);
  b.Acked(5);
  EXPECT_EQ(b.Held(), 735 - 10);  // the four older ones and the first new one
  b.Acked(29);
  EXPECT_EQ(b.Held(), 0);
}

TEST(Budget, AWaitForRoomEndsWithAnAcknowledgementOrAStop) {
  Budget b(100);
  b.Handed(1, 1, 150);
  auto waiting = std::async(std::launch::async, [&] { return b.WaitRoom(0, {}); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  b.Acked(1);
  EXPECT_TRUE(waiting.get());

  b.Handed(1, 1, 150);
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
  b.Handed(1, 1, 300);
  EXPECT_TRUE(b.Reserve(600, stop.get_token()));
  EXPECT_TRUE(b.Reserve(600, stop.get_token()));  // 900 used: below the limit
  EXPECT_EQ(b.Reserved(), 1200);
  EXPECT_FALSE(b.Room());
  auto third = std::async(std::launch::async, [&] { return b.Reserve(50, stop.get_token()); });
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  // The burst handed over counts as held until the reservation ends.
  b.Handed(1, 1, 550);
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

  b.Handed(1, 1, 1000);
  auto stopped = std::async(std::launch::async, [&] { return b.Reserve(10, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(b.Reserved(), 0);
}

}  // namespace
}  // namespace marram::inputsource
