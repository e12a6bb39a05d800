/*
 * Drives whole queues in memory: opening, writing, reading, acknowledging, closing and running out
 * of space. Most tests write events whose content follows from their id, flush, and compare what
 * is read back with the same generator. Page arithmetic is checked against the headers that chain
 * collects, and Reopen or a second queue shows what the file itself holds. Observers and callbacks
 * record the statistics that the tests then compare.
 */
#include "pq/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "pagevault/txerr/txerr.h"
#include "pq/testsupport.h"

namespace pq {
namespace {

using testing::Event;
using testing::IDOf;
using testing::MemQueue;
using testing::ReadAll;
using testing::WriteEvent;

constexpr std::uint32_t kPS = 4096;

std::string verbose(const base::Error& e) { return pagevault::txerr::Report(e, true); }

// A delegate that has no root.
class rootless final : public Delegate {
 public:
  // Each Begin fails, so if Queue::New went to the file before looking at the root, the error kind
  // would be InitFailed and not NoQueueRoot.
  base::Result<pagevault::Tx> BeginCleanup() override { return base::Unexpected(base::Error("no file")); }
  base::Result<pagevault::Tx> BeginRead() override { return base::Unexpected(base::Error("no file")); }
  base::Result<pagevault::Tx> BeginWrite() override { return base::Unexpected(base::Error("no file")); }
  std::uint64_t Offset(PageID p, std::uint32_t o) const override { return p * kPS + o; }
  std::uint32_t PageSize() const override { return kPS; }
  // Page 0 is how a delegate says that it has no root.
  std::pair<PageID, std::uint32_t> Root() const override { return {0, 0}; }
  std::pair<PageID, std::uint32_t> SplitOffset(std::uint64_t o) const override { return {o / kPS, o % kPS}; }
};

TEST(QueueNew, RefusesWhatIsNoQueue) {
  auto nil = Queue::New(nullptr, {});
  ASSERT_FALSE(nil);
  EXPECT_EQ(KindOf(nil.error()), ErrKind::InvalidParam);
  EXPECT_EQ(nil.error().Message(), "pq/new: invalid parameter: delegate must not be nil");

  rootless d;
  auto noRoot = Queue::New(&d, {});
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(KindOf(noRoot.error()), ErrKind::NoQueueRoot);
}

TEST(QueueNew, RefusesAnotherVersion) {
  MemQueue m;
  {
    auto tx = m.File().Begin();
    ASSERT_TRUE(tx);
    auto p = tx->GetPage(m.Deleg().Root().first);
    auto b = (*p)->MutableBytes();
    // Overwrites the version in place; the record starts at offset 0 of the root page.
    storeU32(*b, rootField::version, 2);
    ASSERT_TRUE((*p)->MarkDirty());
    ASSERT_TRUE(tx->Commit());
  }
  auto q = Queue::New(&m.Deleg(), {});
  ASSERT_FALSE(q);
  EXPECT_EQ(KindOf(q.error()), ErrKind::InitFailed);
  // The outer error has no message of its own, so the text of its kind appears. The version shows
  // up in the cause, which the verbose report includes.
  EXPECT_EQ(q.error().Message(), "pq/new: failed to initialize queue");
  EXPECT_THAT(verbose(q.error()), ::testing::HasSubstr("queue version 2"));
  const ErrorInfo* info = InfoOf(q.error());
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->cause);
  EXPECT_EQ(KindOf(*info->cause), ErrKind::InitFailed);
  EXPECT_EQ(InfoOf(*info->cause)->msg, "queue version 2 in the root record on page " +
                                          std::to_string(m.Deleg().Root().first) + ", not 1: the root is damaged");
}

TEST(QueueNew, FreshQueueIsEmptyAndFirstFlushSetsHead) {
  MemQueue m;
  EXPECT_EQ(*m.Q().Pending(), 0);
  EXPECT_EQ(*m.Q().Active(), 0u);
  auto root = m.Q().ReadRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->version, 1u);
  EXPECT_EQ(root->head.offset, 0u);
  EXPECT_EQ(root->tail.offset, 0u);
  auto w1 = m.Q().Writer();
  auto w2 = m.Q().Writer();
  // Repeated calls hand out the same writer and the same reader.
  EXPECT_EQ(w1->get(), w2->get());
  EXPECT_EQ(m.Q().Reader().get(), m.Q().Reader().get());

