#pragma once

// An open paged file: options, opening (the side lock, a new file's first
// pages, the active meta page, the read-only map, the write-ahead mapping
// and the allocator, the writer thread) and closing, and the transactions
// every read and write goes through (tx.h).
//
// Crash safety rests on one order per commit: data pages only where no
// committed state points, fdatasync, the 84-byte meta page into the
// inactive slot, fdatasync; only then does the in-memory state switch.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "pagevault/alloc.h"
#include "pagevault/errors.h"
#include "pagevault/layout.h"
#include "pagevault/lock.h"
#include "pagevault/wal.h"
#include "pagevault/writer.h"
#include "pagevault/vfs/vfs.h"

namespace pagevault {

class Tx;
struct txState;
struct TxOptions;

using Flag = std::uint32_t;
inline constexpr Flag FlagUnboundMaxSize = 1;  // a new file stores max size 0
inline constexpr Flag FlagUpdMaxSize = 2;      // an existing file takes MaxSize as its new max size

// Smallest max size a bounded file may have.
inline constexpr std::uint64_t minRequiredFileSize = 65536;

struct FileStats {
  std::uint32_t Version = 0;
  std::uint64_t Size = 0;
  std::uint64_t MaxSize = 0;
  std::uint32_t PageSize = 0;
  std::uint64_t MetaArea = 0;
  std::uint64_t DataAllocated = 0;
  std::uint64_t MetaAllocated = 0;
};

struct TxStats {
  bool Readonly = false;
  bool Commit = false;
  std::chrono::nanoseconds Duration{0};
  std::uint64_t Total = 0;
  std::uint64_t Accessed = 0;
  std::uint64_t Allocated = 0;
  std::uint64_t Freed = 0;
  std::uint64_t Written = 0;
  std::uint64_t Updated = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnOpen(const FileStats& stats) = 0;
  virtual void OnTxBegin(bool readonly) = 0;
  virtual void OnTxClose(const FileStats& file, const TxStats& tx) = 0;
};

struct Options {
  Flag Flags = 0;
  SyncMode Sync = SyncMode::SyncDefault;
  std::uint64_t MaxSize = 0;    // bytes, 0 = unbounded
  std::uint32_t PageSize = 0;   // a new file's; 0 = the system's, at least 1024
  std::uint32_t InitMetaArea = 0;
  bool Prealloc = false;
  bool Readonly = false;  // only checked against FlagUpdMaxSize
  pagevault::Observer* Observer = nullptr;
  // Fail at once with "file can not be locked right now" when another
  // opener holds the side lock, instead of waiting for it.
  bool TryLockOnce = false;

  // The first failing check, kind InvalidConfig.
  base::Status Validate() const;
};

class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  base::Result<Tx> Begin();
  base::Result<Tx> BeginReadonly();
  base::Result<Tx> BeginWith(const TxOptions& opts);

  // Waits for running transactions (a thread must not close while it holds
  // one), stops and joins the writer, then releases the map, the file and
  // the side lock, in this order. Later calls do nothing; the destructor
  // closes.
  base::Status Close();

  std::uint32_t PageSize() const { return allocator_.pageSize; }
  bool Readonly() const { return readonly_; }
  const std::string& Path() const { return path_; }
  // id x page size + offset; an offset outside the page is a programming
  // error.
  std::int64_t Offset(PageID id, std::uint32_t offset) const;
  std::pair<PageID, std::uint32_t> SplitOffset(std::int64_t offset) const;

  FileStats Stats() const { return stats_; }
  // The active slot (0 or 1) and its meta page.
  int MetaActive() const { return metaActive_; }
  const metaPage& ActiveMeta() const { return meta_[metaActive_]; }
  // The meta page that failed validation when the file was opened from the
  // other one: the commit it held, and any after the active one it names,
  // are lost.
  const std::optional<damagedMeta>& MetaDamage() const { return metaDamage_; }
  // Set when a failed commit may have reached the disk: writable begins
  // fail until the file is reopened.
  std::optional<base::Error> Broken() const;
  // The writer's counters (writes, syncs), for tests and benchmarks.
  writerStats WriterStats() const { return writer_ ? writer_->Stats() : writerStats{}; }

 private:
  friend class Tx;
  friend class Page;
  friend struct fileOpener;
  friend struct txState;

  File() = default;

  base::Result<Tx> beginTx(const TxOptions& opts);
  base::Status mmap();
  base::Status munmap();
  base::Status truncate(std::int64_t size);
  base::Status mmapUpdate();
  // The page-size bytes of id through the map, empty when the map (or the
  // first limit bytes of it) ends before the page does.
  std::span<const std::byte> mmapedPage(PageID id) const { return mmapedPage(id, mapped_.size()); }
  std::span<const std::byte> mmapedPage(PageID id, std::uint64_t limit) const;
  // How much of the map a transaction beginning now may read: the file may
  // have been cut shorter than the map, and a read past its end would raise
  // SIGBUS instead of failing.
  std::uint64_t readableMap() const;
  base::Error errWrap(std::string op, base::Error cause) const;
  base::Status init(int slot);
  void reportOpen();
  void setBroken(base::Error why);

  // Changing the stored maximum size when an existing file is opened with
  // FlagUpdMaxSize (maxsize.cc).
  base::Status growFile(const Options& opts);
  base::Status shrinkFile(const Options& opts);
  // Runs step in an initialisation transaction: writable, with the pending
  // and exclusive views held, rolled back when the step fails.
  base::Status withInitTx(const std::function<base::Status(txState&)>& step);
  // The new meta page with the page limit and maximum size of newSize;
  // returns both.
  base::Result<std::pair<std::uint64_t, std::uint64_t>> initTxMaxSize(txState& tx, std::uint64_t newSize,
                                                                      bool prealloc);
  // Rewrites the free lists, cutting free pages at the end above the page
  // limit, and stores the end markers.
  base::Status initTxReleaseRegions(txState& tx);
  // meta (txid already raised) into the inactive slot and synced; the slot
  // becomes the active one.
  base::Status writeMeta(txState& tx, metaPage& meta);

  std::atomic<std::uint64_t> txids_{0};
  Observer* observer_ = nullptr;
  std::string path_;
  bool readonly_ = false;
  std::unique_ptr<vfs::File> file_;
  std::int64_t size_ = 0;
  std::int64_t sizeEstimate_ = 0;
  pagevault::lock locks_;
  std::unique_ptr<fileTarget> target_;
  std::unique_ptr<writer> writer_;
  allocator allocator_;
  waLog wal_;
  std::span<const std::byte> mapped_;
  // Copies of both meta pages as last read or written.
  metaPage meta_[2];
  int metaActive_ = 0;
  std::optional<damagedMeta> metaDamage_;
  FileStats stats_;
  bool closed_ = false;

  mutable std::mutex brokenMu_;
  std::optional<base::Error> broken_;
};

// Opens (creating with mode when missing; 0 = 0600) and locks path.
base::Result<std::unique_ptr<File>> Open(const std::string& path, mode_t mode, const Options& opts);

// The same over a file of the file layer (an in-memory file, a test's
// file); the file is locked and owned from here on.
base::Result<std::unique_ptr<File>> OpenFile(std::unique_ptr<vfs::File> file, const Options& opts);

}  // namespace pagevault
