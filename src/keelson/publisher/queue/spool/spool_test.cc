/*
 * Exercises the file-backed queue through its public interface: producers publish numbered lines,
 * callbacks count what has become durable, and a consumer reads the lines back to check order and
 * content. Callbacks and acknowledgements run on the queue's own threads, so results are awaited
 * with WaitFor, while a short real pause is used where something must not happen. Tests about
 * timers use a clock that moves only when told to. Tests about restarts let one queue go out of
 * scope and open another on the same path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"
#include "keelson/publisher/queue/spool/testsupport_test.h"
#include "pagevault/file.h"
#include "pq/queue.h"

namespace keelson::publisher::queue::spool {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Acks;
using testing::Drain;
using testing::FakeClock;
using testing::Line;
using testing::MustOpen;
using testing::N;
using testing::Small;
using testing::WaitFor;

// The fixture is built anew for each test, so Path() names a fresh file at the start of a test and
// the same file for as long as that test runs.
class SpoolTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("spool.dat"); }
  pagevault::testing::TempDir dir_;
};

using testing::AnyLine;

TEST_F(SpoolTest, EventsAreAcknowledgedWhenDurableAndReadInOrder) {
  struct Case {
    std::uint64_t flushEvents;
    codecID codec;
  };
  // 16 divides the 48 events into three full flushes, so no remainder is left waiting for a timer
  // that the standing clock would not fire. 0 turns the count trigger off.
  for (const Case c : {Case{1, codecID::cborl}, Case{16, codecID::json}, Case{0, codecID::ubjson}}) {
    SCOPED_TRACE(c.flushEvents);
    // A directory of its own for each case, so that no case finds records written under another
    // codec.
    pagevault::testing::TempDir dir;
    FakeClock clock;
    Settings s = Small(c.flushEvents);
    s.Codec = c.codec;
    auto q = MustOpen(dir.File("q.dat"), s, &clock);
    ASSERT_TRUE(q);
    Acks a, b;
    auto pa = q->Producer(a.Config());
    auto pb = q->Producer(b.Config());
    auto forgetful = q->Producer({});
    // The three producers take turns: event 0 goes to pa, 1 to pb, 2 to the one without a
    // callback, and so on, 16 for each. Reading back 0 to 47 in order shows that the file keeps
    // the order of publishing across producers.
    for (int i = 0; i < 48; i += 3) {
      ASSERT_TRUE(pa->Publish(Line(i)));
      ASSERT_TRUE(pb->Publish(Line(i + 1)));
      ASSERT_TRUE(forgetful->Publish(Line(i + 2)));
    }
    // Without a count trigger only the timer flushes.
    if (c.flushEvents == 0) {
      EXPECT_FALSE(WaitFor([&] { return a.acked > 0; }, 50ms));
      clock.Advance(1s);
    }
    // The third producer has no callback to wait on; that its events were stored shows only when
    // all 48 are read.
    ASSERT_TRUE(WaitFor([&] { return a.acked == 16 && b.acked == 16; }));
    auto consumer = q->Consumer();
    const auto got = Drain(*consumer, 48);
    ASSERT_EQ(got.size(), 48u);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(N(got[i]), i);
    EXPECT_TRUE(q->Close());
  }
}

// A producer whose events are held against a budget asks for them to be
// written at once: everything published before the ask is made durable,
// whoever published it, without the timer (the clock here never moves).
TEST_F(SpoolTest, AProducersFlushWritesTheBufferBeforeTheTimer) {
  FakeClock clock;
  auto q = MustOpen(Path(), Small(0), &clock);
  ASSERT_TRUE(q);
  Acks a, b;
  auto pa = q->Producer(a.Config());
  auto pb = q->Producer(b.Config());
  auto forgetful = q->Producer({});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pb->Publish(Line(i)));
  for (int i = 3; i < 8; ++i) ASSERT_TRUE(pa->Publish(Line(i)));
  EXPECT_FALSE(WaitFor([&] { return a.acked > 0 || b.acked > 0; }, 50ms));
  // The buffer holds pb's events 0 to 2 and pa's 3 to 7, so this one flush acknowledges 3 and 5
  // events.
  pa->Flush();
  ASSERT_TRUE(WaitFor([&] { return a.acked == 5 && b.acked == 3; }));
  // A flush request covers only what came before it: these two events stay in the buffer until
  // somebody asks again.
  for (int i = 8; i < 10; ++i) ASSERT_TRUE(pa->Publish(Line(i)));
  EXPECT_FALSE(WaitFor([&] { return a.acked > 5; }, 50ms));
  // The producer that asks has published nothing itself, yet pa's count rises from 5 to 7.
  forgetful->Flush();
  ASSERT_TRUE(WaitFor([&] { return a.acked == 7; }));
  auto consumer = q->Consumer();
  const auto got = Drain(*consumer, 10);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(N(got[i]), i);
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, OneCallbackPerProducerPerFlush) {
  auto q = MustOpen(Path(), Small(10));
  Acks a, b;
  std::mutex mu;
  std::vector<std::string> order;
  ProducerConfig ca = a.Config(), cb = b.Config();
  // Replaces the counting callback with one that records who was called, in which order and for
  // how many events. It runs on a queue thread, hence the lock shared with the waiting test.
  ca.ACK = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back("a" + std::to_string(n));
  };
  cb.ACK = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back("b" + std::to_string(n));
  };
  auto pa = q->Producer(ca);
  auto pb = q->Producer(cb);
  // 5 and 5 events reach the flush count of 10 together, so a single flush covers both producers.
  // b publishes first, which leaves the newest event with a.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pb->Publish(Line(i)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pa->Publish(Line(i)));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  // The producer with the newest event first.
  EXPECT_EQ(order, (std::vector<std::string>{"a5", "b5"}));
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, BatchesAcknowledgedOutOfOrderReachTheFileInOrder) {
  std::mutex mu;
  std::vector<std::uint64_t> acked;
  Settings s = Small(1);
  s.QueueACKed = [&](std::uint64_t n) {
    std::lock_guard lock(mu);
    acked.push_back(n);
  };
  auto q = MustOpen(Path(), s);
  Acks a;
  auto p = q->Producer(a.Config());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(p->Publish(Line(i)));
  ASSERT_TRUE(WaitFor([&] { return a.acked == 6; }));
  auto c = q->Consumer();
  // Three batches are held at once: event 0, events 1 and 2, events 3 to 5. All six are durable by
  // now, so each Get can be filled to the size asked for.
  auto b1 = c->Get(1), b2 = c->Get(2), b3 = c->Get(3);
  ASSERT_TRUE(b1 && b2 && b3);
  EXPECT_EQ((*b3)->Events().size(), 3u);
  (*b3)->ACK();
  // Gives a premature acknowledgement time to show up. On a slow machine the check may miss one,
  // but it cannot fail wrongly.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(acked.empty());
  }
  (*b1)->ACK();
  // Only the first batch is freed here: the third is acknowledged too, but the second still stands
  // before it.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return acked.size() == 1;
  }));
  (*b2)->ACK();
  // Acknowledging the second batch releases the third as well. They are reported one by one, as 2
  // and then 3 events, not as a sum of 5.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return acked.size() == 3;
  }));
  EXPECT_EQ(acked, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(q->Close());
}

// The second acknowledgement is made while the batch is still held: the
// queue frees an acknowledged batch once every batch before it is
// acknowledged, so the later batch is acknowledged twice before the earlier
// one once.
TEST_F(SpoolTest, BatchMisuseIsAProgrammingError) {
  auto q = MustOpen(Path(), Small(1));
  Acks a;
  auto p = q->Producer(a.Config());
  ASSERT_TRUE(p->Publish(Line(1)));
  ASSERT_TRUE(p->Publish(Line(2)));
  auto c = q->Consumer();
  auto first = c->Get(1);
  ASSERT_TRUE(first);
  auto second = c->Get(1);
  ASSERT_TRUE(second);
  (*second)->ACK();
  EXPECT_THROW((*second)->ACK(), base::ProgrammingError);
  (*first)->ACK();
  ASSERT_TRUE(WaitFor([&] { return a.acked == 2; }));
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, UnacknowledgedEventsComeBackAfterARestart) {
  {
    auto q = MustOpen(Path(), Small(1));
    Acks a;
    auto p = q->Producer(a.Config());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(p->Publish(Line(i)));
    ASSERT_TRUE(WaitFor([&] { return a.acked == 10; }));
    auto c = q->Consumer();
    auto first = Drain(*c, 4, 4);
    ASSERT_EQ(first.size(), 4u);
    auto held = c->Get(3);  // handed out, never acknowledged
    ASSERT_TRUE(held);
    // The acknowledgement of events 0 to 3 reaches the file through other threads; the pause gives
    // it time to get there before Close.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(q->Close());
  }
  auto q = MustOpen(Path(), Small(1));
  auto c = q->Consumer();
  const auto rest = Drain(*c, 6);
  ASSERT_EQ(rest.size(), 6u);
  // Of ten events four were acknowledged. Events 4 to 6, handed out but held, and 7 to 9, never
  // read, come back alike and in order.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(N(rest[i]), i + 4);
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, CloseMakesBufferedEventsDurableAndReportsThem) {
  // Lives outside the block because the queue's callbacks count into it, and the count is read
  // after the queue is gone.
  Acks a;
  {
    Settings s = Small(0);
    // With no count trigger and an hour on the timer, only Close can cause the flush within the
    // test.
    s.WriteFlushTimeout = 1h;
    auto q = MustOpen(Path(), s);
    auto p = q->Producer(a.Config());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(p->Publish(Line(i)));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(a.acked, 0);
    EXPECT_TRUE(q->Close());
  }
  // No waiting is needed: Close joins the queue's threads, so the callbacks have run by the time
  // it returns.
  EXPECT_EQ(a.acked, 7);
  auto q = MustOpen(Path(), Small(1));
  auto c = q->Consumer();
  EXPECT_EQ(Drain(*c, 7).size(), 7u);
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, GetSizesAndTheReadTimer) {
  FakeClock clock;
  Settings s = Small(1);
  s.ReadFlushTimeout = 1s;
  auto q = MustOpen(Path(), s, &clock);
  Acks a;
  auto p = q->Producer(a.Config());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Publish(Line(i)));
  ASSERT_TRUE(WaitFor([&] { return a.acked == 3; }));
  auto c = q->Consumer();
  std::atomic<std::size_t> got{0};
  std::thread t([&] {
    // Asks for more events than are ever published, so that only the read timer can end the wait.
    auto b = c->Get(100);
    if (b) {
      got = (*b)->Events().size();
      (*b)->ACK();
    }
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got, 0u);  // waits for more or for the timer
  ASSERT_TRUE(p->Publish(Line(3)));
  // Written before the timer runs out, however slow the machine.
  ASSERT_TRUE(WaitFor([&] { return a.acked == 4; }));
  EXPECT_EQ(got, 0u);
  // On a loaded machine the timer may be armed after a first step of the
  // clock: time moves on until it fires.
  for (int i = 0; i < 100 && got == 0; ++i) {
    clock.Advance(1s);
    (void)WaitFor([&] { return got != 0; }, 50ms);
  }
  t.join();
  // The event published during the wait joins the three that were there before it.
  EXPECT_EQ(got, 4u);
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, ImmediateBatchWithoutReadTimer) {
  auto q = MustOpen(Path(), Small(1000));
  Acks a;
  auto p = q->Producer(a.Config());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(p->Publish(Line(i)));
  ASSERT_TRUE(WaitFor([&] { return a.acked == 3000; }));
  auto c = q->Consumer();
  // A size of 0 asks for no particular number; of the 3000 stored events the batch takes 2048.
  auto b = c->Get(0);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Events().size(), 2048u);
  (*b)->ACK();
  // 3000 - 2048 leaves 952 events, enough to fill a batch of 100 without waiting.
  b = c->Get(100);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Events().size(), 100u);
  (*b)->ACK();
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, ConsumerAndQueueClose) {
  auto q = MustOpen(Path(), Small(1));
  auto c = q->Consumer();
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Close().error().Text(), "already closed");
  EXPECT_TRUE(c->Get(1).error().Is(base::ErrEOF()));
  // A Get waiting on an empty queue ends when the queue closes.
  auto waiting = q->Consumer();
  // Needs a consumer of its own, as c is closed and would report the end at once.
  std::thread t([&] { EXPECT_TRUE(waiting->Get(1).error().Is(base::ErrEOF())); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(q->Close());
  t.join();
  // Producers of a closed queue take nothing.
  auto p = q->Producer({});
  EXPECT_FALSE(p->Publish(Line(1)));
}

TEST_F(SpoolTest, CancelledProducer) {
  auto q = MustOpen(Path(), Small(1));
  Acks a;
  ProducerConfig cfg = a.Config();
  cfg.DropOnCancel = true;
  auto p = q->Producer(cfg);
  ASSERT_TRUE(p->Publish(Line(1)));
  ASSERT_TRUE(p->Publish(Line(2)));
  // Nothing counts as dropped despite DropOnCancel: both events had already been handed to the
  // queue when Publish returned.
  EXPECT_EQ(p->Cancel(), 0);
  EXPECT_FALSE(p->Publish(Line(3)));
  EXPECT_FALSE(p->TryPublish(Line(4)));
  // What it handed over is still stored and acknowledged.
  ASSERT_TRUE(WaitFor([&] { return a.acked == 2; }));
  EXPECT_TRUE(q->Close());
}

// An opaque value the folder refuses.
struct Opaque final : base::Object {
  std::string TypeName() const override { return "opaque"; }
};

TEST_F(SpoolTest, DroppedEventsAreReportedOnceAndNeverAcknowledged) {
  logp::Capture logs;
  auto q = MustOpen(Path(), Small(3, 1 << 20));
  ASSERT_GT(q->MaxRecordSize(), 0u);
  Acks a;
  auto p = q->Producer(a.Config());
  Event bad = Line(2);
  bad.content.fields.Map()["o"] = base::Value(std::shared_ptr<const base::Object>(std::make_shared<Opaque>()));
  // The text alone is as long as the largest record, so the codec byte and the other fields push
  // the record over the limit. Publish still returns true for it, since the event is dropped later
  // and reported through the callback.
  Event huge = Line(4, std::string(q->MaxRecordSize(), 'x'));
  ASSERT_TRUE(p->Publish(Line(1)));
  ASSERT_TRUE(p->Publish(std::move(bad)));
  ASSERT_TRUE(p->Publish(Line(3)));
  ASSERT_TRUE(p->Publish(std::move(huge)));
  ASSERT_TRUE(p->Publish(Line(5)));
  ASSERT_TRUE(WaitFor([&] { return a.acked == 3; }));
  EXPECT_EQ(a.dropped, 2);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a.acked, 3);
  EXPECT_TRUE(AnyLine(logs, "the spool file holds events of at most"));
  auto c = q->Consumer();
  const auto got = Drain(*c, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(N(got[0]), 1);
  EXPECT_EQ(N(got[1]), 3);
  EXPECT_EQ(N(got[2]), 5);
  EXPECT_TRUE(q->Close());
}

// The message of Line(n, text) whose record is exactly size bytes.
Event OfRecordSize(std::size_t size) {
  // The size holds for this codec only, so the queue under test has to write with the same one.
  auto enc = *encoder::New(codecID::cborl);
  std::size_t len = size;
  for (int i = 0; i < 8; ++i) {
    const std::size_t got = enc->encode(Line(0, std::string(len, 'x')))->size();
    if (got == size) break;
    // Corrects the length by the excess: for a size of 1000, if 1000 characters encode to 1060
    // bytes, the next try uses 940. One step may not be enough, because the encoded length field
    // can itself change size with the text. The sum is taken first, so the unsigned value does not
    // dip below zero on the way.
    len = len + size - got;
  }
  Event e = Line(0, std::string(len, 'x'));
  EXPECT_EQ(enc->encode(e)->size(), size);
  return e;
}

TEST_F(SpoolTest, LargestStorableEventFitsAnEmptyFile) {
  for (std::size_t extra : {0, 1}) {
    pagevault::testing::TempDir dir;
    // The limit of 1048576 bytes gives the 256 pages counted below, 4096 bytes each. The 189 left
    // for one record carry 768852 bytes, 768848 without the header.
    Settings s = Small(1, 1 << 20);
    auto q = MustOpen(dir.File("q.dat"), s);
    // (256 - 3 - 64) pages of 4068 bytes, less the event header.
    ASSERT_EQ(q->MaxRecordSize(), 189u * 4068 - 4);
    Acks a;
    auto p = q->Producer(a.Config());
    ASSERT_TRUE(p->Publish(OfRecordSize(q->MaxRecordSize() + extra)));
    // Waits for either outcome, so that a wrong one fails in the next check and not by running out
    // of time.
    ASSERT_TRUE(WaitFor([&] { return a.acked + a.dropped == 1; }));
    EXPECT_EQ(a.acked, extra == 0 ? 1 : 0);
    if (extra == 0) {
      auto c = q->Consumer();
      EXPECT_EQ(Drain(*c, 1).size(), 1u);
    }
    EXPECT_TRUE(q->Close());
  }
}

TEST_F(SpoolTest, FullFileBlocksUntilTheOutputAcknowledges) {
  logp::Capture logs;
  auto q = MustOpen(Path(), Small(64, 1 << 20));
  Acks a;
  auto p = q->Producer(a.Config());
  constexpr int kEvents = 1500;  // about three times what the file holds
  const std::string text(2000, 'y');
  std::atomic<int> published{0};
  // Publishes from a thread of its own, because Publish blocks once the file and the channel are
  // full, and the test must go on to read.
  std::thread writer([&] {
    for (int i = 0; i < kEvents; ++i) {
      if (!p->Publish(Line(i, text))) return;
      ++published;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return AnyLine(logs, "Spool flush failed with: "); }));
  // The blocked broker takes nothing more once its channel is full.
  ASSERT_TRUE(WaitFor([&] {
    const int before = published;
    std::this_thread::sleep_for(20ms);
    return published == before;
  }));
  auto other = q->Producer({});  // a producer is used by one thread at a time
  EXPECT_FALSE(other->TryPublish(Line(-1, text)));
  EXPECT_LT(published, kEvents);
  // Reading and acknowledging frees pages; publishing resumes.
  auto c = q->Consumer();
  const auto got = Drain(*c, kEvents, 64);
  // Joined only after reading: before that, the writer may be blocked on room that only the
  // acknowledgements free.
  writer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(N(got[i]), i);
  ASSERT_TRUE(WaitFor([&] { return a.acked == kEvents; }));
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, UndecodableEntriesAreSkippedWithAWarning) {
  // Records written straight into the queue: one with an unknown codec
  // byte between two good ones, then one damaged only.
  {
    // The file, its delegate and the queue go out of scope with this block, which releases the
    // file; a file still held would make the open below fail at once.
    auto f = pagevault::Open(Path(), 0600, {.MaxSize = 4 << 20, .PageSize = 4096});
    ASSERT_TRUE(f);
    auto d = pq::NewStandaloneDelegate(**f);
    ASSERT_TRUE(d);
    auto qq = pq::Queue::New(d->get(), {.WriteBuffer = 1 << 20});
    ASSERT_TRUE(qq);
    auto w = (*qq)->Writer();
    ASSERT_TRUE(w);
    auto enc = *encoder::New(codecID::json);
    auto put = [&](std::span<const std::byte> b) {
      ASSERT_TRUE((*w)->Write(b));
      ASSERT_TRUE((*w)->Next());
    };
    put(*enc->encode(Line(1)));
    // The first byte of a record names its codec. The braces after it would be a valid empty
    // object, so it is the codec byte alone that gets this record refused.
    const std::byte junk[] = {std::byte{4}, std::byte{'{'}, std::byte{'}'}};
    put(junk);
    put(*enc->encode(Line(2)));
    ASSERT_TRUE((*w)->Flush());
    ASSERT_TRUE((*qq)->Close());
  }
  logp::Capture logs;
  auto q = MustOpen(Path(), Small(1));
  auto c = q->Consumer();
  const auto got = Drain(*c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(N(got[1]), 2);
  // Event ids count from 0 here, so the second record has id 1.
  EXPECT_TRUE(AnyLine(logs, "Failed to decode event from spool: unknown codec type '4' (event id 1)"));
  EXPECT_TRUE(q->Close());
}

TEST_F(SpoolTest, OldRecordsStayReadableAfterACodecChange) {
  {
    Settings s = Small(1);
    s.Codec = codecID::json;
    auto q = MustOpen(Path(), s);
    Acks a;
    auto p = q->Producer(a.Config());
    ASSERT_TRUE(p->Publish(Line(1)));
    ASSERT_TRUE(WaitFor([&] { return a.acked == 1; }));
    EXPECT_TRUE(q->Close());
  }
  // Opens the same file without setting json again. Each record carries its own codec byte, so the
  // reader goes by the record and not by the queue's current setting.
  auto q = MustOpen(Path(), Small(1));
  Acks a;
  auto p = q->Producer(a.Config());
  ASSERT_TRUE(p->Publish(Line(2)));
  auto c = q->Consumer();
  const auto got = Drain(*c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(N(got[0]), 1);
  EXPECT_EQ(N(got[1]), 2);
  EXPECT_TRUE(q->Close());
}

}  // namespace
}  // namespace keelson::publisher::queue::spool