  WriteEvent(**w1, Event(0, 10));
  ASSERT_TRUE((*w1)->Flush());
  root = m.Q().ReadRoot();
  const position head = m.Q().Accessor().ParsePosition(root->head);
  EXPECT_NE(head.page, 0u);
  // The first event's header lies directly behind the 28-byte page header.
  EXPECT_EQ(head.off, szEventPageHeader);
  EXPECT_EQ(head.id, 0u);
  // The tail carries the id that the next event will get.
  EXPECT_EQ(root->tail.id, 1u);
  EXPECT_EQ(root->inuse, 1u);

  // Event 0 ends at 28 + 4 + 10 = 42. This event's header takes 4 more bytes, leaving 4050 in the
  // first page, and the other 950 go to a second one: head stays, inuse becomes 2.
  WriteEvent(**w1, Event(1, 5000));
  ASSERT_TRUE((*w1)->Flush());
  auto later = m.Q().ReadRoot();
  EXPECT_EQ(later->head.offset, root->head.offset);
  EXPECT_EQ(later->inuse, 2u);
  EXPECT_EQ(*m.Q().Pending(), 2);
}

TEST(QueueErrors, ClosedObjectsAndTransactions) {
  MemQueue m;
  auto r = m.Q().Reader();
  auto avail = r->Available();
  ASSERT_FALSE(avail);
  // Available needs the transaction that Begin opens.
  EXPECT_EQ(KindOf(avail.error()), ErrKind::InactiveTx);
  ASSERT_TRUE(r->Begin());
  auto twice = r->Begin();
  ASSERT_FALSE(twice);
  EXPECT_EQ(KindOf(twice.error()), ErrKind::UnexpectedActiveTx);
  r->Done();
  r->Done();  // without a transaction: nothing

  auto ack = m.Q().ACK(1);
  ASSERT_FALSE(ack);
  EXPECT_EQ(KindOf(ack.error()), ErrKind::ACKEmptyQueue);
  // Acknowledging nothing succeeds even on an empty queue, while one event too many is an error.
  ASSERT_TRUE(m.Q().ACK(0));

  auto w = *m.Q().Writer();
  for (int i = 0; i < 3; ++i) WriteEvent(*w, Event(i, 100));
  ASSERT_TRUE(w->Flush());
  auto many = m.Q().ACK(4);
  ASSERT_FALSE(many);
  EXPECT_EQ(KindOf(many.error()), ErrKind::ACKTooMany);
  // Succeeds for all three events, so the refused call above acknowledged none of them.
  ASSERT_TRUE(m.Q().ACK(3));

  ASSERT_TRUE(m.Q().Close());
  // With nothing left to end, a second close succeeds.
  ASSERT_TRUE(m.Q().Close());
  // r and w outlive the close because the test holds shared pointers; they answer with errors of
  // their own.
  EXPECT_EQ(KindOf(r->Begin().error()), ErrKind::ReaderClosed);
  EXPECT_EQ(KindOf(w->Write(Event(0, 1)).error()), ErrKind::WriterClosed);
  EXPECT_EQ(KindOf(w->Next().error()), ErrKind::WriterClosed);
  EXPECT_EQ(KindOf(w->Flush().error()), ErrKind::WriterClosed);
  // A later call makes fresh objects over the same file.
  EXPECT_NE(m.Q().Reader().get(), r.get());
  // The count comes from a new acknowledger over the same file, and the three events stay
  // acknowledged.
  EXPECT_EQ(*m.Q().Active(), 0u);
}

// The event pages as the file holds them, from head.
std::vector<eventPage> chain(MemQueue& m, std::vector<PageID>* ids = nullptr) {
  // Follows the next links in a read-only transaction of its own; an unset head gives an empty
  // result. The limit on the number of pages ends the walk should the links form a circle.
  std::vector<eventPage> out;
  auto root = m.Q().ReadRoot();
  auto tx = m.File().BeginReadonly();
  PageID id = m.Q().Accessor().ParsePosition(root->head).page;
  while (id != 0 && out.size() < 100000) {
    auto p = tx->GetPage(id);
    auto b = (*p)->Bytes();
    out.push_back(eventPage::Load(*b));
    if (ids) ids->push_back(id);
    id = out.back().next;
  }
  return out;
}

