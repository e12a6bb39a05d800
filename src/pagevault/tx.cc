/*
 * Carries a transaction from begin to end, along with the page objects it hands out. Beginning
 * takes a lock and copies the root, the data end and the readable map length from the active meta
 * page and the file; page reads and allocations then work against that state. Changes collect in
 * the transaction's alloc and wal records and in dirty pages, and are queued to the file's writer
 * on a flush or at commit. A commit writes pages and lists, syncs, writes the other meta page,
 * syncs again, and then switches the in-memory state over; a commit that fails before that switch
 * goes through the rollback. Every ending passes through finishWith and end, which drop page
 * contents and release the lock last.
 */
#include "pagevault/tx.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/format.h"
#include "pagevault/invariant/invariant.h"

namespace pagevault {

namespace {

// Whether page lies in one of runs, which are sorted by start.
bool inRuns(const regionList& runs, PageID page) {
  // The search finds the first run that starts past the page, so the run just before it is the
  // sole candidate. With runs starting at 5 and 20, page 7 lands on the run at 20 and the one at 5
  // is tested. Page 3, or an empty list, gives begin() and the answer is no.
  auto it = std::upper_bound(runs.begin(), runs.end(), page, [](PageID v, const region& r) { return v < r.id; });
  return it != runs.begin() && std::prev(it)->InRange(page);
}

}  // namespace

// --- begin ---

base::Result<Tx> File::Begin() { return beginTx(TxOptions{}); }
base::Result<Tx> File::BeginReadonly() { return beginTx(TxOptions{.Readonly = true}); }
base::Result<Tx> File::BeginWith(const TxOptions& opts) { return beginTx(opts); }

// The refusal of a writable transaction on a readonly file comes before the lock, so that path has
// nothing to release. Past the lock, each failing return has to unlock by hand; on success the
// lock belongs to the txState, and end() releases it.
base::Result<Tx> File::beginTx(const TxOptions& opts) {
  invariant::Checkf(!closed_ && file_ != nullptr, "transaction on a closed file");
  const bool ro = opts.Readonly;
  if (!ro && readonly_) {
    return base::Unexpected(MakeError({.op = "pagevault/begin-tx",
                                       .kind = ErrKind::InvalidOp,
                                       .ctx = FileCtx(path_),
                                       .msg = "can not start writable transaction on readonly file"}));
  }
  locker& l = locks_.TxLock(ro);
  l.Lock();
  if (!ro) {
    // Read under the reserved view: only a writable transaction sets it.
    if (std::optional<base::Error> why = Broken()) {
      l.Unlock();
      return base::Unexpected(MakeError(
          {.op = "pagevault/begin-tx",
           .kind = ErrKind::TxFailed,
           .cause = *why,
           .ctx = FileCtx(path_),
           .msg = base::Sprintf("a failed commit may have reached the file '%v'; reopen it before writing", path_)}));
    }
  }
  auto s = std::make_unique<txState>();
  s->flags.readonly = ro;
  s->flags.active = true;
  s->file = this;
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because the ids need
  // only be distinct. This number names the transaction in errors and Tx::ID; the counter stored
  // in the meta page is a different one, raised in commitChanges.
  s->txid = txids_.fetch_add(1, std::memory_order_relaxed) + 1;
  s->lock = &l;
  // Root and data end are copied, so a reader keeps its own values even when a later commit makes
  // the other meta page active.
  const metaPage& m = ActiveMeta();
  s->rootID = m.root.Get();
  s->dataEndID = m.dataEndMarker.Get();
  // Taken under the transaction's view: the map changes only under the
  // exclusive one.
  s->mapEnd = readableMap();
  if (!ro) {
    // A readonly transaction leaves writeSync null. The paths that use it must therefore be
    // reached through canWrite or through the writable branch of finishWith.
    s->writeSync = std::make_unique<txWriteSync>();
    s->alloc = allocator_.BeginTx(opts.EnableOverflowArea, opts.MetaAreaGrowPercentage);
    s->wal.walLimit = opts.WALLimit == 0 ? defaultWALLimit : opts.WALLimit;
  }
  if (observer_ != nullptr) {
    s->tsStart = std::chrono::steady_clock::now();
    observer_->OnTxBegin(ro);
  }
  return Tx(std::move(s));
}

// --- txState ---

errorCtx txState::ctx() const {
  // Once end() has cleared the file pointer, the context carries the transaction id without the
  // path.
  errorCtx c = file != nullptr ? FileCtx(file->path_) : errorCtx();
  c.SetTx(txid);
  return c;
}

base::Error txState::err(const char* op, std::optional<ErrKind> kind, std::string msg,
                         std::optional<base::Error> cause, bool damage) const {
  ErrorInfo info{.op = op, .cause = std::move(cause), .ctx = ctx(), .msg = std::move(msg), .damage = damage};
  if (kind) info.kind = *kind;
  return MakeError(std::move(info));
}

// Readonly is tested before finished, so a readonly transaction that has ended still reports
// TxReadOnly here, not TxFinished.
base::Status txState::canWrite(const char* op) const {
  if (flags.readonly) {
    return base::Unexpected(err(op, ErrKind::TxReadOnly, "no write operation on read only transaction allowed"));
  }
  if (!flags.active) {
    return base::Unexpected(err(op, ErrKind::TxFinished, "no write operation on finished transactions allowed"));
  }
  return {};
}

std::string txState::boundsText(PageID id) const {
  // Tells a page inside the map but past the file's readable end from one past the map altogether.
  // With 4096-byte pages, a map of 40960 bytes and mapEnd 20480, pages 5 to 9 get the cut-file
  // text and page 10 the plain one. The test for zero guards the divisions.
  const std::uint64_t ps = file->allocator_.pageSize;
  if (ps != 0 && id < file->mapped_.size() / ps && id >= mapEnd / ps) {
    return base::Sprintf("page lies past the end of the file, which was cut to %v bytes", mapEnd);
  }
  return "out put bounds page id";
}

base::Result<Page*> txState::getPage(const char* op, PageID id) {
  if (!flags.active) {
    return base::Unexpected(err(op, ErrKind::TxFinished, "no read operation on finished transactions allowed"));
  }
  // A writer is bounded by the allocator's live end marker, so it can reach pages it has just
  // allocated; a reader stays with the marker it copied at begin. Ids 0 and 1 are refused because
  // they are the two meta page slots that commitChanges writes.
  const PageID end = flags.readonly ? dataEndID : file->allocator_.data.endMarker;
  if (id < 2 || id >= end) {
    base::Error bounds =
        MakeError({.kind = ErrKind::InvalidPageID, .ctx = PageCtx(id), .msg = "out put bounds page id"});
    return base::Unexpected(err(op, std::nullopt, "", bounds));
  }
  if (!flags.readonly && (alloc.data.freed.Has(id) || alloc.meta.freed.Has(id))) {
    base::Error e = err(op, ErrKind::InvalidOp, "trying to access an already freed page");
    return base::Unexpected(e);
  }
  // Asking twice for an id gives the same Page, so its dirty, freed and flushed flags hold for
  // every caller in the transaction.
  if (auto it = pages.find(id); it != pages.end()) return it->second.get();
  PageID ondisk = id;
  // The page keeps its own id, and only the place its bytes are read from moves. If the committed
  // mapping sends 12 to 40, the Page has id 12 and on-disk id 40. A result of 0 means there is no
  // replacement.
  if (PageID r = file->wal_.Get(id); r != 0) ondisk = r;
  // The Page constructor is private, which make_unique could not reach, so the object is created
  // with a plain new.
  auto [it, _] = pages.emplace(id, std::unique_ptr<Page>(new Page(this, id, ondisk)));
  return it->second.get();
}

// Returns 0 when the meta area has no page to give; the mapping entry is recorded only on success.
PageID txState::allocWALID(PageID id) {
  const PageID r = file->allocator_.WALPageAllocator().Alloc(alloc);
  if (r != 0) wal.Set(id, r);
  return r;
}

void txState::freeWALID(PageID id, PageID replacement) {
  // A checkpoint may have released it already; a page has one committed
  // replacement, released once.
  if (wal.free.Has(id)) return;
  file->allocator_.MetaAllocator().Free(alloc, replacement);
  wal.Release(id);
}

// Copies replaced pages back to their own ids and releases the replacements, so the mapping can
// shrink. After a run that queued copies, the flag turns further calls into no-ops, which lets
// commitChanges call this even when the user already has.
base::Status txState::doCheckpointWAL() {
  if (flags.checkpoint) return {};
  std::vector<std::pair<PageID, PageID>> entries;
  for (const auto& [id, repl] : file->wal_.Mapping()) {
    // Two kinds of entries are left out: those whose replacement this transaction has already
    // released, and those with a dirty page, whose own flush writes to the home id and releases
    // the replacement.
    if (wal.free.Has(id)) continue;
    auto it = pages.find(id);
    if (it == pages.end() || !it->second->dirty_) entries.emplace_back(id, repl);
  }
  if (entries.empty()) return {};
  std::sort(entries.begin(), entries.end());
  const std::size_t ps = file->allocator_.pageSize;
  // Each entry's source must lie in the map before anything is queued.
  for (const auto& [id, repl] : entries) {
    if (file->mmapedPage(repl, mapEnd).empty()) {
      base::Error bounds = MakeError({.kind = ErrKind::InvalidPageID, .ctx = PageCtx(repl), .msg = boundsText(repl)});
      return base::Unexpected(
          err("pagevault/tx-checkpoint", ErrKind::InvalidMetaPage, "invalid WAL mapping", bounds, true));
    }
  }
  // The buffer gets its full size before any slot is taken, because the queued writes hold spans
  // into it and growing it later would move the bytes under them. With 4096-byte pages, entry 2
  // uses bytes 8192 to 12287.
  checkpointBuf.assign(entries.size() * ps, std::byte{0});
  std::vector<pageWrite> writes;
  writes.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [id, repl] = entries[i];
    std::span<std::byte> slot = std::span(checkpointBuf).subspan(i * ps, ps);
    const std::span<const std::byte> src = file->mmapedPage(repl, mapEnd);
    std::memcpy(slot.data(), src.data(), ps);
    ++accessStats.Read;
    writes.push_back({id, slot});
    freeWALID(id, repl);
  }
  file->writer_->Schedule(*writeSync, writes);
  flags.checkpoint = true;
  return {};
}

