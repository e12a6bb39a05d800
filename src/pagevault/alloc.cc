#include "pagevault/alloc.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/format.h"

namespace pagevault {

namespace {

constexpr std::uint64_t kMaxRun = std::numeric_limits<std::uint32_t>::max();

// k = min(n, free pages) pages from list in order; each page is recorded as
// allocated before its region goes to fn.
std::uint64_t allocFromFreelist(freelist& list, txAllocArea& rec, allocOrder order, std::uint64_t n,
                                const regionCallback& fn) {
  const std::uint64_t k = std::min(n, list.Avail());
  if (k == 0) return 0;
  list.AllocRegionsWith(order, k, [&](PageID id, std::uint32_t c) {
    for (PageID p = id; p < id + c; ++p) rec.allocated.Add(p);
    if (fn) fn(id, c);
  });
  return k;
}

region allocContFromFreelist(freelist& list, txAllocArea& rec, allocOrder order, std::uint64_t n) {
  const region r = list.AllocContinuousRegion(order, n);
  for (PageID p = r.id; p < r.End(); ++p) rec.created.Add(p);
  return r;
}

// n new pages at end, in runs a region can count.
void allocFromArea(txAllocArea& rec, PageID& end, std::uint64_t n, const regionCallback& fn) {
  while (n > 0) {
    const auto c = static_cast<std::uint32_t>(std::min(n, kMaxRun));
    const PageID id = end;
    for (PageID p = id; p < id + c; ++p) rec.created.Add(p);
    end += c;
    n -= c;
    if (fn) fn(id, c);
  }
}

// Puts the pages the transaction took from an area's free list back and
// resets its end marker; pages made at or above the old marker vanish.
void rollbackArea(allocArea& area, const txAllocArea& rec) {
  if (!rec.allocated.Empty()) {
    idList back;
    for (PageID id : rec.allocated.IDs()) {
      if (id < rec.endMarker) back.Add(id);
    }
    area.list.AddRegions(back.Regions());
  }
  area.endMarker = rec.endMarker;
}

base::Error loadError(std::string msg) {
  return MakeError(
      {.op = "pagevault/read-alloc-state", .kind = ErrKind::InvalidMetaPage, .msg = std::move(msg), .damage = true});
}

}  // namespace

void freelistEncPagePrediction::Estimate(std::uint32_t regionCount) {
  const std::size_t cost = regionEncSize(regionCount);
  if (avail < cost) {
    ++count;
    avail = payloadSize;
  }
  avail -= cost;
}

void freelistEncPagePrediction::EstimateList(const regionList& list) {
  for (const region& r : list) Estimate(r.count);
}

std::pair<std::uint64_t, std::uint64_t> metaAreaTargetQuota(std::uint64_t total, std::uint64_t used, int grow) {
  std::uint64_t t = 1;
  while (t <= used && t != 0) t <<= 1;
  // Above 2^63 pages no power of two is larger; no file gets there.
  if (t == 0) t = used + 1;
  if (total > t) t = total;
  if (100.0 * static_cast<double>(used) / static_cast<double>(t) > grow) t *= 2;
  return {std::max(used, total), t};
}

std::pair<regionList, std::uint64_t> releaseOverflowPages(regionList list, std::uint64_t maxPages, PageID end) {
  if (maxPages == 0 || end <= maxPages) return {std::move(list), 0};
  regionList out = std::move(list);
  std::vector<region>& rs = out.Items();
  std::uint64_t n = 0;
  while (!rs.empty()) {
    region& r = rs.back();
    if (r.End() < end) break;
    if (r.id < maxPages) {
      if (r.End() > maxPages) {
        n += r.End() - maxPages;
        r.count = static_cast<std::uint32_t>(maxPages - r.id);
      }
      break;
    }
    n += r.count;
    end = r.id;
    rs.pop_back();
  }
  return {std::move(out), n};
}

// --- data area ---

std::uint64_t dataAllocator::Avail() const {
  if (a_.maxPages == 0) return noLimit;
  return handOut();
}

std::uint64_t dataAllocator::handOut() const { return a_.data.list.Avail() + a_.roomAt(a_.data.endMarker); }

std::uint64_t dataAllocator::AllocRegionsWith(txAllocState& st, std::uint64_t n, const regionCallback& fn) {
  if (n > handOut()) return 0;
  const std::uint64_t k = allocFromFreelist(a_.data.list, st.data, allocFromBeginning, n, fn);
  if (k < n) {
    allocFromArea(st.data, a_.data.endMarker, n - k, fn);
    if (a_.meta.endMarker < a_.data.endMarker) a_.meta.endMarker = a_.data.endMarker;
  }
  st.stats.data.alloc += n;
  return n;
}

region dataAllocator::AllocContinuousRegion(txAllocState& st, std::uint64_t n) {
  if (n == 0 || n > handOut() || n > kMaxRun) return {};
  region r = allocContFromFreelist(a_.data.list, st.data, allocFromBeginning, n);
  if (r.count == 0) {
    const PageID end = a_.data.endMarker;
    if (a_.roomAt(end) < n) return {};
    r = region{end, static_cast<std::uint32_t>(n)};
    allocFromArea(st.data, a_.data.endMarker, n, nullptr);
    if (a_.meta.endMarker < a_.data.endMarker) a_.meta.endMarker = a_.data.endMarker;
  }
  st.stats.data.alloc += n;
  return r;
}

void dataAllocator::Free(txAllocState& st, PageID id) {
  if (id < 2 || id >= a_.data.endMarker) base::Panic(base::Sprintf("freed page ID %v out of bounds", id));
  st.stats.data.freed += 1;
  if (!st.data.created.Has(id)) {
    // Committed contents may still be read until the commit.
    st.data.freed.Add(id);
    return;
  }
  freelist& list = a_.data.list;
  list.AddRegion(id, 1);
  if (id <= st.data.endMarker) return;
  // A free run that reaches the end marker gives its pages back to the end,
  // but never below the marker the transaction started with.
  const region last = list.LastRegion();
  if (last.End() < a_.data.endMarker) return;
  if (last.id < st.data.endMarker) {
    list.CutAt(st.data.endMarker);
    a_.data.endMarker = st.data.endMarker;
  } else {
    list.RemoveRegion(last.id, last.count);
    a_.data.endMarker = last.id;
  }
}

// --- meta area ---

std::uint64_t walAllocator::Avail(const txAllocState& st) const {
  const std::uint64_t data = a_.DataAllocator().Avail();
  if (data == noLimit || st.options.overflowAreaEnabled) return noLimit;
  return data + a_.meta.list.Avail();
}

PageID walAllocator::Alloc(txAllocState& st) {
  if (!a_.MetaManager().Ensure(st, 1)) return 0;
  const region r = a_.meta.list.AllocContinuousRegion(allocFromBeginning, 1);
  if (r.count == 0) return 0;
  st.stats.meta.alloc += 1;
  st.meta.allocated.Add(r.id);
  return r.id;
}

std::uint64_t walAllocator::AllocRegionsWith(txAllocState& st, std::uint64_t n, const regionCallback& fn) {
  if (n == 0 || !a_.MetaManager().Ensure(st, n)) return 0;
  const std::uint64_t k = allocFromFreelist(a_.meta.list, st.meta, allocFromBeginning, n, fn);
  st.stats.meta.alloc += 1;
  return k;
}

void walAllocator::Free(txAllocState& st, PageID id) { a_.MetaAllocator().Free(st, id); }

std::uint64_t metaAllocator::Avail(const txAllocState& st) const { return a_.WALPageAllocator().Avail(st); }

std::uint64_t metaAllocator::AllocRegionsWith(txAllocState& st, std::uint64_t n, const regionCallback& fn) {
  if (n == 0 || !a_.MetaManager().Ensure(st, n)) return 0;
  const std::uint64_t k = allocFromFreelist(a_.meta.list, st.meta, allocFromEnd, n, fn);
  st.stats.meta.alloc += 1;
  return k;
}

std::optional<regionList> metaAllocator::AllocRegions(txAllocState& st, std::uint64_t n) {
  regionList out;
  const std::uint64_t k = AllocRegionsWith(st, n, [&](PageID id, std::uint32_t c) { out.Add({id, c}); });
  if (k == 0) return std::nullopt;
  return out;
}

void metaAllocator::Free(txAllocState& st, PageID id) {
  st.meta.freed.Add(id);
  st.stats.meta.freed += 1;
}

void metaAllocator::FreeAll(txAllocState& st, const idList& ids) {
  for (PageID id : ids) Free(st, id);
}

void metaAllocator::FreeRegions(txAllocState& st, const regionList& regions) {
  regions.EachPage([&](PageID id) { Free(st, id); });
}

bool metaManager::Ensure(txAllocState& st, std::uint64_t n) {
  const std::uint64_t avail = a_.meta.list.Avail();
  // Counted wrongly, the area cannot tell what it may hand out; the commit
  // and the page writes report it (CheckMetaArea).
  if (a_.metaTotal < avail) return false;
  const std::uint64_t used = a_.metaTotal - avail + n;
  const auto [szMin, szMax] = metaAreaTargetQuota(a_.metaTotal, used, st.options.metaGrowPercentage);
  if (szMax < szMin) base::Panic("required page count must grow");
  if (szMax == a_.metaTotal) return true;
  if (szMax < a_.metaTotal) base::Panic("expected new page count exceeding allocated pages");
  if (tryGrow(st, szMax - a_.metaTotal, false)) return true;
  return tryGrow(st, szMin - a_.metaTotal, st.options.overflowAreaEnabled);
}

bool metaManager::tryGrow(txAllocState& st, std::uint64_t count, bool withOverflow) {
  if (count == 0) return true;
  dataAllocator data = a_.DataAllocator();
  const std::uint64_t avail = data.Avail();
  const regionCallback transfer = [&](PageID id, std::uint32_t c) { transferToMeta(st, id, c); };
  if (count <= avail) {
    const region r = data.AllocContinuousRegion(st, count);
    if (r.count != 0) {
      transferToMeta(st, r.id, r.count);
      return true;
    }
    return data.AllocRegionsWith(st, count, transfer) == count;
  }
  if (!withOverflow) return false;
  // Overflow pages start at the larger end marker once the data area is
  // full; they too stay below the bound of the file's pages.
  const PageID from = std::max<PageID>({a_.meta.endMarker, a_.data.endMarker + a_.roomAt(a_.data.endMarker), 2});
  const std::uint64_t bound = maxFilePages(a_.pageSize);
  if (from > bound || count - avail > bound - from) return false;
  data.AllocRegionsWith(st, avail, transfer);
  // A file without a meta area has no meta end marker yet: overflow pages
  // start past the data pages, never on the meta pages.
  if (a_.meta.endMarker < 2) a_.meta.endMarker = std::max<PageID>(a_.data.endMarker, 2);
  allocFromArea(st.meta, a_.meta.endMarker, count - avail, [&](PageID id, std::uint32_t c) {
    st.stats.overflow.alloc += c;
    st.stats.toMeta += c;
    a_.metaTotal += c;
    a_.meta.list.AddRegion(id, c);
    st.manager.overflow.Add({id, c});
  });
  return true;
}

void metaManager::transferToMeta(txAllocState& st, PageID id, std::uint32_t count) {
  st.manager.moveToMeta.Add({id, count});
  st.stats.toMeta += count;
  a_.metaTotal += count;
  a_.meta.list.AddRegion(id, count);
}

// --- transactions, commit and rollback ---

txAllocState allocator::BeginTx(bool overflowAreaEnabled, int metaGrowPercentage) const {
  txAllocState st;
  st.data.endMarker = data.endMarker;
  st.meta.endMarker = meta.endMarker;
  st.options.overflowAreaEnabled = overflowAreaEnabled;
  st.options.metaGrowPercentage = metaGrowPercentage > 0 ? metaGrowPercentage : defaultMetaGrowPercentage;
  return st;
}

allocCommitState allocator::fileCommitBegin(txAllocState& st) {
  allocCommitState cs;
  cs.tx = &st;
  cs.updated = st.Updated();
  if (cs.updated) fileCommitFreeStoredList(cs);
  return cs;
}

void allocator::fileCommitFreeStoredList(allocCommitState& cs) { MetaAllocator().FreeRegions(*cs.tx, freelistPages); }

base::Status allocator::fileCommitAlloc(allocCommitState& cs) {
  if (!cs.updated) return {};
  txAllocState& st = *cs.tx;
  const regionList dataFreed = st.data.freed.Regions();
  const regionList metaFreed = st.meta.freed.Regions();

  freelistEncPagePrediction pred(pageSize);
  pred.EstimateList(dataFreed);
  pred.EstimateList(metaFreed);
  pred.EstimateList(data.list.Regions());
  pred.EstimateList(meta.list.Regions());
  if (pred.count > 0) {
    // Room for the runs that taking the list pages may split off.
    pred.Estimate(entryOverflow);
    pred.Estimate(entryOverflow);
  }
  cs.allocRegions = regionList();
  if (pred.count > 0) {
    std::optional<regionList> pages = MetaAllocator().AllocRegions(st, pred.count);
    if (!pages) {
      return base::Unexpected(MakeError({.op = "pagevault/commit-alloc-meta",
                                         .kind = ErrKind::OutOfMemory,
                                         .msg = "not enough space to allocate freelist meta pages"}));
    }
    cs.allocRegions = std::move(*pages);
  }
  // The live lists no longer hold the list pages just taken, so the new
  // chain never overwrites the stored one.
  regionList dataList = mergeRegionLists(data.list.Regions(), dataFreed);
  regionList metaList = mergeRegionLists(meta.list.Regions(), metaFreed);

  PageID dataEnd = data.endMarker;
  PageID metaEnd = meta.endMarker;
  auto [metaKept, n] = releaseOverflowPages(std::move(metaList), maxPages, metaEnd);
  if (n > 0) {
    st.stats.overflow.freed += n;
    if (metaEnd > dataEnd) dataEnd = metaEnd - n;
    metaEnd -= n;
  }
  auto [dataKept, n2] = releaseOverflowPages(std::move(dataList), maxPages, dataEnd);
  const PageID dataEndBefore = dataEnd;
  dataEnd -= n2;
  // The meta end follows a data end that moved down only when nothing of
  // the meta area lay above the old data end.
  if (n2 > 0 && metaEnd >= dataEnd && metaEnd <= dataEndBefore) metaEnd = dataEnd;

  cs.metaList = std::move(metaKept);
  cs.dataList = std::move(dataKept);
  cs.dataEndMarker = dataEnd;
  cs.metaEndMarker = metaEnd;
  cs.dataFreed = n2;
  cs.overflowFreed = n;
  return {};
}

base::Status allocator::fileCommitSerialize(allocCommitState& cs, const pageCallback& onPage) {
  if (!cs.updated || cs.allocRegions.Empty()) return {};
  auto st = writeFreeLists(cs.allocRegions, pageSize, cs.metaList, onPage, cs.dataList, &cs.pages);
  if (!st) {
    return base::Unexpected(MakeError({.op = "pagevault/commit-serialize-alloc",
                                       .cause = st.error(),
                                       .msg = "failed to serialize allocator state"}));
  }
  return {};
}

void allocator::fileCommitMeta(metaPage& m, const allocCommitState& cs) const {
  if (!cs.updated) return;
  m.freelist.Set(cs.allocRegions.Empty() ? 0 : cs.allocRegions[0].id);
  m.dataEndMarker.Set(cs.dataEndMarker);
  m.metaEndMarker.Set(cs.metaEndMarker);
  m.metaTotal.Set(metaTotal - cs.overflowFreed);
}

void allocator::Commit(allocCommitState& cs) {
  if (!cs.updated) return;
  freelistPages = cs.allocRegions;
  freelistRoot = freelistPages.Empty() ? 0 : freelistPages[0].id;
  data.endMarker = cs.dataEndMarker;
  data.list.Set(std::move(cs.dataList));
  meta.endMarker = cs.metaEndMarker;
  meta.list.Set(std::move(cs.metaList));
  metaTotal -= cs.overflowFreed;
}

void allocator::Rollback(txAllocState& st) {
  rollbackArea(meta, st.meta);
  for (const region& r : st.manager.moveToMeta) {
    meta.list.RemoveRegion(r.id, r.count);
    metaTotal -= r.count;
    if (r.id < st.data.endMarker) r.EachPage([&](PageID p) { st.data.allocated.Add(p); });
  }
  rollbackArea(data, st.data);

  // Pages made and freed again by the transaction went to the free lists at
  // once; beyond the restored end markers they would be handed out a second
  // time by the next allocation at the end. Overflow pages leave the meta
  // area, whether they were used or are still free.
  data.list.CutAt(data.endMarker);
  for (const region& r : st.manager.overflow) meta.list.RemoveRegion(r.id, r.count);
  metaTotal -= st.stats.overflow.alloc;
  meta.list.CutAt(std::max(data.endMarker, meta.endMarker));
}

std::optional<std::uint64_t> allocator::RollbackTrimSize(bool preallocated) const {
  if (maxPages == 0) return std::nullopt;
  std::uint64_t size = PageCount() * pageSize;
  if (preallocated && size < maxSize) size = maxSize;
  return size;
}

std::uint64_t allocator::roomAt(PageID end) const {
  std::uint64_t cap = maxFilePages(pageSize);
  if (maxPages != 0 && maxPages < cap) cap = maxPages;
  // Without wrapping: a file whose end marker passed a lowered limit has no
  // room.
  return end < cap ? cap - end : 0;
}

base::Status allocator::CheckMetaArea() const {
  if (meta.list.Avail() <= metaTotal) return {};
  return base::Unexpected(MakeError({.op = "pagevault/check-meta-area",
                                     .kind = ErrKind::InvalidMetaPage,
                                     .msg = base::Sprintf("the meta area has %v free pages but a total of %v",
                                                          meta.list.Avail(), metaTotal),
                                     .damage = true}));
}

std::uint64_t allocator::PageCount() const { return std::max<std::uint64_t>({data.endMarker, meta.endMarker, 2}); }

base::Status readAllocatorState(allocator& a, const pageAccess& access, const metaPage& m) {
  a.maxPages = a.maxSize > 0 ? a.maxSize / a.pageSize : 0;
  a.data = allocArea{.endMarker = m.dataEndMarker.Get(), .list = {}};
  a.meta = allocArea{.endMarker = m.metaEndMarker.Get(), .list = {}};
  a.metaTotal = m.metaTotal.Get();
  a.freelistRoot = m.freelist.Get();
  a.freelistPages = regionList();

  if (a.data.endMarker < 2) {
    return base::Unexpected(loadError(
        base::Sprintf("end markers %v and %v out of bounds", a.data.endMarker, a.meta.endMarker)));
  }
  // Allocation and every offset work from the end markers: past this bound
  // a page's offset would wrap and a write land on another page.
  if (const std::uint64_t bound = maxFilePages(a.pageSize); a.data.endMarker > bound || a.meta.endMarker > bound) {
    return base::Unexpected(
        loadError(base::Sprintf("end markers %v and %v exceed the %v pages a file of %v-byte pages can hold",
                                a.data.endMarker, a.meta.endMarker, bound, a.pageSize)));
  }
  const std::uint64_t pages = a.PageCount();
  if (a.metaTotal > pages - 2) {
    return base::Unexpected(
        loadError(base::Sprintf("meta area of %v pages exceeds the file's %v pages", a.metaTotal, pages)));
  }
  if (a.freelistRoot == 0) return {};

  regionList metaRegions, dataRegions;
  auto ids = readFreeList(access, a.freelistRoot, pages, [&](bool isMeta, PageID id, std::uint32_t c) {
    (isMeta ? metaRegions : dataRegions).Add({id, c});
  });
  if (!ids) return base::Unexpected(ids.error());
  regionList listPages = ids->Regions();

  // One owner per page: no free run may overlap another or a list page, and
  // no free data run may reach past the data end marker (allocation at the
  // end would hand its pages out twice).
  std::vector<region> all;
  all.reserve(metaRegions.Len() + dataRegions.Len() + listPages.Len());
  for (const region& r : dataRegions) {
    if (r.End() > a.data.endMarker) {
      return base::Unexpected(loadError(base::Sprintf("free pages %v to %v lie beyond the data end marker %v", r.id,
                                                      r.End() - 1, a.data.endMarker)));
    }
    all.push_back(r);
  }
  all.insert(all.end(), metaRegions.begin(), metaRegions.end());
  all.insert(all.end(), listPages.begin(), listPages.end());
  std::sort(all.begin(), all.end(), [](const region& x, const region& y) { return x.id < y.id; });
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i - 1].End() > all[i].id) {
      return base::Unexpected(loadError(base::Sprintf("free list entries overlap at page %v", all[i].id)));
    }
  }

  metaRegions.Sort();
  metaRegions.MergeAdjacent();
  dataRegions.Sort();
  dataRegions.MergeAdjacent();
  const std::uint64_t metaFree = metaRegions.CountPages();
  if (metaFree > a.metaTotal) {
    return base::Unexpected(loadError(
        base::Sprintf("meta free list of %v pages exceeds the meta area of %v pages", metaFree, a.metaTotal)));
  }
  a.meta.list.Set(std::move(metaRegions));
  a.data.list.Set(std::move(dataRegions));
  a.freelistPages = std::move(listPages);
  return {};
}

