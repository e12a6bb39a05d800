#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "keelson/common/file/handle.h"
#include "keelson/prom/metrics.h"
#include "keelson/publisher/queue/memqueue/broker.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue {
namespace {

using namespace std::chrono_literals;
using namespace internal;

Event Ev(int i) {
  Event e;
  e.content.fields = common::MapStr{{"n", base::Value(i)}};
  return e;
}

int N(const Event& e) { return static_cast<int>(e.content.fields.GetValue("n")->AsInt()); }

// An event carrying an open file (one end of a pipe); fd() tells whether it
// is still open.
struct FileEvent {
  int other = -1;
  std::shared_ptr<common::file::FileHandle> handle;
  Event event;
  FileEvent() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    other = fds[1];
    handle = std::make_shared<common::file::FileHandle>(fds[0], "pipe");
    event.content.meta = common::MapStr{{"file", base::Value(std::shared_ptr<const base::Object>(handle))}};
  }
  ~FileEvent() { ::close(other); }
};

TEST(MemQueueConfig, ChecksAndLoopChoice) {
  EXPECT_TRUE(CheckConfig(DefaultConfig()));
  Config small;
  small.Events = 16;
  small.FlushMinEvents = 0;
  auto st = CheckConfig(small);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("'events'"), std::string::npos);
  Config over;
  over.FlushMinEvents = 5000;
  ASSERT_FALSE(CheckConfig(over));
  EXPECT_EQ(CheckConfig(over).error().Text(), "flush.min_events must be less events");
  EXPECT_FALSE(Create(nullptr, nullptr, over, "t"));

  struct Case {
    int min;
    std::chrono::nanoseconds timeout;
    bool buffering;
    int effective;
  } cases[] = {
      {0, 1s, false, 1}, {1, 1s, false, 1}, {5, 0s, false, 1}, {2048, 1s, true, 2048}, {8000, 1s, true, 4096},
  };
  for (const auto& c : cases) {
    Settings s;
    s.FlushMinEvents = c.min;
    s.FlushTimeout = c.timeout;
    auto b = NewBroker(nullptr, s);
    EXPECT_EQ(b->Buffering(), c.buffering) << c.min;
    EXPECT_EQ(b->FlushMinEvents(), c.effective) << c.min;
    EXPECT_EQ(b->BufferConfig().Events, 4096);
  }
}

struct LoopFixture {
  std::shared_ptr<Core> core = std::make_shared<Core>(20);
  chan::Chan<getResponse> resp{1};

  ackChan* get(auto& loop, int sz) {
    getRequest req{sz, resp};
    loop.handleGetRequest(req);
    return resp.TryRecv().value->ack;
  }
  static pushRequest push(int i, std::shared_ptr<produceState> st = nullptr, std::uint32_t seq = 0) {
    return pushRequest{Ev(i), seq, std::move(st)};
  }
};

TEST(DirectLoop, FillsPausesReleasesAndWraps) {
  LoopFixture f;
  directEventLoop loop(f.core, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(loop.pushActive());
    auto r = LoopFixture::push(i);
    loop.handleInsert(r);
  }
  EXPECT_FALSE(loop.pushActive());
  ackChan* all = f.get(loop, 0);
  ASSERT_EQ(all->events.size(), 4u);
  EXPECT_EQ(N(all->events[3]), 3);
  loop.handleACK(4);
  EXPECT_TRUE(loop.buf().Empty());
  EXPECT_TRUE(loop.pushActive());

  // Region A now starts at slot 0 again: fill, give out two, release them.
  for (int i = 10; i < 14; ++i) {
    auto r = LoopFixture::push(i);
    loop.handleInsert(r);
  }
  ackChan* first = f.get(loop, 2);
  EXPECT_EQ(first->start, 0);
  loop.handleACK(2);
  EXPECT_TRUE(loop.pushActive());
  auto r = LoopFixture::push(14);
  loop.handleInsert(r);  // wraps to slot 0: region B
  EXPECT_TRUE(loop.buf().RegionBActive());
  ackChan* rest = f.get(loop, 0);
  ASSERT_EQ(rest->events.size(), 2u);  // region A only
  EXPECT_EQ(N(rest->events[0]), 12);
  EXPECT_FALSE(loop.getActive());
  loop.handleACK(2);
  EXPECT_FALSE(loop.buf().RegionBActive());  // B became A
  ackChan* wrapped = f.get(loop, 0);
  EXPECT_EQ(wrapped->start, 0);
  EXPECT_EQ(N(wrapped->events[0]), 14);
}