TEST(QueueLayout, EventsCrossPagesAndHeadersSkipShortRests) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> offs;  // off of each page from head
    std::uint64_t lastPageFirst;
  };
  // 4096 - 28 = 4068 bytes of a page can hold events and their headers.
  const std::size_t data = kPS - szEventPageHeader;
  const std::vector<Case> cases = {
      // 9000 bytes from offset 28: 4064 in A after the header, all 4068 of B
      // (no event starts there), 868 in C.
      {"9000 bytes over three pages", {9000}, {28, 0, 0}, 0},
      // The first event leaves 2 bytes in A: the next header starts B at 28.
      {"short rest skipped", {data - 4 - 2, 10}, {28, 28}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemQueue m;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) WriteEvent(m.W(), Event(i, c.sizes[i]));
    ASSERT_TRUE(m.W().Flush());
    const std::vector<eventPage> pages = chain(m);
    ASSERT_EQ(pages.size(), c.offs.size());
    // An off of 0 marks a page in which no event starts, such as the second and third page of the
    // 9000-byte event.
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].off, c.offs[i]) << i;
    EXPECT_EQ(pages.back().first, c.lastPageFirst);
    auto got = ReadAll(*m.Q().Reader());
    ASSERT_EQ(got.size(), c.sizes.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Event(i, c.sizes[i]));
  }
  // 9000 bytes: the tail lies 868 bytes into C, after its 28-byte header.
  MemQueue m;
  WriteEvent(m.W(), Event(0, 9000));
  ASSERT_TRUE(m.W().Flush());
  std::vector<PageID> ids;
  chain(m, &ids);
  // Each event also costs a 4-byte header, which is why the first page takes 4064 bytes of the
  // payload and not 4068.
  const position tail = m.Q().Accessor().ParsePosition(m.Q().ReadRoot()->tail);
  EXPECT_EQ(tail.page, ids[2]);
  EXPECT_EQ(tail.off, 28u + 868u);
}

TEST(QueueLayout, EventEndingAtPageEndStoresThePageStart) {
  MemQueue m;
  // 4064 bytes: with both headers the event ends exactly at 4096.
  WriteEvent(m.W(), Event(0, kPS - szEventPageHeader - szEventHeader));
  ASSERT_TRUE(m.W().Flush());
  auto root = m.Q().ReadRoot();
  std::vector<PageID> ids;
  chain(m, &ids);
  ASSERT_EQ(ids.size(), 1u);
  // The stored offset is that of the page's first byte, yet it parses to the page end on the next
  // lines.
  EXPECT_EQ(root->tail.offset, ids[0] * kPS);
  const position tail = m.Q().Accessor().ParsePosition(root->tail);
  EXPECT_EQ(tail.off, kPS);
  // The next event's header goes to a new page; making it durable rewrites
  // the full page with its next link.
  WriteEvent(m.W(), Event(1, 3));
  ASSERT_TRUE(m.W().Flush());
  const std::vector<eventPage> pages = chain(m);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].first, 1u);
  // Reading from a reopened queue shows that the link from the full page to the new one is in the
  // file and not just in the writer's memory.
  m.Reopen();
  auto got = ReadAll(*m.Q().Reader());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Event(1, 3));
}

// Keeps a copy of every set of statistics, in the order of the calls.
class countingObserver final : public Observer {
 public:
  void OnQueueACK(std::uint64_t, const ACKStats& s) override { acks.push_back(s); }
  void OnQueueFlush(std::uint64_t, const FlushStats& s) override { flushes.push_back(s); }
  void OnQueueInit(std::uint64_t, std::uint32_t version, std::uint64_t active) override {
    inits.emplace_back(version, active);
  }
  void OnQueueRead(std::uint64_t, const ReadStats& s) override { reads.push_back(s); }
  std::vector<ACKStats> acks;
  std::vector<FlushStats> flushes;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> inits;
  std::vector<ReadStats> reads;
};

