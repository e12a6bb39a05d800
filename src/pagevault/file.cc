/*
 * Opens, checks and closes a paged file and keeps its read-only map in step with its size. Open
 * and OpenFile validate the options and pass the file to fileOpener::open, which takes the lock
 * before openWith reads the meta pages or writes the first ones. newFile then builds the File in a
 * fixed order: map, then allocator and write-ahead mapping read through that map, then the page
 * limit check, then the writer thread. If one of these steps fails, the vfs::File goes back to
 * open to be unlocked and closed; later on, File::Close does the teardown.
 */
#include "pagevault/file.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "pagevault/invariant/invariant.h"
#include "pagevault/tx.h"
#include "pagevault/vfs/posix.h"

namespace pagevault {

namespace {

base::Error configError(std::string msg) {
  return MakeError({.kind = ErrKind::InvalidConfig, .msg = std::move(msg)});
}

std::uint32_t osPageSize() {
  const long p = ::sysconf(_SC_PAGESIZE);
  if (p <= 0) return minPageSize;
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(p), minPageSize);
}

// 61441 + 4095 is 65536, or 16 pages of 4096, so 61441 rounds up to 65536; an exact multiple stays
// as it is. to must not be 0, and v + to - 1 has to fit in 64 bits.
std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// stored: the size is the file's own, which no file of ours ever holds.
base::Error tooSmall(std::uint64_t size, bool stored = false) {
  return MakeError({.kind = ErrKind::InvalidParam,
                    .msg = base::Sprintf("max size of %v bytes is too small", size),
                    .damage = stored});
}

// A file whose first bytes (up to a meta page) are all zero: a new file
// whose preallocation reached the disk but whose first pages did not.
bool zeroHeader(vfs::File& f) {
  std::array<std::byte, metaPageHeaderSize> buf{};
  base::IoResult r = f.ReadAt(buf, 0);
  // A file shorter than the buffer ends in EOF, which is no failure here: the bytes that did
  // arrive are judged alone. Another read error counts as not zero, so openWith does not
  // initialise a file it could not read.
  if (r.err && !r.err->Is(base::ErrEOF())) return false;
  return std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n),
                     [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace

base::Status Options::Validate() const {
  const bool upd = (Flags & FlagUpdMaxSize) != 0;
  if (upd && Readonly) return base::Unexpected(configError("can not update max size on in readonly mode"));
  if (upd && (Flags & FlagUnboundMaxSize) == 0 && MaxSize > 0 && MaxSize < minRequiredFileSize) {
    return base::Unexpected(configError(base::Sprintf("max size must be at least %v bytes ", minRequiredFileSize)));
  }
  // The two meta pages are taken off first. With 65536 bytes and 4096-byte pages n is 16 and avail
  // 14, so an area of 14 is refused and 13 passes, leaving a page for data.
  if (InitMetaArea > 0 && MaxSize > 0 && PageSize > 0) {
    const std::uint64_t n = MaxSize / PageSize;
    // Unsigned, as stored: fewer than 2 pages never fails here.
    const std::uint64_t avail = n - 2;
    if (n >= 2 && InitMetaArea >= avail) {
      return base::Unexpected(
          configError(base::Sprintf("meta area of %v pages exceeds the available pages %v", InitMetaArea, avail)));
    }
  }
  // Tested before the minimum: 1536 is reported as no power of two, while 512 passes here and
  // fails the next check.
  if (PageSize > 0 && !isPowerOfTwo(PageSize)) {
    return base::Unexpected(configError(base::Sprintf("pageSize %v is not power of 2", PageSize)));
  }
  if (PageSize > 0 && PageSize < minPageSize) {
    return base::Unexpected(configError(base::Sprintf("pageSize must be >= %v", minPageSize)));
  }
  return {};
}

// The steps of Open between the file layer and a ready File.
struct fileOpener {
  static base::Status initNewFile(vfs::File& f, const Options& opts);
  static base::Result<std::unique_ptr<File>> openWith(std::unique_ptr<vfs::File>& f, const Options& opts,
                                                      bool& created);
  static base::Result<std::unique_ptr<File>> newFile(std::unique_ptr<vfs::File>& f, const activeMeta& am,
                                                     std::uint64_t maxSize, const Options& opts);
  static base::Result<std::unique_ptr<File>> open(std::unique_ptr<vfs::File> f, const Options& opts,
                                                  const std::string& path, bool syncDir);
};

base::Status fileOpener::initNewFile(vfs::File& f, const Options& opts) {
  auto fail = [&](std::string msg, std::optional<base::Error> cause) {
    return base::Unexpected(MakeError({.op = "pagevault/create",
                                       .kind = ErrKind::FileCreationFailed,
                                       .cause = std::move(cause),
                                       .ctx = FileCtx(f.Name()),
                                       .msg = std::move(msg)}));
  };
  const std::uint32_t pageSize = opts.PageSize > 0 ? opts.PageSize : osPageSize();
  if (!isPowerOfTwo(pageSize)) {
    return fail("", MakeError({.kind = ErrKind::InvalidParam,
                               .msg = base::Sprintf("pageSize %v is not power of 2", pageSize)}));
  }
  if (pageSize < minPageSize) {
    return fail("", MakeError({.kind = ErrKind::InvalidParam,
                               .msg = base::Sprintf("pageSize must be >= %v", minPageSize)}));
  }
  // A bounded file this small could never be mapped: refuse it before
  // anything is written, so the file stays empty (and new).
  if (opts.MaxSize > 0 && roundUp(opts.MaxSize, pageSize) < minRequiredFileSize) {
    // Reports the caller's value, not the rounded one. 8192 with 4096-byte pages stays 8192 and is
    // refused; 61441 rounds up to 65536 and passes.
    return base::Unexpected(tooSmall(opts.MaxSize));
  }

  std::uint32_t flags = 0;
  if (opts.MaxSize > 0 && opts.Prealloc) {
    // Reserved blocks, not a sparse extension: later writes inside cannot
    // run out of space.
    if (auto st = f.Allocate(static_cast<std::int64_t>(opts.MaxSize)); !st) {
      // What a failed allocation took stays allocated: give it back, or the
      // disk is left full. The file is new, so it is empty again.
      (void)f.Truncate(0);
      return fail("unable to preallocate file", st.error());
    }
    flags |= metaFlagPrealloc;
  }
  // 0 in the meta page means no limit. FlagUnboundMaxSize stores it even when MaxSize is given;
  // openWith then applies MaxSize to this opening alone.
  const std::uint64_t stored = (opts.Flags & FlagUnboundMaxSize) != 0 ? 0 : opts.MaxSize;
  // Room for two meta pages and one free-list page; the third is written only when layoutNewFile
  // returns more than two pages.
  std::vector<std::byte> buf(3 * std::size_t{pageSize}, std::byte{0});
  const std::size_t pages = layoutNewFile(buf, pageSize, stored, flags, opts.InitMetaArea);
  // WriteAt may take less than it was given, so rest and off move forward together until nothing
  // is left. A write of zero bytes without an error ends the loop as a failure, since it would
  // otherwise never finish.
  auto writeAt = [&](std::span<const std::byte> rest, std::int64_t off) -> base::Status {
    while (!rest.empty()) {
      base::IoResult r = f.WriteAt(rest, off);
      const std::size_t n = std::min(r.n, rest.size());
      if (r.err || n == 0) {
        base::Error cause = r.err ? *r.err : base::Error("no bytes written and no error reported");
        return base::Unexpected(MakeError({.op = "pagevault/create",
                                           .cause = cause,
                                           .msg = base::Sprintf("writing %v bytes to off=%v failed", rest.size(), off)}));
      }
      rest = rest.subspan(n);
      off += static_cast<std::int64_t>(n);
    }
    return {};
  };
  auto sync = [&]() -> base::Status {
    if (auto st = f.Sync(vfs::SyncFlag::SyncAll); !st) {
      return base::Unexpected(MakeError({.op = "pagevault/create", .cause = st.error(), .ctx = FileCtx(f.Name())}));
    }
    return {};
  };
  const std::span<const std::byte> all(buf);
  auto io = [&]() -> base::Status {
    // The meta area's free-list page is durable before the meta pages that
    // name it: a crash in between leaves a zeroed start, which opens as new.
    if (pages > 2) {
      if (auto st = writeAt(all.subspan(2 * std::size_t{pageSize}, pageSize), 2 * std::int64_t{pageSize}); !st) {
        return st;
      }
      if (auto st = sync(); !st) return st;
    }
    if (auto st = writeAt(all.first(2 * std::size_t{pageSize}), 0); !st) return st;
    return sync();
  };
  if (auto st = io(); !st) return fail("io error while initializing data file", st.error());
  return {};
}

// f is a reference because ownership may come back: newFile returns it on failure, whereas a
// failed resize closes the File and leaves f null. created tells open that the directory entry may
// need a sync.
base::Result<std::unique_ptr<File>> fileOpener::openWith(std::unique_ptr<vfs::File>& f, const Options& opts,
                                                         bool& created) {
  auto size = f->Size();
  if (!size) return base::Unexpected(MakeError({.cause = size.error()}));
  bool isNew = *size <= 0;
  std::optional<activeMeta> am;
  if (!isNew) {
    auto m = readValidMeta(*f);
    if (m) {
      am = *m;
    } else if (zeroHeader(*f)) {
      // No meta page anywhere and a zeroed start: creation never finished.
      isNew = true;
    } else {
      return base::Unexpected(m.error());
    }
  }
  if (isNew) {
    if (auto st = initNewFile(*f, opts); !st) return base::Unexpected(st.error());
    created = true;
    auto m = readValidMeta(*f);
    if (!m) return base::Unexpected(m.error());
    am = *m;
  }
  // The stored limit wins over the option. A stored 0 leaves room for opts.MaxSize, which then
  // bounds this opening without being written to the meta page.
  std::uint64_t maxSize = am->meta.maxSize.Get();
  if (maxSize == 0 && opts.MaxSize > 0) maxSize = opts.MaxSize;
  auto file = newFile(f, *am, maxSize, opts);
  // Resizing is for an existing file opened with FlagUpdMaxSize whose limit differs. Below, a
  // MaxSize of 0 counts as growth, since it lifts the limit, and a smaller nonzero one shrinks.
  if (!file || created || (opts.Flags & FlagUpdMaxSize) == 0 || opts.MaxSize == maxSize) return file;
  // An unbounded file compares equal above: it stays unbounded.
  const base::Status st =
      opts.MaxSize != 0 && opts.MaxSize < maxSize ? (*file)->shrinkFile(opts) : (*file)->growFile(opts);
  if (!st) {
    (void)(*file)->Close();
    return base::Unexpected(st.error());
  }
  return file;
}

base::Result<std::unique_ptr<File>> fileOpener::newFile(std::unique_ptr<vfs::File>& f, const activeMeta& am,
                                                        std::uint64_t maxSize, const Options& opts) {
  std::unique_ptr<File> file(new File());
  file->path_ = f->Name();
  // mmap needs the limit and the page size, and init needs the page size to find pages in the map,
  // so both are set first.
  file->allocator_.maxSize = maxSize;
  file->allocator_.pageSize = am.meta.pageSize.Get();
  file->observer_ = opts.Observer;
  file->file_ = std::move(f);
  // Both slots start as the active page. mmap may ask for ActiveMeta() before init has set
  // metaActive_, and with slot 1 active it would otherwise read an empty slot 0.
  file->meta_[am.slot] = am.meta;
  file->meta_[1 - am.slot] = am.meta;
  file->metaDamage_ = am.damaged;
  // With the file moved out, file_ is null and the File's destructor finds nothing to close.
  // Unmapping has to come before this, since it goes through file_.
  auto giveBack = [&] { f = std::move(file->file_); };

  if (auto st = file->mmap(); !st) {
    giveBack();
    return base::Unexpected(st.error());
  }
  if (auto st = file->init(am.slot); !st) {
    (void)file->munmap();
    giveBack();
    return base::Unexpected(st.error());
  }
  // A limit of 1000 bytes with 1024-byte pages holds no whole page. It counts as damage when the
  // limit came from the meta page, not when the caller gave it.
  if (file->allocator_.maxSize > 0 && file->allocator_.maxPages == 0) {
    (void)file->munmap();
    giveBack();
    return base::Unexpected(MakeError(
        {.op = "pagevault/open",
         .kind = ErrKind::InvalidFileSize,
         .ctx = FileCtx(file->path_),
         .msg = base::Sprintf("max size of %v bytes is below one page of %v bytes", file->allocator_.maxSize,
                              file->allocator_.pageSize),
         .damage = am.meta.maxSize.Get() != 0}));
  }
  // The writer works on the target and the target on the file, so they are built in this order and
  // Close takes them down in reverse. The thread starts last, so the failing exits above have none
  // to stop.
  file->target_ = std::make_unique<fileTarget>(*file->file_);
  file->writer_ = std::make_unique<writer>(*file->target_, file->allocator_.pageSize, opts.Sync);
  file->writer_->Start();
  return file;
}

base::Result<std::unique_ptr<File>> fileOpener::open(std::unique_ptr<vfs::File> f, const Options& opts,
                                                     const std::string& path, bool syncDir) {
  auto wrap = [&](base::Error cause) {
    return base::Unexpected(
        MakeError({.op = "pagevault/open", .cause = std::move(cause), .ctx = FileCtx(path), .msg = "failed to open file"}));
  };
  if (auto st = f->Lock(true, !opts.TryLockOnce); !st) {
    (void)f->Close();
    return wrap(st.error());
  }
  bool created = false;
  auto file = openWith(f, opts, created);
  if (file && created && syncDir) {
    // The new directory entry must survive a power cut as well.
    if (auto st = vfs::SyncDir(path); !st) {
      (void)(*file)->Close();
      return wrap(st.error());
    }
  }
  if (!file) {
    // A File that was made and closed again took the file with it.
    if (f) {
      (void)f->Unlock();
      (void)f->Close();
    }
    return wrap(file.error());
  }
  (*file)->reportOpen();
  return file;
}

// The options are checked before the path is touched, so a bad set creates no file.
base::Result<std::unique_ptr<File>> Open(const std::string& path, mode_t mode, const Options& opts) {
  if (auto st = opts.Validate(); !st) {
    return base::Unexpected(MakeError({.op = "pagevault/open", .cause = st.error(), .ctx = FileCtx(path)}));
  }
  auto f = vfs::Open(path, mode);
  if (!f) {
    return base::Unexpected(
        MakeError({.op = "pagevault/open", .cause = f.error(), .ctx = FileCtx(path), .msg = "can not open file"}));
  }
  return fileOpener::open(std::move(*f), opts, path, true);
}

base::Result<std::unique_ptr<File>> OpenFile(std::unique_ptr<vfs::File> file, const Options& opts) {
  const std::string path = file->Name();
  if (auto st = opts.Validate(); !st) {
    return base::Unexpected(MakeError({.op = "pagevault/open", .cause = st.error(), .ctx = FileCtx(path)}));
  }
  return fileOpener::open(std::move(file), opts, path, false);
}

// --- File ---

File::~File() { (void)Close(); }

base::Error File::errWrap(std::string op, base::Error cause) const {
  return MakeError({.op = std::move(op), .cause = std::move(cause), .ctx = FileCtx(path_)});
}

// Page 3 at offset 10 with 4096-byte pages is 3 * 4096 + 10 = 12298, and SplitOffset turns that
// back into 3 and 10. Offset 4096 is refused, as it would land in the next page.
std::int64_t File::Offset(PageID id, std::uint32_t offset) const {
  invariant::Checkf(offset < allocator_.pageSize, "offset not within page boundary");
  return static_cast<std::int64_t>(id * allocator_.pageSize + offset);
}

std::pair<PageID, std::uint32_t> File::SplitOffset(std::int64_t offset) const {
  const auto off = static_cast<std::uint64_t>(offset);
  return {off / allocator_.pageSize, static_cast<std::uint32_t>(off % allocator_.pageSize)};
}

std::optional<base::Error> File::Broken() const {
  std::lock_guard g(brokenMu_);
  return broken_;
}

void File::setBroken(base::Error why) {
  std::lock_guard g(brokenMu_);
  // The first reason is kept, so a later failure cannot hide the one that broke the file.
  if (!broken_) broken_ = std::move(why);
}

base::Status File::mmap() {
  auto sz = file_->Size();
  if (!sz) {
    return base::Unexpected(MakeError({.op = "pagevault/mmap",
                                       .cause = sz.error(),
                                       .ctx = FileCtx(path_),
                                       .msg = "unable to determine file size for mmap region"}));
  }
  if (*sz < 0) {
    return base::Unexpected(MakeError({.op = "pagevault/mmap",
                                       .kind = ErrKind::InvalidFileSize,
                                       .ctx = FileCtx(path_),
                                       .msg = base::Sprintf("file size %v < 0", *sz)}));
  }
  size_ = sizeEstimate_ = *sz;
  std::uint64_t bound = allocator_.maxSize;
  if (bound > 0 && allocator_.maxPages < allocator_.meta.endMarker) {
    bound = allocator_.meta.endMarker * allocator_.pageSize;
  }
  if (bound > 0) {
    // A file longer than its limit is judged by its length: a limit of 1000 bytes on a 65536-byte
    // file passes here and is left to the page limit check in newFile.
    const std::uint64_t req = std::max<std::uint64_t>(bound, static_cast<std::uint64_t>(*sz));
    if (roundUp(req, allocator_.pageSize) < minRequiredFileSize) {
      return base::Unexpected(tooSmall(req, ActiveMeta().maxSize.Get() != 0));
    }
  }
  // The system refuses a mapping of length 0, so an empty file simply has no map and mmapedPage
  // returns empty spans.
  if (*sz == 0) return {};
  auto m = file_->MMap(static_cast<std::size_t>(*sz));
  if (!m) return base::Unexpected(MakeError({.op = "pagevault/mmap", .cause = m.error(), .ctx = FileCtx(path_)}));
  mapped_ = *m;
  return {};
}

base::Status File::munmap() {
  if (mapped_.empty()) return {};
  const std::span<const std::byte> m = mapped_;
  // Cleared before the call, so even a failed unmap leaves no span for a page read to follow, and
  // a second munmap does nothing.
  mapped_ = {};
  if (auto st = file_->MUnmap(m); !st) return base::Unexpected(errWrap("pagevault/munmap", st.error()));
  return {};
}

// Drops the map around the size change, so no mapped page lies past the new end, then maps the new
// length.
base::Status File::truncate(std::int64_t size) {
  auto fail = [&](base::Error cause) {
    return base::Unexpected(MakeError(
        {.op = "pagevault/truncate", .cause = std::move(cause), .ctx = FileCtx(path_), .msg = "can not update file size"}));
  };
  const bool wasMapped = !mapped_.empty();
  if (wasMapped) {
    if (auto st = munmap(); !st) return fail(st.error());
  }
  if (auto st = file_->Truncate(size); !st) return fail(st.error());
  if (wasMapped) {
    if (auto st = mmap(); !st) return fail(st.error());
  } else {
    size_ = sizeEstimate_ = size;
  }
  return {};
}

base::Status File::mmapUpdate() {
  if (auto st = munmap(); !st) return st;
  return mmap();
}

std::span<const std::byte> File::mmapedPage(PageID id, std::uint64_t limit) const {
  const std::uint64_t ps = allocator_.pageSize;
  // Dividing first drops a partial last page and keeps id * ps from overflowing: a limit of 24576
  // with 4096-byte pages admits ids 0 to 5. The ps test guards the division.
  if (ps == 0 || id >= std::min<std::uint64_t>(mapped_.size(), limit) / ps) return {};
  return mapped_.subspan(id * ps, ps);
}

std::uint64_t File::readableMap() const {
  if (mapped_.empty()) return 0;
  // Asks the file anew rather than using size_, which does not notice a cut made elsewhere. A
  // failed query gives 0, a limit that admits no page.
  auto size = file_->Size();
  if (!size || *size < 0) return 0;
  return std::min<std::uint64_t>(mapped_.size(), static_cast<std::uint64_t>(*size));
}

base::Status File::init(int slot) {
  metaActive_ = slot;
  const metaPage& m = meta_[slot];
  const pageAccess access = [this](PageID id) { return mmapedPage(id); };
  auto fail = [&](base::Error cause) {
    return base::Unexpected(MakeError({.op = "pagevault/init-read-state",
                                       .kind = ErrKind::InitFailed,
                                       .cause = std::move(cause),
                                       .ctx = FileCtx(path_)}));
  };
  // The allocator first: it bounds the end markers the mapping is read
  // within.
  if (auto st = readAllocatorState(allocator_, access, m); !st) return fail(st.error());
  if (auto st = readWALMapping(wal_, access, m.wal.Get(), allocator_.PageCount()); !st) return fail(st.error());
  if (auto st = checkPageOwners(allocator_, wal_); !st) return fail(st.error());
  return {};
}

void File::reportOpen() {
  const metaPage& m = ActiveMeta();
  stats_.Version = m.version.Get();
  stats_.PageSize = m.pageSize.Get();
  // The stored limit: a MaxSize that bounds this opening alone shows as 0 here.
  stats_.MaxSize = m.maxSize.Get();
  stats_.MetaArea = allocator_.metaTotal;
  stats_.Size = static_cast<std::uint64_t>(size_);
  // Data in use is what remains below the highest end marker without the meta area, the free data
  // pages and the two meta pages. An end of 3 with a meta area of 1 and no free pages gives 3 - 3
  // = 0; a smaller end is clamped to 0 instead of wrapping.
  const std::uint64_t end = std::max(allocator_.data.endMarker, allocator_.meta.endMarker);
  const std::uint64_t unused = allocator_.metaTotal + allocator_.data.list.Avail() + 2;
  stats_.DataAllocated = end > unused ? end - unused : 0;
  stats_.MetaAllocated = allocator_.MetaAllocated();
  if (observer_ != nullptr) observer_->OnOpen(stats_);
}

base::Status File::Close() {
  // file_ is null when newFile gave the file back, so the destructor of such a File ends here.
  if (closed_ || file_ == nullptr) return {};
  // Running transactions end first; none can begin afterwards.
  locks_.Reserved().Lock();
  locks_.Pending().Lock();
  locks_.Exclusive().Lock();
  // The writer stops before the descriptor goes, so no late write can reach
  // a reused descriptor number.
  if (writer_) writer_->Stop();
  (void)munmap();
  // Both results are kept, so a failed close still unlocks the file and releases the rest. If both
  // fail, the unlock error is returned.
  const base::Status closeSt = file_->Close();
  const base::Status unlockSt = file_->Unlock();
  locks_.Exclusive().Unlock();
  locks_.Pending().Unlock();
  locks_.Reserved().Unlock();
  closed_ = true;
  writer_.reset();
  target_.reset();
  file_.reset();
  wal_.Reset();
  allocator_ = allocator{};
  mapped_ = {};
  if (!unlockSt) return unlockSt;
  return closeSt;
}

}  // namespace pagevault