TEST(DirectLoop, CancelRemovesOnlyWaitingEventsAndDropsLaterOnes) {
  LoopFixture f;
  directEventLoop loop(f.core, 8);
  auto a = std::make_shared<produceState>();
  std::vector<int> dropped;
  a->dropCB = [&](const drift::Event& e) { dropped.push_back(static_cast<int>(e.fields.GetValue("n")->AsInt())); };
  auto b = std::make_shared<produceState>();
  int seq = 0;
  for (auto* st : {&a, &a, &b, &a, &b}) {
    auto r = LoopFixture::push(seq, *st, static_cast<std::uint32_t>(seq + 1));
    ++seq;
    loop.handleInsert(r);
  }
  (void)f.get(loop, 1);  // event 0 of a is given out
  chan::Chan<producerCancelResponse> resp(1);
  producerCancelRequest cancel{a, resp};
  loop.handleCancel(cancel);
  EXPECT_EQ(resp.TryRecv().value->removed, 2);
  ackChan* rest = f.get(loop, 0);
  ASSERT_EQ(rest->events.size(), 2u);
  EXPECT_EQ(N(rest->events[0]), 2);
  EXPECT_EQ(N(rest->events[1]), 4);
  auto late = LoopFixture::push(9, a, 9);
  loop.handleInsert(late);
  EXPECT_EQ(dropped, std::vector<int>{9});
}

TEST(DirectLoop, CancelOfAllWaitingEventsInRegionAOffersRegionB) {
  LoopFixture f;
  directEventLoop loop(f.core, 4);
  auto a = std::make_shared<produceState>();
  auto b = std::make_shared<produceState>();
  for (int i = 0; i < 4; ++i) {
    auto r = LoopFixture::push(i, i < 2 ? b : a, 1);
    loop.handleInsert(r);
  }
  (void)f.get(loop, 2);
  loop.handleACK(2);
  auto r = LoopFixture::push(7, b, 2);
  loop.handleInsert(r);  // region B
  producerCancelRequest cancel{a, {}};
  loop.handleCancel(cancel);
  ASSERT_TRUE(loop.getActive());
  EXPECT_EQ(N(f.get(loop, 0)->events[0]), 7);
}

TEST(BufferingLoop, TimerAndMinimumFlushes) {
  LoopFixture f;
  bufferingEventLoop loop(f.core, "t", 100, 3, 1s);
  auto p0 = LoopFixture::push(0), p1 = LoopFixture::push(1);
  loop.handleInsert(p0);
  loop.handleInsert(p1);
  EXPECT_TRUE(loop.timerArmed());
  EXPECT_FALSE(loop.getActive());
  loop.handleTimer();
  EXPECT_EQ(loop.flushListCount(), 1u);
  // A third event joins the buffer already on offer; a fourth starts a new one.
  auto p2 = LoopFixture::push(2);
  loop.handleInsert(p2);
  EXPECT_EQ(loop.flushListCount(), 1u);
  auto p3 = LoopFixture::push(3);
  loop.handleInsert(p3);
  EXPECT_EQ(loop.current().length(), 1u);
  ackChan* b = f.get(loop, 0);
  EXPECT_EQ(b->events.size(), 3u);

  // Three at once: offered without the timer.
  LoopFixture g;
  bufferingEventLoop full(g.core, "t", 100, 3, 1s);
  for (int i = 0; i < 3; ++i) {
    auto r = LoopFixture::push(i);
    full.handleInsert(r);
  }
  EXPECT_FALSE(full.timerArmed());
  ackChan* one = g.get(full, 1);
  EXPECT_EQ(one->events.size(), 1u);
  EXPECT_TRUE(full.getActive());
  EXPECT_EQ(g.get(full, 0)->events.size(), 2u);
  EXPECT_FALSE(full.getActive());
}

TEST(BufferingLoop, EmptiedTimerBufferMakesTheNextEventStartANewOne) {
  LoopFixture f;
  bufferingEventLoop loop(f.core, "t", 100, 3, 1s);
  auto p0 = LoopFixture::push(0), p1 = LoopFixture::push(1), p2 = LoopFixture::push(2);
  loop.handleInsert(p0);
  loop.handleInsert(p1);
  loop.handleTimer();
  EXPECT_EQ(f.get(loop, 0)->events.size(), 2u);
  loop.handleInsert(p2);
  EXPECT_FALSE(loop.current().flushed);
  EXPECT_TRUE(loop.timerArmed());
}

TEST(BufferingLoop, EventCountPausesAndReleaseResumes) {
  LoopFixture f;
  bufferingEventLoop loop(f.core, "t", 4, 2, 1s);
  for (int i = 0; i < 4; ++i) {
    auto r = LoopFixture::push(i);
    loop.handleInsert(r);
  }
  EXPECT_FALSE(loop.pushActive());
  (void)f.get(loop, 0);
  EXPECT_FALSE(loop.pushActive());
  loop.handleACK(1);
  EXPECT_TRUE(loop.pushActive());
  EXPECT_EQ(loop.eventCount(), 3);
}

