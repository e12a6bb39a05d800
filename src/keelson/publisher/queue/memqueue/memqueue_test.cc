/*
 * Exercises an in-memory event queue at three depths: settings checks, single-threaded tests of
 * one loop inside a Core, and broker tests with real threads. An event goes in by a push, comes
 * out in a batch, is acknowledged, and leaves the queue when its batch is released; releases
 * follow hand-out order, free room and report counts to the eventer first and then to the
 * producers. The tests number their events, so a batch can be compared with the exact sequence
 * expected. Several broker tests run twice, because a flush minimum of 1 selects the direct loop
 * and a larger one, with a nonzero timeout, the buffering loop.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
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

// Field n identifies the event and p its producer. The order checks rest on both being readable
// from the event alone after it has passed through the queue.
Event Ev(int i, int p = 0) {
  Event e;
  e.content.fields = common::MapStr{{"n", base::Value(i)}, {"p", base::Value(p)}};
  return e;
}

// The lookup result is dereferenced unchecked, so N and P are only for events built by Ev, not for
// the one inside a FileEvent.
int N(const Event& e) { return static_cast<int>(e.content.fields.GetValue("n")->AsInt()); }
int P(const Event& e) { return static_cast<int>(e.content.fields.GetValue("p")->AsInt()); }

// Keeps the order of the batch, so comparing the result with a literal vector checks the sequence
// as well as the content.
std::vector<int> Ns(std::span<Event> events) {
  std::vector<int> out;
  for (const Event& e : events) out.push_back(N(e));
  return out;
}

// An event carrying an open file (one end of a pipe); fd() tells whether it
// is still open.
struct FileEvent {
  // Write end of the pipe. It stays with this struct and is closed by the destructor, while the
  // read end belongs to the handle alone; neither side closes the other's descriptor.
  int other = -1;
  std::shared_ptr<common::file::FileHandle> handle;
  Event event;
  FileEvent() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    other = fds[1];
    handle = std::make_shared<common::file::FileHandle>(fds[0], "pipe");
    // The event shares ownership of the handle with this struct, so a test can still ask the
    // handle whether it is open after the queue has let the event go.
    event.content.meta = common::MapStr{{"file", base::Value(std::shared_ptr<const base::Object>(handle))}};
  }
  ~FileEvent() { ::close(other); }
};

// Polls once a millisecond for up to 20 seconds, for effects that another thread brings about. The
// ASSERT inside returns from this helper only: after a timeout the calling test is marked failed
// but carries on with its next statement.
template <class F>
void Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never held";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(MemQueueConfig, ChecksAndLoopChoice) {
  EXPECT_TRUE(CheckConfig(DefaultConfig()));
  Config small;
  small.Events = 16;
  // A minimum of 0 keeps the flush check from failing first, so the error has to be the one about
  // the number of events.
  small.FlushMinEvents = 0;
  auto st = CheckConfig(small);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("'events'"), std::string::npos);
  Config negativePush;
  negativePush.PushRequestSize = -1;
  ASSERT_FALSE(CheckConfig(negativePush));
  EXPECT_NE(CheckConfig(negativePush).error().Text().find("'push_request_size'"), std::string::npos);
  Config over;
  over.FlushMinEvents = 5000;
  ASSERT_FALSE(CheckConfig(over));
  EXPECT_EQ(CheckConfig(over).error().Text(), "flush.min_events must be less events");
  // Creation applies the same check and hands back the failure instead of a queue with an
  // impossible minimum.
  EXPECT_FALSE(Create(nullptr, nullptr, over, "t"));

  struct Case {
    int min;
    std::chrono::nanoseconds timeout;
    bool buffering;
    // Buffering needs both a minimum above 1 and a nonzero timeout. So {5, 0s} falls back to an
    // effective minimum of 1, while {8000, 1s} buffers but is capped at 4096, the number of events
    // the queue holds.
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

// Drives one loop through the queue's own entry points, without threads:
// pushes that never wait, batches taken at a given time, releases run on
// the test's thread.
struct LoopFixture {
  // Starts without an eventer; a test that wants the OnACK calls sets core.eventer itself before
  // the first release.
  Core core{logp::Logger(), nullptr};

  // Installs the loop under test and returns a typed reference to it, as the core holds it only
  // through its general loop pointer. The reference lives as long as the core keeps this loop, so
  // call this once per fixture and before any push.
  template <class Loop, class... A>
  Loop& use(A&&... args) {
    auto l = std::make_unique<Loop>(&core.logger, std::forward<A>(args)...);
    Loop& ref = *l;
    core.loop = std::move(l);
    return ref;
  }
  // As a producer does: an event of a cancelled producer goes to its drop
  // callback.
  pushResult push(int i, produceState* st = nullptr, std::uint32_t seq = 0) {
    // With the default null state the event has no producer to report to: it still takes up room
    // and counts in a release, but no callback follows.
    Event e = Ev(i);
    const clientState cs{seq, st};
    const auto r = core.push(e, cs, false, nullptr, {});
    // The core only reports that the producer was cancelled. Running the drop callback is the
    // caller's part, so leaving this out would lose the event without a trace.
    if (r == pushResult::dropped) dropCancelled(core.logger, e, cs);
    return r;
  }
  // An n of 0 sets no limit of its own. Null means nothing is on offer at the given time; passing
  // a later time stands in for waiting until a flush deadline.
  batchRecord* get(int n, Clock::time_point now = Clock::now()) { return core.tryGet(n, now); }
  // Returns how many events left the queue, which need not be the size of b: 0 while an older
  // batch is unacknowledged, or more than b holds when b was blocking acknowledged batches behind
  // it.
  int release(batchRecord* b) {
    b->ACK();
    return core.releaseAcked();
  }
};

TEST(DirectLoop, FillsPausesReleasesAndWraps) {
  LoopFixture f;
  auto& loop = f.use<directLoop>(4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(loop.full());
    EXPECT_EQ(f.push(i), pushResult::taken);
  }
  EXPECT_TRUE(loop.full());
  EXPECT_EQ(f.push(99), pushResult::full);
  // One batch can cover the whole ring here, because the four events lie side by side in a single
  // region.
  batchRecord* all = f.get(0);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(Ns(all->Events()), (std::vector<int>{0, 1, 2, 3}));
  // A view of the ring's slots, not a copy.
  EXPECT_EQ(all->Events().data(), loop.buf().events());
  EXPECT_EQ(f.release(all), 4);
  EXPECT_TRUE(loop.buf().Empty());
  EXPECT_FALSE(loop.full());
  // Released slots are emptied, so the events' contents are freed.
  EXPECT_TRUE(loop.buf().events()[3].content.fields.IsNull());

  // Region A starts at slot 0 again: fill, give out two, release them.
  for (int i = 10; i < 14; ++i) f.push(i);
  batchRecord* first = f.get(2);
  EXPECT_EQ(first->start, 0);
  // Slots 0 and 1 become free while 12 and 13 still sit in slots 2 and 3, so the next event has to
  // wrap round to the start.
  f.release(first);
  EXPECT_FALSE(loop.full());
  f.push(14);  // wraps to slot 0: region B
  EXPECT_TRUE(loop.buf().RegionBActive());
  batchRecord* rest = f.get(0);
  EXPECT_EQ(Ns(rest->Events()), (std::vector<int>{12, 13}));  // region A only
  // Event 14 is waiting in region B, yet nothing is on offer: region B gets its turn only once
  // region A has been released completely. This keeps hand-out in order and each batch contiguous.
  EXPECT_FALSE(loop.offerable());
  EXPECT_EQ(f.get(0), nullptr);
  f.release(rest);
  EXPECT_FALSE(loop.buf().RegionBActive());  // B became A
  batchRecord* wrapped = f.get(0);
  EXPECT_EQ(wrapped->start, 0);
  EXPECT_EQ(Ns(wrapped->Events()), std::vector<int>{14});
}

TEST(DirectLoop, CancelRemovesOnlyWaitingEventsAndDropsLaterOnes) {
  LoopFixture f;
  auto& loop = f.use<directLoop>(8);
  std::vector<int> dropped;
  // This callback records events refused after the cancel. Events that the cancel itself removes
  // from the queue do not reach it, which is why 9 is the only entry expected below.
  produceState* a = f.core.newState(nullptr, [&](const drift::Event& e) {
    dropped.push_back(static_cast<int>(e.fields.GetValue("n")->AsInt()));
  }, 0);
  produceState* b = f.core.newState(nullptr, nullptr, 0);
  int seq = 0;
  // Gives events 0, 1 and 3 to producer a, and 2 and 4 to producer b.
  for (produceState* st : {a, a, b, a, b}) {
    f.push(seq, st, static_cast<std::uint32_t>(seq + 1));
    ++seq;
  }
  (void)f.get(1);  // event 0 of a is given out
  // Of a's three events, 0 is already in a batch and has to stay for its acknowledgement. Only 1
  // and 3 are removed, hence 2.
  EXPECT_EQ(f.core.cancel(a, true), 2);
  // The gaps left by the removed events are closed up, so b's events come out as one batch in
  // their old order.
  EXPECT_EQ(Ns(f.get(0)->Events()), (std::vector<int>{2, 4}));
  EXPECT_EQ(f.push(9, a, 9), pushResult::dropped);
  EXPECT_EQ(dropped, std::vector<int>{9});
  // Without drop the events stay.
  f.push(20, b, 3);
  // A cancel without dropping removes nothing and returns 0, and event 20 is still there to be
  // handed out.
  EXPECT_EQ(f.core.cancel(b, false), 0);
  EXPECT_TRUE(loop.offerable());
}

TEST(DirectLoop, CancelOfAllWaitingEventsInRegionAOffersRegionB) {
  LoopFixture f;
  f.use<directLoop>(4);
  produceState* a = f.core.newState([](int) {}, nullptr, 0);
  produceState* b = f.core.newState([](int) {}, nullptr, 0);
  // Events 0 and 1 belong to b, 2 and 3 to a. The expression i % 2 + 1 gives each producer its own
  // numbers 1 and 2, as acknowledgement counts are taken from these numbers.
  for (int i = 0; i < 4; ++i) f.push(i, i < 2 ? b : a, static_cast<std::uint32_t>(i % 2 + 1));
  f.release(f.get(2));
  f.push(7, b, 3);  // region B
  // Removes 2 and 3, the last events of region A. No release follows that could promote region B,
  // so the cancel has to do it; otherwise the next get would find nothing while event 7 waits.
  f.core.cancel(a, true);
  batchRecord* next = f.get(0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Ns(next->Events()), std::vector<int>{7});
}

TEST(BufferingLoop, TimerAndMinimumFlushes) {
  LoopFixture f;
  // Room for 100 events, a minimum of 3 per buffer and a one second timeout; the same argument
  // order holds for the other buffering loops here.
  auto& loop = f.use<bufferingLoop>("t", 100, 3, 1s);
  // Taken before the first push, so the deadline lies between t0 + 1s and one second after the
  // moment of the check. That pins it down without knowing the exact time of the push.
  const auto t0 = Clock::now();
  f.push(0);
  f.push(1);
  EXPECT_TRUE(loop.timerArmed());
  EXPECT_FALSE(loop.offerable());
  // The deadline counts from the buffer's first event.
  ASSERT_TRUE(loop.flushDeadline());
  EXPECT_GE(*loop.flushDeadline(), t0 + 1s);
  EXPECT_LE(*loop.flushDeadline(), Clock::now() + 1s);
  // Two events are below the minimum and t0 is before the deadline, so neither condition for a
  // hand-out is met.
  EXPECT_EQ(f.get(0, t0), nullptr);
  // Called directly in place of a timer running out: the part-filled buffer goes on offer with its
  // two events.
  loop.flushTimer();
  EXPECT_EQ(loop.flushListCount(), 1u);
  // A third event joins the buffer already on offer; a fourth starts a new one.
  f.push(2);
  EXPECT_EQ(loop.flushListCount(), 1u);
  f.push(3);
  EXPECT_EQ(loop.current().length(), 1);
  // A batch comes from one buffer only, and event 3 sits in the next one, which is not on offer
  // yet.
  EXPECT_EQ(Ns(f.get(0)->Events()), (std::vector<int>{0, 1, 2}));

  // Three at once: offered without the timer.
  LoopFixture g;
  auto& full = g.use<bufferingLoop>("t", 100, 3, 1s);
  for (int i = 0; i < 3; ++i) g.push(i);
  EXPECT_FALSE(full.timerArmed());
  // A batch may take part of a buffer. The rest stays on offer, so the get after it continues with
  // 1 and 2 without a new flush.
  EXPECT_EQ(Ns(g.get(1)->Events()), std::vector<int>{0});
  EXPECT_TRUE(full.offerable());
  EXPECT_EQ(Ns(g.get(0)->Events()), (std::vector<int>{1, 2}));
  EXPECT_FALSE(full.offerable());
}

TEST(BufferingLoop, ABatchPastTheDeadlineTakesThePartBuffer) {
  LoopFixture f;
  auto& loop = f.use<bufferingLoop>("t", 100, 3, 1s);
  f.push(0);
  f.push(1);
  const auto deadline = *loop.flushDeadline();
  // The limit is inclusive: one millisecond early yields nothing, the deadline itself yields the
  // part-filled buffer, even though flushTimer was not called.
  EXPECT_EQ(f.get(0, deadline - 1ms), nullptr);
  EXPECT_EQ(Ns(f.get(0, deadline)->Events()), (std::vector<int>{0, 1}));
  // The emptied buffer is gone: the next event starts a new one.
  f.push(2);
  EXPECT_FALSE(loop.current().flushed);
  EXPECT_TRUE(loop.timerArmed());
}

TEST(BufferingLoop, ViewsSurviveEventsAppendedToABufferOnOffer) {
  LoopFixture f;
  // The timeout of an hour keeps the clock out of this test; only the explicit flush and the
  // minimum of 3 decide what is on offer.
  auto& loop = f.use<bufferingLoop>("t", 100, 3, 1h);
  f.push(0);
  f.push(1);
  loop.flushTimer();
  batchRecord* first = f.get(1);
  // Goes into the third and last slot of the buffer that the first batch is looking into. Were the
  // storage to grow and move instead, the span of that batch would dangle.
  f.push(2);
  // The buffer's storage is full while it holds fewer than the minimum on
  // offer: the next event goes on offer in a successor.
  f.push(3);
  EXPECT_EQ(loop.flushListCount(), 2u);
  EXPECT_EQ(Ns(first->Events()), std::vector<int>{0});
  // The first batch took event 0, so this buffer has only 1 and 2 left, and event 3 comes
  // separately from the successor.
  EXPECT_EQ(Ns(f.get(0)->Events()), (std::vector<int>{1, 2}));
  EXPECT_EQ(Ns(f.get(0)->Events()), std::vector<int>{3});
}

TEST(BufferingLoop, EventCountPausesReleaseResumesAndBuffersAreReused) {
  LoopFixture f;
  auto& loop = f.use<bufferingLoop>("t", 4, 2, 1s);
  for (int i = 0; i < 4; ++i) f.push(i);
  EXPECT_TRUE(loop.full());
  EXPECT_EQ(f.push(9), pushResult::full);
  batchRecord* one = f.get(1);
  // Handing out an event does not make room. It counts against the limit of 4 until its batch has
  // been released.
  EXPECT_TRUE(loop.full());
  f.release(one);
  EXPECT_FALSE(loop.full());
  EXPECT_EQ(loop.eventCount(), 3);

  // A warm loop makes no buffers.
  for (batchRecord* b; (b = f.get(0));) f.release(b);
  // The mark for the ten rounds below: each round needs two buffers for its four events, and those
  // have to come from the ones already made.
  const std::size_t made = loop.buffersMade();
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(f.push(i), pushResult::taken);
    for (batchRecord* b; (b = f.get(0));) f.release(b);
  }
  EXPECT_EQ(loop.buffersMade(), made);
  EXPECT_EQ(loop.eventCount(), 0);
}

TEST(BufferingLoop, CancelDropsEmptiedBuffersAndRestartsTheTimer) {
  LoopFixture f;
  auto& loop = f.use<bufferingLoop>("t", 100, 2, 1h);
  produceState* a = f.core.newState(nullptr, nullptr, 0);
  produceState* b = f.core.newState(nullptr, nullptr, 0);
  f.push(0, a, 1);
  f.push(1, a, 2);  // flushed: on offer
  f.push(2, b, 1);
  f.push(3, a, 3);  // flushed with b's event
  EXPECT_EQ(loop.flushListCount(), 2u);
  // Takes out 0, 1 and 3. The first buffer is left empty and drops off the flush list, while the
  // second stays on it for b's event 2, so one buffer and one event remain.
  EXPECT_EQ(f.core.cancel(a, true), 3);
  EXPECT_EQ(loop.flushListCount(), 1u);
  EXPECT_EQ(loop.eventCount(), 1);
  EXPECT_EQ(Ns(f.get(0)->Events()), std::vector<int>{2});
  EXPECT_EQ(f.core.cancel(b, true), 0);  // handed out already

  // A current buffer emptied by a cancel disarms its timer; the next event
  // arms it afresh.
  produceState* c = f.core.newState(nullptr, nullptr, 0);
  f.push(4, c, 1);
  EXPECT_TRUE(loop.timerArmed());
  // Kept to tell a freshly computed deadline from the old one carried over.
  const auto first = *loop.flushDeadline();
  EXPECT_EQ(f.core.cancel(c, true), 1);
  EXPECT_FALSE(loop.timerArmed());
  EXPECT_FALSE(loop.flushDeadline());
  // Lets the clock move on, so that the second deadline is strictly later than the first and the
  // comparison below cannot end in a tie.
  std::this_thread::sleep_for(1ms);
  f.push(5);
  ASSERT_TRUE(loop.flushDeadline());
  EXPECT_GT(*loop.flushDeadline(), first);
}

TEST(BufferingLoop, SizeGaugeFollowsTheEventCountPerBatch) {
  LoopFixture f;
  f.use<bufferingLoop>("gauge-task", 100, 10, 1h);
  // Gauges are looked up by label in process-wide metrics, so a task name of its own keeps the
  // values of the other tests out of this one.
  auto& gauge = prom::MemQueueCurrentSizeGauge().WithLabelValues({"gauge-task"});
  for (int i = 0; i < 3; ++i) f.push(i);
  // Three events are in the queue but the gauge still says 1: it is not updated on each push, only
  // at a buffer's first event, at a flush and at a release.
  EXPECT_EQ(gauge.Value(), 1);  // set when the buffer's first event arrived
  for (int i = 3; i < 10; ++i) f.push(i);
  EXPECT_EQ(gauge.Value(), 10);  // the flush
  f.release(f.get(4));
  // A release of 4 out of 10 leaves 6.
  EXPECT_EQ(gauge.Value(), 6);
}

TEST(AckBookkeeping, SequenceNumbersWrapPast32Bits) {
  produceState st;
  std::vector<int> got;
  st.cb = [&](int n) { got.push_back(n); };
  // The last number acknowledged is two below the top of the 32-bit range, so the next three are
  // 0xFFFFFFFF, 0 and 1.
  st.lastACK = 0xFFFFFFFEu;
  // Newest first: 1, 0, 0xFFFFFFFF.
  std::vector<clientState> entries = {{1, &st}, {0, &st}, {0xFFFFFFFFu, &st}};
  std::vector<reported> out;
  int total = 0;
  // The newest entry settles the count: 1 - 0xFFFFFFFE is 3 in unsigned 32-bit arithmetic. The two
  // older entries are then covered by lastACK and add no callback, which is why entries have to be
  // passed newest first.
  for (auto& e : entries) reportACK(logp::Logger(), e, 3, total, out);
  EXPECT_EQ(got, std::vector<int>{3});
  EXPECT_EQ(st.lastACK, 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].count, 3);
  // A handled entry lets go of its state, so a reused slot cannot report to a producer a second
  // time.
  for (auto& e : entries) EXPECT_EQ(e.state, nullptr);
}

// Records the eventer's calls and the producer callbacks in the order the
// acknowledgement thread made them.
struct Log final : queue::Eventer {
  struct Entry {
    int producer;  // -1: OnACK
    int n;
    bool operator==(const Entry&) const = default;
  };
  // Guards entries, which the acknowledging thread appends to while the test thread reads.
  std::mutex mu;
  std::vector<Entry> entries;
  void OnACK(int n) override { add(-1, n); }
  void add(int p, int n) {
    std::lock_guard lock(mu);
    entries.push_back({p, n});
  }
  // The callback keeps a plain pointer to this Log, so the Log has to outlive the queue that calls
  // it. The tests declare it before the core or broker for that reason.
  std::function<void(int)> cb(int p) {
    return [this, p](int n) { add(p, n); };
  }
  // Returns a copy, so callers can walk the entries without holding the lock while more arrive.
  std::vector<Entry> get() {
    std::lock_guard lock(mu);
    return entries;
  }
  // Sums the OnACK entries alone. Adding the producer callbacks would count the same events twice.
  long released() {
    long sum = 0;
    for (const Entry& e : get()) {
      if (e.producer < 0) sum += e.n;
    }
    return sum;
  }
};

TEST(AckBookkeeping, ReleasesRunsInHandOutOrderWithOneCallbackPerProducer) {
  for (bool buffering : {false, true}) {
    Log log;
    LoopFixture f;
    f.core.eventer = &log;
    if (buffering) {
      f.use<bufferingLoop>("t", 64, 5, 1h);
    } else {
      f.use<directLoop>(64);
    }
    produceState* a = f.core.newState(log.cb(0), nullptr, 0);
    produceState* b = f.core.newState(log.cb(1), nullptr, 0);
    std::uint32_t seqA = 1, seqB = 1;
    // Each producer numbers its own events from 1 without gaps, as the broker's producers do; a
    // count is the distance between two of these numbers.
    auto pa = [&] { f.push(0, a, seqA++); };
    auto pb = [&] { f.push(0, b, seqB++); };
    for (int i = 0; i < 5; ++i) pa();
    batchRecord* b0 = f.get(5);
    // The second batch of five: two events of a, two of b and one without a producer.
    pa(), pb(), pa(), pb(), f.push(0);
    batchRecord* b1 = f.get(5);
    pb(), f.push(0);
    // Two events are below the minimum of 5, so the buffering loop gives them out only past its
    // one hour deadline; asking two hours ahead gets there without waiting.
    batchRecord* b2 = f.get(0, Clock::now() + 2h);
    ASSERT_TRUE(b0 && b1 && b2);
    ASSERT_EQ(b2->count, 2);

    b2->ACK();
    // The newest batch is acknowledged first and has to wait, as b0 and b1 were handed out before
    // it.
    EXPECT_EQ(f.core.releaseAcked(), 0);
    EXPECT_TRUE(log.get().empty());
    b0->ACK();
    EXPECT_EQ(f.core.releaseAcked(), 5);
    EXPECT_EQ(log.get(), (std::vector<Log::Entry>{{-1, 5}, {0, 5}}));
    b1->ACK();
    // Batches 1 and 2 together: one OnACK, one callback per producer;
    // events without a producer state count only in OnACK.
    EXPECT_EQ(f.core.releaseAcked(), 7);
    auto got = log.get();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], (Log::Entry{-1, 7}));
    // The order of callbacks between producers is not part of the contract, so they are sorted
    // before comparing. The OnACK entry at index 2 stays put, since it has to come first.
    std::sort(got.begin() + 3, got.end(), [](auto& x, auto& y) { return x.producer < y.producer; });
    EXPECT_EQ(got[3], (Log::Entry{0, 2}));
    // Two of b's events come from b1 and one from b2. With a's 2 and the two events without a
    // producer, that makes the 7 of OnACK.
    EXPECT_EQ(got[4], (Log::Entry{1, 3}));
    EXPECT_EQ(a->lastACK, 7u);
    EXPECT_EQ(b->lastACK, 3u);
  }
}

TEST(AckBookkeeping, BatchChecksAreInvariantFailures) {
  LoopFixture f;
  f.use<directLoop>(4);
  f.push(0);
  batchRecord* b = f.get(0);
  b->ACK();
  // The batch refuses further use as soon as it is acknowledged, not just after its release:
  // releaseAcked has not run at this point.
  EXPECT_THROW(b->ACK(), base::ProgrammingError);
  EXPECT_THROW((void)b->Events(), base::ProgrammingError);
}

TEST(Broker, ReleasesInOrderWithOneCallbackPerProducer) {
  for (int min : {1, 3}) {
    Log ev;
    Settings s;
    s.eventer = &ev;
    s.Events = 64;
    s.FlushMinEvents = min;
    s.FlushTimeout = 1ms;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    std::atomic<int> aAcked{0}, bAcked{0}, aCalls{0};
    // Starts just below the 32-bit limit, so the numbers of its three events cross the wrap on the
    // full path through the broker.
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
    std::vector<int> order;
    int total = 0;
    // Get may return fewer than 3 events, so the loop counts events and not batches.
    while (total < 9) {
      auto got = consumer->Get(3);
      ASSERT_TRUE(got);
      batches.push_back(*got);
      for (const Event& e : (*got)->Events()) order.push_back(N(e));
      total += static_cast<int>((*got)->Events().size());
    }
    // One thread publishes in turn to all three producers, which makes the interleaving fixed and
    // the expected order exact.
    EXPECT_EQ(order, (std::vector<int>{0, 100, 200, 1, 101, 201, 2, 102, 202}));
    ASSERT_GE(batches.size(), 3u);
    // Read before the acknowledgement, because Events throws once a batch has been acknowledged.
    const int first = static_cast<int>(batches[0]->Events().size());
    // Acknowledged ahead of its turn. Only the first batch can be released now; the last one stays
    // held until those in the middle are acknowledged.
    batches.back()->ACK();
    batches[0]->ACK();
    Eventually([&] { return ev.released() == first; });
    EXPECT_EQ(ev.get().front(), (Log::Entry{-1, first}));
    for (std::size_t i = 1; i + 1 < batches.size(); ++i) batches[i]->ACK();
    Eventually([&] { return ev.released() == 9; });
    // The early acknowledgement of the last batch was released with the
    // batch before it, in one signal.
    EXPECT_LE(ev.get().size(), batches.size() - 1);
    Eventually([&] { return aAcked == 3 && bAcked == 3; });
    EXPECT_LE(aCalls.load(), 2);
    EXPECT_TRUE(consumer->Close());
    EXPECT_EQ(consumer->Close().error().Text(), "already closed");
    auto eof = consumer->Get(1);
    ASSERT_FALSE(eof);
    // A closed consumer answers with the end-of-file error, which is how a reading loop tells the
    // end of the queue from other failures.
    EXPECT_TRUE(eof.error().Is(base::ErrEOF()));
    a->Cancel();
    b->Cancel();
    plain->Cancel();
    EXPECT_FALSE(a->Publish(Ev(9)));
    EXPECT_FALSE(a->TryPublish(Ev(9)));
    EXPECT_TRUE(broker->Close());
  }
}

TEST(Broker, FullQueueRefusesTryPublishWithoutUsingANumber) {
  Settings s;
  s.Events = 32;
  s.FlushMinEvents = 1;
  s.PushRequestSize = 20;  // no room beyond the events
  s.WaitOnClose = true;
  auto broker = NewBroker(nullptr, s);
  std::atomic<int> acked{0};
  auto p = broker->Producer({[&](int n) { acked += n; }, nullptr, true});
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(p->TryPublish(Ev(i)));
  // Counts are differences between numbers. Had this event used up number 33, the later one would
  // be 34 and the total acknowledged would jump from 32 to 34, so the wait for 33 at the end would
  // fail.
  EXPECT_FALSE(p->TryPublish(Ev(99)));
  auto c = broker->Consumer();
  auto batch = c->Get(0);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)->Events().size(), 32u);
  (*batch)->ACK();
  Eventually([&] { return acked == 32; });
  // Publish waits for room where TryPublish would give up, so it does not depend on how far the
  // release has got.
  ASSERT_TRUE(p->Publish(Ev(33)));
  auto next = c->Get(0);
  EXPECT_EQ(N((*next)->Events()[0]), 33);
  (*next)->ACK();
  // Numbered 33: the refused event took none.
  Eventually([&] { return acked == 33; });
  EXPECT_EQ(p->Cancel(), 0);  // the event was given out already
  EXPECT_TRUE(broker->Close());
}

TEST(Broker, BlockedPublishEnds) {
  enum class How { room, token, cancel, close };
  for (bool buffering : {false, true}) {
    for (How how : {How::room, How::token, How::cancel, How::close}) {
      Settings s;
      s.Events = 32;
      // A minimum equal to the capacity means the 32 events fill exactly one buffer, so the room
      // case can release all of them with one batch.
      s.FlushMinEvents = buffering ? 32 : 1;
      s.FlushTimeout = 20ms;
      s.WaitOnClose = true;
      auto broker = NewBroker(nullptr, s);
      std::atomic<int> acked{0};
      auto p = broker->Producer({[&](int n) { acked += n; }, nullptr, false});
      auto c = broker->Consumer();
      for (int i = 0; i < 32; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
      std::stop_source stop;
      std::atomic<int> result{-1};
      // Runs on its own thread because the queue is full and the call has to wait. The result
      // stays -1 while it waits, then becomes 1 for taken or 0 for given up.
      std::thread blocked([&] { result = p->Publish(Ev(99), stop.get_token()) ? 1 : 0; });
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(result.load(), -1);
      queue::Batch* first = nullptr;
      switch (how) {
        case How::room:
          first = *c->Get(0);
          // Only the acknowledgement leads to a release and so to room; taking the batch out would
          // leave the publisher waiting.
          first->ACK();
          break;
        case How::token: stop.request_stop(); break;
        case How::cancel: p->Cancel(); break;
        case How::close: (void)broker->Close(); break;
      }
      blocked.join();
      EXPECT_EQ(result.load(), how == How::room ? 1 : 0) << buffering << static_cast<int>(how);
      if (how == How::room) {
        Eventually([&] { return acked == 32; });
        // buffering: below the minimum the flush timeout hands it out.
        auto next = c->Get(0);
        ASSERT_TRUE(next);
        EXPECT_EQ(Ns((*next)->Events()), std::vector<int>{99});
      }
      if (how == How::token) {
        // Nothing was taken: the queue holds the 32 events only.
        auto all = c->Get(0);
        ASSERT_TRUE(all);
        EXPECT_EQ((*all)->Events().size(), 32u);
        (*all)->ACK();
        Eventually([&] { return acked == 32; });
        // The token ended that one call, not the producer, which can publish again once there is
        // room.
        ASSERT_TRUE(p->Publish(Ev(100)));
        (void)broker->Close();
      }
    }
  }
}

TEST(Broker, WaitingGetEndsOnConsumerOrBrokerClose) {
  for (bool closeBroker : {false, true}) {
    Settings s;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    auto c = broker->Consumer();
    std::atomic<int> result{-1};
    std::thread waiting([&] {
      auto r = c->Get(0);
      // Gives 1 only if Get failed with the end-of-file error; a batch or a different error gives
      // 0 and fails the check.
      result = !r && r.error().Is(base::ErrEOF()) ? 1 : 0;
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(result.load(), -1);
    if (closeBroker) {
      (void)broker->Close();
    } else {
      EXPECT_TRUE(c->Close());
    }
    waiting.join();
    EXPECT_EQ(result.load(), 1);
    // A push after Close is refused.
    if (closeBroker) {
      // A producer can still be made after the close, but both ways of publishing fail at once
      // instead of waiting for room.
      auto p = broker->Producer({});
      EXPECT_FALSE(p->Publish(Ev(1)));
      EXPECT_FALSE(p->TryPublish(Ev(1)));
    }
  }
}

TEST(Broker, GetWaitsForTheMinimumOrTheFlushTimeout) {
  for (auto timeout : {std::chrono::nanoseconds(50ms), std::chrono::nanoseconds(1h)}) {
    Settings s;
    s.Events = 64;
    s.FlushMinEvents = 4;
    s.FlushTimeout = timeout;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    auto p = broker->Producer({});
    auto c = broker->Consumer();
    // With a timeout of an hour, only reaching the minimum of 4 can make this Get return.
    if (timeout == 1h) {
      // Four at once: handed out without the timer.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
      auto b = c->Get(0);
      ASSERT_TRUE(b);
      EXPECT_EQ((*b)->Events().size(), 4u);
      (*b)->ACK();
      continue;
    }
    // The consumer waits before the first event: the event arms the timer.
    std::atomic<std::int64_t> gotMs{-1};
    // Taken before the first event. The flush timeout starts about 5 ms later, so the measured
    // time cannot be below 50 ms unless the batch came early.
    const auto t0 = std::chrono::steady_clock::now();
    std::thread waiting([&] {
      auto b = c->Get(0);
      gotMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      ASSERT_TRUE(b);
      EXPECT_EQ(Ns((*b)->Events()), (std::vector<int>{1, 2}));
      (*b)->ACK();
    });
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(p->Publish(Ev(1)));
    // Joins the buffer whose timer the first event started, so both come out together although
    // they are below the minimum of 4.
    ASSERT_TRUE(p->Publish(Ev(2)));
    waiting.join();
    EXPECT_GE(gotMs.load(), 50);
  }
}

// A producer that can publish no more until its events are acknowledged
// has the queue hand out what waits for the timer at once; a flush with
// nothing waiting hands out nothing.
TEST(Broker, FlushHandsOutWhatWaitsForTheTimer) {
  for (bool acking : {false, true}) {
    Settings s;
    s.Events = 64;
    s.FlushMinEvents = 8;
    s.FlushTimeout = 1h;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    ProducerConfig pc;
    // Producers with and without an acknowledgement callback both have to be able to flush, so the
    // test runs once for each.
    if (acking) pc.ACK = [](int) {};
    auto p = broker->Producer(std::move(pc));
    auto c = broker->Consumer();
    // Get blocks until something is on offer, so it runs on a thread of its own and the test
    // watches the future.
    auto get = [&] { return std::async(std::launch::async, [&] { return c->Get(0); }); };
    auto first = get();
    ASSERT_TRUE(p->Publish(Ev(1)));
    ASSERT_TRUE(p->Publish(Ev(2)));
    // Two events against a minimum of 8 and a timeout of an hour: neither limit can be reached
    // here, so what follows can only be the work of Flush.
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout) << acking;
    p->Flush();
    auto b = first.get();
    ASSERT_TRUE(b);
    EXPECT_EQ(Ns((*b)->Events()), (std::vector<int>{1, 2}));
    (*b)->ACK();
    // Flushed, taken: the next events wait for a flush again.
    auto second = get();
    // Comes while the queue is empty and must leave nothing behind. If it were remembered, event 3
    // below would be handed out at once instead of waiting for its own flush.
    p->Flush();
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout) << acking;
    ASSERT_TRUE(p->Publish(Ev(3)));
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout) << acking;
    p->Flush();
    b = second.get();
    ASSERT_TRUE(b);
    EXPECT_EQ(Ns((*b)->Events()), (std::vector<int>{3}));
    (*b)->ACK();
    ASSERT_TRUE(broker->Close());
  }
}

TEST(Broker, CloseClosesEveryHeldFile) {
  // With 1 the events lie in the ring, with 10 in a buffer that has not been flushed; closing has
  // to find the files in both places.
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
    // Publishes a copy, which shares the file handle with the one kept in the test.
    ASSERT_TRUE(p->Publish(Event(f1.event)));
    ASSERT_TRUE(p->Publish(Event(f2.event)));
    p->Cancel();
    EXPECT_TRUE(broker->Close());
    // The test still owns a reference to each handle, so the files cannot have been closed by a
    // last reference going away; the broker has to close them itself.
    EXPECT_FALSE(f1.handle->IsOpen()) << min;
    EXPECT_FALSE(f2.handle->IsOpen()) << min;
  }
}

// Producers race each other, a small queue, out-of-order acknowledgements
// from two threads and cancels of every kind; every event handed out is
// released exactly once, in hand-out order, with one callback per producer
// per release, and each producer's events come out in its own order.
TEST(BrokerStress, EveryEventReleasedOnceInOrder) {
  constexpr int kProducers = 6;
  constexpr int kPer = 3000;
  for (int min : {1, 16}) {
    // Declared before the broker and so destroyed after it, since the broker's callbacks write to
    // it.
    Log log;
    Settings s;
    s.eventer = &log;
    s.Events = 64;
    s.FlushMinEvents = min;
    s.FlushTimeout = 1ms;
    s.WaitOnClose = true;
    auto broker = NewBroker(nullptr, s);
    // Counts events refused because their producer was cancelled; the final balance subtracts it
    // next to the number that Cancel itself removed.
    std::atomic<int> dropped{0};
    std::vector<std::unique_ptr<queue::Producer>> ps;
    // 0, 1: plain; 2: dropped on cancel by another thread; 3: cancels
    // itself; 4: stop token; 5: no acknowledgement.
    for (int p = 0; p < kProducers; ++p) {
      if (p == 5) {
        ps.push_back(broker->Producer({}));
        continue;
      }
      ps.push_back(broker->Producer({log.cb(p), [&](const drift::Event&) { ++dropped; }, p == 2}));
    }
    std::stop_source stop4;
    // One counter per producer of the events Publish accepted. They are atomic because the main
    // thread watches them to time the cancel and the stop.
    std::vector<std::atomic<int>> taken(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) {
          // Cancelling from the publishing thread leaves exactly 1500 accepted events. They are
          // not dropped, so all of them still have to be handed out.
          if (p == 3 && i == kPer / 2) {
            ps[3]->Cancel();
            return;
          }
          if (!ps[static_cast<std::size_t>(p)]->Publish(Ev(i, p), p == 4 ? stop4.get_token() : std::stop_token{})) {
            return;
          }
          taken[static_cast<std::size_t>(p)] = i + 1;
        }
      });
    }

    // The consumer checks each producer's order and keeps the hand-out
    // order; two threads acknowledge held batches in random order.
    auto consumer = broker->Consumer();
    // Guards held, handedOut and done, which the consumer, the two acknowledging threads and the
    // main thread share.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<queue::Batch*> held;
    std::vector<std::vector<int>> handedOut;  // producer of each event, per batch
    // The n expected next from each producer. Only the consumer thread writes it, and the test
    // reads it after joining that thread, so it needs no lock.
    std::vector<int> next(kProducers, 0);
    std::atomic<int> orderErrors{0}, handedTotal{0};
    bool done = false;
    std::thread consumerThread([&] {
      for (;;) {
        auto b = consumer->Get(8);
        if (!b) return;
        std::vector<int> owners;
        // The events are read before the batch goes into held. From then on another thread may
        // acknowledge it, after which Events would throw.
        for (const Event& e : (*b)->Events()) {
          const int p = P(e);
          if (N(e) != next[static_cast<std::size_t>(p)]++) ++orderErrors;
          owners.push_back(p);
        }
        handedTotal += static_cast<int>(owners.size());
        std::lock_guard lock(mu);
        handedOut.push_back(std::move(owners));
        held.push_back(*b);
        cv.notify_one();
      }
    });
    std::vector<std::thread> ackers;
    for (int k = 0; k < 2; ++k) {
      ackers.emplace_back([&, k] {
        // Fixed seeds, different for each thread and each round, repeat the same sequence of
        // picks; the timing of the threads still varies.
        std::mt19937 rnd(static_cast<unsigned>(k + min));
        for (;;) {
          queue::Batch* b = nullptr;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return done || !held.empty(); });
            // Ends only when nothing is held, even after done is set, so the batches left over are
            // acknowledged first.
            if (held.empty()) return;
            const std::size_t i = rnd() % held.size();
            b = held[i];
            // Fills the gap with the last element. The order in held does not matter, as the pick
            // is random anyway.
            held[i] = held.back();
            held.pop_back();
          }
          // Outside the lock, so the two threads can acknowledge at the same moment and race each
          // other inside the broker.
          b->ACK();
          std::this_thread::yield();
        }
      });
    }

    // Waits for 1000 accepted events, so the cancel hits a producer in full flow and not one that
    // has barely started.
    Eventually([&] { return taken[2].load() >= kPer / 3; });
    const int removed = ps[2]->Cancel();
    Eventually([&] { return taken[4].load() >= kPer / 2; });
    stop4.request_stop();
    // Joined before the remaining cancels, so those cannot cut off producers that are meant to
    // publish all 3000 events.
    for (auto& t : producers) t.join();
    for (auto& p : ps) p->Cancel();

    int expected = 0;
    for (int p = 0; p < kProducers; ++p) expected += taken[static_cast<std::size_t>(p)].load();
    // Of the accepted events, those removed by the cancel or dropped after it do not come out; the
    // others must all be handed out and released.
    expected -= removed + dropped.load();
    Eventually([&] { return handedTotal.load() == expected && log.released() == expected; });
    EXPECT_TRUE(consumer->Close());
    consumerThread.join();
    {
      // Set under the lock, so a thread that has just found nothing to do cannot miss the change
      // between its check and its wait.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    for (auto& t : ackers) t.join();
    EXPECT_TRUE(broker->Close());

    EXPECT_EQ(orderErrors.load(), 0) << min;
    for (int p = 0; p < kProducers; ++p) {
      const int t = taken[static_cast<std::size_t>(p)].load();
      // Only producer 2 loses accepted events. For the others the next expected n equals the
      // number accepted, so nothing is missing at the end.
      EXPECT_EQ(next[static_cast<std::size_t>(p)], p == 2 ? t - removed - dropped.load() : t) << min << " " << p;
    }
    // Each OnACK covers a run of whole batches in hand-out order and is
    // followed by one callback per acknowledged producer in it, with its
    // count.
    const auto entries = log.get();
    std::size_t batch = 0;
    std::vector<long> acked(kProducers, 0);
    for (std::size_t i = 0; i < entries.size();) {
      ASSERT_EQ(entries[i].producer, -1) << "callback outside a release";
      std::map<int, int> owners;
      int n = 0;
      // Takes up whole batches until the release is covered. An OnACK of 12 with batches of 8 and
      // 4 uses two of them; if n went past 12, the release would have ended inside a batch, which
      // the check after the loop catches.
      while (n < entries[i].n) {
        ASSERT_LT(batch, handedOut.size());
        for (int p : handedOut[batch]) {
          ++n;
          // Producer 5 has no callback, so its events count in the total but not among the
          // callbacks expected.
          if (p != 5) ++owners[p];
        }
        ++batch;
      }
      ASSERT_EQ(n, entries[i].n) << "a release ended inside a batch";
      std::map<int, int> calls;
      // Collects the callbacks up to the next OnACK entry, where the outer loop takes over with
      // the next release.
      for (++i; i < entries.size() && entries[i].producer >= 0; ++i) {
        EXPECT_EQ(calls.count(entries[i].producer), 0u) << "two callbacks in one release";
        calls[entries[i].producer] = entries[i].n;
        acked[static_cast<std::size_t>(entries[i].producer)] += entries[i].n;
      }
      // Compares producers and counts together, so a missing callback, an extra one and a wrong
      // count all show up here.
      EXPECT_EQ(calls, owners);
    }
    // No batch was left without a release.
    EXPECT_EQ(batch, handedOut.size());
    // Across all releases, the callbacks of producers 0 to 4 add up to what was handed out for
    // them.
    for (int p = 0; p < 5; ++p) EXPECT_EQ(acked[static_cast<std::size_t>(p)], next[static_cast<std::size_t>(p)]) << p;
  }
}

}  // namespace
}  // namespace keelson::publisher::queue::memqueue
