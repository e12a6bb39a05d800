/*
 * Keeps an area's free pages as sorted runs and moves them to and from a stored chain of pages.
 * The add and remove methods edit the run list in place and adjust avail_ by the same number of
 * pages; the allocators rely on that total to refuse a request before searching. Both allocators
 * take their direction from allocOrder, whose index walk, region split and report and keep ranges
 * must agree with one another. readFreeList and writeFreeLists work apart from the class: one
 * hands stored regions to a callback, the other encodes two region lists into pages reserved
 * beforehand.
 */
#include "pagevault/freelist.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "pagevault/layout.h"

namespace pagevault {

// The indexes are signed so that the downward walk can end at -1. For three regions it runs 2, 1,
// 0; for an empty list first and end are both -1, so the loop body never runs.
allocOrder::walk allocOrder::iter(std::size_t len) const {
  const auto n = static_cast<std::ptrdiff_t>(len);
  if (dir == Forward) return {0, n, 1};
  return {n - 1, -1, -1};
}

// last is the index where the walk stopped. Either result is half open and runs upward, which is
// how a downward allocation still reports its regions in ascending order.
allocOrder::range allocOrder::reportRange(std::size_t last, std::size_t len) const {
  if (dir == Forward) return {0, last + 1};
  return {last, len};
}

// Requires n <= r.count, as rest would wrap otherwise. Taking 3 pages of {10, 4} gives {10, 3} and
// leaves {13, 1} going forward, or gives {11, 3} and leaves {10, 1} in reverse.
allocOrder::split allocOrder::allocFromRegion(region r, std::uint32_t n) const {
  const std::uint32_t rest = r.count - n;
  if (dir == Forward) return {region{r.id, n}, region{r.id + n, rest}};
  return {region{r.id + rest, n}, region{r.id, rest}};
}

// Complements reportRange, except that a partly used region belongs to both. With len 2 and last
// 1, Forward keeps [1, 2) if pages are left there and the empty range [2, 2) if not.
allocOrder::range allocOrder::keepRange(std::size_t last, std::size_t len, bool partLeft) const {
  if (dir == Forward) return {partLeft ? last : last + 1, len};
  return {0, partLeft ? last + 1 : last};
}

namespace {

// The split of r for n pages, with the checks that make a wrong split a
// programming error rather than lost or doubled pages.
allocOrder::split checkedSplit(allocOrder order, region r, std::uint32_t n) {
  const allocOrder::split s = order.allocFromRegion(r, n);
  if (s.taken.count != n) base::Panic("allocation mismatch");
  // The sum is taken in 64 bits so that a wrapped remainder shows: with n above r.count it comes
  // out 2^32 too large, where a 32-bit sum would wrap back to r.count.
  if (std::uint64_t{s.taken.count} + s.left.count != r.count) base::Panic("region split page count mismatch");
  return s;
}

}  // namespace

// Expects pages that are not in the list yet, since avail_ grows by the full count whatever the
// list holds. Neighbours are joined where joinable allows it, so touching runs may stay apart when
// their total does not fit the count.
void freelist::AddRegion(PageID id, std::uint32_t count) {
  std::vector<region>& rs = regions_.Items();
  const region add{id, count};
  avail_ += count;
  if (rs.empty()) {
    rs.push_back(add);
    return;
  }
  // The first region that ends after id.
  const auto it = std::upper_bound(rs.begin(), rs.end(), id, [](PageID v, const region& r) { return v < r.End(); });
  const auto i = static_cast<std::size_t>(it - rs.begin());
  // Every region ends at or before id, so the last one is the only possible neighbour.
  if (i == rs.size()) {
    if (joinable(rs.back(), add)) {
      rs.back().count += count;
    } else {
      rs.push_back(add);
    }
    return;
  }
  if (i == 0) {
    if (joinable(add, rs[0])) {
      rs[0] = region{id, count + rs[0].count};
    } else {
      rs.insert(rs.begin(), add);
    }
    return;
  }
  region& prev = rs[i - 1];
  region& next = rs[i];
  if (joinable(prev, add)) {
    const region joined{prev.id, prev.count + count};
    // The run already joined with prev is tested, not add alone, because all three counts must fit
    // in one region. Adding {15, 5} between {10, 5} and {20, 5} makes joined {10, 10}, then {10,
    // 15}, and next is erased.
    if (joinable(joined, next)) {
      prev.count = joined.count + next.count;
      rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      prev = joined;
    }
  } else if (joinable(add, next)) {
    next = region{id, count + next.count};
  } else {
    rs.insert(rs.begin() + static_cast<std::ptrdiff_t>(i), add);
  }
}

void freelist::AddRegions(const regionList& list) {
  const std::uint64_t total = list.CountPages();
  if (total == 0) return;
  // The merge needs both inputs ordered by id. A sorted list is passed straight on; any other is
  // copied first, as the argument is const.
  if (std::is_sorted(list.begin(), list.end(), [](const region& a, const region& b) { return a.id < b.id; })) {
    regions_ = mergeRegionLists(regions_, list);
  } else {
    regionList sorted = list;
    sorted.Sort();
    regions_ = mergeRegionLists(regions_, sorted);
  }
  avail_ += total;
}

// Walks the overlapping regions with cur as the first page not yet dealt with. Removing {12, 10}
// from {10, 5}, {20, 5} trims the first to {10, 2}, skips the gap to 20 and cuts the second to
// {22, 3}; removed is 3 + 2, and avail_ drops by that, not by count.
void freelist::RemoveRegion(PageID id, std::uint32_t count) {
  std::vector<region>& rs = regions_.Items();
  // The first region whose end is at or after id.
  auto it = std::lower_bound(rs.begin(), rs.end(), id, [](const region& r, PageID v) { return r.End() < v; });
  if (it == rs.end()) return;
  std::size_t i = static_cast<std::size_t>(it - rs.begin());
  if (rs[i] == region{id, count}) {
    rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(i));
    avail_ -= count;
    return;
  }
  const PageID end = id + count;
  PageID cur = id;
  std::uint64_t removed = 0;
  while (i < rs.size() && cur < end) {
    region& r = rs[i];
    if (r.id >= end) break;
    if (cur < r.id) cur = r.id;  // a gap before this region
    if (cur == r.id) {
      const PageID cutEnd = std::min(end, r.End());
      const auto n = static_cast<std::uint32_t>(cutEnd - r.id);
      r.id += n;
      r.count -= n;
      removed += n;
      cur = cutEnd;
      if (r.count == 0) {
        rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    } else if (cur < r.End()) {
      // Saved before count shrinks, because End() depends on it.
      const PageID rEnd = r.End();
      r.count = static_cast<std::uint32_t>(cur - r.id);
      if (end < rEnd) {
        removed += end - cur;
        // The cut lies inside one region, so its tail becomes a new one. The insert may move the
        // vector's storage, which leaves r dangling; the loop ends here without touching it again.
        rs.insert(rs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  region{end, static_cast<std::uint32_t>(rEnd - end)});
        break;
      }
      removed += rEnd - cur;
      cur = rEnd;
      ++i;
    } else {
      ++i;
    }
  }
  avail_ -= removed;
}

region freelist::AllocContinuousRegion(allocOrder order, std::uint64_t n) {
  std::vector<region>& rs = regions_.Items();
  // When n equals the whole total and there are several runs, no single run can hold it, so the
  // search is skipped. The last test keeps the later cast to 32 bits exact.
  if (n == 0 || n > avail_ || (n == avail_ && rs.size() > 1) || n > std::numeric_limits<std::uint32_t>::max()) {
    return {};
  }
  std::ptrdiff_t best = -1;
  std::uint32_t bestSize = std::numeric_limits<std::uint32_t>::max();
  const allocOrder::walk w = order.iter(rs.size());
  for (std::ptrdiff_t i = w.first; i != w.end; i += w.step) {
    const std::uint32_t sz = rs[static_cast<std::size_t>(i)].count;
    // The strict comparison lets the first of equally large runs in walk order win: the lowest
    // going forward, the highest in reverse.
    if (sz >= n && sz < bestSize) {
      best = i;
      bestSize = sz;
      if (sz == n) break;
    }
  }
  if (best < 0) return {};
  const allocOrder::split s = checkedSplit(order, rs[static_cast<std::size_t>(best)], static_cast<std::uint32_t>(n));
  if (s.left.count == 0) {
    rs.erase(rs.begin() + best);
  } else {
    rs[static_cast<std::size_t>(best)] = s.left;
  }
  avail_ -= n;
  return s.taken;
}

// Walks until the regions met cover n, then reports and removes them. For {2, 3}, {10, 4} and n =
// 5 in reverse, region 1 leaves rest = 1, region 0 is split into {4, 1} and {2, 2}, fn gets {4, 1}
// and {10, 4}, and {2, 2} stays.
std::uint64_t freelist::AllocRegionsWith(allocOrder order, std::uint64_t n, const regionCallback& fn) {
  std::vector<region>& rs = regions_.Items();
  if (n == 0 || avail_ < n) return 0;
  const allocOrder::walk w = order.iter(rs.size());
  std::uint64_t rest = n;
  std::ptrdiff_t last = -1;
  for (std::ptrdiff_t i = w.first; i != w.end; i += w.step) {
    const std::uint32_t c = rs[static_cast<std::size_t>(i)].count;
    if (c >= rest) {
      last = i;
      break;
    }
    rest -= c;
  }
  // avail_ counts the pages of rs, so the walk always ends in a region.
  if (last < 0) base::Panic("free list page count mismatch");
  const auto L = static_cast<std::size_t>(last);
  const allocOrder::split s = checkedSplit(order, rs[L], static_cast<std::uint32_t>(rest));

  const allocOrder::range out = order.reportRange(L, rs.size());
  // fn runs while the list is still unchanged and indexed by position, so it must not modify this
  // list.
  for (std::size_t k = out.from; k < out.to; ++k) {
    const region r = k == L ? s.taken : rs[k];
    if (fn) fn(r.id, r.count);
  }
  const allocOrder::range keep = order.keepRange(L, rs.size(), s.left.count > 0);
  if (L >= keep.from && L < keep.to) rs[L] = s.left;
  // The tail goes first: erasing the front would shift the position keep.to refers to.
  rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(keep.to), rs.end());
  rs.erase(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(keep.from));
  avail_ -= n;
  return n;
}

