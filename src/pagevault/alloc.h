#pragma once

// The page allocator of an open paged file. Two areas share the page ids
// from 2 up: the data area (pages of the file's users) and the meta area
// (free-list pages, write-ahead pages and their list pages). Each keeps a
// free list and an end marker; the meta area grows by taking runs from the
// data area and, when a transaction allows it, by overflow pages created
// beyond the file's page limit.
//
// Allocation changes the in-memory state at once and records what it did in
// the writable transaction's txAllocState, so that Rollback can undo it and
// the commit steps can complete it. The allocator has no lock: only the one
// writable transaction of a file calls it.
//
// No space means no pages (0, the zero region or no list), never an error;
// callers turn that into OutOfMemory. A meta area whose count falls short
// of its free pages hands out nothing either; CheckMetaArea says why.
// Broken internal invariants throw base::ProgrammingError.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "base/error.h"
#include "pagevault/errors.h"
#include "pagevault/freelist.h"
#include "pagevault/layout.h"
#include "pagevault/region.h"
#include "pagevault/wal.h"

namespace pagevault {

// Unbounded availability.
inline constexpr std::uint64_t noLimit = ~std::uint64_t{0};
inline constexpr int defaultMetaGrowPercentage = 80;

struct allocArea {
  // Pages from here up are not used by the area; new pages are made here.
  PageID endMarker = 0;
  freelist list;
};

// One area's record in a transaction.
struct txAllocArea {
  PageID endMarker = 0;  // the area's end marker when the transaction began
  pageSet allocated;     // taken from the free list in page order
  pageSet created;       // made at the end marker, or a contiguous run from the free list
  pageSet freed;         // freed, still in use until the commit

  bool Updated() const { return !allocated.Empty() || !created.Empty() || !freed.Empty(); }
};

struct txAllocAreaStats {
  std::uint64_t alloc = 0;
  std::uint64_t freed = 0;
};

struct txAllocStats {
  txAllocAreaStats data;
  txAllocAreaStats meta;
  txAllocAreaStats overflow;
  std::uint64_t toMeta = 0;  // pages moved into the meta area, overflow pages included
};

struct txAllocOptions {
  bool overflowAreaEnabled = false;
  int metaGrowPercentage = defaultMetaGrowPercentage;
};

struct txAreaManageState {
  regionList moveToMeta;  // data runs moved into the meta area, in the order moved
  regionList overflow;    // overflow runs created, so a rollback can take exactly them back
};

struct txAllocState {
  txAreaManageState manager;
  txAllocArea data;
  txAllocArea meta;
  txAllocOptions options;
  txAllocStats stats;

  bool Updated() const { return data.Updated() || meta.Updated(); }
};

// Prepared by the commit, applied by Commit once the meta page is durable.
struct allocCommitState {
  txAllocState* tx = nullptr;
  bool updated = false;
  regionList allocRegions;  // the list pages of the new stored free list
  PageID dataEndMarker = 0;
  PageID metaEndMarker = 0;
  regionList metaList;
  regionList dataList;
  std::uint64_t dataFreed = 0;      // data pages released at the end of the file
  std::uint64_t overflowFreed = 0;  // meta pages released at the end of the file
  // The list pages' bytes: they must outlive the writes queued from them.
  std::vector<std::byte> pages;
};

// Counts the list pages the stored free lists need.
struct freelistEncPagePrediction {
  std::uint64_t count = 0;
  std::size_t payloadSize = 0;  // page size - 12
  std::size_t avail = 0;        // bytes left on the current page

  explicit freelistEncPagePrediction(std::size_t pageSize) : payloadSize(pageSize - freePageHeaderSize) {}
  void Estimate(std::uint32_t regionCount);
  void EstimateList(const regionList& list);
};

// (szMin, szMax): the meta area's smallest acceptable and its target size
// for used pages at the grow percentage.
std::pair<std::uint64_t, std::uint64_t> metaAreaTargetQuota(std::uint64_t total, std::uint64_t used, int grow);

// Cuts the free regions at the end of a bounded file that lie at or above
// maxPages. Returns the shortened list and the pages cut.
std::pair<regionList, std::uint64_t> releaseOverflowPages(regionList list, std::uint64_t maxPages, PageID end);

class allocator;

class dataAllocator {
 public:
  explicit dataAllocator(allocator& a) : a_(a) {}
  std::uint64_t Avail() const;
  // n data pages as regions, lowest free pages first, then at the end
  // marker; 0 and no change when fewer are available.
  std::uint64_t AllocRegionsWith(txAllocState& st, std::uint64_t n, const regionCallback& fn);
  // One run of n consecutive pages, or the zero region.
  region AllocContinuousRegion(txAllocState& st, std::uint64_t n);
  void Free(txAllocState& st, PageID id);

 private:
  // The pages an allocation can get: the free ones and the room at the end.
  std::uint64_t handOut() const;

  allocator& a_;
};

class walAllocator {
 public:
  explicit walAllocator(allocator& a) : a_(a) {}
  std::uint64_t Avail(const txAllocState& st) const;
  // One write-ahead page from the meta area, or 0.
  PageID Alloc(txAllocState& st);
  std::uint64_t AllocRegionsWith(txAllocState& st, std::uint64_t n, const regionCallback& fn);
  void Free(txAllocState& st, PageID id);

