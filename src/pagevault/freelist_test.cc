/*
 * Tests the in-memory free list and its stored form. Fixed cases pin down joining, cutting and
 * both allocation orders, and a random run compares the list with a plain set of pages. For the
 * stored form, chains are written into a PageStore, read back through readFreeList and also
 * checked with a separate Python reader. Damaged chains start as valid ones that are altered in
 * memory, so each failure can be tied to one change and one page.
 */
#include "pagevault/freelist.h"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "pagevault/layout.h"
#include "pagevault/testsupport.h"
#include "pagevault/txerr/txerr.h"
#include "pagevault/vfs/posix.h"

namespace pagevault {
namespace {

using pagevault::testing::PyDump;
using pagevault::testing::TempDir;

// Builds through AddRegion, so avail is kept up and touching input regions are joined on the way.
freelist listOf(const regionList& rs) {
  freelist f;
  for (const region& r : rs) f.AddRegion(r.id, r.count);
  return f;
}

TEST(Freelist, AddJoinsNeighbours) {
  freelist f = listOf({{10, 5}, {20, 5}});
  // Fills the gap from 15 to 20 exactly, so three runs collapse into one.
  f.AddRegion(15, 5);
  EXPECT_EQ(f.Regions(), (regionList{{10, 15}}));
  f.AddRegion(30, 1);
  EXPECT_EQ(f.Regions(), (regionList{{10, 15}, {30, 1}}));
  freelist g = listOf({{10, 15}});
  // Ends where the first region starts, which takes the path for a region placed before all
  // others.
  g.AddRegion(8, 2);
  EXPECT_EQ(g.Regions(), (regionList{{8, 17}}));
  EXPECT_EQ(g.Avail(), 17u);
  // Joining the next region only, and none at all.
  freelist h = listOf({{2, 1}, {10, 2}});
  // {8, 2} touches only the region at 10. The {5, 1} added next lies clear of both sides, as its
  // neighbours end at 3 and start at 8.
  h.AddRegion(8, 2);
  h.AddRegion(5, 1);
  EXPECT_EQ(h.Regions(), (regionList{{2, 1}, {5, 1}, {8, 4}}));

  // 0xFFFFFFF0 + 16 is 2^32, one more than a 32-bit count can hold. The two runs touch but must
  // stay separate, while the 64-bit avail still counts them both.
  const std::uint32_t big = 0xFFFFFFF0u;
  freelist w = listOf({{2, big}});
  w.AddRegion(2 + PageID{big}, 16);
  EXPECT_EQ(w.Regions(), (regionList{{2, big}, {2 + PageID{big}, 16}}));
  EXPECT_EQ(w.Avail(), PageID{big} + 16);

  freelist m = listOf({{2, 1}});
  // The argument is out of order on purpose, so AddRegions has to sort a copy before merging; {3,
  // 2} then joins {2, 1}.
  m.AddRegions({{20, 2}, {3, 2}});
  EXPECT_EQ(m.Regions(), (regionList{{2, 3}, {20, 2}}));
  EXPECT_EQ(m.Avail(), 5u);
  m.AddRegions({});
  EXPECT_EQ(m.Avail(), 5u);
}

TEST(Freelist, Remove) {
  struct Case {
    regionList before;
    region cut;
    regionList after;
    std::uint64_t avail;
  };
  // Covers a cut across two regions and a gap, an exact match, a split from the middle, and a
  // range wider than the whole list. {15, 5} lies wholly in the gap: the search lands on the
  // region ending at 15, which must stay untouched. {30, 5} starts past the last region and
  // returns at once.
  const Case cases[] = {
      {{{10, 5}, {20, 5}}, {12, 10}, {{10, 2}, {22, 3}}, 5},
      {{{10, 5}, {20, 5}}, {20, 5}, {{10, 5}}, 5},
      {{{10, 5}, {20, 5}}, {11, 2}, {{10, 1}, {13, 2}, {20, 5}}, 8},
      {{{10, 5}, {20, 5}}, {0, 100}, {}, 0},
      {{{10, 5}, {20, 5}}, {15, 5}, {{10, 5}, {20, 5}}, 10},
      {{{10, 5}, {20, 5}}, {30, 5}, {{10, 5}, {20, 5}}, 10},
  };
  for (const Case& c : cases) {
    freelist f = listOf(c.before);
    f.RemoveRegion(c.cut.id, c.cut.count);
    EXPECT_EQ(f.Regions(), c.after) << c.cut.id << "+" << c.cut.count;
    EXPECT_EQ(f.Avail(), c.avail) << c.cut.id << "+" << c.cut.count;
  }
}

TEST(Freelist, ContinuousBestFitInBothOrders) {
  struct Case {
    allocOrder order;
    regionList before;
    std::uint64_t n;
    region taken;
    regionList after;
  };
  // The first and fourth cases differ only in direction and show how equal runs are chosen. Asking
  // for 6 pages from {2, 3}, {10, 3} must fail although 6 are free, because no single run holds
  // them.
  const Case cases[] = {
      {allocFromBeginning, {{2, 5}, {10, 3}, {20, 3}}, 3, {10, 3}, {{2, 5}, {20, 3}}},
      {allocFromBeginning, {{2, 5}, {10, 4}, {20, 4}}, 3, {10, 3}, {{2, 5}, {13, 1}, {20, 4}}},
      {allocFromEnd, {{2, 5}, {10, 4}, {20, 4}}, 3, {21, 3}, {{2, 5}, {10, 4}, {20, 1}}},
      {allocFromEnd, {{2, 5}, {10, 3}, {20, 3}}, 3, {20, 3}, {{2, 5}, {10, 3}}},
      {allocFromBeginning, {{2, 3}, {10, 3}}, 6, {}, {{2, 3}, {10, 3}}},
      {allocFromBeginning, {{2, 3}}, 4, {}, {{2, 3}}},
      {allocFromBeginning, {{2, 3}}, 3, {2, 3}, {}},
  };
  for (const Case& c : cases) {
    freelist f = listOf(c.before);
    const std::uint64_t avail = f.Avail();
    EXPECT_EQ(f.AllocContinuousRegion(c.order, c.n), c.taken);
    EXPECT_EQ(f.Regions(), c.after);
    // A refused request returns the zero region with count 0, so the same line checks that avail
    // is unchanged on failure.
    EXPECT_EQ(f.Avail(), avail - c.taken.count);
  }
}

TEST(Freelist, RegionsInBothOrders) {
  struct Case {
    allocOrder order;
    std::uint64_t n;
    regionList out;
    regionList kept;
  };
  // The regions always start as {2, 3}, {10, 4}, 7 pages. The cases of 3 and 4 pages end on a
  // region boundary, so nothing is split; 8 exceeds the total and must leave the list alone rather
  // than hand out a part.
  const Case cases[] = {
      {allocFromBeginning, 5, {{2, 3}, {10, 2}}, {{12, 2}}},
      {allocFromEnd, 5, {{4, 1}, {10, 4}}, {{2, 2}}},
      {allocFromBeginning, 3, {{2, 3}}, {{10, 4}}},
      {allocFromEnd, 4, {{10, 4}}, {{2, 3}}},
      {allocFromBeginning, 7, {{2, 3}, {10, 4}}, {}},
      {allocFromEnd, 8, {}, {{2, 3}, {10, 4}}},
      {allocFromBeginning, 0, {}, {{2, 3}, {10, 4}}},
  };
  for (const Case& c : cases) {
    freelist f = listOf({{2, 3}, {10, 4}});
    regionList got;
    const std::uint64_t n = f.AllocRegionsWith(c.order, c.n, [&](PageID id, std::uint32_t cnt) { got.Add({id, cnt}); });
    EXPECT_EQ(got, c.out) << c.n;
    EXPECT_EQ(n, c.out.CountPages());
    EXPECT_EQ(f.Regions(), c.kept) << c.n;
    EXPECT_EQ(f.Avail(), c.kept.CountPages());
  }
  freelist f = listOf({{2, 3}, {10, 4}});
  EXPECT_EQ(f.LastRegion(), (region{10, 4}));
  regionList seen;
  f.AllocAllRegionsWith([&](PageID id, std::uint32_t c) { seen.Add({id, c}); });
  EXPECT_EQ(seen, (regionList{{2, 3}, {10, 4}}));
  EXPECT_EQ(f.Avail(), 0u);
  EXPECT_EQ(f.LastRegion(), region{});
}

// Random adds, removes and allocations against a plain set of pages.
TEST(Freelist, AgreesWithAPageSet) {
  // A fixed seed makes a failing run repeatable. The ids span 300 pages and the runs are at most 8
  // long, so joins, splits and partial overlaps come up often.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20; ++round) {
    freelist f;
    std::set<PageID> model;
    for (int step = 0; step < 400; ++step) {
      const int op = static_cast<int>(rng() % 4);
      const PageID id = 2 + rng() % 300;
      const auto n = static_cast<std::uint32_t>(1 + rng() % 8);
      if (op == 0) {
        bool clash = false;
        for (PageID p = id; p < id + n; ++p) clash |= model.contains(p);
        // AddRegion expects pages that are not free yet, so an overlapping range is skipped.
        // Nothing has changed at this point, so the checks below can be skipped as well.
        if (clash) continue;
        f.AddRegion(id, n);
        for (PageID p = id; p < id + n; ++p) model.insert(p);
      } else if (op == 1) {
        f.RemoveRegion(id, n);
        for (PageID p = id; p < id + n; ++p) model.erase(p);
      } else {
        const allocOrder order = op == 2 ? allocFromBeginning : allocFromEnd;
        const std::uint64_t before = f.Avail();
        const std::uint64_t got = f.AllocRegionsWith(order, n, [&](PageID s, std::uint32_t c) {
          // Erasing must remove exactly one page: 0 would mean a page that was not free or was
          // handed out twice.
          for (PageID p = s; p < s + c; ++p) ASSERT_EQ(model.erase(p), 1u) << p;
        });
        EXPECT_EQ(got, before >= n ? n : 0);
      }
      ASSERT_EQ(f.Avail(), model.size());
      std::set<PageID> listed;
      // A set hides a page listed twice, so the neighbour checks below are needed to rule out
      // overlap.
      f.Regions().EachPage([&](PageID p) { listed.insert(p); });
      ASSERT_EQ(listed, model);
      for (std::size_t i = 1; i < f.Regions().Len(); ++i) {
        // Equivalent to End() <= the next id. Touching runs pass here; the next check rejects them
        // if they could have been joined.
        ASSERT_LT(f.Regions()[i - 1].End(), f.Regions()[i].id + 1) << "overlap";
        ASSERT_FALSE(joinable(f.Regions()[i - 1], f.Regions()[i])) << "unjoined neighbours";
      }
    }
  }
}

// Pages of a chain kept in memory, as the file's map would give them.
struct PageStore {
  std::size_t pageSize;
  std::map<PageID, std::vector<std::byte>> pages;