regionList freelist::AllocAllRegions() {
  regionList out = std::move(regions_);
  // A moved-from list has no promised content, so it is replaced by a fresh one.
  regions_ = regionList();
  avail_ = 0;
  return out;
}

// The list is already empty when fn runs. Unlike in AllocRegionsWith, fn must hold a callable.
void freelist::AllocAllRegionsWith(const regionCallback& fn) {
  regionList all = AllocAllRegions();
  for (const region& r : all) fn(r.id, r.count);
}

region freelist::LastRegion() const {
  if (regions_.Empty()) return {};
  return regions_.Items().back();
}

// Regions are sorted and disjoint, so the last one starting at or before id is the sole candidate.
bool freelist::Has(PageID id) const {
  auto it = std::upper_bound(regions_.begin(), regions_.end(), id,
                             [](PageID v, const region& r) { return v < r.id; });
  return it != regions_.begin() && std::prev(it)->InRange(id);
}

// The total is counted before the move empties the argument.
void freelist::Set(regionList sorted) {
  avail_ = sorted.CountPages();
  regions_ = std::move(sorted);
}

// Works from the back, where the highest pages are, and stops at the first region ending at or
// below end. A region crossing it is shortened: {10, 5} cut at 12 keeps 2 pages and counts 3.
std::uint64_t freelist::CutAt(PageID end) {
  std::vector<region>& rs = regions_.Items();
  std::uint64_t cut = 0;
  while (!rs.empty() && rs.back().End() > end) {
    region& r = rs.back();
    if (r.id < end) {
      cut += r.End() - end;
      r.count = static_cast<std::uint32_t>(end - r.id);
      break;
    }
    cut += r.count;
    rs.pop_back();
  }
  avail_ -= cut;
  return cut;
}