std::string ownedRun::What() const {
  switch (owner) {
    case DataFree: return "a free data page";
    case MetaFree: return "a free meta page";
    case FreeListPage: return "a free list page";
    case WALListPage: return "a write ahead list page";
    case Replacement: return base::Sprintf("the write ahead copy of page %v", of);
  }
  return "";
}

namespace {

base::Error ownerError(std::string msg) {
  return MakeError(
      {.op = "pagevault/check-page-owners", .kind = ErrKind::InvalidMetaPage, .msg = std::move(msg), .damage = true});
}

}  // namespace

base::Result<std::vector<ownedRun>> ownedRuns(const allocator& a, const waLog& wal) {
  const walMapping& mapping = wal.Mapping();
  std::vector<ownedRun> runs;
  runs.reserve(a.data.list.Regions().Len() + a.meta.list.Regions().Len() + a.freelistPages.Len() +
               wal.MetaPages().Len() + mapping.size());
  for (const region& r : a.data.list.Regions()) runs.push_back({r, ownedRun::DataFree});
  for (const region& r : a.meta.list.Regions()) runs.push_back({r, ownedRun::MetaFree});
  for (const region& r : a.freelistPages) runs.push_back({r, ownedRun::FreeListPage});
  for (const region& r : wal.MetaPages()) runs.push_back({r, ownedRun::WALListPage});
  for (const auto& [id, repl] : mapping) runs.push_back({region{repl, 1}, ownedRun::Replacement, id});
  // Ties in a fixed order, so that a damaged file always reads the same.
  std::sort(runs.begin(), runs.end(), [](const ownedRun& x, const ownedRun& y) {
    return std::tie(x.pages.id, x.owner, x.of) < std::tie(y.pages.id, y.owner, y.of);
  });
  for (std::size_t i = 1; i < runs.size(); ++i) {
    if (runs[i - 1].pages.End() > runs[i].pages.id) {
      return base::Unexpected(ownerError(base::Sprintf("page %v is both %v and %v", runs[i].pages.id,
                                                       runs[i - 1].What(), runs[i].What())));
    }
  }
  return runs;
}

