#pragma once

// The write-ahead page mapping of an open paged file: page id -> the
// replacement page that holds its committed copy. A changed page never
// overwrites the copy the last commit uses; it goes to a replacement page
// (or back home when its committed copy is a replacement). The mapping is
// stored as a chain of list pages of 14-byte entries (two 7-byte ids) and
// replaced as a whole by every commit that changes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pagevault/errors.h"
#include "pagevault/freelist.h"
#include "pagevault/pagingwriter.h"
#include "pagevault/region.h"

namespace pagevault {

using walMapping = std::unordered_map<PageID, PageID>;

inline constexpr std::size_t walHeaderSize = 12;
inline constexpr std::size_t walEntrySize = 14;
inline constexpr std::uint64_t defaultWALLimit = 1000;
// An id in 7 bytes.
inline constexpr PageID kMaxWALID = (PageID{1} << 56) - 1;

inline std::size_t walEntriesPerPage(std::size_t pageSize) { return (pageSize - walHeaderSize) / walEntrySize; }
// List pages a mapping of n entries needs.
inline std::uint64_t walPagesFor(std::size_t pageSize, std::uint64_t n) {
  const std::uint64_t per = walEntriesPerPage(pageSize);
  return (n + per - 1) / per;
}

// One writable transaction's changes to the mapping.
struct txWalState {
  pageSet free;      // pages whose committed replacement was released
  walMapping added;  // replacements made by this transaction
  std::uint64_t walLimit = defaultWALLimit;

  void Release(PageID id) {
    free.Add(id);
    added.erase(id);
  }
  void Set(PageID id, PageID replacement) { added[id] = replacement; }
  bool Updated() const { return !free.Empty() || !added.empty(); }
};

// The mapping's part of one commit.
struct walCommitState {
  txWalState* tx = nullptr;
  bool updated = false;
  bool checkpoint = false;
  walMapping mapping;  // after the commit
  regionList allocRegions;
  // The list pages' bytes: they must outlive the writes queued from them.
  std::vector<std::byte> pages;
};

class waLog {
 public:
  // The replacement of id, 0 when it has none.
  PageID Get(PageID id) const {
    auto it = mapping_.find(id);
    return it == mapping_.end() ? 0 : it->second;
  }
  const walMapping& Mapping() const { return mapping_; }
  const regionList& MetaPages() const { return metaPages_; }
  std::size_t Len() const { return mapping_.size(); }
  // Whether id is the replacement of a page. Only for the writable
  // transaction (it keeps an index, made at the first call after a
  // change).
  bool IsReplacement(PageID id) const;

  // The committed entries the transaction keeps, then its own; nothing
  // when it changed nothing.
  std::optional<walMapping> createMappingUpdate(const txWalState& tx) const;
  // Steps 1 to 4 of a commit's preparation: the mapping after the commit
  // and whether it checkpoints. The caller checkpoints and releases the old
  // list pages.
  walCommitState fileCommitPrepare(txWalState& tx) const;
  // Installs the commit's mapping; only while no reader is active.
  void Commit(walCommitState& cs);

  void Reset() {
    mapping_.clear();
    metaPages_ = regionList();
    replacements_.reset();
  }

 private:
  friend base::Status readWALMapping(waLog& log, const pageAccess& access, PageID first, std::uint64_t pageCount);

  walMapping mapping_;
  regionList metaPages_;
  // The replacements, sorted; none until asked for.
  mutable std::optional<std::vector<PageID>> replacements_;
};

// Loads the mapping at open from the chain starting at first (0: empty).
// Every list page and every id of an entry lies in [2, pageCount), a page
// holds at most walEntriesPerPage entries, no list page comes twice and no
// page has two entries; anything else is "write ahead metadata corrupted".
base::Status readWALMapping(waLog& log, const pageAccess& access, PageID first, std::uint64_t pageCount);

// Writes the mapping into the list pages of cs.allocRegions, each page to
// onPage; the bytes stay in cs.pages.
base::Status writeWAL(walCommitState& cs, std::size_t pageSize, const pageCallback& onPage);

}  // namespace pagevault
