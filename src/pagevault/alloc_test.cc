/*
 * Checks how the page allocator hands out, frees, commits, rolls back and reloads pages. The fixed
 * cases build an allocator by hand, run a transaction on it and compare page numbers, end markers
 * and lists. commitTx runs the commit steps in the order they depend on and sends the list pages
 * into an image, from which readAllocatorState can load the state again. Snapshots taken around a
 * step show that refused allocations and rollbacks leave the allocator as it was. The last test
 * drives random transactions against a separate record of page owners, with fixed seeds so that a
 * failing run can be repeated.
 */
#include "pagevault/alloc.h"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/format.h"
#include "pagevault/testsupport.h"
#include "pagevault/txerr/txerr.h"

namespace pagevault {

// For the messages of failed comparisons.
inline std::ostream& operator<<(std::ostream& os, const regionList& l) {
  // The operator sits in pagevault itself, not in the unnamed namespace below, because
  // argument-dependent lookup from gtest's printer searches the namespace of regionList and would
  // not find it there.
  os << "[";
  for (const region& r : l) os << "(" << r.id << "," << r.count << ")";
  return os << "]";
}

namespace {

using pagevault::testing::PyDump;
using pagevault::testing::TempDir;
using pagevault::testing::WriteFileBytes;

// The file's bytes in memory: list pages land at their offsets, and the
// allocator reads them back through the page access.
struct image {
  // Bytes per page, the factor between a page ID and its offset; it has to equal the pageSize of
  // the allocator that uses the image.
  std::size_t pageSize;
  std::vector<std::byte> bytes;

  // The callback keeps a pointer to this image, so the image must neither move nor die while it is
  // in use. Writing page 5 of 1024 bytes into an empty image grows it to 6144 bytes, and the pages
  // skipped over read as zeros.
  pageCallback Writer() {
    return [this](PageID id, std::span<const std::byte> b) -> base::Status {
      const std::size_t off = id * pageSize;
      if (bytes.size() < off + pageSize) bytes.resize(off + pageSize);
      std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off));
      return {};
    };
  }
  // A page that is not wholly inside the image gives an empty span instead of a read past the end.
  // The spans point into bytes, so a later write that grows the image invalidates them.
  pageAccess Access() const {
    return [this](PageID id) -> std::span<const std::byte> {
      const std::size_t off = id * pageSize;
      if (off + pageSize > bytes.size()) return {};
      return std::span(bytes).subspan(off, pageSize);
    };
  }
};

// A maxPages of 0 makes maxSize 0 as well, which is the unbounded file. The list pages and the
// list root keep their defaults; a test that needs a stored list sets them itself.
allocator makeAlloc(std::uint32_t pageSize, std::uint64_t maxPages, PageID dataEnd, PageID metaEnd,
                    std::uint64_t metaTotal, regionList dataFree = {}, regionList metaFree = {}) {
  allocator a;
  a.pageSize = pageSize;
  a.maxPages = maxPages;
  a.maxSize = maxPages * pageSize;
  a.data.endMarker = dataEnd;
  a.meta.endMarker = metaEnd;
  a.metaTotal = metaTotal;
  a.data.list.Set(std::move(dataFree));
  a.meta.list.Set(std::move(metaFree));
  return a;
}

// Everything of the allocator that a transaction may change.
struct snapshot {
  PageID dataEnd, metaEnd;
  std::uint64_t metaTotal, dataAvail, metaAvail;
  regionList dataList, metaList, listPages;
  PageID root;
  friend bool operator==(const snapshot&, const snapshot&) = default;
};

// The values go to the fields of snapshot by position, so a field added or moved there has to be
// added or moved here too. The available counts are taken beside the lists so that a count
// drifting away from its list shows up as a difference.
snapshot snap(const allocator& a) {
  return {a.data.endMarker, a.meta.endMarker, a.metaTotal,      a.data.list.Avail(), a.meta.list.Avail(),
          a.data.list.Regions(), a.meta.list.Regions(), a.freelistPages, a.freelistRoot};
}

std::ostream& operator<<(std::ostream& os, const snapshot& s) {
  return os << "dataEnd=" << s.dataEnd << " metaEnd=" << s.metaEnd << " metaTotal=" << s.metaTotal
            << " data=" << s.dataList << " meta=" << s.metaList << " listPages=" << s.listPages
            << " root=" << s.root;
}

struct committed {
  metaPage meta;
  // IDs of the list pages in the order they were written; empty when the commit wrote no list.
  std::vector<PageID> written;
  bool updated = false;
};

// The allocator's commit steps as the transactions run them; a failure
// rolls the transaction back.
base::Result<committed> commitTx(allocator& a, txAllocState& st, image& img) {
  // The list pages need their page numbers before they can be serialized, so the allocation step
  // comes before the writing. Commit is last: up to then a failed step can still be undone with
  // Rollback on the same transaction state, and the caller gets the error with the allocator
  // already restored.
  allocCommitState cs = a.fileCommitBegin(st);
  if (auto s = a.fileCommitAlloc(cs); !s) {
    a.Rollback(st);
    return base::Unexpected(s.error());
  }
  committed out;
  out.updated = cs.updated;
  pageCallback write = img.Writer();
  auto s = a.fileCommitSerialize(cs, [&](PageID id, std::span<const std::byte> b) {
    out.written.push_back(id);
    return write(id, b);
  });
  if (!s) {
    a.Rollback(st);
    return base::Unexpected(s.error());
  }
  // The meta page is first filled from the allocator's present state, so that its fields are
  // complete whatever fileCommitMeta changes. A commit without changes must yield the same fields
  // as the one before it.
  out.meta.Init(0, a.pageSize, a.maxSize);
  out.meta.freelist.Set(a.freelistRoot);
  out.meta.dataEndMarker.Set(a.data.endMarker);
  out.meta.metaEndMarker.Set(a.meta.endMarker);
  out.meta.metaTotal.Set(a.metaTotal);
  a.fileCommitMeta(out.meta, cs);
  a.Commit(cs);
  return out;
}

bool inList(const regionList& l, PageID p) {
  return std::any_of(l.begin(), l.end(), [&](const region& r) { return r.InRange(p); });
}

// Runs an allocation with a callback that collects what is handed out, so that a test can compare
// the regions as one list.
regionList taken(std::function<void(const regionCallback&)> alloc) {
  regionList out;
  alloc([&](PageID id, std::uint32_t c) { out.Add({id, c}); });
  return out;
}

