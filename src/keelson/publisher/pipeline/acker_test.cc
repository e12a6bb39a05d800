// The client acknowledgement trackers and the pipeline-wide worker, driven
// directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "keelson/publisher/pipeline/acker.h"
#include "keelson/publisher/pipeline/testsupport_test.h"

namespace keelson::publisher::pipeline {
namespace {

using namespace testing;

struct Reports {
  std::mutex mu;
  std::vector<std::pair<int, int>> got;
  chan::Chan<bool> signal{64};
  countFn fn() {
    return [this](int total, int acked) {
      {
        std::lock_guard lock(mu);
        got.emplace_back(total, acked);
      }
      signal.TrySend(true);
    };
  }
  bool Wait() { return static_cast<bool>(signal.Recv(std::stop_token{}, chan::After(5s))); }
};

struct Context {
  ackContext ctx;
  Context() { ctx.eventSema = std::make_unique<sema>(64000); }
  ~Context() {
    ctx.ackDone.Close();
    ctx.threads.joinAll();
  }
};

TEST(GapCountACK, FilteredEventsAreReportedInTheirPlace) {
  Reports r;
  Context c;
  auto a = makeCountACK(&c.ctx, true, r.fn());
  drift::Event e;
  // A filtered event with nothing outstanding: at once, on its own.
  a->addEvent(e, false);
  ASSERT_TRUE(r.Wait());
  a->addEvent(e, true);   // published, first
  a->addEvent(e, false);  // filtered
  a->addEvent(e, false);  // filtered
  a->addEvent(e, true);   // published, second
  a->ackEvents(1);
  ASSERT_TRUE(r.Wait());
  a->ackEvents(1);
  ASSERT_TRUE(r.Wait());
  // Two published in one entry, acknowledged in two steps.
  a->addEvent(e, true);
  a->addEvent(e, true);
  a->addEvent(e, false);
  a->ackEvents(1);
  ASSERT_TRUE(r.Wait());
  a->ackEvents(1);
  ASSERT_TRUE(r.Wait());
  a->close();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.got, (std::vector<std::pair<int, int>>{{1, 0}, {3, 1}, {1, 1}, {1, 1}, {2, 1}}));
}

TEST(GapCountACK, FilteredEventAfterTheTrackerEndedDoesNotBlock) {
  // The reports outlive the trackers' threads: a's thread may still be
  // reporting the filtered event when the test body ends.
  Reports r;
  Context c;
  auto a = makeCountACK(&c.ctx, true, r.fn());
  a->close();  // nothing outstanding: the thread ends
  drift::Event e;
  std::thread t([&] { a->addEvent(e, false); });
  t.join();
  // And once the pipeline has closed.
  auto b = makeCountACK(&c.ctx, true, r.fn());
  b->addEvent(e, true);
  c.ctx.ackDone.Close();
  b->addEvent(e, false);
  b->ackEvents(1);
  SUCCEED();
}

TEST(EventDataACK, HandsOutPrivateValuesInPublishOrder) {
  Context c;
  Calls calls;
  for (bool canDrop : {true, false}) {
    auto builder = newEmptyACKBuilder(&c.ctx);
    auto a = builder->createEventACKer(canDrop, [&](const std::vector<base::InlineAny>& d) { calls.AddList(d); });
    Add(*a, Ev("p1"), true);
    if (canDrop) Add(*a, Ev("f1"), false);
    Add(*a, Ev("p2"), true);
    a->ackEvents(2);
    ASSERT_TRUE(calls.Wait());
    a->close();
  }
  // The last-event form sees only the last value of each report.
  auto builder = newEmptyACKBuilder(&c.ctx);
  auto a = builder->createEventACKer(false, lastEventACK([&](const base::InlineAny& v) { calls.AddList({v}); }));
  Add(*a, Ev("x1"), true);
  Add(*a, Ev("x2"), true);
  a->ackEvents(2);
  ASSERT_TRUE(calls.Wait());
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.lists, (std::vector<std::vector<std::string>>{{"p1", "f1", "p2"}, {"p1", "p2"}, {"x2"}}));
}