TEST(QueueWriter, FlushedCallbackAndEmptyFlush) {
  std::vector<std::uint64_t> flushed;
  countingObserver obs;
  MemQueue m({.PageSize = kPS}, {.Flushed = [&](std::uint64_t n) { flushed.push_back(n); }, .Observer = &obs});
  const std::uint64_t txid = m.File().ActiveMeta().txid.Get();
  ASSERT_TRUE(m.W().Flush());
  // The id of the active meta page moves with a commit, so an empty flush leaves it alone. The
  // callback still runs, with 0 events.
  EXPECT_EQ(m.File().ActiveMeta().txid.Get(), txid);  // no transaction
  WriteEvent(m.W(), {});                                // size 0, directly after creation
  WriteEvent(m.W(), Event(1, 300));
  ASSERT_TRUE(m.W().Flush());
  EXPECT_THAT(flushed, ::testing::ElementsAre(0, 2));
  ASSERT_EQ(obs.flushes.size(), 2u);
  EXPECT_EQ(obs.flushes[1].Events, 2u);
  // Payload bytes alone are counted; the two 4-byte event headers are not.
  EXPECT_EQ(obs.flushes[1].BytesTotal, 300u);
  EXPECT_EQ(obs.flushes[1].BytesMin, 0u);
  EXPECT_EQ(obs.flushes[1].BytesMax, 300u);
  // 28 + 4 + 0 + 4 + 300 = 336 bytes, so a single page is enough.
  EXPECT_EQ(obs.flushes[1].Allocate, 1u);
  EXPECT_FALSE(obs.flushes[1].Failed);
}

TEST(QueueWriter, BudgetFlushes) {
  std::vector<std::uint64_t> flushed;
  // 0 bytes of buffer: 5 pages of budget.
  MemQueue m({.PageSize = kPS}, {.WriteBuffer = 0, .Flushed = [&](std::uint64_t n) { flushed.push_back(n); }});
  // 5 * 4068 = 20340 bytes, counted without the page headers.
  const std::size_t budget = 5 * (kPS - szEventPageHeader);
  WriteEvent(m.W(), Event(0, 100));
  // A block that reaches the budget flushes the closed event first, then
  // goes in whole.
  WriteEvent(m.W(), Event(1, budget));
  ASSERT_EQ(flushed.size(), 2u);  // before the block, then by Next: the budget is spent
  EXPECT_EQ(flushed[0], 1u);
  EXPECT_EQ(flushed[1], 1u);
  // Both events are durable although the test makes no call to Flush.
  EXPECT_EQ(*m.Q().Pending(), 2);
  auto got = ReadAll(*m.Q().Reader());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Event(1, budget));
}

TEST(QueueWriter, ResumesInsideTheTailPage) {
  MemQueue m;
  WriteEvent(m.W(), Event(0, 100));
  ASSERT_TRUE(m.W().Flush());
  m.Reopen();
  // The new writer takes its next id from the stored tail.
  EXPECT_EQ(m.W().NextID(), 1u);
  WriteEvent(m.W(), Event(1, 100));
  ASSERT_TRUE(m.W().Flush());
  // The second event goes into the free rest of the page: 28 + 2 * 104 = 236 bytes in use, and no
  // new page.
  EXPECT_EQ(m.Q().ReadRoot()->inuse, 1u);
  auto got = ReadAll(*m.Q().Reader());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Event(0, 100));
  EXPECT_EQ(got[1], Event(1, 100));
}

