/*
 * Moves page writes and sync requests from calling threads to one writer thread through two queues
 * guarded by mu_. The queueing calls retain the caller's record before they push; the thread takes
 * a bounded batch through nextCommand, does the I/O without the lock, and puts any error on the
 * record before it releases it. The counters pending_ and published_ fix where a sync request
 * stands among the writes, since the two kinds sit in separate queues. Once done_ is set nothing
 * more is queued, and what is left is failed after the thread has been joined.
 */
#include "pagevault/writer.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "platform/thread.h"

namespace pagevault {

base::Status txWriteSync::Wait() {
  wg_.Wait();
  std::lock_guard lock(errMu_);
  if (err_) return base::Unexpected(*err_);
  return {};
}

// When full, the ring is unrolled so that the oldest entry lands at index 0. With cap_ 8 and head_
// 3, slots 3..7 and 0..2 become 0..7 of a 16-slot array and v goes to slot 8. The copy must come
// before heap_ is replaced, which frees the old array. References from Front() do not survive
// growth.
template <class T, std::size_t N>
void writer::fifo<T, N>::Push(const T& v) {
  if (size_ == cap_) {
    auto grown = std::make_unique<T[]>(cap_ * 2);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = buf_[(head_ + i) % cap_];
    heap_ = std::move(grown);
    buf_ = heap_.get();
    cap_ *= 2;
    head_ = 0;
  }
  buf_[(head_ + size_) % cap_] = v;
  ++size_;
}

// Needs a non-empty queue, as size_ would wrap below zero. Draining frees the heap array, so a
// reference from Front() must not be used after this call.
template <class T, std::size_t N>
void writer::fifo<T, N>::Pop() {
  head_ = (head_ + 1) % cap_;
  if (--size_ == 0) {
    heap_.reset();
    buf_ = inline_.data();
    cap_ = N;
    head_ = 0;
  }
}

// pageBound_ is the number of whole pages below the largest offset: for 4096-byte pages 2^51 - 1,
// so page 2^51 - 2 is the last one accepted. The max() keeps a page size of 0 from dividing by
// zero.
writer::writer(writable& target, std::size_t pageSize, SyncMode mode)
    : target_(target),
      pageSize_(pageSize),
      pageBound_(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) /
                 std::max<std::size_t>(pageSize, 1)),
      mode_(mode == SyncMode::SyncDefault ? SyncMode::SyncData : mode) {
  batch_.resize(kBatch);
}

writer::~writer() { Stop(); }

void writer::Start() {
  std::lock_guard lock(mu_);
  // Assigning over a joinable std::thread would terminate the process, so a second Start does
  // nothing.
  if (done_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

base::Error writer::stoppedError(const char* op) {
  return MakeError({.op = op, .kind = ErrKind::InvalidOp, .msg = "page writer stopped"});
}

void writer::Schedule(txWriteSync& sync, PageID id, std::span<const std::byte> buf) {
  const pageWrite w{id, buf};
  Schedule(sync, std::span(&w, 1));
}

void writer::Schedule(txWriteSync& sync, std::span<const pageWrite> writes) {
  if (writes.empty()) return;
  const auto n = static_cast<std::int64_t>(writes.size());
  // Retained before the writes become visible; otherwise the thread could release them before they
  // were counted.
  sync.Retain(n);
  {
    // The thread is signalled under the lock, and only when it waits.
    std::lock_guard lock(mu_);
    if (!done_) {
      for (const pageWrite& w : writes) scheduled_.Push({&sync, w.id, w.buf, 0});
      pending_ += n;
      if (waiting_) cond_.notify_one();
      return;
    }
  }
  sync.record(stoppedError("pagevault/write-page"));
  sync.Release(n);
}

void writer::Sync(txWriteSync& sync, unsigned flags) {
  sync.Retain();
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      // The request carries the number of writes since the previous one: three writes, Sync, two
      // writes, Sync gives counts 3 and 2.
      fsync_.Push({&sync, pending_, flags});
      pending_ = 0;
      if (waiting_) cond_.notify_one();
      return;
    }
  }
  sync.record(stoppedError("pagevault/write-sync"));
  sync.Release();
}

void writer::Stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cond_.notify_all();
  }
  // Joined without mu_, which the thread needs in nextCommand to see done_.
  if (thread_.joinable()) thread_.join();
  failQueued();
}

// Empties the queues under the lock but reports outside it. Writes go first, so a record with both
// kinds queued keeps the write error.
void writer::failQueued() {
  std::vector<writeMsg> writes;
  std::vector<syncMsg> syncs;
  {
    std::lock_guard lock(mu_);
    for (; !scheduled_.Empty(); scheduled_.Pop()) writes.push_back(scheduled_.Front());
    for (; !fsync_.Empty(); fsync_.Pop()) syncs.push_back(fsync_.Front());
  }
  if (writes.empty() && syncs.empty()) return;
  const base::Error writeErr = stoppedError("pagevault/write-page");
  const base::Error syncErr = stoppedError("pagevault/write-sync");
  for (const writeMsg& w : writes) {
    w.sync->record(writeErr);
    w.sync->Release();
  }
  for (const syncMsg& s : syncs) {
    s.sync->record(syncErr);
    s.sync->Release();
  }
}

writerStats writer::Stats() const {
  return {batches_.load(std::memory_order_relaxed), writes_.load(std::memory_order_relaxed),
          syncs_.load(std::memory_order_relaxed)};
}