TEST(DataAllocator, AvailAndOrder) {
  // Unbounded: free pages first, then the end marker, which raises the meta
  // end marker with it.
  allocator a = makeAlloc(4096, 0, 10, 10, 0, {{5, 2}});
  txAllocState st = a.BeginTx(false, 0);
  EXPECT_EQ(a.DataAllocator().Avail(), noLimit);
  EXPECT_EQ(taken([&](const regionCallback& fn) { a.DataAllocator().AllocRegionsWith(st, 4, fn); }),
            (regionList{{5, 2}, {10, 2}}));
  EXPECT_EQ(a.data.endMarker, 12u);
  EXPECT_EQ(a.meta.endMarker, 12u);
  EXPECT_TRUE(st.data.allocated.Has(5));
  EXPECT_TRUE(st.data.created.Has(11));
  EXPECT_EQ(st.stats.data.alloc, 4u);

  // Bounded: free pages plus the room below the limit.
  allocator b = makeAlloc(4096, 20, 16, 16, 0, {{3, 1}, {8, 2}});
  // The free runs hold 1 + 2 = 3 pages, and 20 - 16 = 4 pages lie between the end marker and the
  // limit.
  EXPECT_EQ(b.DataAllocator().Avail(), 3u + 4u);
  txAllocState bt = b.BeginTx(false, 0);
  // The request for 2 fits {8, 2} exactly. No free run holds 3, so those pages are made at 16 and
  // the marker moves to 19. That leaves page 3 and page 19, which are two pages but not
  // neighbours, so the last request gets the empty region even though a request for separate
  // regions could be met.
  EXPECT_EQ(b.DataAllocator().AllocContinuousRegion(bt, 2), (region{8, 2})) << "best fit";
  EXPECT_EQ(b.DataAllocator().AllocContinuousRegion(bt, 3), (region{16, 3})) << "at the end";
  EXPECT_EQ(b.DataAllocator().AllocContinuousRegion(bt, 2), region{}) << "one page left at the end";
  EXPECT_EQ(b.data.endMarker, 19u);
}

TEST(DataAllocator, NoSpaceGivesNothingAndChangesNothing) {
  struct Case {
    const char* name;
    allocator a;
    std::uint64_t n;
  };
  // Each request is one page more than the allocator can give. In the second case 1 free page and
  // 16 - 14 = 2 pages of room make 3, and 4 are asked for; in the last one the room ends at the
  // page bound, not at the limit, which again gives 1 + 2 against 4.
  Case cases[] = {
      {"full bounded file", makeAlloc(4096, 16, 16, 16, 0), 1},
      {"more than free plus room", makeAlloc(4096, 16, 14, 14, 0, {{3, 1}}), 4},
      // A limit lowered below the end marker leaves no room at the end,
      // however the subtraction would wrap.
      {"end marker past the limit", makeAlloc(4096, 10, 12, 12, 0, {{3, 1}, {5, 1}}), 3},
      // Past the bound of a file's pages an offset would wrap onto another
      // page: an unbounded file, or a limit above the bound, ends there.
      {"unbounded file at the page bound", makeAlloc(1024, 0, maxFilePages(1024), maxFilePages(1024), 0), 1},
      {"unbounded file short of the page bound", makeAlloc(1024, 0, maxFilePages(1024) - 1, 20, 0), 2},
      {"limit above the page bound", makeAlloc(1024, noLimit / 1024, maxFilePages(1024) - 2, 20, 0, {{3, 1}}), 4},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const snapshot before = snap(c.a);
    txAllocState st = c.a.BeginTx(false, 0);
    // The allocation is all or nothing: 0 comes back rather than the part that would have fitted,
    // and the unchanged snapshot shows that no free page was taken on the way. The callback may be
    // null when only the count matters.
    EXPECT_EQ(c.a.DataAllocator().AllocRegionsWith(st, c.n, nullptr), 0u);
    EXPECT_EQ(c.a.DataAllocator().AllocContinuousRegion(st, c.n), region{});
    EXPECT_EQ(snap(c.a), before);
    EXPECT_FALSE(st.Updated());
    EXPECT_EQ(st.stats.data.alloc, 0u);
  }
  // Two separate free pages are no run of two, and the room at the end of a
  // file whose limit was lowered is none.
  allocator shrunk = makeAlloc(4096, 10, 12, 12, 0, {{3, 1}, {5, 1}});
  txAllocState st = shrunk.BeginTx(false, 0);
  EXPECT_EQ(shrunk.DataAllocator().AllocContinuousRegion(st, 2), region{});
  EXPECT_EQ(shrunk.data.endMarker, 12u);
}