TEST(QueueReader, ZeroSizeShortReadsAndStatistics) {
  countingObserver obs;
  MemQueue m({.PageSize = kPS}, {.Observer = &obs});
  WriteEvent(m.W(), {});
  WriteEvent(m.W(), Event(1, 6000));
  WriteEvent(m.W(), Event(2, 20));
  ASSERT_TRUE(m.W().Flush());
  auto r = m.Q().Reader();
  ASSERT_TRUE(r->Begin());
  EXPECT_EQ(*r->Available(), 3u);
  auto zero = r->Next();
  ASSERT_TRUE(zero && zero->has_value());
  EXPECT_EQ(**zero, 0u);  // an event of size 0, not the end
  auto big = r->Next();
  ASSERT_EQ(**big, 6000u);
  std::vector<std::byte> part(100);
  // A buffer shorter than the event is filled and the rest stays readable: the second call returns
  // bytes 100 to 199.
  EXPECT_EQ(r->Read(part).n, 100u);
  EXPECT_EQ(r->Read(part).n, 100u);
  const std::vector<std::byte> whole = Event(1, 6000);
  EXPECT_EQ(part, std::vector(whole.begin() + 100, whole.begin() + 200));
  auto small = r->Next();  // skips the rest of the big one
  ASSERT_EQ(**small, 20u);
  std::vector<std::byte> ev(20);
  EXPECT_EQ(r->Read(ev).n, 20u);
  EXPECT_EQ(ev, Event(2, 20));
  auto end = r->Next();
  ASSERT_TRUE(end);
  // The end is a success without a value, which keeps it apart from an event of size 0.
  EXPECT_FALSE(end->has_value());
  r->Done();
  // One pass from Begin to Done yields one set of statistics.
  ASSERT_EQ(obs.reads.size(), 1u);
  // Events 0 and 2 count as read. The big one was left after 200 of its 6000 bytes, so it counts
  // as skipped, with 5800 bytes.
  EXPECT_EQ(obs.reads[0].Read, 2u);
  EXPECT_EQ(obs.reads[0].Skipped, 1u);
  EXPECT_EQ(obs.reads[0].BytesSkipped, 5800u);
  // 200 bytes of the big event plus 20 of the small one.
  EXPECT_EQ(obs.reads[0].BytesTotal, 220u);
  EXPECT_EQ(obs.reads[0].BytesMin, 0u);
  // The partly read event adds to the total but not to the extremes, so the maximum is 20 and not
  // 200.
  EXPECT_EQ(obs.reads[0].BytesMax, 20u);
}

TEST(QueueReader, SeesLaterFlushesAtTheNextBegin) {
  MemQueue m;
  // The first event ends 2 bytes before the page end; the next page is not
  // written yet when the reader gets there.
  WriteEvent(m.W(), Event(0, kPS - szEventPageHeader - szEventHeader - 2));
  ASSERT_TRUE(m.W().Flush());
  auto r = m.Q().Reader();
  EXPECT_EQ(ReadAll(*r).size(), 1u);
  // A second pass goes on where the first ended and finds nothing new.
  EXPECT_EQ(ReadAll(*r).size(), 0u);
  WriteEvent(m.W(), Event(1, 10));
  ASSERT_TRUE(m.W().Flush());
  // The reader was waiting in a page with no room for another header; it has to follow the link
  // that the later flush put there.
  auto got = ReadAll(*r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Event(1, 10));
}

// Pages A (events 0 to 8, the last continuing into B) and B (events 9, 10).
void writeAB(MemQueue& m) {
  for (int i = 0; i < 8; ++i) WriteEvent(m.W(), Event(i, 400));
  WriteEvent(m.W(), Event(8, 1000));
  WriteEvent(m.W(), Event(9, 50));
  WriteEvent(m.W(), Event(10, 50));
  ASSERT_TRUE(m.W().Flush());
  const std::vector<eventPage> pages = chain(m);
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(pages[0].last, 8u);
  ASSERT_EQ(pages[1].first, 9u);
}

TEST(QueueACK, FreesAPageOnceTheEventAfterItsLastIsAcknowledged) {
  struct Case {
    std::uint64_t n;
    std::uint64_t freed;
    std::uint64_t headID;
  };
  // After 9 events all of A is acknowledged, yet it stays, as event 9 is still open. The tenth
  // frees A and moves head to event 9, the first one starting in B. With all 11 acknowledged B
  // remains, since the tail lies in it.
  for (const Case& c : {Case{9, 0, 0}, Case{10, 1, 9}, Case{11, 1, 9}}) {
    SCOPED_TRACE(c.n);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> acked;
    MemQueue m({.PageSize = kPS}, {.ACKed = [&](std::uint64_t e, std::uint64_t p) { acked.emplace_back(e, p); }});
    writeAB(m);
    ASSERT_TRUE(m.Q().ACK(c.n));
    ASSERT_EQ(acked.size(), 1u);
    EXPECT_EQ(acked[0], std::pair(c.n, c.freed));
    auto root = m.Q().ReadRoot();
    EXPECT_EQ(root->head.id, c.headID);
    // The read position holds the id of the first event not acknowledged, which equals n as ids
    // start at 0.
    EXPECT_EQ(root->read.id, c.n);
    EXPECT_EQ(root->inuse, 2 - c.freed);
    EXPECT_EQ(*m.Q().Pending(), static_cast<std::int64_t>(11 - c.n));
    // Reading after a reopen must start from the stored read position and not from head.
    m.Reopen();
    auto got = ReadAll(*m.Q().Reader());
    ASSERT_EQ(got.size(), 11 - c.n);
    if (!got.empty()) {
      EXPECT_EQ(IDOf(got[0]), c.n);
    }
  }
}