 private:
  allocator& a_;
};

class metaAllocator {
 public:
  explicit metaAllocator(allocator& a) : a_(a) {}
  std::uint64_t Avail(const txAllocState& st) const;
  // Meta pages, highest free first.
  std::uint64_t AllocRegionsWith(txAllocState& st, std::uint64_t n, const regionCallback& fn);
  // The same in ascending order; nothing when no page was taken.
  std::optional<regionList> AllocRegions(txAllocState& st, std::uint64_t n);
  void Free(txAllocState& st, PageID id);
  void FreeAll(txAllocState& st, const idList& ids);
  void FreeRegions(txAllocState& st, const regionList& regions);

 private:
  allocator& a_;
};

class metaManager {
 public:
  explicit metaManager(allocator& a) : a_(a) {}
  // Makes the meta free list hold n pages, growing the meta area; false
  // and no change when it cannot.
  bool Ensure(txAllocState& st, std::uint64_t n);

 private:
  bool tryGrow(txAllocState& st, std::uint64_t count, bool withOverflow);
  void transferToMeta(txAllocState& st, PageID id, std::uint32_t count);

  allocator& a_;
};

class allocator {
 public:
  std::uint64_t maxPages = 0;  // 0 = unbounded
  std::uint64_t maxSize = 0;   // bytes, 0 = unbounded
  std::uint32_t pageSize = 0;
  allocArea meta;
  std::uint64_t metaTotal = 0;  // pages owned by the meta area, used or free
  allocArea data;
  PageID freelistRoot = 0;
  regionList freelistPages;  // every list page of the stored free list

  dataAllocator DataAllocator() { return dataAllocator(*this); }
  walAllocator WALPageAllocator() { return walAllocator(*this); }
  metaAllocator MetaAllocator() { return metaAllocator(*this); }
  metaManager MetaManager() { return metaManager(*this); }

  // The record of a new writable transaction; a grow percentage <= 0 means
  // the default.
  txAllocState BeginTx(bool overflowAreaEnabled, int metaGrowPercentage) const;

  // Commit step 1: updated when the transaction changed anything, and then
  // the old stored list pages freed into the meta area.
  allocCommitState fileCommitBegin(txAllocState& st);
  // The freeing of step 1 alone, for commits that force updated.
  void fileCommitFreeStoredList(allocCommitState& cs);
  // The list pages, the new lists and the end markers; OutOfMemory when the
  // list pages cannot be had.
  base::Status fileCommitAlloc(allocCommitState& cs);
  // Writes the lists into the list pages, each finished page to onPage; the
  // bytes stay in cs.pages.
  base::Status fileCommitSerialize(allocCommitState& cs, const pageCallback& onPage);
  // The allocator's fields of the new meta page.
  void fileCommitMeta(metaPage& m, const allocCommitState& cs) const;
  // Installs the committed state; only after the meta page is durable.
  void Commit(allocCommitState& cs);

  void Rollback(txAllocState& st);

  // The size in bytes a bounded file may be cut to after a rollback: the
  // pages below the larger end marker, never below a preallocated maxSize.
  // Nothing for an unbounded file.
  std::optional<std::uint64_t> RollbackTrimSize(bool preallocated) const;

  // The meta area's count covers its free pages; without that no meta page
  // can be handed out (InvalidMetaPage).
  base::Status CheckMetaArea() const;

  // Pages the file must hold: the larger end marker (at least the two meta
  // pages).
  std::uint64_t PageCount() const;
  // For the file statistics.
  std::uint64_t MetaArea() const { return metaTotal; }
  std::uint64_t MetaAllocated() const { return metaTotal - meta.list.Avail(); }

 private:
  // Pages that can still be made from end: below the page limit of a
  // bounded file and below the bound of any file's pages.
  std::uint64_t roomAt(PageID end) const;

  friend class dataAllocator;
  friend class walAllocator;
  friend class metaAllocator;
  friend class metaManager;
};

// Loads the allocator at open; maxSize and pageSize are set before. The
// stored free list is read through access (empty for a page out of
// bounds). A stored state that the allocator could not work on (a meta free
// list larger than the meta area, free runs beyond the data end marker or
// overlapping) fails the load.
base::Status readAllocatorState(allocator& a, const pageAccess& access, const metaPage& meta);

// A run of pages and what holds it: a free data run or one of the meta
// area's (free runs, list pages of the free list and of the mapping,
// replacement pages).
struct ownedRun {
  enum Owner { DataFree, MetaFree, FreeListPage, WALListPage, Replacement };
  region pages;
  Owner owner;
  PageID of = 0;  // the page a replacement stands for

  std::string What() const;
};

// Every owned run of a and wal, sorted by first page; a page with two
// owners fails with "page N is both ... and ...".
base::Result<std::vector<ownedRun>> ownedRuns(const allocator& a, const waLog& wal);
// The pages of runs the meta area holds.
std::uint64_t metaPagesOf(const std::vector<ownedRun>& runs);

// The check at open, after the allocator and the write-ahead mapping are
// loaded, that every page has one owner: the meta area's pages (free runs,
// list pages of the free list and of the mapping, replacement pages) and
// the free data runs are pairwise disjoint, the meta area's pages are
// within its total, and every page with a replacement is a data page in
// use. A file that fails would have commits hand a page out twice or write
// over one still in use. A total above the pages is lowered to them.
base::Status checkPageOwners(allocator& a, const waLog& wal);

}  // namespace pagevault
