// Damaged queue files: cut short, bytes flipped, page links that loop. Each
// ends in an error of the paged file or of the queue, or in a working
// queue; never in a crash or a hang (ASan and UBSan watch the reads).

#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagevault/txerr/txerr.h"
#include "pq/fuzz/queuepass.h"
#include "pq/testsupport.h"

namespace pq {
namespace {

using testing::Event;
using testing::MemQueue;
using testing::WriteEvent;

constexpr std::uint32_t kPS = 1024;

// A queue over many small pages, partly acknowledged, with free pages.
std::vector<std::byte> sampleQueue() {
  MemQueue m({.PageSize = kPS}, {}, 8 << 20);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    WriteEvent(m.W(), Event(i, rng() % 2500));
    if (i % 40 == 39) {
      EXPECT_TRUE(m.W().Flush());
    }
  }
  EXPECT_TRUE(m.W().Flush());
  EXPECT_TRUE(m.Q().ACK(70));
  return m.Bytes();
}

std::optional<base::Error> exercise(std::vector<std::byte> bytes) {
  return fuzz::QueuePass(std::move(bytes), kPS);
}

// Every error is one of the paged file's or the queue's records, and says
// it is damage: an in-memory file has nothing else to fail.
void expectStructured(const std::optional<base::Error>& e) {
  if (!e) return;
  EXPECT_TRUE(InfoOf(*e) != nullptr || pagevault::InfoOf(*e) != nullptr) << e->Message();
  EXPECT_TRUE(pagevault::txerr::IsDamage(*e)) << pagevault::txerr::Report(*e, true);
}

TEST(Damage, UndamagedSampleWorks) { EXPECT_FALSE(exercise(sampleQueue())); }

TEST(Damage, CutShort) {
  const std::vector<std::byte> good = sampleQueue();
  std::mt19937_64 rng(11);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < good.size(); at += kPS) cuts.push_back(at);
  for (int i = 0; i < 100; ++i) cuts.push_back(rng() % good.size());
  for (std::size_t at : cuts) {
    SCOPED_TRACE(at);
    expectStructured(exercise(std::vector(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at))));
  }
}

TEST(Damage, FlippedBytes) {
  const std::vector<std::byte> good = sampleQueue();
  std::mt19937_64 rng(12);
  for (int i = 0; i < 400; ++i) {
    std::vector<std::byte> bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Past the meta pages mostly: those only ever fail the open.
    for (int j = 0; j < flips; ++j) {
      const std::size_t at = i % 8 == 0 ? rng() % (2 * kPS) : 2 * kPS + rng() % (bad.size() - 2 * kPS);
      bad[at] ^= static_cast<std::byte>(1 + rng() % 255);
    }
    SCOPED_TRACE(i);
    expectStructured(exercise(std::move(bad)));
  }
}