TEST(BufferingLoop, SizeGaugeFollowsTheEventCount) {
  LoopFixture f;
  bufferingEventLoop loop(f.core, "gauge-task", 100, 10, 1h);
  for (int i = 0; i < 3; ++i) {
    auto r = LoopFixture::push(i);
    loop.handleInsert(r);
  }
  auto& gauge = prom::MemQueueCurrentSizeGauge().WithLabelValues({"gauge-task"});
  std::stop_source stop;
  std::jthread t([&] { loop.collectMetrics(stop.get_token(), std::chrono::milliseconds(1)); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (gauge.Value() != 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gauge.Value(), 3);
  stop.request_stop();
}

TEST(AckBookkeeping, SequenceNumbersWrapPast32Bits) {
  Core core(1);
  auto st = std::make_shared<produceState>();
  std::vector<int> got;
  st->cb = [&](int n) { got.push_back(n); };
  st->lastACK = 0xFFFFFFFEu;
  // Newest first: 1, 0, 0xFFFFFFFF.
  std::vector<clientState> entries = {{1, st}, {0, st}, {0xFFFFFFFFu, st}};
  int total = 0;
  for (auto& e : entries) reportACK(core, e, 3, total);
  EXPECT_EQ(got, std::vector<int>{3});
  EXPECT_EQ(st->lastACK, 1u);
  for (auto& e : entries) EXPECT_FALSE(e.state);
}

// Records the eventer's calls.
struct Eventer final : queue::Eventer {
  std::mutex mu;
  std::vector<int> calls;
  void OnACK(int n) override {
    std::lock_guard lock(mu);
    calls.push_back(n);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

template <class F>
void Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never held";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Broker, ReleasesInOrderWithOneCallbackPerProducer) {
  for (int min : {1, 3}) {
    Eventer ev;
    Settings s;
    s.eventer = &ev;
    s.Events = 64;
    s.FlushMinEvents = min;
    s.FlushTimeout = 1ms;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    std::atomic<int> aAcked{0}, bAcked{0}, aCalls{0};
    auto a = broker->ProducerStartingAt({[&](int n) { aAcked += n; ++aCalls; }, nullptr, false}, 0xFFFFFFFEu);
    auto b = broker->Producer({[&](int n) { bAcked += n; }, nullptr, false});
    auto plain = broker->Producer({});
    auto consumer = broker->Consumer();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(a->Publish(Ev(i)));
      ASSERT_TRUE(b->Publish(Ev(100 + i)));
      ASSERT_TRUE(plain->Publish(Ev(200 + i)));
    }
    // At most 3 per batch, so at least three batches.
    std::vector<queue::Batch*> batches;
    int total = 0;
    while (total < 9) {
      auto got = consumer->Get(3);
      ASSERT_TRUE(got);
      batches.push_back(*got);
      total += static_cast<int>((*got)->Events().size());
    }
    ASSERT_GE(batches.size(), 3u);
    const int first = static_cast<int>(batches[0]->Events().size());
    batches.back()->ACK();
    batches[0]->ACK();
    Eventually([&] { return ev.get().size() == 1; });
    EXPECT_EQ(ev.get(), std::vector<int>{first});
    for (std::size_t i = 1; i + 1 < batches.size(); ++i) batches[i]->ACK();
    Eventually([&] {
      int sum = 0;
      for (int n : ev.get()) sum += n;
      return sum == 9;
    });
    // The early acknowledgement of the last batch was released with the
    // batch before it, in one signal.
    EXPECT_LE(ev.get().size(), batches.size() - 1);
    Eventually([&] { return aAcked == 3 && bAcked == 3; });
    EXPECT_LE(aCalls.load(), 2);
    EXPECT_TRUE(consumer->Close());
    EXPECT_EQ(consumer->Close().error().Text(), "already closed");
    auto eof = consumer->Get(1);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(base::ErrEOF()));
    a->Cancel();
    b->Cancel();
    plain->Cancel();
    EXPECT_FALSE(a->Publish(Ev(9)));
    EXPECT_TRUE(broker->Close());
  }
}

TEST(Broker, FullQueueRefusesTryPublishWithoutUsingANumber) {
  Settings s;
  s.Events = 32;
  s.FlushMinEvents = 1;
  s.PushRequestSize = 0;
  s.WaitOnClose = true;
  auto broker = NewBroker(nullptr, s);
  std::atomic<int> acked{0};
  auto p = broker->Producer({[&](int n) { acked += n; }, nullptr, true});
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  EXPECT_FALSE(p->TryPublish(Ev(99)));
  auto c = broker->Consumer();
  auto batch = c->Get(0);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)->Events().size(), 32u);
  (*batch)->ACK();
  Eventually([&] { return acked == 32; });
  ASSERT_TRUE(p->Publish(Ev(33)));
  EXPECT_EQ(N((*c->Get(0))->Events()[0]), 33);
  EXPECT_EQ(p->Cancel(), 0);  // the event was given out already
  EXPECT_TRUE(broker->Close());
}

TEST(Broker, CloseClosesEveryHeldFile) {
  for (int min : {1, 10}) {
    Settings s;
    s.Events = 32;
    s.FlushMinEvents = min;
    s.FlushTimeout = 1h;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    auto p = broker->Producer({});
    FileEvent f1, f2;
    ASSERT_TRUE(p->Publish(Ev(0)));  // no file: must not shield the others
    ASSERT_TRUE(p->Publish(Event(f1.event)));
    ASSERT_TRUE(p->Publish(Event(f2.event)));
    p->Cancel();
    EXPECT_TRUE(broker->Close());
    EXPECT_FALSE(f1.handle->IsOpen()) << min;
    EXPECT_FALSE(f2.handle->IsOpen()) << min;
  }
}

}  // namespace
}  // namespace keelson::publisher::queue::memqueue