// One failing page does not stop the loop; the first error is kept and returned at the end. Pages
// that are clean or already flushed add nothing, so a Tx::Flush followed by a commit queues each
// page's write once.
base::Status txState::flushAll(const char* op) {
  std::vector<pageWrite> batch;
  std::optional<base::Error> first;
  for (auto& [id, p] : pages) {
    if (auto st = p->doFlush(op, &batch); !st && !first) first = st.error();
  }
  // Pages marked flushed are queued even after a failure: their writes are
  // what a rollback waits for.
  if (!batch.empty()) file->writer_->Schedule(*writeSync, batch);
  if (first) return base::Unexpected(*first);
  return {};
}

// The order of steps is what makes a commit atomic: everything the new meta page refers to is
// synced before that page is written, and the in-memory state changes only after the meta page's
// own sync has succeeded. An error before that point leads to a rollback, one after it does not.
base::Status txState::commitChanges() {
  File& f = *file;
  allocator& a = f.allocator_;
  const std::size_t ps = a.pageSize;
  f.locks_.Pending().Lock();
  // These locals live outside the lambda because they must outlast it: the flags tell the code
  // below how far the commit got, and queued writes may still read the buffers until the writer
  // has been waited for.
  bool waited = false;
  bool installed = false;
  bool metaTried = false;
  walCommitState walCS;
  allocCommitState allocCS;
  std::array<std::byte, metaPageHeaderSize> metaBuf{};
  std::vector<pageWrite> lists;

  // Wrapped in a lambda so that every early return still reaches the draining of the writer, the
  // release of the pending lock and the choice between keeping and rolling back.
  auto run = [&]() -> base::Status {
    // Before any write: list pages taken from a miscounted area could be
    // pages in use.
    if (auto st = a.CheckMetaArea(); !st) {
      return base::Unexpected(err("pagevault/tx-commit", std::nullopt, "", st.error()));
    }
    if (auto st = flushAll("pagevault/page-flush"); !st) {
      return base::Unexpected(err("pagevault/tx-commit", std::nullopt, "failed to flush dirty pages", st.error()));
    }
    // The mapping after this commit; at the limit, unchanged replacements
    // are copied home and the mapping keeps only this commit's own.
    walCS = f.wal_.fileCommitPrepare(wal);
    if (walCS.checkpoint) {
      if (auto st = doCheckpointWAL(); !st) return st;
    }
    // The old mapping's list pages go back to the meta area, since a changed mapping is written
    // out as a new list.
    if (walCS.updated) a.MetaAllocator().FreeRegions(alloc, f.wal_.MetaPages());
    allocCS = a.fileCommitBegin(alloc);

    // Works on a copy of the active meta page; the active one stays as it is until the new one is
    // durable.
    metaPage meta = f.ActiveMeta();
    meta.txid.Set(meta.txid.Get() + 1);
    meta.root.Set(rootID);

    if (walCS.updated) {
      const std::uint64_t n = walPagesFor(ps, walCS.mapping.size());
      if (n > 0) {
        std::optional<regionList> regions = a.MetaAllocator().AllocRegions(alloc, n);
        if (!regions) {
          return base::Unexpected(MakeError({.op = "pagevault/commit-alloc-wal",
                                             .kind = ErrKind::OutOfMemory,
                                             .msg = "not enough space to allocate write ahead meta pages"}));
        }
        walCS.allocRegions = std::move(*regions);
      }
    }
    // Taking pages for the mapping list changes the free lists even when the transaction allocated
    // nothing else, so the free lists must then be stored anew and their old stored pages given
    // back.
    if (!walCS.allocRegions.Empty() && !allocCS.updated) {
      allocCS.updated = true;
      a.fileCommitFreeStoredList(allocCS);
    }
    if (auto st = a.fileCommitAlloc(allocCS); !st) return st;

    // List pages are gathered first and queued together once both serializers have succeeded; each
    // counts as a new page in the statistics.
    const pageCallback collect = [&](PageID id, std::span<const std::byte> b) -> base::Status {
      lists.push_back({id, b});
      ++accessStats.New;
      return {};
    };
    if (walCS.updated) {
      if (auto st = writeWAL(walCS, ps, collect); !st) return st;
    }
    if (auto st = a.fileCommitSerialize(allocCS, collect); !st) return st;
    if (!lists.empty()) f.writer_->Schedule(*writeSync, lists);
    // Everything so far is on the disk before the meta page is written.
    f.writer_->Sync(*writeSync, syncDataOnly);

    // The meta page points at the first page of the mapping list, or holds 0 when there is no
    // list.
    if (walCS.updated) meta.wal.Set(walCS.allocRegions.Empty() ? 0 : walCS.allocRegions[0].id);
    a.fileCommitMeta(meta, allocCS);
    // Must follow the last change to a field and precede the copy, since the writer gets the bytes
    // in metaBuf and not this object.
    meta.Finalize();
    std::memcpy(metaBuf.data(), meta.Bytes().data(), metaPageHeaderSize);
    // The two meta pages take turns: with slot 1 active, slot 0 is written. The last commit's meta
    // page is never overwritten, so it still describes a complete state if this write fails
    // halfway.
    const int slot = 1 - f.metaActive_;
    f.writer_->Schedule(*writeSync, static_cast<PageID>(slot), metaBuf);
    f.writer_->Sync(*writeSync, syncResetErr | syncDataOnly);

    waited = true;
    // Errors of the earlier queued writes and syncs surface here too. MetaWriteTried separates a
    // failure before the meta page was attempted, which a plain rollback undoes, from one where
    // its bytes may be on the disk.
    if (auto st = writeSync->Wait(); !st) {
      metaTried = writeSync->MetaWriteTried();
      return st;
    }

    // From here the commit is durable and only memory is brought into line. The mapping and the
    // active meta page change under the exclusive lock because readers look at both without
    // copying them.
    a.Commit(allocCS);
    f.locks_.Exclusive().Lock();
    f.wal_.Commit(walCS);
    f.meta_[slot] = meta;
    f.metaActive_ = slot;
    installed = true;

    // Fits the file to the new state. A file over its maximum is cut, but not below the pages in
    // use or the end markers held in the alloc state. With a maximum of 100 pages, 120 needed, end
    // markers at 130 and a size of 150, the file is cut to 130 pages. Otherwise a map too short
    // for the needed pages is renewed, and failing that the size estimate is raised to at least
    // what is needed.
    const std::uint64_t need = a.PageCount() * ps;
    const auto size = static_cast<std::uint64_t>(f.sizeEstimate_);
    if (a.maxSize > 0 && size > std::max(a.maxSize, need)) {
      const std::uint64_t began = std::max(alloc.data.endMarker, alloc.meta.endMarker) * ps;
      const std::uint64_t target = std::max({a.maxSize, need, began});
      if (size > target) return f.truncate(static_cast<std::int64_t>(target));
    } else if (f.mapped_.size() < need) {
      return f.mmapUpdate();
    } else {
      f.sizeEstimate_ = static_cast<std::int64_t>(std::max(size, need));
    }
    return {};
  };

  base::Status st = run();
  // A failure before the wait can leave writes queued. They are drained here, while the pending
  // lock is still held, and a writer error is reset by an extra sync.
  if (!st && !waited) {
    // The next transaction starts with a clean writer.
    if (!writeSync->Wait()) {
      f.writer_->Sync(*writeSync, syncResetErr | syncDataOnly);
      (void)writeSync->Wait();
    }
  }
  f.locks_.Pending().Unlock();

  if (st) {
    f.stats_.Size = static_cast<std::uint64_t>(f.sizeEstimate_);
    f.stats_.MetaArea = a.metaTotal;
    f.stats_.MetaAllocated = a.MetaAllocated();
    // Pages moved to the meta area leave the data count just as freed ones do. The comparison
    // comes before the subtraction because the values are unsigned: 10 held, 3 grown and 5 shrunk
    // give 8, while 1 held, 0 grown and 5 shrunk give 0 and not a huge number.
    const std::uint64_t grown = alloc.stats.data.alloc;
    const std::uint64_t shrunk = alloc.stats.data.freed + alloc.stats.toMeta;
    f.stats_.DataAllocated = f.stats_.DataAllocated + grown >= shrunk ? f.stats_.DataAllocated + grown - shrunk : 0;
    reportStats(true);
    return {};
  }
  if (installed) {
    // The new state is durable and in effect: it stays, but the file's
    // size or map is not what it should be.
    f.setBroken(st.error());
    return st;
  }
  if (metaTried) {
    // The meta page may have reached the disk although its sync failed:
    // pages it refers to must not be handed out again.
    f.setBroken(st.error());
  }
  // Has to come after setBroken: rollbackChanges looks at Broken() to decide whether the file may
  // be shortened.
  rollbackChanges();
  return st;
}