TEST(QueueACK, RandomChunksNeverBringEventsBack) {
  // A fixed seed, so each run sees the same sizes and chunks.
  std::mt19937_64 rng(7);
  std::uint64_t freedPages = 0;
  countingObserver obs;
  MemQueue m({.PageSize = kPS},
             {.ACKed = [&](std::uint64_t, std::uint64_t p) { freedPages += p; }, .Observer = &obs});
  const int total = 3000;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < total; ++i) {
    sizes.push_back(rng() % 3000);
    WriteEvent(m.W(), Event(i, sizes.back()));
    // About one event in twenty is followed by a flush, so flushed batches end at many different
    // places within pages.
    if (rng() % 20 == 0) {
      ASSERT_TRUE(m.W().Flush());
    }
  }
  ASSERT_TRUE(m.W().Flush());
  const std::uint64_t pagesBefore = m.Q().ReadRoot()->inuse;
  std::uint64_t acked = 0;
  while (acked < total) {
    // Cut to what is left, as acknowledging more than the durable events is an error.
    const std::uint64_t n = std::min<std::uint64_t>(rng() % 200 + 1, total - acked);
    ASSERT_TRUE(m.Q().ACK(n));
    acked += n;
    // Some rounds also go through a reopened queue, so the result must not depend on state kept in
    // memory.
    if (rng() % 4 == 0) m.Reopen();
    // A reader from the stored state starts at the first event not
    // acknowledged.
    auto r = m.Q().Reader();
    auto first = ReadAll(*r, 1);
    if (acked < total) {
      ASSERT_EQ(first.size(), 1u);
      EXPECT_EQ(IDOf(first[0]), acked);
      EXPECT_EQ(first[0], Event(acked, sizes[acked]));
    } else {
      EXPECT_TRUE(first.empty());
    }
    // Drops the reader, so that the next round's reader is built anew and starts from the stored
    // state.
    ASSERT_TRUE(m.Q().Close());
    std::vector<PageID> ids;
    chain(m, &ids);
    // The stored page count must equal the pages reachable from head after each round; a page
    // freed but still linked, or unlinked but still counted, would show here.
    EXPECT_EQ(m.Q().ReadRoot()->inuse, ids.size());
  }
  // All that stays is the page holding the tail.
  EXPECT_EQ(m.Q().ReadRoot()->inuse, 1u);
  // Every page except the last was reported to the callback exactly once.
  EXPECT_EQ(freedPages + 1, pagesBefore);
}

TEST(QueueObserver, InitReportsActiveEvents) {
  MemQueue m;
  for (int i = 0; i < 50; ++i) WriteEvent(m.W(), Event(i, 30));
  ASSERT_TRUE(m.W().Flush());
  ASSERT_TRUE(m.Q().ACK(8));
  countingObserver obs;
  // A second queue over the same delegate; its observer sees just what this queue does.
  auto q = Queue::New(&m.Deleg(), {.Observer = &obs});
  ASSERT_TRUE(q);
  ASSERT_EQ(obs.inits.size(), 1u);
  // 50 events less the 8 acknowledged before it was opened.
  EXPECT_EQ(obs.inits[0], std::pair(1u, std::uint64_t{42}));
  ASSERT_TRUE((*q)->ACK(2));
  ASSERT_EQ(obs.acks.size(), 1u);
  EXPECT_EQ(obs.acks[0].Events, 2u);
  EXPECT_FALSE(obs.acks[0].Failed);
}