// The damage is made through a commit, so the paged file itself stays
// sound and only the queue's own links are wrong.
TEST(Damage, LoopingPageLinksFailConsistencyChecks) {
  const std::vector<std::byte> good = sampleQueue();
  struct Case {
    std::size_t from, to;
    bool self;
  };
  const std::vector<std::string> texts = {"page list linkage broken", "page start event id mismatch",
                                          "last event ID", "page event offset missing",
                                          "bytes the queue holds", "does not hold event", "does not fit event"};
  for (const Case& c : {Case{3, 3, true}, Case{5, 0, false}, Case{10, 2, false}, Case{0, 0, true}}) {
    SCOPED_TRACE(c.from);
    auto mem = std::make_unique<pagevault::vfs::MemFile>("q.dat", 8 << 20, good);
    pagevault::vfs::MemFile* raw = mem.get();
    auto f = pagevault::OpenFile(std::move(mem), {.PageSize = kPS});
    ASSERT_TRUE(f);
    std::vector<PageID> ids;
    {
      auto d = NewStandaloneDelegate(**f);
      auto q = Queue::New(d->get(), {});
      auto root = (*q)->ReadRoot();
      auto tx = (*f)->BeginReadonly();
      for (PageID id = (*q)->Accessor().ParsePosition(root->head).page; id != 0 && ids.size() < 10000;) {
        ids.push_back(id);
        id = loadU64(*(*tx->GetPage(id))->Bytes(), pageField::next);
      }
    }
    ASSERT_LT(std::max(c.from, c.to), ids.size());
    {
      auto tx = (*f)->Begin();
      auto p = tx->GetPage(ids[c.from]);
      auto b = (*p)->MutableBytes();
      storeU64(*b, pageField::next, c.self ? ids[c.from] : ids[c.to]);
      ASSERT_TRUE((*p)->MarkDirty());
      ASSERT_TRUE(tx->Commit());
    }
    std::vector<std::byte> bad = raw->Bytes();
    ASSERT_TRUE((*f)->Close());
    std::optional<base::Error> e = exercise(std::move(bad));
    ASSERT_TRUE(e) << "a loop went unnoticed";
    EXPECT_EQ(KindOf(*e), ErrKind::ReadFail) << pagevault::txerr::Report(*e, true);
    const std::string report = pagevault::txerr::Report(*e, true);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return report.find(t) != std::string::npos; }))
        << report;
  }
}

// A free list that names a page in use: the queue's root page, freed by a
// commit. The next flush loads the root and is handed the same page as a
// fresh one; it fails rather than writing through bytes it dropped.
TEST(Damage, AFreeListHoldingThePageInUseFailsTheWrite) {
  auto f = pagevault::OpenFile(std::make_unique<pagevault::vfs::MemFile>("q.dat", 8 << 20, sampleQueue()),
                               {.PageSize = kPS});
  ASSERT_TRUE(f);
  auto d = NewStandaloneDelegate(**f);
  auto q = Queue::New(d->get(), {});
  ASSERT_TRUE(q);
  {
    auto tx = (*f)->Begin();
    auto p = tx->GetPage((*q)->Accessor().rootID);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->Free());
    ASSERT_TRUE(tx->Commit());
  }
  auto w = (*q)->Writer();
  ASSERT_TRUE(w);
  WriteEvent(**w, Event(1000, 700));
  auto st = (*w)->Flush();
  ASSERT_FALSE(st);
  EXPECT_THAT(pagevault::txerr::Report(st.error(), true), ::testing::HasSubstr("which is in use"));
}

// What a reader that skips damage made of a queue: the events read (by id),
// the skips, and the acknowledgement of all of them in turn.
struct drained {
  std::vector<std::uint64_t> ids;
  std::vector<Skip> skips;
  std::vector<std::string> errors;
};

drained drainSkipping(Queue& q) {
  drained out;
  Reader& r = *q.Reader();
  EXPECT_TRUE(r.Begin());
  // Entries in read order: a run of n events read, or a skip.
  std::vector<std::pair<std::uint64_t, std::optional<Skip>>> entries;
  std::uint64_t run = 0;
  auto damaged = [&](const base::Error& e) {
    EXPECT_TRUE(pagevault::txerr::IsDamage(e)) << pagevault::txerr::Report(e, true);
    out.errors.push_back(e.Text());
    auto sk = r.SkipDamage();
    EXPECT_TRUE(sk) << pagevault::txerr::Report(sk.error(), true);
    if (!sk) return false;
    if (run > 0) entries.emplace_back(run, std::nullopt);
    run = 0;
    entries.emplace_back(sk->dropped, *sk);
    out.skips.push_back(*sk);
    return out.skips.size() < 20;
  };
  std::vector<std::byte> buf;
  for (int i = 0; i < 100000; ++i) {
    auto sz = r.Next();
    if (!sz) {
      if (damaged(sz.error())) continue;
      break;
    }
    if (!sz->has_value()) break;
    const std::uint64_t id = r.ID();
    buf.resize(**sz);
    base::IoResult got = r.Read(buf);
    if (got.err) {
      if (damaged(*got.err)) continue;
      break;
    }
    EXPECT_EQ(got.n, buf.size());
    std::vector<std::byte> want(buf.size());
    testing::FillEvent(want, id);
    EXPECT_EQ(buf, want) << "event " << id << " read with bytes of another";
    out.ids.push_back(id);
    ++run;
  }
  r.Done();
  if (run > 0) entries.emplace_back(run, std::nullopt);
  for (const auto& [n, sk] : entries) {
    auto st = sk ? q.ACKSkip(n, sk->to) : q.ACK(n);
    EXPECT_TRUE(st) << pagevault::txerr::Report(st.error(), true);
  }
  return out;
}