// Shared by an explicit rollback, a close and a failed commit. The writer is drained first, then
// the allocator gets its earlier state back, and last the file may shrink to match. The statistics
// go out before any of this, while the alloc record still holds its counts.
void txState::rollbackChanges() {
  File& f = *file;
  reportStats(false);
  // Queued writes still read this transaction's buffers.
  if (!writeSync->Wait()) {
    // Its failed writes touched nothing a committed state uses.
    f.writer_->Sync(*writeSync, syncResetErr | syncDataOnly);
    (void)writeSync->Wait();
  }
  f.allocator_.Rollback(alloc);
  // A meta page that may be on the disk may refer to pages past the
  // restored end: the file keeps them.
  if (f.Broken()) return;
  const bool prealloc = (f.ActiveMeta().flags.Get() & metaFlagPrealloc) != 0;
  std::optional<std::uint64_t> trim = f.allocator_.RollbackTrimSize(prealloc);
  // Shortening is best effort. With no trim size, an unreadable file size or a file already at or
  // below the target, the file is left alone, and it is never extended here. The recorded sizes
  // change only if the truncation worked.
  if (!trim) return;
  auto size = f.file_->Size();
  if (!size || static_cast<std::uint64_t>(*size) <= *trim) return;
  // Without unmapping: readers may hold views, and nothing committed lies
  // above the restored end.
  if (f.file_->Truncate(static_cast<std::int64_t>(*trim))) {
    f.size_ = f.sizeEstimate_ = static_cast<std::int64_t>(*trim);
  }
}

