/*
 * Checks how cancellation, values and deadlines travel along a chain of contexts, and that a
 * channel wait ends on a deadline and on a cancel.
 */
#include "keelson/common/ctxtool/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace keelson::common::ctxtool {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context background;
  EXPECT_FALSE(background.Done().stop_possible());
  EXPECT_FALSE(background.Err());

  CancelContext parent = WithCancelContext(background);
  Context valued = WithValue(parent.Ctx(), "task", std::string("t1"));
  CancelContext child = WithCancelContext(valued);
  ASSERT_NE(child.Value("task"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.Value("task")), "t1");
  EXPECT_EQ(child.Value("other"), nullptr);

  child.Cancel();
  EXPECT_TRUE(child.Done().stop_requested());
  EXPECT_FALSE(parent.Done().stop_requested());

  CancelContext sibling = WithCancelContext(valued);
  parent.Cancel();
  EXPECT_TRUE(sibling.Done().stop_requested());
  EXPECT_TRUE(valued.Done().stop_requested());
  // The cause travels through valued, which records none itself: sibling asks valued, valued asks
  // parent, and parent holds ErrCanceled.
  ASSERT_TRUE(sibling.Err());
  EXPECT_TRUE(sibling.Err()->Is(ErrCanceled()));

  // A child of an ended context starts ended.
  EXPECT_TRUE(WithCancelContext(parent.Ctx()).Done().stop_requested());
  CancelContext().Cancel();  // no cancel operation: nothing happens
}

TEST(ContextTest, DeadlineIsReportedAndUsableInWaits) {
  auto [ctx, cancel] = WithDeadline(Context(), chan::Clock::now() + 5ms);
  ASSERT_TRUE(ctx.Deadline());
  chan::Chan<int> ch(0);
  // Nobody sends on ch and nobody has cancelled, so only the deadline can end this wait; Err then
  // judges by the clock.
  EXPECT_EQ(ch.Recv(ctx.Done(), ctx.Deadline()).status, chan::Status::kTimedOut);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  // A child keeps the earlier deadline.
  auto [child, child_cancel] = WithDeadline(ctx, chan::Clock::now() + 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  cancel();
  child_cancel();
}

TEST(ContextTest, CancelFromAnotherThreadWakesAWaiter) {
  CancelContext c = WithCancelContext(Context());
  chan::Chan<int> ch(0);
  // Either order passes: a cancel before Recv leaves the token already raised. Declared last, the
  // thread is joined before ch and c go.
  std::jthread canceller([&] { c.Cancel(); });
  EXPECT_EQ(ch.Recv(c.Done()).status, chan::Status::kStopped);
}

}  // namespace
}  // namespace keelson::common::ctxtool
