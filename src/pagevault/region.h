#pragma once

// Runs of consecutive pages (regions), lists of them, their 8- or 12-byte
// encoding inside free-list pages, and the page sets and id lists that
// transactions keep their bookkeeping in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pagevault/errors.h"

namespace pagevault {

class idList;
class regionList;
class pageSet;

// Pages [id, id + count). The zero region stands for nothing.
struct region {
  PageID id = 0;
  std::uint32_t count = 0;

  PageID Start() const { return id; }
  PageID End() const { return id + count; }
  std::pair<PageID, PageID> Range() const { return {id, End()}; }
  bool InRange(PageID page) const { return id <= page && page < End(); }
  // The part below page when id < page <= End(), else the zero region.
  region SplitAt(PageID page) const;
  template <class F>
  void EachPage(F&& fn) const {
    for (PageID p = id; p < End(); ++p) fn(p);
  }
  idList PageIDs() const;
  bool Before(const region& o) const { return id < o.id; }
  bool Precedes(const region& o) const { return End() == o.id; }

  friend bool operator==(const region&, const region&) = default;
};

// lower ends where upper starts and the two counts add up without wrapping
// 32 bits (so a region of count 0 never joins).
inline bool joinable(const region& lower, const region& upper) {
  return lower.End() == upper.id && static_cast<std::uint32_t>(lower.count + upper.count) > lower.count;
}

class regionList {
 public:
  regionList() = default;
  regionList(std::initializer_list<region> init) : items_(init) {}
  explicit regionList(std::vector<region> items) : items_(std::move(items)) {}

  std::size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  void Add(region r) { items_.push_back(r); }
  // By start id, ascending.
  void Sort();
  // Joins joinable neighbours of a sorted list, in place.
  void MergeAdjacent();
  std::uint64_t CountPages() const;
  // Pages below page, up to the first region that starts at or after it.
  std::uint64_t CountPagesUpTo(PageID page) const;
  template <class F>
  void EachPage(F&& fn) const {
    for (const auto& r : items_) r.EachPage(fn);
  }
  template <class F>
  void EachRegion(F&& fn) const {
    for (const auto& r : items_) fn(r.id, r.count);
  }
  idList PageIDs() const;

  const region& operator[](std::size_t i) const { return items_[i]; }
  region& operator[](std::size_t i) { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::vector<region>& Items() { return items_; }
  const std::vector<region>& Items() const { return items_; }

  friend bool operator==(const regionList&, const regionList&) = default;

 private:
  std::vector<region> items_;
};

// An ordered sequence of page ids.
class idList {
 public:
  idList() = default;
  idList(std::initializer_list<PageID> init) : ids_(init) {}
  void Add(PageID id) { ids_.push_back(id); }
  pageSet ToSet() const;
  void Sort();
  // The sorted, joined runs of the ids (empty for no ids).
  regionList Regions() const;
  std::size_t Len() const { return ids_.size(); }
  bool Empty() const { return ids_.empty(); }
  PageID operator[](std::size_t i) const { return ids_[i]; }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }
  const std::vector<PageID>& IDs() const { return ids_; }
  friend bool operator==(const idList&, const idList&) = default;

 private:
  std::vector<PageID> ids_;
};

// A set of page ids. An empty hash set holds no table, so a transaction that
// records nothing pays for none.
class pageSet {
 public:
  void Add(PageID id) { ids_.insert(id); }
  void AddSet(const pageSet& other) { ids_.insert(other.ids_.begin(), other.ids_.end()); }
  void Remove(PageID id) { ids_.erase(id); }
  bool Has(PageID id) const { return ids_.contains(id); }
  bool Empty() const { return ids_.empty(); }
  std::size_t Count() const { return ids_.size(); }
  // In no particular order.
  idList IDs() const;
  // One-page regions sorted by start and joined.
  regionList Regions() const;

 private:
  std::unordered_set<PageID> ids_;
};

// The sorted merge of two lists sorted by start (b's region first on equal
// starts), then joined.
regionList mergeRegionLists(const regionList& a, const regionList& b);
// Sorts and joins in place; a list that got shorter is copied to fit.
void optimizeRegionList(regionList& list);

// Largest id a region can store (bits 0 to 54).
inline constexpr PageID kMaxRegionID = (PageID{1} << 55) - 1;
inline constexpr std::uint64_t entryOverflowMarker = 0x7F80000000000000ULL;
inline constexpr std::uint32_t entryOverflow = 255;
inline constexpr std::size_t maxRegionEncSz = 12;

// 8 bytes for a count below 255, else 12.
inline std::size_t regionEncSize(std::uint32_t count) { return count < entryOverflow ? 8 : maxRegionEncSz; }

// Writes the entry into buf (8 or 12 bytes, see regionEncSize) and returns
// its size. An id above kMaxRegionID is a programming error.
std::size_t encodeRegion(std::span<std::byte> buf, bool meta, region r);

struct decodedRegion {
  bool meta = false;
  region reg;
  std::size_t size = 0;  // bytes read: 8 or 12; 0 when buf holds no whole entry
};
decodedRegion decodeRegion(std::span<const std::byte> buf);

}  // namespace pagevault