void txState::reportStats(bool commit) {
  Observer* o = file != nullptr ? file->observer_ : nullptr;
  if (o == nullptr) return;
  TxStats s;
  s.Readonly = flags.readonly;
  s.Commit = commit;
  s.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - tsStart);
  s.Accessed = accessStats.Read;
  if (flags.readonly) {
    s.Total = accessStats.Read;
  } else {
    s.Total = accessStats.Read + accessStats.New + accessStats.Update;
    s.Allocated = alloc.stats.data.alloc;
    // On a commit, pages that went to the meta area are not counted as allocated data pages: 10
    // allocated with 4 moved reports 6. A rollback reports the full 10.
    if (commit) s.Allocated = s.Allocated >= alloc.stats.toMeta ? s.Allocated - alloc.stats.toMeta : 0;
    s.Freed = alloc.stats.data.freed;
    s.Written = accessStats.New + accessStats.Update;
    s.Updated = accessStats.Update;
  }
  o->OnTxClose(file->stats_, s);
}

// The single way a transaction ends. On one that has already ended, an empty wrapKind means quiet
// success, which Close relies on, while Commit and Rollback pass a kind and get an error. A commit
// that fails ends the transaction as well, so it cannot be tried again.
base::Status txState::finishWith(const char* op, std::optional<ErrKind> wrapKind, bool commit) {
  if (!flags.active) {
    if (!wrapKind) return {};
    base::Error closed = MakeError({.kind = ErrKind::TxFinished, .msg = "transaction is already closed"});
    return base::Unexpected(err(op, *wrapKind, "", closed));
  }
  base::Status st;
  if (flags.readonly) {
    // A readonly transaction has nothing to commit; it reports Commit as false even when it is
    // ended through Tx::Commit.
    reportStats(false);
  } else if (commit) {
    st = commitChanges();
  } else {
    rollbackChanges();
  }
  std::optional<base::Error> e = st ? std::nullopt : std::optional<base::Error>(st.error());
  const ErrKind kind = commit ? ErrKind::TxCommitFail : ErrKind::TxRollbackFail;
  // Built before end(), which clears the file pointer that ctx() takes the path from.
  base::Error wrapped = e ? err(op, kind, "", *e) : base::Error("");
  end();
  if (e) return base::Unexpected(wrapped);
  return {};
}