TEST(ClientACKer, ClosedClientIsSilencedWhilePipelineHandlerStillCounts) {
  Context c;
  Calls pipelineWide;
  factory::PipelineACKHandler h;
  h.ACKCount = [&](int n) { pipelineWide.AddCount(n); };
  auto cb = pipelineEventCB::make(h);
  ASSERT_TRUE(cb && *cb);
  auto builder = newCountACKBuilder(&c.ctx, *cb);
  Calls own;
  auto a = builder->createCountACKer(false, [&](int n) { own.AddCount(n); });
  drift::Event e;
  a->addEvent(e, true);
  a->addEvent(e, true);
  std::thread queueSide([&] {
    (*cb)->reportQueueACK(1);
    a->ackEvents(1);
  });
  queueSide.join();
  ASSERT_TRUE(own.Wait());
  a->close();
  EXPECT_FALSE(a->addEvent(e, true));
  std::thread queueSide2([&] {
    (*cb)->reportQueueACK(1);
    a->ackEvents(1);
  });
  queueSide2.join();
  ASSERT_TRUE(pipelineWide.Wait());
  ASSERT_TRUE(pipelineWide.Wait());
  (*cb)->close();
  EXPECT_EQ(own.counts, std::vector<int>{1});
  EXPECT_EQ(pipelineWide.counts, (std::vector<int>{1, 1}));
}

TEST(PipelineEventCB, ModesAndLoneFilteredReports) {
  factory::PipelineACKHandler none;
  auto n = pipelineEventCB::make(none);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, nullptr);

  // Two reports in one release, in last-events mode: one value per report.
  Calls calls;
  factory::PipelineACKHandler last;
  last.ACKLastEvents = [&](const std::vector<base::InlineAny>& d) { calls.AddList(d); };
  auto cb = pipelineEventCB::make(last);
  ASSERT_TRUE(cb && *cb);
  std::thread queueSide([&] { (*cb)->reportQueueACK(3); });
  std::thread first([&] { (*cb)->onEvents({std::string("a1"), std::string("a2")}, 2, true); });
  std::thread second([&] { (*cb)->onEvents({std::string("b1")}, 1, true); });
  queueSide.join();
  first.join();
  second.join();
  ASSERT_TRUE(calls.Wait());
  // A filtered event on its own while nothing is collected.
  (*cb)->onEvents({std::string("f")}, 0, true);
  ASSERT_TRUE(calls.Wait());
  (*cb)->close();
  // After close the entries return at once.
  (*cb)->onEvents({std::string("g")}, 1, true);
  (*cb)->reportQueueACK(1);
  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.lists.size(), 2u);
  EXPECT_EQ(calls.lists[1], std::vector<std::string>{"f"});
  auto firstList = calls.lists[0];
  std::sort(firstList.begin(), firstList.end());
  EXPECT_EQ(firstList, (std::vector<std::string>{"a2", "b1"}));
}

TEST(WaitACK, CloseWaitsForOutstandingEventsAtMostTheWaitTime) {
  Context c;
  drift::Event e;
  const auto timed = [](waitACK& w) {
    const auto start = std::chrono::steady_clock::now();
    w.close();
    return std::chrono::steady_clock::now() - start;
  };
  {
    // Nothing outstanding: at once, although the wait time is an hour.
    waitACK w(std::make_shared<countACK>([](int, int) {}), 1h);
    EXPECT_LT(timed(w), 5s);
  }
  {
    // Acknowledged while closing: close returns once the event is, not at
    // the end of the hour.
    waitACK w(std::make_shared<countACK>([](int, int) {}), 1h);
    w.addEvent(e, true);
    std::atomic<bool> acked{false};
    std::thread acker([&] {
      std::this_thread::sleep_for(20ms);
      acked = true;
      w.ackEvents(1);
    });
    const auto took = timed(w);
    EXPECT_TRUE(acked) << "close returned before the acknowledgement";
    EXPECT_LT(took, 5s);
    acker.join();
  }
  {
    // Never acknowledged: the wait time bounds close, and close waits it out.
    waitACK w(std::make_shared<countACK>([](int, int) {}), 50ms);
    w.addEvent(e, true);
    const auto took = timed(w);
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
  }
}

}  // namespace
}  // namespace keelson::publisher::pipeline