std::uint64_t metaPagesOf(const std::vector<ownedRun>& runs) {
  std::uint64_t n = 0;
  for (const ownedRun& r : runs) {
    if (r.owner != ownedRun::DataFree) n += r.pages.count;
  }
  return n;
}

base::Status checkPageOwners(allocator& a, const waLog& wal) {
  auto owned = ownedRuns(a, wal);
  if (!owned) return base::Unexpected(std::move(owned.error()));
  const std::vector<ownedRun>& runs = *owned;
  const walMapping& mapping = wal.Mapping();
  const std::uint64_t metaPages = metaPagesOf(runs);
  // More would make its free count exceed what it owns.
  if (metaPages > a.metaTotal) {
    return base::Unexpected(ownerError(
        base::Sprintf("the meta area's pages number %v, more than its total of %v", metaPages, a.metaTotal)));
  }
  // A page with a replacement is a data page in use: a free one would be
  // handed out while its replacement still stands for it.
  for (const auto& [id, repl] : mapping) {
    if (id >= a.data.endMarker) {
      return base::Unexpected(ownerError(base::Sprintf("page %v has a write ahead copy but lies beyond the data end "
                                                       "marker %v", id, a.data.endMarker)));
    }
    auto it = std::upper_bound(runs.begin(), runs.end(), id,
                               [](PageID v, const ownedRun& r) { return v < r.pages.id; });
    if (it != runs.begin() && std::prev(it)->pages.InRange(id)) {
      return base::Unexpected(
          ownerError(base::Sprintf("page %v has a write ahead copy but is %v", id, std::prev(it)->What())));
    }
  }
  // Pages counted beyond those are held by nothing: the area would count
  // them as used and grow by as many again. They stay unused instead.
  a.metaTotal = metaPages;
  return {};
}

}  // namespace pagevault
