// Changing the stored maximum size of an existing file at open: a grow (a
// larger size, or unbounded) or a shrink, each one initialisation
// transaction that writes a new meta page into the inactive slot; a shrink
// below free pages at the end of the file also gives those back.

#include <array>
#include <cstring>

#include "base/format.h"
#include "pagevault/file.h"
#include "pagevault/tx.h"

namespace pagevault {

base::Status File::withInitTx(const std::function<base::Status(txState&)>& step) {
  auto tx = beginTx(TxOptions{});
  if (!tx) return base::Unexpected(tx.error());
  txState& s = *tx->s_;
  locks_.Pending().Lock();
  locks_.Exclusive().Lock();
  base::Status st = step(s);
  (void)s.writeSync->Wait();
  locks_.Exclusive().Unlock();
  locks_.Pending().Unlock();
  if (!st) {
    // Rolls the allocator back and gives the writer a clean start.
    (void)tx->Close();
    return st;
  }
  // The step installed what it changed; nothing is left to roll back.
  s.reportStats(true);
  s.end();
  return {};
}

base::Status File::writeMeta(txState& tx, metaPage& meta) {
  meta.Finalize();
  std::array<std::byte, metaPageHeaderSize> buf{};
  std::memcpy(buf.data(), meta.Bytes().data(), metaPageHeaderSize);
  const int slot = 1 - metaActive_;
  writer_->Schedule(*tx.writeSync, static_cast<PageID>(slot), buf);
  writer_->Sync(*tx.writeSync, syncResetErr | syncDataOnly);
  if (auto st = tx.writeSync->Wait(); !st) {
    // The page may be on the disk although its sync failed.
    if (tx.writeSync->MetaWriteTried()) setBroken(st.error());
    return st;
  }
  meta_[slot] = meta;
  metaActive_ = slot;
  return {};
}

base::Result<std::pair<std::uint64_t, std::uint64_t>> File::initTxMaxSize(txState& tx, std::uint64_t newSize,
                                                                          bool prealloc) {
  const std::uint64_t limit = newSize / allocator_.pageSize;
  const std::uint64_t stored = limit * allocator_.pageSize;
  metaPage meta = ActiveMeta();
  meta.txid.Set(meta.txid.Get() + 1);
  meta.maxSize.Set(stored);
  if (prealloc) meta.flags.Set(meta.flags.Get() | metaFlagPrealloc);
  if (auto st = writeMeta(tx, meta); !st) {
    return base::Unexpected(MakeError({.op = "pagevault/tx-update-maxsize",
                                       .kind = ErrKind::TxFailed,
                                       .cause = st.error(),
                                       .ctx = FileCtx(path_),
                                       .msg = "failed to update the on disk max size header entry"}));
  }
  return std::pair{limit, stored};
}

base::Status File::initTxReleaseRegions(txState& tx) {
  allocator& a = allocator_;
  auto fail = [](base::Error cause) { return base::Unexpected(MakeError({.cause = std::move(cause)})); };
  allocCommitState cs;
  cs.tx = &tx.alloc;
  cs.updated = true;
  // The stored list's pages go back to the meta area, as a commit's do,
  // instead of leaking.
  a.fileCommitFreeStoredList(cs);
  if (auto st = a.fileCommitAlloc(cs); !st) return fail(st.error());
  std::vector<pageWrite> lists;
  const pageCallback collect = [&](PageID id, std::span<const std::byte> b) -> base::Status {
    lists.push_back({id, b});
    ++tx.accessStats.New;
    return {};
  };
  if (auto st = a.fileCommitSerialize(cs, collect); !st) return fail(st.error());
  if (!lists.empty()) writer_->Schedule(*tx.writeSync, lists);
  writer_->Sync(*tx.writeSync, syncDataOnly);
  metaPage meta = ActiveMeta();
  meta.txid.Set(meta.txid.Get() + 1);
  a.fileCommitMeta(meta, cs);
  if (auto st = writeMeta(tx, meta); !st) return fail(st.error());
  a.Commit(cs);
  return {};
}

base::Status File::growFile(const Options& opts) {
  auto fail = [&](base::Error cause) {
    return base::Unexpected(MakeError({.op = "pagevault/grow",
                                       .cause = std::move(cause),
                                       .ctx = FileCtx(path_),
                                       .msg = "failed to increase file size"}));
  };
  const bool prealloc = opts.Prealloc && opts.MaxSize / allocator_.pageSize > 0;
  std::pair<std::uint64_t, std::uint64_t> got;
  auto st = withInitTx([&](txState& tx) -> base::Status {
    auto r = initTxMaxSize(tx, opts.MaxSize, prealloc);
    if (!r) return base::Unexpected(r.error());
    got = *r;
    return {};
  });
  if (!st) return fail(st.error());
  allocator_.maxPages = got.first;
  allocator_.maxSize = got.second;
  if (prealloc) {
    // Reserved blocks: writes inside the bound cannot run out of space.
    const auto before = file_->Size();
    if (auto a = file_->Allocate(static_cast<std::int64_t>(got.second)); !a) {
      // What a failed allocation took stays allocated: give it back, or the
      // disk is left full.
      if (before) (void)file_->Truncate(*before);
      return fail(MakeError({.cause = a.error(), .msg = "unable to preallocate file"}));
    }
    if (auto m = mmapUpdate(); !m) return fail(MakeError({.cause = m.error()}));
  }
  return {};
}

base::Status File::shrinkFile(const Options& opts) {
  auto fail = [&](base::Error cause) {
    return base::Unexpected(MakeError({.op = "pagevault/shrink",
                                       .cause = std::move(cause),
                                       .ctx = FileCtx(path_),
                                       .msg = "failed to reduce the maximum file size"}));
  };
  // A size below one page would store 0, which means unbounded.
  if (opts.MaxSize / allocator_.pageSize * allocator_.pageSize < minRequiredFileSize) {
    return fail(MakeError(
        {.kind = ErrKind::InvalidParam, .msg = base::Sprintf("max size of %v bytes is too small", opts.MaxSize)}));
  }
  std::pair<std::uint64_t, std::uint64_t> got;
  auto st = withInitTx([&](txState& tx) -> base::Status {
    auto r = initTxMaxSize(tx, opts.MaxSize, false);
    if (!r) return base::Unexpected(r.error());
    got = *r;
    return {};
  });
  if (!st) return fail(st.error());
  allocator_.maxPages = got.first;
  allocator_.maxSize = got.second;
  const std::uint64_t limit = got.first;
  const region lastData = allocator_.data.list.LastRegion();
  const region lastMeta = allocator_.meta.list.LastRegion();
  const bool release =
      (lastData.count > 0 && lastData.End() == allocator_.data.endMarker && limit < allocator_.data.endMarker) ||
      (lastMeta.count > 0 && lastMeta.End() == allocator_.meta.endMarker && limit < allocator_.meta.endMarker);
  // The new size stands even when giving pages back fails; later commits
  // trim the file.
  if (release) (void)withInitTx([&](txState& tx) { return initTxReleaseRegions(tx); });
  return {};
}

}  // namespace pagevault