// Runs after all queued writes have been waited for, since it frees the buffers they read. Page
// views are cleared because the map may change once the lock is gone. The unlock comes last: after
// it another transaction may start at once. The id and the root stay, so ID() and Root() still
// answer.
void txState::end() {
  flags.active = false;
  // Page objects stay for the pointers callers hold; their contents go.
  for (auto& [id, p] : pages) {
    p->bytes_ = {};
    p->own_.reset();
  }
  alloc = txAllocState{};
  wal = txWalState{};
  checkpointBuf.clear();
  checkpointBuf.shrink_to_fit();
  writeSync.reset();
  file = nullptr;
  locker* l = lock;
  lock = nullptr;
  if (l != nullptr) l->Unlock();
}

// --- Tx ---

Tx::Tx(std::unique_ptr<txState> s) : s_(std::move(s)) {}
// Moving a Tx moves only the pointer; the txState stays where it is, so the tx_ pointers in its
// pages remain valid.
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
Tx::~Tx() { (void)Close(); }

bool Tx::Active() const { return s_ && s_->flags.active; }
bool Tx::Readonly() const { return s_ && s_->flags.readonly; }
std::uint64_t Tx::ID() const { return s_ ? s_->txid : 0; }
std::uint32_t Tx::PageSize() const { return s_ && s_->file ? s_->file->PageSize() : 0; }
PageID Tx::Root() const { return s_ ? s_->rootID : 0; }
// For a writer the value grows as it allocates pages; for a reader it is fixed at begin. Once the
// transaction has ended it is 0, so a loop bounded by it does not run.
PageID Tx::DataEnd() const {
  if (!s_ || !s_->flags.active) return 0;
  return s_->flags.readonly ? s_->dataEndID : s_->file->allocator_.data.endMarker;
}
void Tx::SetRoot(PageID id) {
  // Held in memory until commitChanges copies it into the new meta page; a rollback leaves the
  // stored root as it was.
  if (s_) s_->rootID = id;
}

// Computes the complement: every id from 2 up to the data end that no free or meta area run
// covers. Two checks come before the list is built, one on the meta area's total and one on the
// number of pages the file can hold.
base::Result<std::vector<PageID>> Tx::UsedDataPages() {
  const char* op = "pagevault/tx-used-data-pages";
  if (auto st = s_->canWrite(op); !st) return base::Unexpected(st.error());
  // Even a page that was only read counts as touched, because getPage adds it to the same table as
  // changed pages.
  if (s_->alloc.Updated() || !s_->pages.empty()) {
    return base::Unexpected(s_->err(op, ErrKind::InvalidOp, "the transaction has touched pages already"));
  }
  const File& f = *s_->file;
  const allocator& a = f.allocator_;
  // Worked on runs, never page by page: the runs come from the file, and a
  // damaged one may span billions of pages.
  auto owned = ownedRuns(a, f.wal_);
  if (!owned) return base::Unexpected(s_->err(op, ErrKind::InvalidOp, "", owned.error()));
  const std::vector<ownedRun>& runs = *owned;
  if (const std::uint64_t metaPages = metaPagesOf(runs); metaPages != a.metaTotal) {
    return base::Unexpected(s_->err(
        op, ErrKind::InvalidOp,
        base::Sprintf("the meta area's pages (%v) do not add up to its total of %v", metaPages, a.metaTotal)));
  }
  // The file holds every page it grew to, but for what a failed commit
  // grew by; used pages far past its size are an end marker damaged, and
  // their list would not fit in memory.
  const PageID end = a.data.endMarker;
  std::uint64_t unused = 0;
  for (const ownedRun& r : runs) {
    const PageID lo = std::max<PageID>(r.pages.Start(), 2);
    const PageID hi = std::min(r.pages.End(), end);
    if (lo < hi) unused += hi - lo;
  }
  // Runs are clipped to the range from 2 to the end before they are counted, and the min keeps the
  // unsigned result from wrapping. With end 20 and runs 5 to 7 and 15 to 29, 3 + 5 ids are unused,
  // which leaves 18 - 8 = 10.
  const std::uint64_t count = end > 2 ? end - 2 - std::min(unused, end - 2) : 0;
  const std::uint64_t held = static_cast<std::uint64_t>(std::max<std::int64_t>(f.size_, 0)) / a.pageSize;
  // The limit is twice the pages held plus 64, so a file of 100 pages allows up to 264 used ones.
  if (count > 2 * held + 64) {
    return base::Unexpected(s_->err(
        op, ErrKind::InvalidOp,
        base::Sprintf("the data area's %v pages in use pass the %v pages the file holds", count, held)));
  }
  std::vector<PageID> used;
  used.reserve(count);
  // Walks the gaps between runs, which must be ordered by start. For end 20 and runs 5 to 7 and 15
  // to 29 this gives 2 to 4 and then 8 to 14. The max keeps next from moving back when runs
  // overlap.
  PageID next = 2;
  for (const ownedRun& r : runs) {
    for (PageID id = next; id < std::min(r.pages.Start(), end); ++id) used.push_back(id);
    next = std::max(next, r.pages.End());
  }
  for (PageID id = next; id < end; ++id) used.push_back(id);
  return used;
}

