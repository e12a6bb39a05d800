#pragma once

// The asynchronous page writer of an open paged file. Transactions queue
// page writes and sync requests and wait once, on their completion record;
// one thread per file takes the queue in batches of up to 1024 writes,
// writes each batch in ascending page order and performs a sync request
// once every write queued before it is done.
//
// After the first failed write or sync the thread skips all further work,
// reporting that error, until a sync request with syncResetErr: so a
// commit's meta page, queued after its data, is never written once some of
// that data failed.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "keelson/common/chan/chan.h"
#include "pagevault/errors.h"
#include "pagevault/vfs/vfs.h"

namespace pagevault {

// How the writer syncs (the file's Sync option).
enum class SyncMode : int {
  SyncDefault = 0,  // kept as SyncData
  SyncData = 1,     // fdatasync where a request allows it
  SyncFull = 2,     // always fsync
  SyncNone = 3,     // never sync
};

// Bits of a sync request.
inline constexpr unsigned syncResetErr = 1;  // the thread forgets its error after this request
inline constexpr unsigned syncDataOnly = 2;  // a data-only sync suffices

struct syncFlag {
  unsigned bits = 0;
  bool Test(unsigned b) const { return (bits & b) == b; }
};

// What the writer writes to and syncs: the file.
class writable {
 public:
  virtual ~writable() = default;
  virtual base::Status Sync(vfs::SyncFlag flag) = 0;
  virtual base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) = 0;
};

// A file of the file layer as the writer's target.
class fileTarget final : public writable {
 public:
  explicit fileTarget(vfs::File& f) : f_(f) {}
  base::Status Sync(vfs::SyncFlag flag) override { return f_.Sync(flag); }
  base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override { return f_.WriteAt(buf, off); }

 private:
  vfs::File& f_;
};

// The completion record of one transaction's writes and syncs.
class txWriteSync {
 public:
  void Retain(std::int64_t n = 1) { wg_.Add(n); }
  void Release(std::int64_t n = 1) { wg_.Add(-n); }
  // Waits for every write and sync queued under this record; the first
  // error any of them reported, once reported it is never hidden by a
  // later success.
  base::Status Wait();
  // Whether the writer attempted a write to page 0 or 1 (a meta page) for
  // this record: such a failed commit may have reached the disk.
  bool MetaWriteTried() const { return metaTried_.load(std::memory_order_acquire); }

 private:
  friend class writer;
  // Called before the Release that reports the work. Successes take no
  // lock; errors may come from the thread and from a refusing Schedule at
  // once.
  void record(const std::optional<base::Error>& err) {
    if (!err) return;
    std::lock_guard lock(errMu_);
    if (!err_) err_ = err;
  }

  keelson::common::chan::WaitGroup wg_;
  std::mutex errMu_;
  std::optional<base::Error> err_;
  std::atomic<bool> metaTried_{false};
};

struct pageWrite {
  PageID id = 0;
  std::span<const std::byte> buf;
};

// Counters of the thread, for tests and statistics.
struct writerStats {
  std::uint64_t batches = 0;
  std::uint64_t writes = 0;  // writes attempted
  std::uint64_t syncs = 0;   // syncs that reached the target
};

class writer {
 public:
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kInlineWrites = 64;
  static constexpr std::size_t kInlineSyncs = 8;

  writer(writable& target, std::size_t pageSize, SyncMode mode);
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Starts the thread ("pv-writer"). Work queued before runs at once.
  void Start();
  // Queues buf for page id. buf must stay unchanged until the write is
  // reported through sync.
  void Schedule(txWriteSync& sync, PageID id, std::span<const std::byte> buf);
  // Several writes under one lock.
  void Schedule(txWriteSync& sync, std::span<const pageWrite> writes);
  // Queues a sync request, performed after every write queued before it.
  void Sync(txWriteSync& sync, unsigned flags);
  // Closes the queue and joins the thread once it has finished the batch
  // it is writing. Writes and syncs still queued, and any queued later, are
  // not performed and report "page writer stopped".
  void Stop();

  SyncMode Mode() const { return mode_; }
  writerStats Stats() const;

 private:
  struct writeMsg {
    txWriteSync* sync;
    PageID id;
    std::span<const std::byte> buf;
    std::uint32_t seq;  // position in its batch, so a sort keeps queue order per page
  };
  struct syncMsg {
    txWriteSync* sync;
    std::int64_t count;  // writes queued between the previous request and this one
    unsigned flags;
  };
  struct command {
    std::size_t n = 0;
    txWriteSync* sync = nullptr;
    unsigned flags = 0;
  };

  // A FIFO on built-in room for N entries; it moves to the heap when that
  // fills and back whenever it drains.
  template <class T, std::size_t N>
  class fifo {
   public:
    bool Empty() const { return size_ == 0; }
    std::size_t Size() const { return size_; }
    T& Front() { return buf_[head_]; }
    void Push(const T& v);
    void Pop();

   private:
    std::array<T, N> inline_{};
    std::unique_ptr<T[]> heap_;
    T* buf_ = inline_.data();
    std::size_t cap_ = N;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  void run();
  bool nextCommand(command& cmd);
  base::Status writeAt(std::span<const std::byte> buf, std::int64_t off);
  base::Status execSync(unsigned flags);
  void failQueued();
  static base::Error stoppedError(const char* op);

  writable& target_;
  const std::size_t pageSize_;
  // Pages from here up end past the largest file offset.
  const std::uint64_t pageBound_;
  const SyncMode mode_;

  mutable std::mutex mu_;
  std::condition_variable cond_;
  bool done_ = false;  // the queue is closed
  bool waiting_ = false;  // the thread waits on cond_
  fifo<writeMsg, kInlineWrites> scheduled_;
  fifo<syncMsg, kInlineSyncs> fsync_;
  std::int64_t pending_ = 0;    // writes queued since the last sync request was queued
  std::int64_t published_ = 0;  // writes handed to the thread since the last sync request was taken

  std::vector<writeMsg> batch_;  // the thread's

  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> syncs_{0};

  std::thread thread_;
};

}  // namespace pagevault