TEST(QueueFull, BoundedFileKeepsEventsUntilAnACKFreesPages) {
  std::uint64_t flushes = 0;
  countingObserver obs;
  // 1 MiB is room for 256 pages, meta pages included. A round writes 10 * 3004 = 30040 bytes, well
  // below the write buffer, and about 35 rounds exceed the file, so 100 are plenty.
  MemQueue m({.MaxSize = 1 << 20, .PageSize = kPS},
             {.WriteBuffer = 256 << 10, .Flushed = [&](std::uint64_t) { ++flushes; }, .Observer = &obs});
  // Fill the file.
  std::uint64_t id = 0;
  std::optional<base::Error> full;
  for (int round = 0; round < 100 && !full; ++round) {
    for (int i = 0; i < 10; ++i) {
      auto n = m.W().Write(Event(id, 3000));
      // Write, Next and Flush can each be the first to fail, as a full buffer makes the writer
      // flush by itself.
      if (!n) {
        full = n.error();
        break;
      }
      auto st = m.W().Next();
      ++id;
      if (!st) {
        full = st.error();
        break;
      }
    }
    if (full) break;
    if (auto st = m.W().Flush(); !st) full = st.error();
  }
  ASSERT_TRUE(full) << "the file never filled";
  // The paged file's error lies below the queue's own, so the search goes through the causes.
  EXPECT_TRUE(pagevault::txerr::FindKind(*full, pagevault::ErrKind::OutOfMemory)) << verbose(*full);
  ASSERT_FALSE(obs.flushes.empty());
  // A failed flush is reported to the observer too, with the reason in OutOfMemory.
  EXPECT_TRUE(obs.flushes.back().Failed);
  EXPECT_TRUE(obs.flushes.back().OutOfMemory);
  // Nothing is acknowledged yet, so this is the number of events that reached the file.
  const std::int64_t durable = *m.Q().Pending();
  // The failure changed nothing and keeps retrying the same events.
  auto again = m.W().Flush();
  ASSERT_FALSE(again);
  EXPECT_EQ(*m.Q().Pending(), durable);

  // Frees pages at the front, after which the same flush goes through with the events that the
  // writer kept.
  ASSERT_TRUE(m.Q().ACK(static_cast<std::uint64_t>(durable) / 2));
  ASSERT_TRUE(m.W().Flush());
  const std::uint64_t written = m.W().NextID();
  // Every id below NextID is durable now. If 300 events had been durable and 340 written, 340 -
  // 150 = 190 would be pending.
  EXPECT_EQ(*m.Q().Pending(), static_cast<std::int64_t>(written - static_cast<std::uint64_t>(durable) / 2));
  m.Reopen();
  auto got = ReadAll(*m.Q().Reader());
  ASSERT_EQ(got.size(), written - static_cast<std::uint64_t>(durable) / 2);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Ids go on without a gap or a repeat from the first event not acknowledged, across the flush
    // that failed.
    const std::uint64_t want = static_cast<std::uint64_t>(durable) / 2 + i;
    ASSERT_EQ(got[i], Event(want, 3000)) << want;
  }
}

// The spool's in-broker keeps its writer past the queue's close. A close
// whose last flush fails (the file is full) reports it and still hands the
// unflushed pages back to the queue's pool while the pool is there.
TEST(QueueFull, AWriterWhoseLastFlushFailedOutlivesItsQueue) {
  // Held by pointer so that the test can destroy the queue while it keeps the writer.
  auto m = std::make_unique<MemQueue>(pagevault::Options{.MaxSize = 1 << 20, .PageSize = kPS},
                                      Settings{.WriteBuffer = 256 << 10});
  std::shared_ptr<Writer> w = *m->Q().Writer();
  std::uint64_t id = 0;
  bool full = false;
  while (!full && id < 10000) {
    // Stops at the first step that fails; the bound on id ends the loop if the file never fills.
    full = !w->Write(Event(id, 3000)) || !w->Next() || !w->Flush();
    ++id;
  }
  ASSERT_TRUE(full) << "the file never filled";
  auto closed = m->Q().Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(pagevault::txerr::FindKind(closed.error(), pagevault::ErrKind::OutOfMemory)) << verbose(closed.error());
  // The pool goes with its queue here and the writer follows on the next line, so its destructor
  // must not reach for the pool again. Nothing is asserted afterwards: passing means getting
  // through both resets.
  m.reset();
  w.reset();
}

}  // namespace
}  // namespace pq