// A damaged page, event or link anywhere in the queue: the reader reports
// it as damage, goes on at the earliest intact page past it, and the
// acknowledgement of the skip frees every page the damage cut off, so
// later events are read and the file keeps no page nobody owns.
TEST(Damage, DamageIsSkippedAndReadingGoesOn) {
  constexpr PageID kPastTheFile = PageID{1} << 47;
  // Events of 4 + 245 bytes fill a page of 1 KiB exactly: every page
  // boundary lies between two events.
  constexpr std::size_t kAligned = 245;
  struct Case {
    const char* name;
    // Which pages of the chain (by index from the head, negative from the
    // tail's page) are zeroed, or have their first event's size garbled.
    std::vector<int> zeroed{};
    int garbled = -1000;
    // A page whose next link names page linkID, or else the chain's page
    // at linkIndex.
    int link = -1000;
    PageID linkID = 0;
    int linkIndex = 0;
    std::size_t eventSize = 0;  // 0: random sizes, most events span pages
    std::uint64_t minDropped = 1, maxDropped = 0;
  };
  const Case cases[] = {
      {.name = "a middle page", .zeroed = {60}, .maxDropped = 12},
      {.name = "two pages in a row", .zeroed = {60, 61}, .maxDropped = 16},
      {.name = "the head page", .zeroed = {0}, .maxDropped = 12},
      {.name = "the page after the head", .zeroed = {1}, .maxDropped = 12},
      {.name = "an event size", .garbled = 40, .maxDropped = 12},
      {.name = "the pages before the tail's", .zeroed = {-2, -3}, .maxDropped = 16},
      {.name = "the tail's page", .zeroed = {-1}, .maxDropped = 16},
      // A link out of the file inside an event loses that event.
      {.name = "a link past the file", .link = 60, .linkID = kPastTheFile, .minDropped = 0, .maxDropped = 1},
      // Between events the page after the broken link goes on: nothing is
      // lost.
      {.name = "a link past the file between events", .link = 60, .linkID = kPastTheFile, .eventSize = kAligned,
       .minDropped = 0, .maxDropped = 0},
      {.name = "a link to a later page between events", .link = 60, .linkIndex = 80, .eventSize = kAligned,
       .minDropped = 0, .maxDropped = 0},
      {.name = "a link to an earlier page", .link = 60, .linkIndex = 20, .maxDropped = 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemQueue m({.PageSize = kPS}, {}, 8 << 20);
    std::mt19937_64 rng(21);
    constexpr std::uint64_t kEvents = 400;
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      WriteEvent(m.W(), Event(i, c.eventSize != 0 ? c.eventSize : rng() % 2500));
      if (i % 40 == 39) {
        ASSERT_TRUE(m.W().Flush());
      }
    }
    ASSERT_TRUE(m.W().Flush());
    // Partly acknowledged: the read position lies inside the head page.
    {
      auto first = testing::ReadAll(*m.Q().Reader(), 7);
      ASSERT_EQ(first.size(), 7u);
      ASSERT_TRUE(m.Q().ACK(7));
    }
    m.Reopen();
    std::vector<PageID> chain;
    {
      auto root = m.Q().ReadRoot();
      ASSERT_TRUE(root);
      auto tx = m.File().BeginReadonly();
      for (PageID id = m.Q().Accessor().ParsePosition(root->read.offset ? root->read : root->head).page;
           id != 0 && chain.size() < 100000;) {
        chain.push_back(id);
        id = loadU64(*(*tx->GetPage(id))->Bytes(), pageField::next);
      }
    }
    ASSERT_GT(chain.size(), 90u);
    auto at = [&](int i) { return chain[static_cast<std::size_t>(i < 0 ? static_cast<int>(chain.size()) + i : i)]; };
    {
      auto tx = m.File().Begin();
      for (int i : c.zeroed) {
        auto p = tx->GetPage(at(i));
        auto b = (*p)->MutableBytes();
        std::fill(b->begin(), b->end(), std::byte{0});
        ASSERT_TRUE((*p)->MarkDirty());
      }
      if (c.garbled != -1000) {
        PageID id = at(c.garbled);
        for (int k = 0; k < 40; ++k, id = at(c.garbled + k)) {
          auto p = tx->GetPage(id);
          auto b = (*p)->MutableBytes();
          const std::uint32_t off = loadU32(*b, pageField::off);
          if (off == 0) continue;
          storeU32(*b, off, 0x7fffff00u);
          ASSERT_TRUE((*p)->MarkDirty());
          break;
        }
      }
      if (c.link != -1000) {
        auto p = tx->GetPage(at(c.link));
        auto b = (*p)->MutableBytes();
        storeU64(*b, pageField::next, c.linkID != 0 ? c.linkID : at(c.linkIndex));
        ASSERT_TRUE((*p)->MarkDirty());
      }
      ASSERT_TRUE(tx->Commit());
    }
    m.Reopen();

    const drained d = drainSkipping(m.Q());
    ASSERT_FALSE(d.skips.empty());
    EXPECT_EQ(d.skips.size(), 1u) << d.errors.front();
    std::uint64_t dropped = 0;
    std::set<std::uint64_t> seen(d.ids.begin(), d.ids.end());
    for (const Skip& sk : d.skips) {
      dropped += sk.dropped;
      for (std::uint64_t id = sk.from; id != sk.to.id; ++id) EXPECT_FALSE(seen.contains(id)) << id;
    }
    EXPECT_EQ(seen.size(), d.ids.size());
    EXPECT_EQ(d.ids.size() + dropped, kEvents - 7);
    EXPECT_GE(dropped, c.minDropped);
    EXPECT_LE(dropped, c.maxDropped);
    EXPECT_EQ(*m.Q().Pending(), 0);

    // New events after the damage are read as any others.
    for (std::uint64_t i = kEvents; i < kEvents + 50; ++i) WriteEvent(m.W(), Event(i, rng() % 2500));
    ASSERT_TRUE(m.W().Flush());
    auto later = testing::ReadAll(*m.Q().Reader());
    ASSERT_EQ(later.size(), 50u);
    for (std::uint64_t i = 0; i < 50; ++i) {
      if (later[i].size() >= 8) {
        EXPECT_EQ(testing::IDOf(later[i]), kEvents + i);
      }
    }
    ASSERT_TRUE(m.Q().ACK(50));

    // No page is lost: what is in use is the root and the queue's pages.
    auto root = m.Q().ReadRoot();
    ASSERT_TRUE(root);
    {
      auto tx = m.File().Begin();
      auto used = tx->UsedDataPages();
      ASSERT_TRUE(used) << pagevault::txerr::Report(used.error(), true);
      EXPECT_EQ(used->size(), root->inuse + 1);
      EXPECT_LE(used->size(), 4u);
    }
    m.Reopen();
    EXPECT_FALSE(exercise(m.Bytes()));
  }
}

}  // namespace
}  // namespace pq