// Regions go to fn as they are decoded, so a walk that fails later may have delivered some
// already, even twice in a loop. Callers must discard what they gathered on an error.
base::Result<idList> readFreeList(const pageAccess& access, PageID root, std::uint64_t pageCount,
                                  const storedRegionCallback& fn) {
  if (root == 0) return idList{};
  auto fail = [](const char* msg, PageID id) {
    base::Error bounds =
        MakeError({.kind = ErrKind::InvalidPageID, .ctx = PageCtx(id), .msg = "out put bounds page id"});
    return base::Unexpected(MakeError({.op = "pagevault/read-freelist",
                                       .kind = ErrKind::InvalidMetaPage,
                                       .cause = bounds,
                                       .msg = msg,
                                       .damage = true}));
  };
  auto pageOf = [&](PageID id) -> std::span<const std::byte> {
    if (id < 2 || id >= pageCount) return {};
    return access(id);
  };
  if (pageOf(root).size() < listPageHeaderSize) return fail("root page not in bounds", root);

  idList ids;
  PageID id = root;
  // A page's next link is its own, so a chain that meets a page again
  // loops. Each page is compared with one kept at steps 1, 2, 4, ... (no
  // page is 0): a loop is found within a few times its length, with no set
  // of the pages met.
  PageID mark = 0;
  std::uint64_t steps = 0, power = 1;
  for (;;) {
    ids.Add(id);
    // Compared before mark can move to this page, or a page would match itself. On the cycle 10,
    // 11, 12 the mark settles on 12, which is met again at the sixth step; the scan of ids then
    // names page 10 as the first repeat.
    if (id == mark) {
      // Told at the first page the walk met again.
      pageSet met;
      for (PageID p : ids) {
        if (met.Has(p)) return fail("invalid freelist node page", p);
        met.Add(p);
      }
    }
    if (++steps == power) {
      mark = id;
      power <<= 1;
      steps = 0;
    }
    const std::span<const std::byte> page = pageOf(id);
    if (page.size() < listPageHeaderSize) return fail("invalid freelist node page", id);
    const PageID next = U64le::Load(page.subspan(0, 8));
    const std::uint32_t count = U32le::Load(page.subspan(8, 4));
    // Bounds the count by the 8-byte entry size: a 1024-byte page has 1012 bytes after its header,
    // so at most 126 entries. Longer entries can still run out of room, which the size check in
    // the loop catches.
    if (count > (page.size() - listPageHeaderSize) / 8) return fail("invalid freelist node page", id);
    std::span<const std::byte> payload = page.subspan(listPageHeaderSize);
    for (std::uint32_t c = 0; c < count; ++c) {
      const decodedRegion d = decodeRegion(payload);
      if (d.size == 0 || d.reg.id < 2 || d.reg.End() > pageCount) return fail("invalid freelist node page", id);
      if (fn) fn(d.meta, d.reg.id, d.reg.count);
      payload = payload.subspan(d.size);
    }
    if (next == 0) return ids;
    id = next;
  }
}

base::Status writeFreeLists(const regionList& listPages, std::size_t pageSize, const regionList& metaRegions,
                            const pageCallback& onPage, const regionList& dataRegions,
                            std::vector<std::byte>* buffer) {
  // The chain follows the order of listPages, so its first page is the root to store.
  pagingWriter w(listPages.PageIDs().IDs(), pageSize, 0, onPage);
  // Wrapped in a lambda so that every early return still passes through the buffer handover below.
  auto run = [&]() -> base::Status {
    std::array<std::byte, maxRegionEncSz> entry{};
    for (const region& r : metaRegions) {
      const std::size_t n = encodeRegion(entry, true, r);
      if (auto st = w.Write(std::span(entry).first(n)); !st) return st;
    }
    for (const region& r : dataRegions) {
      const std::size_t n = encodeRegion(entry, false, r);
      if (auto st = w.Write(std::span(entry).first(n)); !st) return st;
    }
    return w.Flush();
  };
  base::Status st = run();
  // Pages handed out before a failure may already be queued for writing.
  if (buffer) *buffer = std::move(w).TakeBuffer();
  return st;
}

}  // namespace pagevault