// Blocks until there is work and returns false once done_ is set, even with work still queued. The
// wait loops back, so a spurious wakeup just checks the queues again.
bool writer::nextCommand(command& cmd) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (done_) return false;
    if (scheduled_.Empty() && fsync_.Empty()) {
      waiting_ = true;
      cond_.wait(lock);
      waiting_ = false;
      continue;
    }
    std::size_t n = std::min(kBatch, scheduled_.Size());
    cmd = command{};
    if (!fsync_.Empty()) {
      const syncMsg& s = fsync_.Front();
      // Writes that must still precede this sync. After 3000 writes and a sync, two batches of
      // 1024 leave 952, and the sync goes with those. With 3 writes, a sync and 2 more writes, n
      // falls from 5 to 3, so the later writes stay behind the sync.
      const auto outstanding = static_cast<std::size_t>(s.count - published_);
      if (n >= outstanding) {
        cmd.sync = s.sync;
        cmd.flags = s.flags;
        n = outstanding;
        fsync_.Pop();
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      batch_[i] = scheduled_.Front();
      batch_[i].seq = static_cast<std::uint32_t>(i);
      scheduled_.Pop();
    }
    cmd.n = n;
    if (cmd.sync != nullptr) {
      published_ = 0;
    } else {
      published_ += static_cast<std::int64_t>(n);
    }
    return true;
  }
}

// Continues after short writes. Progress is counted before the error is looked at, so the message
// names what remains: 10 of 64 bytes written at 192 gives 54 bytes at off=202.
base::Status writer::writeAt(std::span<const std::byte> buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t rest = buf.size() - done;
    const std::int64_t at = off + static_cast<std::int64_t>(done);
    base::IoResult r = target_.WriteAt(buf.subspan(done), at);
    const std::size_t n = std::min(r.n, rest);
    done += n;
    std::optional<base::Error> cause = std::move(r.err);
    // A write that reports neither progress nor an error would be retried
    // for ever.
    if (!cause && n == 0) {
      cause = vfs::MakeError({.op = "file/write", .kind = vfs::Kind::ErrOSOther,
                              .err = base::Error("no bytes written and no error reported")});
    }
    if (cause) {
      return base::Unexpected(MakeError({.op = "pagevault/write-page",
                                         .cause = std::move(*cause),
                                         .msg = base::Sprintf("writing %v bytes to off=%v failed", buf.size() - done,
                                                              off + static_cast<std::int64_t>(done))}));
    }
  }
  return {};
}

base::Status writer::execSync(unsigned flags) {
  vfs::SyncFlag flag = vfs::SyncFlag::SyncAll;
  switch (mode_) {
    case SyncMode::SyncNone:
      return {};
    case SyncMode::SyncData:
    case SyncMode::SyncDefault:
      if (syncFlag{flags}.Test(syncDataOnly)) flag = vfs::SyncFlag::SyncDataOnly;
      break;
    case SyncMode::SyncFull:
      break;
  }
  // Counted before the call, so a failed sync counts too.
  syncs_.fetch_add(1, std::memory_order_relaxed);
  if (auto st = target_.Sync(flag); !st) {
    return base::Unexpected(MakeError({.op = "pagevault/write-sync", .cause = st.error()}));
  }
  return {};
}

void writer::run() {
  platform::SetThreadName("pv-writer");
  std::optional<base::Error> err;
  command cmd;
  while (nextCommand(cmd)) {
    batches_.fetch_add(1, std::memory_order_relaxed);
    const auto first = batch_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(cmd.n);
    // std::sort is not stable; seq keeps two writes to one page in queue order, so the later one
    // wins.
    std::sort(first, last, [](const writeMsg& a, const writeMsg& b) {
      return a.id != b.id ? a.id < b.id : a.seq < b.seq;
    });
    // Releases go out per run of one record, not per write.
    txWriteSync* run = nullptr;
    std::int64_t runLen = 0;
    for (auto it = first; it != last; ++it) {
      if (!err) {
        // Set before the attempt, so a failed meta write is marked as well.
        if (it->id < 2) it->sync->metaTried_.store(true, std::memory_order_release);
        writes_.fetch_add(1, std::memory_order_relaxed);
        if (it->id >= pageBound_) {
          // Its offset would wrap onto another page.
          err = MakeError({.op = "pagevault/write-page",
                           .kind = ErrKind::InvalidPageID,
                           .ctx = PageCtx(it->id),
                           .msg = "page lies past the largest file offset"});
        } else if (auto s = writeAt(it->buf, static_cast<std::int64_t>(it->id * pageSize_)); !s) {
          err = s.error();
        }
      }
      it->sync->record(err);
      if (it->sync != run) {
        // A waiter may destroy its record once the count reaches zero, so run is not dereferenced
        // after this.
        if (run != nullptr) run->Release(runLen);
        run = it->sync;
        runLen = 0;
      }
      ++runLen;
    }
    if (run != nullptr) run->Release(runLen);
    if (cmd.sync != nullptr) {
      if (!err) {
        if (auto s = execSync(cmd.flags); !s) err = s.error();
      }
      cmd.sync->record(err);
      cmd.sync->Release();
      // Cleared after record(), so the resetting request still reports the old error.
      if (syncFlag{cmd.flags}.Test(syncResetErr)) err.reset();
    }
  }
}

}  // namespace pagevault