bool Tx::WALPage(PageID id) {
  if (!s_ || !s_->flags.active) return false;
  txState& s = *s_;
  // The committed mapping changes only while no transaction reads it
  // (under the exclusive view), so a copy of it serves this transaction.
  const waLog& wal = s.file->wal_;
  // The sorted copy is built on the first call, so later calls cost a binary search instead of a
  // pass over the mapping.
  if (!s.walCopies) {
    std::vector<PageID>& c = s.walCopies.emplace();
    c.reserve(wal.Len());
    for (const auto& [_, repl] : wal.Mapping()) c.push_back(repl);
    std::sort(c.begin(), c.end());
  }
  if (std::binary_search(s.walCopies->begin(), s.walCopies->end(), id) || inRuns(wal.MetaPages(), id)) return true;
  // Replacements made by this transaction's own flushes are not in the sorted copy, and more may
  // come with each flush, so they are scanned directly.
  for (const auto& [_, repl] : s.wal.added) {
    if (repl == id) return true;
  }
  return false;
}

base::Status Tx::Close() {
  if (!s_) return {};
  // An ended transaction passes no kind, which makes a second Close, or the destructor after a
  // Commit, succeed quietly.
  return s_->finishWith("pagevault/tx-close", s_->flags.active ? std::optional(ErrKind::TxRollbackFail) : std::nullopt,
                        false);
}

base::Status Tx::Commit() { return s_->finishWith("pagevault/tx-commit", ErrKind::TxCommitFail, true); }
base::Status Tx::Rollback() { return s_->finishWith("pagevault/tx-rollback", ErrKind::TxRollbackFail, false); }

base::Status Tx::Flush() {
  if (auto st = s_->canWrite("pagevault/tx-flush"); !st) return st;
  return s_->flushAll("pagevault/page-flush");
}

base::Status Tx::CheckpointWAL() {
  if (auto st = s_->canWrite("pagevault/tx-checkpoint"); !st) return st;
  return s_->doCheckpointWAL();
}

base::Result<Page*> Tx::GetPage(PageID id) { return s_->getPage("pagevault/tx-access-page", id); }

base::Result<Page*> Tx::RootPage() {
  // Ids 0 and 1 are meta page slots and stand for no root, so the caller must be ready for a
  // successful result that holds a null pointer. The finished test is repeated here because this
  // path never reaches getPage, which has its own.
  if (s_->rootID < 2) {
    if (!s_->flags.active) {
      return base::Unexpected(s_->err("pagevault/tx-access-root", ErrKind::TxFinished,
                                      "no read operation on finished transactions allowed"));
    }
    return static_cast<Page*>(nullptr);
  }
  return s_->getPage("pagevault/tx-access-root", s_->rootID);
}

base::Result<Page*> Tx::Alloc() {
  // Checked here as well as in AllocN so that the error names the single-page operation.
  auto pages = s_->canWrite("pagevault/tx-alloc-page");
  if (!pages) return base::Unexpected(pages.error());
  auto r = AllocN(1);
  if (!r) {
    // A damaged free list is told as it is.
    if (const ErrorInfo* info = InfoOf(r.error()); info && info->kind == ErrKind::InvalidMetaPage) {
      return base::Unexpected(r.error());
    }
    // The single-page form names its own op.
    return base::Unexpected(s_->err("pagevault/tx-alloc-page", ErrKind::OutOfMemory,
                                    "not enough memory to allocate 1 data page(s)"));
  }
  return r->front();
}

