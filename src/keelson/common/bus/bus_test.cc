/*
 * Tests the bus through its public interface: filtering, stopping with notices still queued, and
 * back-pressure from a full queue. The blocking cases publish from a second thread and watch the
 * channel's count of waiting senders, so they act only once the publisher is really stuck.
 */
#include "keelson/common/bus/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace keelson::common::bus {
namespace {

using namespace std::chrono_literals;

// Polls until the condition holds and fails after 10s instead of hanging. It returns void because
// ASSERT_LT needs that.
template <class F>
void Eventually(F cond) {
  const auto until = chan::Clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(chan::Clock::now(), until) << "condition never held";
    std::this_thread::yield();
  }
}

// Takes what is queued now without waiting, so it also works on a channel that is still open.
std::vector<Event> Drain(Listener& l) {
  std::vector<Event> out;
  auto ch = l.Events();
  while (auto e = ch.TryRecv()) out.push_back(*e.value);
  return out;
}

TEST(Bus, FiltersByAnyKey) {
  auto b = New("test");
  auto filtered = b->Subscribe({"start", "stop"});
  auto all = b->Subscribe();
  b->Publish(MapStr{{"start", 1}});
  b->Publish(MapStr{{"stop", nullptr}});  // a null value counts as present
  b->Publish(MapStr{{"other", 1}});
  EXPECT_EQ(Drain(*filtered), (std::vector<Event>{MapStr{{"start", 1}}, MapStr{{"stop", nullptr}}}));
  EXPECT_EQ(Drain(*all).size(), 3u);

  auto unheard = New("nobody");
  unheard->Publish(MapStr{{"x", 1}});  // no listener: dropped at once
}

TEST(Bus, StopDrainsThenCloses) {
  auto b = New("test");
  auto l = b->Subscribe();
  b->Publish(MapStr{{"n", 1}});
  l->Stop();
  l->Stop();
  b->Publish(MapStr{{"n", 2}});
  auto ch = l->Events();
  // The notice queued before Stop is still readable; the one published afterwards went nowhere, so
  // the next read reports the closed channel.
  EXPECT_EQ(ch.Recv(), (MapStr{{"n", 1}}));
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Bus, FullQueueBlocksPublisherUntilOneRead) {
  auto b = New("test");
  auto l = b->Subscribe();
  // Fills the queue exactly to its capacity without blocking.
  for (int i = 0; i < 100; ++i) b->Publish(MapStr{{"n", i}});
  std::atomic<bool> done{false};
  std::jthread publisher([&] {
    b->Publish(MapStr{{"n", 100}});
    done = true;
  });
  auto ch = l->Events();
  // Without this wait, done could be false merely because the thread had not started yet.
  Eventually([&] { return ch.WaitingSenders() == 1; });
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ch.Recv(), (MapStr{{"n", 0}}));
  publisher.join();
  EXPECT_TRUE(done.load());
  // One notice was read and the blocked one took its place, so the queue is full again.
  EXPECT_EQ(ch.Len(), 100u);
}

TEST(Bus, StopReleasesABlockedPublisher) {
  auto b = New("test");
  auto stuck = b->Subscribe();
  auto other = b->Subscribe();
  for (int i = 0; i < 100; ++i) b->Publish(MapStr{{"n", i}});
  // Empties the second queue so that the publisher can block only on the first, which is served
  // earlier.
  Drain(*other);
  std::jthread publisher([&] { b->Publish(MapStr{{"n", 100}}); });
  Eventually([&] { return stuck->Events().WaitingSenders() == 1; });
  stuck->Stop();
  publisher.join();
  // Later listeners still get the notice; the stopped one keeps its backlog.
  EXPECT_EQ(Drain(*other), (std::vector<Event>{MapStr{{"n", 100}}}));
  // The 100 queued notices remain, and the one that was blocked is not among them.
  EXPECT_EQ(Drain(*stuck).size(), 100u);
  EXPECT_TRUE(stuck->Events().IsClosed());
}

}  // namespace
}  // namespace keelson::common::bus
