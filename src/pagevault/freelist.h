#pragma once

// The free space of one allocation area as sorted runs of pages, the two
// orders pages are taken in, and the stored form of the free lists: a chain
// of list pages written at a commit and read at open.

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "pagevault/pagingwriter.h"
#include "pagevault/region.h"

namespace pagevault {

// How a free list hands out pages: from its lowest runs up, or from its
// highest runs down.
struct allocOrder {
  enum Direction { Forward, Reversed };
  Direction dir;

  struct split {
    region taken, left;
  };
  // (first index, index that ends the walk, step)
  struct walk {
    std::ptrdiff_t first, end, step;
  };
  struct range {
    std::size_t from, to;
  };

  walk iter(std::size_t len) const;
  range reportRange(std::size_t last, std::size_t len) const;
  split allocFromRegion(region r, std::uint32_t n) const;
  range keepRange(std::size_t last, std::size_t len, bool partLeft) const;
};

inline constexpr allocOrder allocFromBeginning{allocOrder::Forward};
inline constexpr allocOrder allocFromEnd{allocOrder::Reversed};

using regionCallback = std::function<void(PageID id, std::uint32_t count)>;

class freelist {
 public:
  std::uint64_t Avail() const { return avail_; }
  const regionList& Regions() const { return regions_; }

  void AddRegion(PageID id, std::uint32_t count);
  void AddRegions(const regionList& list);
  // Pages of the range not in the list are ignored.
  void RemoveRegion(PageID id, std::uint32_t count);
  // The best-fitting run of exactly n pages, or the zero region.
  region AllocContinuousRegion(allocOrder order, std::uint64_t n);
  // n pages as regions, to fn in ascending page order; nothing when fewer
  // than n are free. Returns the pages handed out (n or 0).
  std::uint64_t AllocRegionsWith(allocOrder order, std::uint64_t n, const regionCallback& fn);
  regionList AllocAllRegions();
  void AllocAllRegionsWith(const regionCallback& fn);
  region LastRegion() const;
  // Whether page id is free in this list.
  bool Has(PageID id) const;
  // Replaces the regions by a sorted, joined list; avail becomes its total.
  void Set(regionList sorted);
  // Drops every page at or above end; returns the pages dropped.
  std::uint64_t CutAt(PageID end);

 private:
  std::uint64_t avail_ = 0;
  regionList regions_;
};

// The bytes of page id, or an empty span when the page is out of bounds.
using pageAccess = std::function<std::span<const std::byte>(PageID)>;
using storedRegionCallback = std::function<void(bool meta, PageID id, std::uint32_t count)>;

// Walks the stored free list from root and hands every stored region to fn,
// in stored order; returns the chain's page ids. pageCount is the number of
// pages the file holds (the larger end marker): every chain page and every
// region lies in [2, pageCount), and a chain page met twice ends the walk,
// so a damaged chain fails instead of looping or reading past a page.
base::Result<idList> readFreeList(const pageAccess& access, PageID root, std::uint64_t pageCount,
                                  const storedRegionCallback& fn);

// Writes the meta regions (with the meta flag) and then the data regions
// into the pre-allocated list pages, and hands each finished page to
// onPage. The first error stops the writing. When buffer is given it takes
// the pages' bytes, for callbacks that queue them.
base::Status writeFreeLists(const regionList& listPages, std::size_t pageSize, const regionList& metaRegions,
                            const pageCallback& onPage, const regionList& dataRegions,
                            std::vector<std::byte>* buffer = nullptr);

}  // namespace pagevault