base::Result<std::vector<Page*>> Tx::AllocN(std::int64_t n) {
  if (auto st = s_->canWrite("pagevault/tx-alloc-pages"); !st) return base::Unexpected(st.error());
  std::vector<Page*> out;
  // Asking for zero or fewer pages succeeds with an empty list.
  if (n <= 0) return out;
  txState& s = *s_;
  out.reserve(static_cast<std::size_t>(n));
  // A damaged free list may name a page this transaction holds in use;
  // handing it out again would drop the bytes its holder still reads.
  PageID inUse = 0;
  // The callback gets whole runs, each a first id and a count, and turns them into Page objects as
  // they are taken. A result of 0 means the request could not be met.
  const std::uint64_t got = s.file->allocator_.DataAllocator().AllocRegionsWith(
      s.alloc, static_cast<std::uint64_t>(n), [&](PageID id, std::uint32_t count) {
        for (PageID p = id; p < id + count; ++p) {
          // The lookup creates an empty slot for an id not seen before, which the last branch
          // below then fills.
          auto& slot = s.pages[p];
          if (slot && !slot->freed_) {
            if (inUse == 0) inUse = p;
            continue;
          }
          if (slot) {
            // A page this transaction made and freed again comes back.
            Page& pg = *slot;
            // Assigned in place, so a pointer the caller kept from before the free refers to the
            // fresh page.
            pg = Page(&s, p, p);
          } else {
            slot.reset(new Page(&s, p, p));
          }
          slot->new_ = true;
          out.push_back(slot.get());
        }
      });
  if (got == 0) {
    return base::Unexpected(s.err("pagevault/tx-alloc-pages", ErrKind::OutOfMemory,
                                  base::Sprintf("not enough memory to allocate %v data page(s)", n)));
  }
  // Reported only after the allocator has finished, so the pages taken in this call stay in the
  // transaction's alloc state until it ends. Page 0 can serve as the mark for none because it is a
  // meta page.
  if (inUse != 0) {
    return base::Unexpected(s.err("pagevault/tx-alloc-pages", ErrKind::InvalidMetaPage,
                                  base::Sprintf("the free list holds page %v, which is in use", inUse), std::nullopt,
                                  true));
  }
  return out;
}

// --- Page ---

bool Page::Readonly() const { return tx_->flags.readonly; }
bool Page::Writable() const { return !tx_->flags.readonly; }

base::Error Page::pageErr(const char* op, ErrKind kind, std::string msg) const {
  errorCtx c = tx_->ctx();
  c.SetPage(id_);
  return MakeError({.op = op, .kind = kind, .ctx = c, .msg = std::move(msg)});
}

base::Status Page::canRead(const char* op) const {
  if (!tx_->flags.active) {
    return base::Unexpected(pageErr(op, ErrKind::TxFinished, "no read operation on finished transactions allowed"));
  }
  return {};
}

// Repeats the transaction's refusal with the page id added, keeping its kind and message. A
// flushed page is refused because its queued write reads the page's bytes directly, and a change
// now could reach the disk half made.
base::Status Page::canWrite(const char* op) const {
  if (auto st = tx_->canWrite(op); !st) {
    errorCtx c = tx_->ctx();
    c.SetPage(id_);
    const ErrorInfo* in = InfoOf(st.error());
    return base::Unexpected(MakeError({.op = op, .kind = in->kind, .ctx = c, .msg = in->msg}));
  }
  if (freed_) return base::Unexpected(pageErr(op, ErrKind::InvalidOp, "page is already freed"));
  if (flushed_) return base::Unexpected(pageErr(op, ErrKind::InvalidOp, "page is already flushed"));
  return {};
}

// Reads at the on-disk id, so a page with a replacement shows the replacement's bytes. Each
// successful call counts as one read.
base::Result<std::span<const std::byte>> Page::mapped(const char* op) {
  const std::span<const std::byte> v = tx_->file->mmapedPage(ondiskID_, tx_->mapEnd);
  if (v.empty()) {
    // A page the stored state holds but the file does not: the file is
    // shorter than its state says.
    base::Error bounds = MakeError({.kind = ErrKind::InvalidPageID,
                                    .ctx = PageCtx(ondiskID_),
                                    .msg = tx_->boundsText(ondiskID_),
                                    .damage = true});
    errorCtx c = tx_->ctx();
    c.SetPage(id_);
    return base::Unexpected(MakeError({.op = op, .cause = bounds, .ctx = c}));
  }
  ++tx_->accessStats.Read;
  return v;
}

base::Result<std::span<const std::byte>> Page::Bytes() {
  const char* op = "pagevault/page-bytes";
  if (auto st = canRead(op); !st) return base::Unexpected(st.error());
  // The view is kept after the first call, so repeated calls neither look at the map again nor
  // count another read.
  if (!bytes_.empty()) return bytes_;
  if (new_) {
    return base::Unexpected(
        pageErr(op, ErrKind::InvalidOp, "can not read contents of fresh allocated page without contents"));
  }
  auto v = mapped(op);
  if (!v) return v;
  bytes_ = *v;
  return bytes_;
}

// Gives the page a private buffer, filled from the bytes it already shows, from zeros for a new
// page, or from the map. The page's fields change only once the buffer is complete, so a failed
// read leaves the page as it was.
base::Status Page::load(const char* op) {
  if (cached_) return {};
  const std::size_t ps = tx_->file->PageSize();
  auto buf = std::make_unique_for_overwrite<std::byte[]>(ps);
  if (!bytes_.empty()) {
    std::memcpy(buf.get(), bytes_.data(), ps);
  } else if (new_) {
    std::memset(buf.get(), 0, ps);
  } else {
    auto v = mapped(op);
    if (!v) return base::Unexpected(v.error());
    std::memcpy(buf.get(), v->data(), ps);
  }
  own_ = std::move(buf);
  bytes_ = std::span<const std::byte>(own_.get(), ps);
  cached_ = true;
  return {};
}

