/*
 * Follows one group from open to closed, then drained, with a second thread blocked in Wait.
 */
#include "keelson/common/unison/safe_wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace keelson::common::unison {
namespace {

TEST(SafeWaitGroupTest, ClosedGroupRefusesWorkAndWaitEndsOnDone) {
  int cancels = 0;
  SafeWaitGroup g([&] { ++cancels; });
  ASSERT_TRUE(g.Add(1));
  g.Close();
  auto refused = g.Add(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrGroupClosed()));
  EXPECT_EQ(refused.error().Text(), "group closed");

  std::atomic<bool> waited{false};
  std::jthread waiter([&] {
    g.Wait();
    waited = true;
  });
  // Work accepted before the close still counts, so only this lets the waiter finish.
  g.Done();
  waiter.join();
  EXPECT_TRUE(waited.load());
  g.Close();
  EXPECT_EQ(cancels, 1);
  // Even an Add of zero is refused once closed.
  EXPECT_FALSE(g.Add(0));
}

}  // namespace
}  // namespace keelson::common::unison