TEST(DataAllocator, FreePullsTheEndMarkerBackToWhereTheTransactionStarted) {
  // Three pages made at the end marker 10, freed in different orders.
  struct Case {
    const char* name;
    regionList freeBefore;
    std::vector<PageID> frees;
    PageID end;
    regionList list;
  };
  // Pages 10 to 12 are made, so the marker starts at 13. In the third case freeing 12 moves it to
  // 12, page 10 then waits in the free list, and freeing 11 takes the marker over both to 10. In
  // the last case the run grows from {8, 2} to {8, 5} and reaches 13, but only the part from 10 up
  // is cut off.
  const Case cases[] = {
      {"last page first", {}, {12}, 12, {}},
      {"the starting page stays free", {}, {10}, 13, {{10, 1}}},
      {"all of them", {}, {12, 10, 11}, 10, {}},
      {"a gap keeps the marker", {}, {11}, 13, {{11, 1}}},
      // A free run below the starting marker joins, but the marker stops there.
      {"never below the start", {{8, 2}}, {10, 11, 12}, 10, {{8, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allocator a = makeAlloc(4096, 0, 10, 10, 0, c.freeBefore);
    a.data.endMarker = 10;
    txAllocState st = a.BeginTx(false, 0);
    // The free list is emptied for the allocation and put back afterwards. With {8, 2} in place
    // the allocation would take pages 8 and 9 first, and pages 11 and 12 would never be made at
    // the end marker.
    a.data.list.Set(regionList{});
    ASSERT_EQ(a.DataAllocator().AllocRegionsWith(st, 3, nullptr), 3u);
    a.data.list.Set(c.freeBefore);
    for (PageID id : c.frees) a.DataAllocator().Free(st, id);
    EXPECT_EQ(a.data.endMarker, c.end);
    EXPECT_EQ(a.data.list.Regions(), c.list);
    EXPECT_EQ(a.data.list.Avail(), c.list.CountPages());
    EXPECT_EQ(a.meta.endMarker, 13u) << "the meta end marker stays";
  }

  // A page that was in use before the transaction stays in use until the
  // commit, and after a rollback.
  allocator a = makeAlloc(4096, 0, 10, 10, 0, {{4, 1}});
  image img{4096, {}};
  txAllocState st = a.BeginTx(false, 0);
  // Page 9 lies below the starting marker, so it is only noted in the transaction's freed set. The
  // allocation that follows therefore gets pages 4 and 10, and not 9, whose contents belong to the
  // last committed state.
  a.DataAllocator().Free(st, 9);
  EXPECT_EQ(a.data.list.Regions(), (regionList{{4, 1}}));
  EXPECT_TRUE(st.data.freed.Has(9));
  EXPECT_EQ(a.data.endMarker, 10u);
  EXPECT_EQ(st.stats.data.freed, 1u);
  EXPECT_EQ(taken([&](const regionCallback& fn) { a.DataAllocator().AllocRegionsWith(st, 2, fn); }),
            (regionList{{4, 1}, {10, 1}}));
  a.Rollback(st);
  EXPECT_EQ(a.data.list.Regions(), (regionList{{4, 1}}));
  txAllocState again = a.BeginTx(false, 0);
  a.DataAllocator().Free(again, 9);
  ASSERT_TRUE(commitTx(a, again, img));
  EXPECT_TRUE(inList(a.data.list.Regions(), 9)) << "free once committed";
}

TEST(DataAllocator, FreeingOutsideTheDataAreaIsAProgrammingError) {
  // With the end marker at 10 the pages that may be freed are 2 to 9. The values sit just outside
  // both ends: 1 below the first page, and 10, the marker itself, which is the first page not in
  // the area.
  for (PageID id : {PageID{0}, PageID{1}, PageID{10}, PageID{11}}) {
    allocator a = makeAlloc(4096, 0, 10, 10, 0);
    txAllocState st = a.BeginTx(false, 0);
    try {
      a.DataAllocator().Free(st, id);
      ADD_FAILURE() << id << " was freed";
    } catch (const base::ProgrammingError& e) {
      EXPECT_EQ(std::string(e.what()), base::Sprintf("freed page ID %v out of bounds", id));
    }
    // A second attempt has to fail like the first, so the throw may not leave the page noted as
    // freed.
    EXPECT_THROW(a.DataAllocator().Free(st, id), base::ProgrammingError);
  }
}

TEST(MetaArea, TargetQuota) {
  struct Case {
    std::uint64_t total, used;
    int grow;
    std::uint64_t szMin, szMax;
  };
  // The minimum is the larger of total and used. The target starts there, is rounded up to a power
  // of two if the area has to grow, and doubles while used exceeds the given percentage. For 7
  // pages at 80 %, 8 would allow only 6.4, so the target is 16; at 90 % it allows 7.2, and 8 is
  // enough. A total of 12 with 3 in use stays at 12, since an area that is large enough is not
  // rounded.
  const Case cases[] = {
      {0, 1, 80, 1, 2}, {0, 7, 80, 7, 16}, {8, 5, 80, 8, 8}, {8, 9, 80, 9, 16},
      {0, 0, 80, 0, 1}, {12, 3, 80, 12, 12}, {0, 7, 90, 7, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metaAreaTargetQuota(c.total, c.used, c.grow), (std::pair{c.szMin, c.szMax}))
        << c.total << " " << c.used << " " << c.grow;
  }
}

TEST(MetaArea, GrowsFromTheDataAreaByPowersOfTwo) {
  // A file without a meta area: the first write-ahead page moves 2 data
  // pages; the second grows the area to 4; the third keeps 3 of 4 in use,
  // within 80 %, and takes no more.
  allocator a = makeAlloc(4096, 0, 2, 0, 0);
  txAllocState st = a.BeginTx(false, 0);
  EXPECT_EQ(a.WALPageAllocator().Alloc(st), 2u);
  EXPECT_EQ(a.metaTotal, 2u);
  EXPECT_EQ(st.manager.moveToMeta, (regionList{{2, 2}}));
  EXPECT_EQ(st.stats.toMeta, 2u);
  EXPECT_EQ(st.stats.data.alloc, 2u);
  EXPECT_EQ(a.data.endMarker, 4u);
  EXPECT_EQ(a.meta.endMarker, 4u);
  EXPECT_EQ(a.WALPageAllocator().Alloc(st), 3u);
  EXPECT_EQ(a.metaTotal, 4u);
  EXPECT_EQ(a.WALPageAllocator().Alloc(st), 4u);
  EXPECT_EQ(a.metaTotal, 4u);
  EXPECT_EQ(st.stats.meta.alloc, 3u);
  EXPECT_EQ(st.manager.moveToMeta, (regionList{{2, 2}, {4, 2}}));

  // A fourth page would fill the area: it doubles, and list pages come from
  // the top of the meta free list.
  EXPECT_EQ(a.MetaAllocator().AllocRegions(st, 1), (regionList{{9, 1}}));
  EXPECT_EQ(a.metaTotal, 8u);
  // Pages in use are the total less the free ones: 8 - 4 = 4, three write-ahead pages and one list
  // page.
  EXPECT_EQ(a.MetaAllocated(), 4u);

  // A bounded file whose data area cannot give the pages refuses without a
  // trace, unless the transaction enables the overflow area.
  allocator full = makeAlloc(4096, 16, 16, 16, 0);
  const snapshot before = snap(full);
  txAllocState ft = full.BeginTx(false, 0);
  EXPECT_EQ(full.WALPageAllocator().Avail(ft), 0u);
  EXPECT_EQ(full.WALPageAllocator().Alloc(ft), 0u);
  EXPECT_FALSE(full.MetaAllocator().AllocRegions(ft, 2));
  EXPECT_EQ(snap(full), before);
  // Overflow pages start at the limit, so page 16 raises only the meta end marker, and the data
  // end marker stays at 16. No page left the data area, which is why moveToMeta stays empty and a
  // rollback has no page to return to it.
  txAllocState ot = full.BeginTx(true, 0);
  EXPECT_EQ(full.WALPageAllocator().Avail(ot), noLimit);
  EXPECT_EQ(full.WALPageAllocator().Alloc(ot), 16u);
  EXPECT_EQ(full.metaTotal, 1u) << "overflow takes the minimum, not the target";
  EXPECT_EQ(full.meta.endMarker, 17u);
  EXPECT_EQ(full.data.endMarker, 16u);
  EXPECT_EQ(ot.stats.overflow.alloc, 1u);
  EXPECT_TRUE(ot.manager.moveToMeta.Empty());
}

// A meta area counting fewer pages than it has free cannot tell which of
// them it owns: it hands out none, and says why, rather than throw from a
// commit.
TEST(MetaArea, AMiscountedAreaHandsOutNothing) {
  // With a total of 1 and 3 free pages, the pages in use would come out as 1 - 3, which wraps
  // around in unsigned arithmetic. The transaction enables the overflow area to show that even
  // this way out is closed.
  allocator a = makeAlloc(1024, 0, 20, 20, 1, {}, regionList{{5, 3}});
  const snapshot before = snap(a);
  txAllocState st = a.BeginTx(true, 0);
  EXPECT_EQ(a.WALPageAllocator().Alloc(st), 0u);
  EXPECT_EQ(a.WALPageAllocator().AllocRegionsWith(st, 2, nullptr), 0u);
  EXPECT_FALSE(a.MetaAllocator().AllocRegions(st, 1));
  EXPECT_EQ(snap(a), before);
  auto check = a.CheckMetaArea();
  ASSERT_FALSE(check);
  EXPECT_TRUE(testing::HasKind(check.error(), ErrKind::InvalidMetaPage));
  EXPECT_NE(check.error().Text().find("the meta area has 3 free pages but a total of 1"), std::string::npos)
      << check.error().Text();
  // A total equal to the free count is valid: it is an area with no page in use.
  a.metaTotal = 3;
  EXPECT_TRUE(a.CheckMetaArea());
}

TEST(FreelistPrediction, ListPagesForTheRegions) {
  struct Case {
    const char* name;
    std::size_t pageSize;
    std::vector<std::uint32_t> counts;
    std::uint64_t pages;
  };
  // Entries start at byte 12 of a list page, so a page of 4096 bytes has 4084 for them. 510
  // entries of 8 bytes take 4080 and leave 4, too few for another entry, so the reserve needs a
  // second page. 338 entries of 12 bytes take 4056 and leave 28, enough for two more of 12. An
  // entry costs 12 bytes from a count of 255 on.
  const Case cases[] = {
      {"510 regions of 8 bytes and the reserve", 4096, std::vector<std::uint32_t>(510, 3), 2},
      {"none", 4096, {}, 0},
      {"one", 4096, {1}, 1},
      {"340 regions of 12 bytes fill a page", 4096, std::vector<std::uint32_t>(340, 255), 2},
      {"338 of 12 bytes leave room for the reserve", 4096, std::vector<std::uint32_t>(338, 255), 1},
      {"254 pages cost 8 bytes", 1024, std::vector<std::uint32_t>(123, 254), 1},
      {"255 pages cost 12", 1024, std::vector<std::uint32_t>(123, 255), 2},
  };
  for (const Case& c : cases) {
    freelistEncPagePrediction p(c.pageSize);
    for (std::uint32_t n : c.counts) p.Estimate(n);
    // The reserve of two entries is counted only when there is something to store; otherwise the
    // case without regions would ask for a list page.
    if (p.count > 0) {
      p.Estimate(entryOverflow);
      p.Estimate(entryOverflow);
    }
    EXPECT_EQ(p.count, c.pages) << c.name;
  }

  // Through a commit: 509 free runs and one freed page make 510 entries, so
  // 2 list pages.
  regionList runs;
  // The runs are the single pages 10, 12 and so on to 1026. None touches another, and page 1500
  // touches none of them either, so nothing merges and the number of entries stays at 510.
  for (PageID i = 0; i < 509; ++i) runs.Add({10 + 2 * i, 1});
  allocator a = makeAlloc(4096, 0, 2000, 2000, 0, runs);
  image img{4096, {}};
  txAllocState st = a.BeginTx(false, 0);
  a.DataAllocator().Free(st, 1500);
  auto c = commitTx(a, st, img);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(a.freelistPages.CountPages(), 2u);
  EXPECT_EQ(c->written.size(), 2u);

  // Nothing free at all: no list page, a stored root of 0.
  allocator e = makeAlloc(4096, 0, 10, 10, 0);
  txAllocState et = e.BeginTx(false, 0);
  // Allocating a page raises the data end marker to 11. The transaction thus has a change to
  // store, although both free lists are empty.
  ASSERT_EQ(e.DataAllocator().AllocRegionsWith(et, 1, nullptr), 1u);
  auto ec = commitTx(e, et, img);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(ec->written.empty());
  EXPECT_EQ(ec->meta.freelist.Get(), 0u);
  EXPECT_EQ(ec->meta.dataEndMarker.Get(), 11u);
  EXPECT_EQ(e.freelistRoot, 0u);
}

TEST(ReleaseOverflowPages, CutsFreeRunsAboveTheLimit) {
  struct Case {
    regionList list;
    std::uint64_t maxPages;
    PageID end;
    regionList kept;
    std::uint64_t released;
  };
  // Only free pages that reach the end marker can be given back, because a file gets shorter only
  // from its end. {98, 12} ends at 110 and loses pages 100 to 109. {100, 3} ends at 103 with pages
  // in use behind it, so it stays. Two runs that touch, such as {100, 5} and {105, 5}, are both
  // dropped, and {102, 8} goes without the pages 100 and 101 in use below it.
  const Case cases[] = {
      {{{90, 5}, {98, 12}}, 100, 110, {{90, 5}, {98, 2}}, 10},
      {{{90, 5}, {98, 12}}, 100, 100, {{90, 5}, {98, 12}}, 0},
      {{{90, 5}, {98, 12}}, 0, 110, {{90, 5}, {98, 12}}, 0},
      {{{90, 5}, {100, 5}, {105, 5}}, 100, 110, {{90, 5}}, 10},
      {{{90, 10}, {102, 8}}, 100, 110, {{90, 10}}, 8},
      {{{90, 5}, {100, 3}}, 100, 110, {{90, 5}, {100, 3}}, 0},
      {{{100, 10}}, 100, 110, {}, 10},
  };
  for (const Case& c : cases) {
    const auto [kept, n] = releaseOverflowPages(c.list, c.maxPages, c.end);
    EXPECT_EQ(kept, c.kept) << c.list << " " << c.maxPages << " " << c.end;
    EXPECT_EQ(n, c.released) << c.list << " " << c.maxPages << " " << c.end;
  }
}

// Fields of a stored meta page, for comparisons.
struct stored {
  PageID root, dataEnd, metaEnd;
  std::uint64_t metaTotal;
  friend bool operator==(const stored&, const stored&) = default;
};
std::ostream& operator<<(std::ostream& os, const stored& s) {
  return os << "root=" << s.root << " dataEnd=" << s.dataEnd << " metaEnd=" << s.metaEnd
            << " metaTotal=" << s.metaTotal;
}
stored fields(const metaPage& m) {
  return {m.freelist.Get(), m.dataEndMarker.Get(), m.metaEndMarker.Get(), m.metaTotal.Get()};
}

TEST(Commit, CleanupOfAFullBoundedFileGoesThroughOverflowPages) {
  // 16 pages, all in use as data.
  allocator a = makeAlloc(1024, 16, 2, 0, 0);
  image img{1024, {}};
  txAllocState fill = a.BeginTx(false, 0);
  // The 14 pages are 2 to 15, which brings the data end marker to the limit of 16. Nothing is free
  // after this commit, so it needs no list page.
  ASSERT_EQ(a.DataAllocator().AllocRegionsWith(fill, 14, nullptr), 14u);
  ASSERT_TRUE(commitTx(a, fill, img));
  EXPECT_EQ(a.DataAllocator().Avail(), 0u);

  // Without the overflow area the freed pages cannot be stored.
  const snapshot full = snap(a);
  // Pages 5 to 7 cannot hold the new list themselves, since they count as in use until the commit
  // is done. No other page is free and there is no room at the end, so the commit fails, and
  // commitTx rolls it back.
  txAllocState plain = a.BeginTx(false, 0);
  for (PageID id : {5, 6, 7}) a.DataAllocator().Free(plain, id);
  auto refused = commitTx(a, plain, img);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "pagevault/commit-alloc-meta: out of memory: not enough space to allocate freelist meta pages");
  EXPECT_TRUE(txerr::FindKind(refused.error(), ErrKind::OutOfMemory));
  EXPECT_EQ(snap(a), full);

  // The clean-up transaction takes its list page beyond the limit.
  txAllocState cleanup = a.BeginTx(true, 0);
  for (PageID id : {5, 6, 7}) a.DataAllocator().Free(cleanup, id);
  auto c1 = commitTx(a, cleanup, img);
  ASSERT_TRUE(c1) << c1.error().Text();
  // The list went to page 16, the first one beyond the limit. The meta end marker is therefore 17
  // and the meta area counts this one page, while the data end marker stays at 16.
  EXPECT_EQ(fields(c1->meta), (stored{16, 16, 17, 1}));
  EXPECT_EQ(a.data.list.Regions(), (regionList{{5, 3}}));
  EXPECT_EQ(a.PageCount(), 17u);

  // The next commit stores its list inside the limit and gives the overflow
  // page back.
  txAllocState next = a.BeginTx(false, 0);
  EXPECT_EQ(taken([&](const regionCallback& fn) { a.DataAllocator().AllocRegionsWith(next, 1, fn); }),
            (regionList{{5, 1}}));
  auto c2 = commitTx(a, next, img);
  ASSERT_TRUE(c2) << c2.error().Text();
  // The new list may not overwrite the stored one on page 16, so page 6 moves from the data area
  // to hold it. Page 16 is free after that, lies at the end and beyond the limit, and is released.
  // The meta total goes from 1 to 2 and back to 1, and the meta end marker returns to 16.
  EXPECT_EQ(fields(c2->meta), (stored{6, 16, 16, 1}));
  EXPECT_EQ(a.metaTotal, 1u);
  EXPECT_TRUE(a.meta.list.Regions().Empty());
  EXPECT_EQ(a.data.list.Regions(), (regionList{{7, 1}}));
  EXPECT_EQ(a.PageCount(), 16u);
  EXPECT_EQ(a.RollbackTrimSize(false), 16u * 1024);
}

TEST(Commit, WithoutChangesKeepsTheStoredList) {
  allocator a = makeAlloc(1024, 0, 10, 10, 0, {{4, 2}});
  image img{1024, {}};
  txAllocState first = a.BeginTx(false, 0);
  a.DataAllocator().Free(first, 8);
  auto c1 = commitTx(a, first, img);
  ASSERT_TRUE(c1);
  const snapshot after = snap(a);
  ASSERT_NE(after.root, 0u);

  txAllocState idle = a.BeginTx(false, 0);
  // Begin is called here just to look at the updated flag, and commitTx calls it again on the same
  // transaction. For a transaction without changes this leaves no trace, as the final snapshot
  // shows.
  allocCommitState cs = a.fileCommitBegin(idle);
  EXPECT_FALSE(cs.updated);
  auto c2 = commitTx(a, idle, img);
  ASSERT_TRUE(c2);
  EXPECT_TRUE(c2->written.empty());
  EXPECT_EQ(fields(c2->meta), fields(c1->meta));
  EXPECT_EQ(snap(a), after);
}

TEST(Commit, FailedListWriteIsWrapped) {
  allocator a = makeAlloc(1024, 0, 10, 10, 0, {{4, 2}});
  txAllocState st = a.BeginTx(false, 0);
  // The freed page makes the list change, so there is a list page to write and the failing
  // callback is reached.
  a.DataAllocator().Free(st, 8);
  allocCommitState cs = a.fileCommitBegin(st);
  ASSERT_TRUE(a.fileCommitAlloc(cs));
  const base::Error disk("disk full");
  auto s = a.fileCommitSerialize(cs, [&](PageID, std::span<const std::byte>) -> base::Status {
    return base::Unexpected(disk);
  });
  ASSERT_FALSE(s);
  // The text names the step that failed, and the callback's own error stays reachable through Is.
  EXPECT_EQ(s.error().Text(), "pagevault/commit-serialize-alloc: failed to serialize allocator state");
  EXPECT_TRUE(s.error().Is(disk));
}

TEST(Rollback, GivesAMovedDataRunBack) {
  allocator a = makeAlloc(1024, 64, 40, 40, 0, {{20, 8}});
  const snapshot before = snap(a);
  txAllocState st = a.BeginTx(false, 0);
  // One page in use gives a target of 2 at 80 %, so pages 20 and 21 leave the front of the free
  // run and 20 is handed out. The rollback has to join {20, 2} and {22, 6} into {20, 8} again,
  // because the snapshot compares the runs and not just their page count.
  EXPECT_EQ(a.WALPageAllocator().Alloc(st), 20u);
  EXPECT_EQ(a.metaTotal, 2u);
  EXPECT_EQ(a.data.list.Regions(), (regionList{{22, 6}}));
  EXPECT_EQ(st.manager.moveToMeta, (regionList{{20, 2}}));
  a.Rollback(st);
  EXPECT_EQ(snap(a), before);
}

TEST(Rollback, LeavesNoFreePageBeyondTheRestoredEndMarkers) {
  // A page made at the starting end marker and freed again is in the free
  // list at once; the overflow pages of the transaction are in the meta
  // area. After the rollback neither may be handed out again.
  allocator a = makeAlloc(1024, 20, 14, 14, 0);
  const snapshot before = snap(a);
  txAllocState st = a.BeginTx(true, 0);
  ASSERT_EQ(a.DataAllocator().AllocRegionsWith(st, 6, nullptr), 6u);
  EXPECT_EQ(a.MetaAllocator().AllocRegions(st, 3), (regionList{{20, 3}}));
  EXPECT_EQ(st.stats.overflow.alloc, 3u);
  EXPECT_EQ(a.metaTotal, 3u);
  EXPECT_EQ(a.meta.endMarker, 23u);
  // Page 14 was made by this transaction, so it is free at once, but pages 15 to 19 above it are
  // in use and hold the data end marker at 20. The rollback moves the marker back to 14. If page
  // 14 then stayed in the free list, it could be handed out from there and a second time at the
  // marker.
  a.DataAllocator().Free(st, 14);
  EXPECT_EQ(a.data.list.Regions(), (regionList{{14, 1}}));
  a.Rollback(st);
  EXPECT_EQ(snap(a), before);
  txAllocState again = a.BeginTx(false, 0);
  EXPECT_EQ(taken([&](const regionCallback& fn) { a.DataAllocator().AllocRegionsWith(again, 2, fn); }),
            (regionList{{14, 2}}));
}

TEST(Rollback, TrimSizeComesFromTheEndMarkers) {
  allocator bounded = makeAlloc(1024, 64, 20, 22, 4);
  // The size comes from the higher marker, 22 and not 20, since the meta area may end above the
  // data area.
  EXPECT_EQ(bounded.RollbackTrimSize(false), 22u * 1024);
  EXPECT_EQ(bounded.RollbackTrimSize(true), 64u * 1024) << "a preallocated file keeps its size";
  allocator unbounded = makeAlloc(1024, 0, 20, 22, 4);
  EXPECT_EQ(unbounded.RollbackTrimSize(true), std::nullopt);
}

metaPage metaOf(std::uint32_t pageSize, PageID root, PageID dataEnd, PageID metaEnd, std::uint64_t metaTotal) {
  metaPage m;
  m.Init(0, pageSize, 0);
  m.freelist.Set(root);
  m.dataEndMarker.Set(dataEnd);
  m.metaEndMarker.Set(metaEnd);
  m.metaTotal.Set(metaTotal);
  return m;
}

TEST(ReadAllocatorState, LoadsWhatACommitStored) {
  allocator a = makeAlloc(1024, 0, 400, 400, 0, {{4, 2}, {20, 300}});
  image img{1024, {}};
  txAllocState st = a.BeginTx(false, 0);
  a.DataAllocator().Free(st, 9);
  a.DataAllocator().Free(st, 10);
  ASSERT_NE(a.WALPageAllocator().Alloc(st), 0u);
  auto c = commitTx(a, st, img);
  ASSERT_TRUE(c);

  allocator b;
  b.pageSize = 1024;
  b.maxSize = 0;
  // The page size and the maximum size have to be set before the call; the rest of the compared
  // state comes from the meta page and the list pages. The run of 300 pages needs the long entry
  // form and {4, 2} the short one, so both are read back.
  ASSERT_TRUE(readAllocatorState(b, img.Access(), c->meta));
  EXPECT_EQ(snap(b), snap(a));
  EXPECT_EQ(b.maxPages, 0u);

  allocator bounded;
  bounded.pageSize = 1024;
  // The 5 bytes over do not make a page: 102405 bytes divided by 1024 give 100 whole pages. The
  // limit comes from the allocator's maxSize, since metaOf initializes the meta page with a
  // maximum of 0.
  bounded.maxSize = 100 * 1024 + 5;
  ASSERT_TRUE(readAllocatorState(bounded, img.Access(), metaOf(1024, 0, 2, 0, 0)));
  EXPECT_EQ(bounded.maxPages, 100u);
}

TEST(ReadAllocatorState, RefusesStatesTheAllocatorCouldNotWorkOn) {
  // One list page at 5 holding the given entries.
  auto listPage = [](const std::vector<std::pair<bool, region>>& entries) {
    // Builds the list page by hand, because a commit would not produce such entries: the entry
    // count is at byte 8 and the entries follow from byte 12. encodeRegion returns the size of
    // what it wrote, so entries of different lengths lie directly behind each other.
    image img{1024, {}};
    std::vector<std::byte> page(1024);
    U32le::Store(std::span(page).subspan(8, 4), static_cast<std::uint32_t>(entries.size()));
    std::size_t off = 12;
    for (const auto& [isMeta, r] : entries) off += encodeRegion(std::span(page).subspan(off), isMeta, r);
    (void)img.Writer()(5, page);
    return img;
  };
  struct Case {
    const char* name;
    image img;
    metaPage meta;
    std::string text;
  };
  // In the last case the image does hold page 5, but the end markers of 4 put it outside the file,
  // so the refusal comes from the bounds and not from an unreadable page. In the case before the
  // last two, the run {4, 2} covers pages 4 and 5, and 5 is the list page itself.
  const Case cases[] = {
      {"meta free list larger than the meta area", listPage({{true, {6, 4}}}), metaOf(1024, 5, 20, 20, 3),
       "pagevault/read-alloc-state: meta page invalid: meta free list of 4 pages exceeds the meta area of 3 pages"},
      {"meta area larger than the file", listPage({}), metaOf(1024, 5, 20, 20, 40),
       "pagevault/read-alloc-state: meta page invalid: meta area of 40 pages exceeds the file's 20 pages"},
      {"free data beyond the data end marker", listPage({{false, {8, 4}}}), metaOf(1024, 5, 10, 20, 2),
       "pagevault/read-alloc-state: meta page invalid: free pages 8 to 11 lie beyond the data end marker 10"},
      {"free runs overlap", listPage({{false, {8, 4}}, {true, {10, 1}}}), metaOf(1024, 5, 20, 20, 4),
       "pagevault/read-alloc-state: meta page invalid: free list entries overlap at page 10"},
      {"a free run holds the list page", listPage({{false, {4, 2}}}), metaOf(1024, 5, 20, 20, 4),
       "pagevault/read-alloc-state: meta page invalid: free list entries overlap at page 5"},
      {"end marker below the meta pages", listPage({}), metaOf(1024, 5, 1, 20, 4),
       "pagevault/read-alloc-state: meta page invalid: end markers 1 and 20 out of bounds"},
      {"list page outside the file", listPage({}), metaOf(1024, 5, 4, 4, 0),
       "pagevault/read-freelist: meta page invalid: root page not in bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allocator a;
    a.pageSize = 1024;
    base::Status s;
    // A bad stored state has to come back as an error value; an exception here would fail the
    // test.
    ASSERT_NO_THROW(s = readAllocatorState(a, c.img.Access(), c.meta));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_TRUE(txerr::FindKind(s.error(), ErrKind::InvalidMetaPage));
  }
}

// Random transactions against a model of who owns each page.
class ownershipModel {
 public:
  std::set<PageID> user;  // data pages in use
  std::set<PageID> wal;   // meta pages in use, other than the stored list's

  // Every page has at most one owner, every free entry lies below its
  // area's end marker, and the meta area's pages add up. Pages freed in the
  // running transaction (pending) are still in use.
  void Check(const allocator& a, const char* where, const std::set<PageID>& pendingUser = {},
             const std::set<PageID>& pendingWal = {}) const {
    SCOPED_TRACE(where);
    // One slot for each page of the file, holding the name of its owner. A page claimed twice
    // fails with both names, and a slot still null at the end is a page without an owner.
    std::vector<const char*> owner(a.PageCount(), nullptr);
    // Plain comparisons: this runs for every page after every step.
    bool bad = false;
    auto claim = [&](PageID p, const char* who) {
      if (bad) return;
      if (p < 2 || p >= owner.size() || owner[p] != nullptr) {
        ADD_FAILURE() << "page " << p << " of " << who << ": "
                      << (p < 2 || p >= owner.size() ? "outside the file" : owner[p]);
        bad = true;
        return;
      }
      owner[p] = who;
    };
    for (const auto* set : {&user, &pendingUser}) {
      for (PageID p : *set) {
        claim(p, "user");
        // Page 0 can never be claimed, so claiming it reports the failure through the same path,
        // with the text as the owner's name.
        if (p >= a.data.endMarker) claim(0, "user page at or above the data end marker");
      }
    }
    for (PageID p : wal) claim(p, "wal");
    for (PageID p : pendingWal) claim(p, "wal");
    a.freelistPages.EachPage([&](PageID p) { claim(p, "list page"); });
    a.data.list.Regions().EachPage([&](PageID p) { claim(p, "data free"); });
    a.meta.list.Regions().EachPage([&](PageID p) { claim(p, "meta free"); });
    if (bad) FAIL();
    if (!a.data.list.Regions().Empty()) {
      ASSERT_LE(a.data.list.Regions().Items().back().End(), a.data.endMarker);
    }
    if (!a.meta.list.Regions().Empty()) {
      ASSERT_LE(a.meta.list.Regions().Items().back().End(), std::max(a.data.endMarker, a.meta.endMarker));
    }
    ASSERT_EQ(a.data.list.Avail(), a.data.list.Regions().CountPages());
    ASSERT_EQ(a.meta.list.Avail(), a.meta.list.Regions().CountPages());
    // Pages freed in the transaction and the pages of the stored list still count as part of the
    // meta area; leaving either out would make the sum too small.
    ASSERT_EQ(a.metaTotal, a.meta.list.Avail() + wal.size() + pendingWal.size() + a.freelistPages.CountPages())
        << "meta total";
    // Pages nobody owns lie only where an allocation at an end marker
    // makes them again.
    const PageID lowEnd = a.meta.endMarker >= 2 ? std::min(a.data.endMarker, a.meta.endMarker) : a.data.endMarker;
    for (PageID p = 2; p < lowEnd; ++p) {
      if (owner[p] == nullptr) FAIL() << "page " << p << " is lost";
    }
  }
};

struct propertyRun {
  std::mt19937_64 rng;
  allocator a;
  image img;
  ownershipModel model;
  int commits = 0, rollbacks = 0, refused = 0, overflowCommits = 0, pyChecks = 0;

  // Gives a number from 0 to n - 1; n must not be 0. This is also why any needs a set that is not
  // empty, which its callers check first.
  std::uint64_t pick(std::uint64_t n) { return rng() % n; }

  // A page handed out must be nobody's: not in use, not freed earlier in
  // the transaction (its committed contents are still live).
  void handOut(PageID p, const std::set<PageID>& pendingUser, const std::set<PageID>& pendingWal,
               std::set<PageID>& to) {
    ASSERT_FALSE(model.user.contains(p) || model.wal.contains(p)) << "page " << p << " handed out twice";
    ASSERT_FALSE(pendingUser.contains(p) || pendingWal.contains(p)) << "freed page " << p << " reused";
    ASSERT_FALSE(inList(a.freelistPages, p)) << "stored list page " << p << " handed out";
    to.insert(p);
  }

  template <class Set>
  PageID any(const Set& s) {
    auto it = s.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(s.size())));
    return *it;
  }

  void checkStored(const committed& c, const regionList& oldListPages) {
    SCOPED_TRACE("stored lists");
    // Until the new meta page is in place the stored one still leads to the old list pages, so
    // writing over one of them would damage the last committed state.
    for (PageID p : c.written) ASSERT_FALSE(inList(oldListPages, p)) << "list page " << p << " overwritten";
    allocator back;
    back.pageSize = a.pageSize;
    back.maxSize = a.maxSize;
    auto st = readAllocatorState(back, img.Access(), c.meta);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(snap(back), snap(a));
    std::vector<PageID> chain = a.freelistPages.PageIDs().IDs();
    std::vector<PageID> written = c.written;
    // The pages may be written in another order than the list holds them, so they are sorted
    // before the comparison.
    std::sort(written.begin(), written.end());
    if (c.updated) {
      ASSERT_EQ(written, chain) << "every list page is written, none other";
    } else {
      ASSERT_TRUE(written.empty());
    }
    // The counter was raised before this call, so the check runs on commits 1 and 294. With 300
    // transactions per run that is at most twice, which keeps the slow outside reader rare.
    if (commits % 293 != 1 || a.freelistRoot == 0) return;
    // The independent reader sees the same chain and runs.
    ++pyChecks;
    TempDir dir;
    const std::string path = dir.File("image.dat");
    std::vector<std::byte> bytes = img.bytes;
    // The image reaches only as far as the highest list page written so far. It is padded to the
    // full page count, which is the count the reader is given.
    bytes.resize(std::max<std::size_t>(bytes.size(), a.PageCount() * a.pageSize));
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    const nlohmann::json j = PyDump("chain " + path + " " + std::to_string(a.pageSize) + " " +
                                    std::to_string(a.freelistRoot) + " " + std::to_string(a.PageCount()));
    ASSERT_TRUE(j.is_object()) << j;
    ASSERT_FALSE(j.contains("error")) << j;
    EXPECT_EQ(j["ids"].get<std::vector<PageID>>(), chain);
    regionList pyMeta, pyData;
    for (const auto& r : j["regions"]) {
      (r["meta"].get<bool>() ? pyMeta : pyData).Add({r["id"].get<PageID>(), r["count"].get<std::uint32_t>()});
    }
    EXPECT_EQ(pyMeta, a.meta.list.Regions());
    EXPECT_EQ(pyData, a.data.list.Regions());
  }

  void transaction() {
    const bool overflow = pick(3) == 0;
    const snapshot before = snap(a);
    const ownershipModel committedModel = model;
    txAllocState st = a.BeginTx(overflow, pick(4) == 0 ? 50 : 0);
    std::set<PageID> pendingUser, pendingWal;
    const int ops = 1 + static_cast<int>(pick(12));
    for (int i = 0; i < ops; ++i) {
      const snapshot s0 = snap(a);
      switch (pick(6)) {
        case 0:
        case 1: {
          const std::uint64_t n = 1 + pick(6);
          const std::uint64_t avail = a.DataAllocator().Avail();
          std::uint64_t got = 0;
          a.DataAllocator().AllocRegionsWith(st, n, [&](PageID id, std::uint32_t c) {
            got += c;
            for (PageID p = id; p < id + c; ++p) handOut(p, pendingUser, pendingWal, model.user);
          });
          // The available count was read before the allocation changed it. A request is met in
          // full or not at all.
          ASSERT_EQ(got, n <= avail ? n : 0);
          if (got == 0) {
            ASSERT_EQ(snap(a), s0) << "a refused allocation leaves no trace";
          }
          break;
        }
        case 2:
        case 3: {
          if (model.user.empty()) break;
          const PageID p = any(model.user);
          a.DataAllocator().Free(st, p);
          model.user.erase(p);
          // Only a page made at the end marker by this transaction can be reused before the
          // commit. A page taken from the free list and freed again in the same transaction has to
          // wait, like one that was in use before.
          if (!st.data.created.Has(p)) pendingUser.insert(p);
          break;
        }
        case 4: {
          regionList pages;
          if (pick(2)) {
            if (const PageID p = a.WALPageAllocator().Alloc(st); p != 0) pages.Add({p, 1});
          } else if (auto r = a.MetaAllocator().AllocRegions(st, 1 + pick(3))) {
            pages = *r;
          }
          if (pages.Empty()) {
            ASSERT_EQ(snap(a), s0) << "a refused meta allocation leaves no trace";
            ASSERT_FALSE(overflow) << "the overflow area always has room";
          }
          pages.EachPage([&](PageID p) { handOut(p, pendingUser, pendingWal, model.wal); });
          break;
        }
        case 5: {
          if (model.wal.empty()) break;
          const PageID p = any(model.wal);
          a.WALPageAllocator().Free(st, p);
          model.wal.erase(p);
          // A freed write-ahead page always waits for the commit, even if this transaction
          // allocated it.
          pendingWal.insert(p);
          break;
        }
      }
      // A fatal assertion in handOut or in a callback returns only from that function, so the
      // failure has to be looked up here to stop the transaction.
      if (::testing::Test::HasFatalFailure()) return;
      model.Check(a, "in a transaction", pendingUser, pendingWal);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (pick(10) < 7) {
      // Copied before the commit, which replaces the allocator's list pages with the new ones.
      const regionList oldListPages = a.freelistPages;
      auto c = commitTx(a, st, img);
      if (c) {
        ++commits;
        if (overflow && st.stats.overflow.alloc > 0) ++overflowCommits;
        // No pending sets are passed: after the commit the freed pages must be in a free list or
        // given back, otherwise they show up as lost.
        model.Check(a, "after a commit");
        checkStored(*c, oldListPages);
        return;
      }
      ASSERT_TRUE(txerr::FindKind(c.error(), ErrKind::OutOfMemory)) << c.error().Text();
      ASSERT_FALSE(overflow);
      ++refused;
    } else {
      a.Rollback(st);
      ++rollbacks;
    }
    // Reached after a rollback and after a refused commit alike, since commitTx has already rolled
    // the latter back.
    model = committedModel;
    ASSERT_EQ(snap(a), before) << "a rollback restores the allocator";
    model.Check(a, "after a rollback");
  }
};

TEST(AllocatorProperty, RandomTransactionsKeepOnePagePerOwner) {
  struct Shape {
    std::uint64_t maxPages;
    PageID dataEnd, metaEnd;
    std::uint64_t metaTotal;
    regionList metaFree;
    bool listPage;
  };
  // Without a meta area; with the initial meta area of a new file (page 2
  // its list page); bounded and unbounded.
  const Shape shapes[] = {
      {0, 2, 0, 0, {}, false},
      {48, 2, 0, 0, {}, false},
      {40, 6, 6, 4, {{3, 3}}, true},
      {200, 6, 6, 4, {{3, 3}}, true},
  };
  int commits = 0, rollbacks = 0, refused = 0, overflow = 0, py = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (const Shape& sh : shapes) {
      propertyRun r{std::mt19937_64(seed), makeAlloc(1024, sh.maxPages, sh.dataEnd, sh.metaEnd, sh.metaTotal, {},
                                                     sh.metaFree),
                    image{1024, {}}, {}};
      // Pages 2 to 5 form the meta area, with 2 as the list page and 3 to 5 free, which makes the
      // total of 4. The list is written to the image as well, because a first commit without
      // changes keeps it and checkStored then reads it from there.
      if (sh.listPage) {
        r.a.freelistPages = regionList{{2, 1}};
        r.a.freelistRoot = 2;
        ASSERT_TRUE(writeFreeLists(r.a.freelistPages, 1024, sh.metaFree, r.img.Writer(), {}));
      }
      for (int t = 0; t < 300; ++t) {
        r.transaction();
        if (::testing::Test::HasFatalFailure()) {
          FAIL() << "seed " << seed << " max pages " << sh.maxPages << " transaction " << t << ": " << snap(r.a);
        }
      }
      commits += r.commits;
      rollbacks += r.rollbacks;
      refused += r.refused;
      overflow += r.overflowCommits;
      py += r.pyChecks;
    }
  }
  // The runs reach every road: commits, rollbacks, refused commits of full
  // files, and commits through overflow pages.
  EXPECT_GT(commits, 1000);
  EXPECT_GT(rollbacks, 500);
  EXPECT_GT(refused, 50);
  EXPECT_GT(overflow, 50);
  EXPECT_GT(py, 10);
}

}  // namespace
}  // namespace pagevault
