/*
 * Turns page ids into sorted runs, merges such runs and packs them into free-list entries.
 * MergeAdjacent compares neighbours only, so order comes first: optimizeRegionList and the id
 * containers sort before joining, while mergeRegionLists relies on inputs that are sorted already.
 * The encoder and decoder share one word: bit 63 is the meta flag, bits 55 to 62 the count, and
 * the bits below the id.
 */
#include "pagevault/region.h"

#include <algorithm>

#include "base/format.h"
#include "pagevault/layout.h"

namespace pagevault {

region region::SplitAt(PageID page) const {
  // page <= End() keeps the difference within count, so the cast to 32 bits loses nothing.
  if (id < page && page <= End()) return region{id, static_cast<std::uint32_t>(page - id)};
  return region{};
}

idList region::PageIDs() const {
  idList out;
  EachPage([&](PageID p) { out.Add(p); });
  return out;
}

void regionList::Sort() {
  std::sort(items_.begin(), items_.end(), [](const region& a, const region& b) { return a.id < b.id; });
}

void regionList::MergeAdjacent() {
  if (items_.empty()) return;
  // out marks the last region kept and stays below i, so storing at ++out overwrites no region
  // still to be read.
  std::size_t out = 0;
  for (std::size_t i = 1; i < items_.size(); ++i) {
    region& at = items_[out];
    const region& next = items_[i];
    const region& lower = next.id < at.id ? next : at;
    const region& upper = next.id < at.id ? at : next;
    if (joinable(lower, upper)) {
      at.count += next.count;
    } else {
      items_[++out] = next;
    }
  }
  items_.resize(out + 1);
}

std::uint64_t regionList::CountPages() const {
  std::uint64_t n = 0;
  for (const auto& r : items_) n += r.count;
  return n;
}

std::uint64_t regionList::CountPagesUpTo(PageID page) const {
  std::uint64_t n = 0;
  for (const auto& r : items_) {
    if (r.id >= page) break;
    // min cuts the region that page falls into: {10, 4} with page 12 adds 2, not 4.
    n += std::min(page, r.End()) - r.id;
  }
  return n;
}

idList regionList::PageIDs() const {
  idList out;
  EachPage([&](PageID p) { out.Add(p); });
  return out;
}

regionList mergeRegionLists(const regionList& a, const regionList& b) {
  if (a.Empty() && b.Empty()) return {};
  std::vector<region> out;
  out.reserve(a.Len() + b.Len());
  std::size_t i = 0, j = 0;
  while (i < a.Len() && j < b.Len()) {
    if (a[i].id < b[j].id) {
      out.push_back(a[i++]);
    } else {
      out.push_back(b[j++]);
    }
  }
  // One list is used up by now, so only one of these two loops copies anything.
  for (; i < a.Len(); ++i) out.push_back(a[i]);
  for (; j < b.Len(); ++j) out.push_back(b[j]);
  regionList list(std::move(out));
  list.MergeAdjacent();
  return list;
}

void optimizeRegionList(regionList& list) {
  const std::size_t before = list.Len();
  list.Sort();
  list.MergeAdjacent();
  if (list.Len() < before) list.Items().shrink_to_fit();
}

std::size_t encodeRegion(std::span<std::byte> buf, bool meta, region r) {
  // A larger id would run into the count bits.
  if (r.id > kMaxRegionID) base::Panic(base::Sprintf("region start %v cannot be stored", r.id));
  std::uint64_t word = meta ? (std::uint64_t{1} << 63) : 0;
  if (r.count < entryOverflow) {
    word |= std::uint64_t{r.count} << 55 | r.id;
    U64le::Store(buf.subspan(0, 8), word);
    return 8;
  }
  // The marker sets all eight count bits and the real count follows in 4 bytes: {100, 254} takes 8
  // bytes, {100, 255} takes 12.
  word |= entryOverflowMarker | r.id;
  U64le::Store(buf.subspan(0, 8), word);
  U32le::Store(buf.subspan(8, 4), r.count);
  return 12;
}

decodedRegion decodeRegion(std::span<const std::byte> buf) {
  if (buf.size() < 8) return {};
  const std::uint64_t word = U64le::Load(buf.subspan(0, 8));
  decodedRegion d;
  d.meta = (word >> 63) != 0;
  d.reg.id = word & kMaxRegionID;
  const auto bits = static_cast<std::uint32_t>((word >> 55) & 0xFF);
  if (bits == entryOverflow) {
    // Returns a fresh result rather than d, so size 0 comes with a zero region and not with the id
    // just read.
    if (buf.size() < 12) return {};
    d.reg.count = U32le::Load(buf.subspan(8, 4));
    d.size = 12;
  } else {
    // Zero count bits read as a single page.
    d.reg.count = bits == 0 ? 1 : bits;
    d.size = 8;
  }
  return d;
}

pageSet idList::ToSet() const {
  pageSet s;
  for (PageID id : ids_) s.Add(id);
  return s;
}

void idList::Sort() { std::sort(ids_.begin(), ids_.end()); }

namespace {

// Needs ascending ids. A repeated id is not folded in, because it does not start where the region
// before it ends.
regionList regionsOfSorted(const std::vector<PageID>& ids) {
  regionList list;
  if (ids.empty()) return list;
  list.Items().reserve(ids.size());
  for (PageID id : ids) list.Add(region{id, 1});
  list.MergeAdjacent();
  list.Items().shrink_to_fit();
  return list;
}

}  // namespace

regionList idList::Regions() const {
  // Sorts a copy, as the list's own order has to survive.
  std::vector<PageID> sorted = ids_;
  std::sort(sorted.begin(), sorted.end());
  return regionsOfSorted(sorted);
}

idList pageSet::IDs() const {
  idList out;
  for (PageID id : ids_) out.Add(id);
  return out;
}

regionList pageSet::Regions() const {
  std::vector<PageID> sorted(ids_.begin(), ids_.end());
  std::sort(sorted.begin(), sorted.end());
  return regionsOfSorted(sorted);
}

}  // namespace pagevault
