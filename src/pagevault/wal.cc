/*
 * Keeps the committed page-to-replacement mapping in memory and moves it to and from its chain of
 * list pages. At open, readWALMapping checks the chain and fills the log. At commit,
 * fileCommitPrepare derives the next mapping without touching the log, writeWAL serialises it into
 * the pages of cs.allocRegions, which the caller sets in between, and Commit swaps it in. Until
 * that swap, lookups still answer from the previous commit.
 */
#include "pagevault/wal.h"

#include <algorithm>
#include <array>

#include "base/format.h"

#include "pagevault/layout.h"

namespace pagevault {

namespace {

using U56le = LEField<std::uint64_t, 7>;

base::Error corrupted(PageID id, std::string why = "out put bounds page id") {
  base::Error bounds = MakeError({.kind = ErrKind::InvalidPageID, .ctx = PageCtx(id), .msg = std::move(why)});
  return MakeError({.op = "pagevault/read-wal",
                    .kind = ErrKind::InvalidMetaPage,
                    .cause = bounds,
                    .msg = "write ahead metadata corrupted",
                    .damage = true});
}

}  // namespace

// Returns an empty mapping, not nullopt, when the transaction released the last entry, so that
// this still counts as a change. With {5: 9, 6: 10} committed, 5 freed and 6 set to 12, the result
// is {6: 12}.
std::optional<walMapping> waLog::createMappingUpdate(const txWalState& tx) const {
  if (!tx.Updated()) return std::nullopt;
  walMapping out;
  out.reserve(mapping_.size() + tx.added.size());
  for (const auto& [id, repl] : mapping_) {
    if (!tx.free.Has(id) && !tx.added.contains(id)) out.emplace(id, repl);
  }
  for (const auto& [id, repl] : tx.added) out[id] = repl;
  return out;
}

walCommitState waLog::fileCommitPrepare(txWalState& tx) const {
  walCommitState cs;
  cs.tx = &tx;
  std::optional<walMapping> next = createMappingUpdate(tx);
  const std::size_t entries = next ? next->size() : 0;
  // A walLimit of 0 turns checkpoints off. With the limit 1000, 999 entries stay in the log and
  // 1000 checkpoint; an unchanged transaction counts as 0 entries whatever the log holds.
  cs.checkpoint = tx.walLimit > 0 && entries >= tx.walLimit;
  cs.updated = cs.checkpoint || tx.Updated();
  // After a checkpoint only this transaction's own replacements remain in the mapping.
  if (cs.checkpoint) {
    cs.mapping = tx.added;
  } else if (next) {
    cs.mapping = std::move(*next);
  }
  return cs;
}

void waLog::Commit(walCommitState& cs) {
  if (!cs.updated) return;
  mapping_ = std::move(cs.mapping);
  metaPages_ = std::move(cs.allocRegions);
  // The sorted index describes the old mapping and would answer wrongly.
  replacements_.reset();
}

bool waLog::IsReplacement(PageID id) const {
  if (mapping_.empty()) return false;
  if (!replacements_) {
    std::vector<PageID>& r = replacements_.emplace();
    r.reserve(mapping_.size());
    for (const auto& [_, repl] : mapping_) r.push_back(repl);
    std::sort(r.begin(), r.end());
  }
  return std::binary_search(replacements_->begin(), replacements_->end(), id);
}

base::Status readWALMapping(waLog& log, const pageAccess& access, PageID first, std::uint64_t pageCount) {
  // Cleared first and filled only after the whole chain passes, so a corrupt chain leaves the log
  // empty, never half loaded.
  log.Reset();
  if (first == 0) return {};
  idList ids;
  pageSet seen;
  walMapping mapping;
  PageID id = first;
  for (;;) {
    if (id < 2 || id >= pageCount) return base::Unexpected(corrupted(id));
    // A list page met again: the chain loops.
    if (seen.Has(id)) return base::Unexpected(corrupted(id, "list page reached twice"));
    seen.Add(id);
    const std::span<const std::byte> page = access(id);
    if (page.size() < walHeaderSize) return base::Unexpected(corrupted(id));
    ids.Add(id);
    const PageID next = U64le::Load(page.subspan(0, 8));
    const std::uint32_t count = U32le::Load(page.subspan(8, 4));
    // A commit writes no list page without entries: an empty one (a zeroed
    // page) would silently drop every replacement and expose stale pages.
    if (count == 0) return base::Unexpected(corrupted(id, "list page without entries"));
    // Bounds the entry slices below: a 4096-byte page holds (4096 - 12) / 14 = 291 entries.
    if (count > walEntriesPerPage(page.size())) return base::Unexpected(corrupted(id));
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto e = page.subspan(walHeaderSize + i * walEntrySize, walEntrySize);
      const PageID pid = U56le::Load(e.subspan(0, 7));
      const PageID repl = U56le::Load(e.subspan(7, 7));
      if (pid < 2 || pid >= pageCount || repl < 2 || repl >= pageCount) return base::Unexpected(corrupted(id));
      // One entry per page: a second would leave one replacement owned by
      // nobody.
      if (!mapping.emplace(pid, repl).second) {
        return base::Unexpected(corrupted(id, base::Sprintf("second entry for page %v", pid)));
      }
    }
    if (next == 0) break;
    id = next;
  }
  log.mapping_ = std::move(mapping);
  log.metaPages_ = ids.Regions();
  log.replacements_.reset();
  return {};
}

base::Status writeWAL(walCommitState& cs, std::size_t pageSize, const pageCallback& onPage) {
  pagingWriter w(cs.allocRegions.PageIDs().IDs(), pageSize, 0, onPage);
  auto run = [&]() -> base::Status {
    std::array<std::byte, walEntrySize> entry{};
    for (const auto& [id, repl] : cs.mapping) {
      U56le::Store(std::span(entry).first(7), id);
      U56le::Store(std::span(entry).subspan(7), repl);
      if (auto st = w.Write(entry); !st) return st;
    }
    return w.Flush();
  };
  // The buffer is taken even when a write fails, since writes already queued through onPage may
  // still point into it.
  base::Status st = run();
  cs.pages = std::move(w).TakeBuffer();
  return st;
}

}  // namespace pagevault
