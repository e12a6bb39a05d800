#pragma once

// Transactions of a paged file and the pages they touch. Any number of
// read-only transactions run beside at most one writable one; a read-only
// transaction keeps seeing the commit that had finished when it began.
//
// Page contents are views: Bytes gives the file's bytes through the
// read-only map until the page is loaded for change. A view is valid only
// while its transaction is active, and never across a commit of another
// transaction that remaps the file; copy what must outlive it.
//
// A Tx that goes out of scope while active is closed (rolled back); every
// Tx ends before its File closes. The Page pointers a Tx hands out stay
// valid as long as the Tx object does; once it has ended they only report
// TxFinished.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pagevault/alloc.h"
#include "pagevault/errors.h"
#include "pagevault/file.h"
#include "pagevault/wal.h"
#include "pagevault/writer.h"

namespace pagevault {

struct TxOptions {
  bool Readonly = false;
  bool EnableOverflowArea = false;
  int MetaAreaGrowPercentage = 0;  // <= 0: 80
  std::uint64_t WALLimit = 0;      // 0: 1000
};

struct txState;

class Page {
 public:
  PageID ID() const { return id_; }
  bool Readonly() const;
  bool Writable() const;
  bool Dirty() const { return dirty_; }

  // The contents; the file's own bytes until Load or SetBytes.
  base::Result<std::span<const std::byte>> Bytes();
  // Makes the contents a private buffer the caller may change (then
  // MarkDirty); a new page starts zeroed.
  base::Status Load();
  // Load, and the private buffer.
  base::Result<std::span<std::byte>> MutableBytes();
  // At most a page; a whole page is taken without a copy and must stay
  // unchanged until the transaction ends, a shorter one is copied over the
  // page's start. Marks the page dirty.
  base::Status SetBytes(std::span<const std::byte> contents);
  base::Status MarkDirty();
  base::Status Free();
  // Queues the write of a dirty page; it cannot be changed afterwards.
  base::Status Flush();

 private:
  friend class Tx;
  friend struct txState;
  Page(txState* tx, PageID id, PageID ondisk) : tx_(tx), id_(id), ondiskID_(ondisk) {}

  base::Status canWrite(const char* op) const;
  base::Status canRead(const char* op) const;
  base::Error pageErr(const char* op, ErrKind kind, std::string msg) const;
  base::Status doFlush(const char* op, std::vector<pageWrite>* out);
  base::Status load(const char* op);
  base::Result<std::span<const std::byte>> mapped(const char* op);

  txState* tx_;
  PageID id_;
  PageID ondiskID_;
  std::span<const std::byte> bytes_;  // none, the map, the caller's buffer or own_
  std::unique_ptr<std::byte[]> own_;
  bool new_ = false;
  bool freed_ = false;
  bool flushed_ = false;
  bool cached_ = false;
  bool dirty_ = false;
};

class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  bool Active() const;
  bool Readonly() const;
  bool Writable() const { return !Readonly(); }
  std::uint64_t ID() const;
  std::uint32_t PageSize() const;

  base::Result<Page*> Alloc();
  base::Result<std::vector<Page*>> AllocN(std::int64_t n);
  base::Status CheckpointWAL();
  // Ends the transaction; an active writable one is rolled back. No error
  // once it has ended.
  base::Status Close();
  base::Status Commit();
  base::Status Flush();
  base::Result<Page*> GetPage(PageID id);
  PageID Root() const;
  // The data end marker this transaction sees: every page id it can reach
  // lies below it, so it bounds the walk of any chain of pages.
  PageID DataEnd() const;
  // No page and no error when no root is set (0 or 1).
  base::Result<Page*> RootPage();
  // Every page of the data area that is allocated, in id order: what the
  // file's users own, for reclaiming pages a damaged structure lost track
  // of. Only in a writable transaction that has changed nothing yet; fails
  // when the meta area's pages do not add up to its total.
  base::Result<std::vector<PageID>> UsedDataPages();
  // Whether page id belongs to the write-ahead mapping this transaction
  // sees: a copy standing in for another page, or one of its list pages.
  // Read by id, such a page shows bytes no data page holds as its own.
  bool WALPage(PageID id);
  base::Status Rollback();
  void SetRoot(PageID id);

 private:
  friend class File;
  explicit Tx(std::unique_ptr<txState> s);

  std::unique_ptr<txState> s_;
};

// Internal: one transaction's state, shared by the Tx and its pages.
struct txState {
  struct {
    bool readonly = false;
    bool active = false;
    bool checkpoint = false;
  } flags;
  File* file = nullptr;
  std::uint64_t txid = 0;
  locker* lock = nullptr;
  std::unique_ptr<txWriteSync> writeSync;
  PageID rootID = 0;
  PageID dataEndID = 0;
  // The bytes of the map its pages may be read from (File::readableMap).
  std::uint64_t mapEnd = 0;
  std::unordered_map<PageID, std::unique_ptr<Page>> pages;
  txAllocState alloc;
  txWalState wal;
  std::chrono::steady_clock::time_point tsStart;
  struct {
    std::uint64_t New = 0;
    std::uint64_t Read = 0;
    std::uint64_t Update = 0;
  } accessStats;
  // The copy-back pages of a checkpoint; they outlive the queued writes.
  std::vector<std::byte> checkpointBuf;
  // The committed mapping's copies, sorted, once asked for (WALPage).
  std::optional<std::vector<PageID>> walCopies;

  errorCtx ctx() const;
  // damage: what the file holds is at fault (ErrorInfo::damage).
  base::Error err(const char* op, std::optional<ErrKind> kind, std::string msg,
                  std::optional<base::Error> cause = std::nullopt, bool damage = false) const;
  base::Status canWrite(const char* op) const;
  // Why page id cannot be read through the map: past the map, or past the
  // end of a file cut shorter than it.
  std::string boundsText(PageID id) const;
  base::Result<Page*> getPage(const char* op, PageID id);
  PageID allocWALID(PageID id);
  void freeWALID(PageID id, PageID replacement);
  base::Status doCheckpointWAL();
  base::Status flushAll(const char* op);
  base::Status commitChanges();
  void rollbackChanges();
  base::Status finishWith(const char* op, std::optional<ErrKind> wrapKind, bool commit);
  void reportStats(bool commit);
  void end();
};

}  // namespace pagevault