  // Copies the bytes, so the store does not depend on the writer's buffer afterwards. The callback
  // holds a pointer to this store, which must outlive it.
  pageCallback Writer() {
    return [this](PageID id, std::span<const std::byte> b) -> base::Status {
      pages[id].assign(b.begin(), b.end());
      return {};
    };
  }
  // An absent page gives an empty span, which readFreeList treats like a page out of bounds. The
  // spans point into the map, so a page must not be rewritten while one is in use.
  pageAccess Access() const {
    return [this](PageID id) -> std::span<const std::byte> {
      auto it = pages.find(id);
      if (it == pages.end()) return {};
      return it->second;
    };
  }
  // A file holding the pages at their offsets, for the Python reader.
  void WriteFile(const std::string& path, std::uint64_t pageCount) const {
    auto f = vfs::Open(path, 0600);
    ASSERT_TRUE(f);
    // The length is set first, so the file spans pageCount pages even where the map has no entry.
    ASSERT_TRUE((*f)->Truncate(static_cast<std::int64_t>(pageCount * pageSize)));
    for (const auto& [id, b] : pages) ASSERT_FALSE((*f)->WriteAt(b, static_cast<std::int64_t>(id * pageSize)).err);
  }
};

struct Stored {
  regionList meta, data;
};

// Sorts the regions by their meta flag, keeping stored order within each list. On an error the
// regions gathered so far are dropped with st.
base::Result<std::pair<Stored, idList>> readBack(const PageStore& s, PageID root, std::uint64_t pageCount) {
  Stored st;
  auto ids = readFreeList(s.Access(), root, pageCount, [&](bool meta, PageID id, std::uint32_t c) {
    (meta ? st.meta : st.data).Add({id, c});
  });
  if (!ids) return base::Unexpected(ids.error());
  return std::pair{st, *ids};
}

// A second reader guards against an encoder and decoder that share the same mistake and so agree
// with each other.
void expectPyChain(const PageStore& s, PageID root, std::uint64_t pageCount, const Stored& want, const idList& ids) {
  TempDir dir;
  const std::string path = dir.File("chain.dat");
  s.WriteFile(path, pageCount);
  const nlohmann::json j = PyDump("chain " + path + " " + std::to_string(s.pageSize) + " " + std::to_string(root));
  ASSERT_TRUE(j.is_object()) << j;
  // Checked before the fields are read, so an error from the reader is shown as its own message.
  ASSERT_FALSE(j.contains("error")) << j;
  std::vector<PageID> pyIds = j["ids"].get<std::vector<PageID>>();
  EXPECT_EQ(pyIds, ids.IDs());
  Stored py;
  for (const auto& r : j["regions"]) {
    (r["meta"].get<bool>() ? py.meta : py.data).Add({r["id"].get<PageID>(), r["count"].get<std::uint32_t>()});
    // Compares the entry length the Python side saw with the one computed here, which the region
    // values alone would not reveal.
    EXPECT_EQ(r["size"].get<std::size_t>(), regionEncSize(r["count"].get<std::uint32_t>()));
  }
  EXPECT_EQ(py.meta, want.meta);
  EXPECT_EQ(py.data, want.data);
}

TEST(StoredFreelist, WrittenChainsReadBackHereAndInPython) {
  struct Case {
    const char* name;
    std::size_t pageSize;
    regionList listPages;
    regionList meta, data;
  };
  // With the one meta region this makes 301 entries of at least 8 bytes, 2408 in all, more than
  // the 2024 that two 1024-byte pages can carry, so entries must continue on a third. The highest
  // region ends at 1897 + 255 = 2152, below the page count of 3000 used for reading.
  regionList many;
  for (PageID i = 0; i < 300; ++i) many.Add({1000 + 3 * i, i % 2 ? 255u : 254u});
  // The list pages of the third case are out of order: the chain has to run 30, 31, 32, 10, 11,
  // not by ascending id. In the second, two entries fit on page 40, and pages 60 to 62 are still
  // written and linked.
  const Case cases[] = {
      {"one page", 1024, {{50, 1}}, {{3, 4}}, {{10, 2}, {20, 255}, {600, 254}}},
      {"trailing empty pages", 1024, {{40, 1}, {60, 3}}, {{3, 1}}, {{10, 5}}},
      {"spans pages", 1024, {{30, 3}, {10, 2}}, {{5, 1}}, many},
      {"nothing", 4096, {{7, 2}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageStore store{c.pageSize, {}};
    ASSERT_TRUE(writeFreeLists(c.listPages, c.pageSize, c.meta, store.Writer(), c.data));
    EXPECT_EQ(store.pages.size(), c.listPages.CountPages()) << "every list page is written";
    const PageID root = c.listPages[0].id;
    auto back = readBack(store, root, 3000);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->first.meta, c.meta);
    EXPECT_EQ(back->first.data, c.data);
    EXPECT_EQ(back->second, c.listPages.PageIDs());
    expectPyChain(store, root, 3000, back->first, back->second);
  }
}

TEST(StoredFreelist, OverflowingEntriesAndFailingCallbacks) {
  // 4096-byte pages hold 510 entries of 8 bytes; the 511th needs a page more.
  regionList data;
  for (PageID i = 0; i < 511; ++i) data.Add({10 + 2 * i, 1});
  PageStore store{4096, {}};
  auto st = writeFreeLists({{5, 1}}, 4096, {}, store.Writer(), data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pagevault/write-meta-list: internal error: Not enough pages pre-allocated");
  EXPECT_TRUE(txerr::FindKind(st.error(), ErrKind::InternalError));
  // Leaves 510 entries, and 12 + 510 * 8 = 4092 bytes fit in the single page.
  data.Items().pop_back();
  ASSERT_TRUE(writeFreeLists({{5, 1}}, 4096, {}, store.Writer(), data));

  int calls = 0;
  const base::Error boom("boom");
  std::vector<std::byte> buffer;
  // Three pages of 126 entries could not hold the 510 either, but the second page is finished long
  // before that limit is reached, so the callback's own error has to come out.
  auto failing = writeFreeLists(
      {{5, 3}}, 1024, {}, [&](PageID, std::span<const std::byte>) -> base::Status {
        if (++calls == 2) return base::Unexpected(boom);
        return {};
      },
      data, &buffer);
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().SameAs(boom));
  EXPECT_EQ(calls, 2) << "nothing is written after the first error";
  // The buffer covers all three pages, although the callback saw only two.
  EXPECT_EQ(buffer.size(), 3u * 1024) << "the pages handed out stay with the caller";

  // A writer over no pages writes nothing and succeeds.
  pagingWriter none({}, 1024, 0, nullptr);
  EXPECT_TRUE(none.Write(std::array<std::byte, 8>{}));
  EXPECT_TRUE(none.Flush());
}

TEST(PagingWriter, ChainsPagesAndCountsEntries) {
  PageStore store{1024, {}};
  // The ids are unsorted to show that pages are linked in the order given.
  pagingWriter w({9, 4, 7}, 1024, 0, store.Writer());
  const std::array<std::byte, 14> entry{std::byte{1}};
  // 72 entries of 14 bytes fill a 1024-byte page.
  for (int i = 0; i < 73; ++i) ASSERT_TRUE(w.Write(entry));
  ASSERT_TRUE(w.Flush());
  ASSERT_EQ(store.pages.size(), 3u);
  auto header = [&](PageID id) {
    const auto& p = store.pages[id];
    return std::pair{U64le::Load(std::span(p).subspan(0, 8)), U32le::Load(std::span(p).subspan(8, 4))};
  };
  // Page 9 is full: 12 + 72 * 14 = 1020 bytes, with 4 left over. The 73rd entry therefore lands on
  // page 4, whose link goes on to the unused page 7.
  EXPECT_EQ(header(9), (std::pair<std::uint64_t, std::uint32_t>{4, 72}));
  EXPECT_EQ(header(4), (std::pair<std::uint64_t, std::uint32_t>{7, 1}));
  // A next link of 0 ends the chain, and a count of 0 lets the reader pass over the unused page.
  EXPECT_EQ(header(7), (std::pair<std::uint64_t, std::uint32_t>{0, 0}));
}

// A store whose chain was damaged after writing.
struct Damaged {
  const char* name;
  std::function<void(PageStore&)> damage;
  // Passed to the reader as the file's size in pages; lowering it makes intact regions fall out of
  // bounds.
  std::uint64_t pageCount;
  PageID root;
  const char* msg;
  // The page expected in the error's cause. Most cases share one message, so this tells which
  // check stopped the walk.
  PageID page;
};

TEST(StoredFreelist, DamagedChainsFailWithinTheirPages) {
  // Undamaged, the chain is 10, 11, 12 with 126, 126 and 48 entries. Bytes 0 to 7 of a page hold
  // the next link, 8 to 11 the count, and entries start at 12. A bad link is reported with the id
  // it points to, a bad count or entry with the page that contains it.
  const Damaged cases[] = {
      // The walk stops where the cycle 10, 11, 12 comes back to page 10.
      {"chain loops back", [](PageStore& s) { U64le::Store(std::span(s.pages[12]).subspan(0, 8), 10); }, 100, 10,
       "invalid freelist node page", 10},
      {"chain loops onto itself", [](PageStore& s) { U64le::Store(std::span(s.pages[10]).subspan(0, 8), 10); }, 100,
       10, "invalid freelist node page", 10},
      {"count beyond the page", [](PageStore& s) { U32le::Store(std::span(s.pages[11]).subspan(8, 4), 128); }, 100,
       10, "invalid freelist node page", 11},
      {"overflow entry cut by the page end",
       [](PageStore& s) {
         // Two 12-byte entries push the last of the 126 over the page's end.
         auto b = std::span(s.pages[11]);
         // Offset 996 is 12 + 123 * 8, the start of the 124th entry. Two 12-byte entries move the
         // 126th to offset 1020, where 4 bytes are left, although the count itself still passes
         // its bound.
         U64le::Store(b.subspan(996, 8), entryOverflowMarker | 20);
         U32le::Store(b.subspan(1004, 4), 3);
         U64le::Store(b.subspan(1008, 8), entryOverflowMarker | 30);
         U32le::Store(b.subspan(1016, 4), 3);
       },
       100, 10, "invalid freelist node page", 11},
      {"next id past the page count", [](PageStore& s) { U64le::Store(std::span(s.pages[12]).subspan(0, 8), 100); },
       100, 10, "invalid freelist node page", 100},
      {"next id is a meta page", [](PageStore& s) { U64le::Store(std::span(s.pages[12]).subspan(0, 8), 1); }, 100, 10,
       "invalid freelist node page", 1},
      {"region past the page count", [](PageStore&) {}, 40, 10, "invalid freelist node page", 10},
      {"region in the meta pages",
       [](PageStore& s) { U64le::Store(std::span(s.pages[10]).subspan(12, 8), std::uint64_t{1} << 55 | 1); }, 100,
       10, "invalid freelist node page", 10},
      {"root past the page count", [](PageStore&) {}, 100, 200, "root page not in bounds", 200},
      {"root missing", [](PageStore&) {}, 100, 50, "root page not in bounds", 50},
      {"root is a meta page", [](PageStore&) {}, 100, 1, "root page not in bounds", 1},
  };
  regionList data;
  // The ids cycle through the even numbers 20 to 78, so every region ends below 100 and the chain
  // is valid before the damage. With a page count of 40, the region at page 40 is the first to
  // fail, and it lies on page 10. Repeated regions do not matter, as the reader does not compare
  // them.
  for (PageID i = 0; i < 300; ++i) data.Add({20 + 2 * i % 60, 1});
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    PageStore store{1024, {}};
    ASSERT_TRUE(writeFreeLists({{10, 3}}, 1024, {}, store.Writer(), data));
    c.damage(store);
    auto r = readBack(store, c.root, c.pageCount);
    ASSERT_FALSE(r);
    const base::Error& e = r.error();
    EXPECT_EQ(e.Text(), std::string("pagevault/read-freelist: meta page invalid: ") + c.msg);
    const ErrorInfo* info = InfoOf(e);
    // Fatal checks, because the pointers are followed right after.
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->cause);
    const ErrorInfo* cause = InfoOf(*info->cause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->msg, "out put bounds page id");
    EXPECT_EQ(cause->kind, txerr::Kind(ErrKind::InvalidPageID));
    EXPECT_TRUE(cause->ctx.isPage);
    EXPECT_EQ(cause->ctx.page, c.page);
  }
}

TEST(StoredFreelist, RootZeroIsAnEmptyList) {
  PageStore store{1024, {}};
  // The store is empty, so this passes only if root 0 returns before any page is looked up.
  auto r = readBack(store, 0, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second.Empty());
}

}  // namespace
}  // namespace pagevault