base::Status Page::Load() {
  const char* op = "pagevault/page-load-writable";
  if (auto st = canWrite(op); !st) return st;
  // A page given a whole buffer keeps it.
  if (dirty_ && !cached_ && !bytes_.empty()) return {};
  return load(op);
}

base::Result<std::span<std::byte>> Page::MutableBytes() {
  const char* op = "pagevault/page-load-writable";
  if (auto st = canWrite(op); !st) return base::Unexpected(st.error());
  // Calls load directly, without the shortcut in Load, so a whole buffer taken by SetBytes is
  // copied first and the caller's original is not written through this span.
  if (auto st = load(op); !st) return base::Unexpected(st.error());
  return std::span<std::byte>(own_.get(), bytes_.size());
}

base::Status Page::SetBytes(std::span<const std::byte> contents) {
  const char* op = "pagevault/page-set-bytes";
  if (auto st = canWrite(op); !st) return st;
  const std::size_t ps = tx_->file->PageSize();
  if (contents.size() > ps) {
    return base::Unexpected(pageErr(op, ErrKind::InvalidParam, "page contents must not exceed the page size"));
  }
  if (contents.size() == ps) {
    own_.reset();
    cached_ = false;
    bytes_ = contents;
  } else {
    // The present contents are loaded first so that the rest of the page survives: setting 100
    // bytes on a 4096-byte page leaves bytes 100 to 4095 as they were, or zero on a new page. The
    // empty case skips memcpy, which must not be given a null pointer even for zero bytes.
    if (auto st = load(op); !st) return st;
    if (!contents.empty()) std::memcpy(own_.get(), contents.data(), contents.size());
  }
  return MarkDirty();
}

base::Status Page::MarkDirty() {
  if (auto st = canWrite("pagevault/page-mark-dirty"); !st) return st;
  // Counts the page once however often it is marked, as new or as updated; reportStats adds the
  // two into the pages written.
  if (!dirty_) {
    dirty_ = true;
    if (new_) {
      ++tx_->accessStats.New;
    } else {
      ++tx_->accessStats.Update;
    }
  }
  return {};
}

base::Status Page::Free() {
  const char* op = "pagevault/page-free";
  if (auto st = canWrite(op); !st) return st;
  if (dirty_) return base::Unexpected(pageErr(op, ErrKind::InvalidOp, "freeing dirty pages is not allowed"));
  // A damaged chain may name a page that is free already: freeing it again
  // would give it two owners.
  const allocator& a = tx_->file->allocator_;
  if (a.data.list.Has(id_) || a.meta.list.Has(id_)) {
    return base::Unexpected(pageErr(op, ErrKind::InvalidOp, "page is free already"));
  }
  // Nor a page the meta area uses: freed as data, it would be handed out
  // while it still holds a list or a replacement.
  const waLog& wal = tx_->file->wal_;
  // Four uses are checked: pages storing the free list, pages storing the mapping, meta pages this
  // transaction has taken, and committed replacements of other pages.
  if (inRuns(a.freelistPages, id_) || inRuns(wal.MetaPages(), id_) || tx_->alloc.meta.allocated.Has(id_) ||
      wal.IsReplacement(id_)) {
    return base::Unexpected(pageErr(op, ErrKind::InvalidOp, "page is in use by the meta area"));
  }
  tx_->file->allocator_.DataAllocator().Free(tx_->alloc, id_);
  // A page read through a replacement owns two places on the disk, and both have to be given back.
  if (ondiskID_ != id_) tx_->freeWALID(id_, ondiskID_);
  // Lets AllocN take this object up again if the allocator hands the id out a second time.
  freed_ = true;
  bytes_ = {};
  own_.reset();
  cached_ = false;
  return {};
}

base::Status Page::Flush() {
  const char* op = "pagevault/page-flush";
  if (auto st = canWrite(op); !st) return st;
  std::vector<pageWrite> one;
  auto st = doFlush(op, &one);
  if (!one.empty()) tx_->file->writer_->Schedule(*tx_->writeSync, one);
  return st;
}

// Picks where the new contents go so that the committed bytes are never overwritten. A new page
// goes to its own id. Page 12 stored at home gets a replacement, say 40, and is written there;
// when a later transaction changes it, the committed copy is at 40, so the write goes home to 12
// and 40 is released.
base::Status Page::doFlush(const char* op, std::vector<pageWrite>* out) {
  if (!dirty_ || flushed_) return {};
  // The contents to write: a page marked dirty without them keeps its own.
  if (bytes_.empty()) {
    if (auto st = load(op); !st) return st;
  }
  if (new_) {
    ondiskID_ = id_;
  } else if (ondiskID_ == id_) {
    const PageID r = tx_->allocWALID(id_);
    if (r == 0) {
      // With no page to be had, the meta area's count is checked first, so that a miscounted area
      // is reported as such and not as a lack of space.
      if (auto st = tx_->file->allocator_.CheckMetaArea(); !st) return st;
      return base::Unexpected(pageErr(op, ErrKind::OutOfMemory, "not enough space to allocate write ahead page"));
    }
    ondiskID_ = r;
  } else {
    tx_->freeWALID(id_, ondiskID_);
    ondiskID_ = id_;
  }
  // Set only once a target has been found, so a page that failed here is not treated as flushed.
  // The queued entry holds a view of the bytes, which must then stay unchanged until the writer is
  // done.
  flushed_ = true;
  out->push_back({ondiskID_, bytes_});
  return {};
}

}  // namespace pagevault
