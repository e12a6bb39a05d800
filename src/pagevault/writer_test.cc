/*
 * Runs the writer against a scripted in-memory target and checks which calls reach it, in what
 * order, and what each completion record reports. Many tests queue their work before Start, so
 * that the thread finds it all at once and batch limits and write order are predictable. They then
 * wait on the records before reading the target's call log. The stop test instead holds the thread
 * inside a write, and the last test runs several threads against a memory file.
 */
#include "pagevault/writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "pagevault/txerr/txerr.h"
#include "pagevault/vfs/memfile.h"

namespace pagevault {
namespace {

using namespace std::chrono_literals;

// Small enough to work offsets out by hand: page 3 starts at 192.
constexpr std::size_t kPage = 64;

// A target that records every write and sync, keeps the bytes, and fails
// on cue.
class fakeTarget final : public writable {
 public:
  // For a write, tag is the first byte of the buffer, enough to tell two writes to the same page
  // apart. For a sync only flag carries information.
  struct call {
    bool sync = false;
    std::int64_t off = 0;
    std::size_t len = 0;
    std::byte tag{};
    vfs::SyncFlag flag{};
  };

  // The call is logged before any failure is applied, so failed and zero-length results show up in
  // Calls() as attempts.
  base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override {
    std::unique_lock lock(mu_);
    const int n = ++writeCalls_;
    calls_.push_back({false, off, buf.size(), buf.empty() ? std::byte{} : buf[0], {}});
    if (blockFirst_ && n == 1) {
      entered_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, so Release() and Calls() can run while the writer thread is held
      // here.
      cv_.wait(lock, [&] { return released_; });
    }
    // Calls are numbered from 1, so the initial failWrite_ of 0 matches none.
    if (n == failWrite_) return {0, writeErr};
    if (zeroWrites_) return {0, std::nullopt};
    const std::size_t k = chunk_ ? std::min(chunk_, buf.size()) : buf.size();
    const auto at = static_cast<std::size_t>(off);
    // Grows the image up to the end of this write; gaps before it read as zero bytes.
    if (bytes_.size() < at + k) bytes_.resize(at + k);
    std::memcpy(bytes_.data() + at, buf.data(), k);
    return {k, std::nullopt};
  }
  base::Status Sync(vfs::SyncFlag flag) override {
    std::lock_guard lock(mu_);
    calls_.push_back({true, 0, 0, {}, flag});
    if (++syncCalls_ == failSync_) return base::Unexpected(syncErr);
    return {};
  }

  // n counts WriteAt calls, not pages: a page written in several short pieces uses up several
  // numbers.
  void FailWrite(int n) {
    std::lock_guard lock(mu_);
    failWrite_ = n;
  }
  void FailSync(int n) {
    std::lock_guard lock(mu_);
    failSync_ = n;
  }
  void ZeroWrites() {
    std::lock_guard lock(mu_);
    zeroWrites_ = true;
  }
  void ShortWrites(std::size_t n) {
    std::lock_guard lock(mu_);
    chunk_ = n;
  }
  void BlockFirstWrite() {
    std::lock_guard lock(mu_);
    blockFirst_ = true;
  }
  // Returns once the writer thread is inside its first write. Needs BlockFirstWrite() beforehand,
  // or it waits for ever.
  void AwaitBlocked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk the log while the thread may still append to it.
  std::vector<call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::byte> Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  const base::Error writeErr = base::Error("device gone");
  const base::Error syncErr = base::Error("sync failed");

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<call> calls_;
  std::vector<std::byte> bytes_;
  int writeCalls_ = 0, syncCalls_ = 0;
  int failWrite_ = 0, failSync_ = 0;
  bool zeroWrites_ = false;
  std::size_t chunk_ = 0;
  bool blockFirst_ = false, entered_ = false, released_ = false;
};

// Page buffers that stay put while their writes are queued.
struct pages {
  std::map<int, std::vector<std::byte>> bufs;
  // Each write queued at the same time needs its own key: using a key again overwrites the bytes
  // that an earlier span points to. Adding other keys moves nothing, as map nodes stay in place.
  std::span<const std::byte> Get(int key, std::byte tag, std::size_t len = kPage) {
    auto& b = bufs[key];
    b.assign(len, tag);
    return b;
  }
};

// Integer division maps an offset inside a page to that page, so the continuation of a short write
// at 135 counts as page 2 again.
std::vector<PageID> writtenPages(const std::vector<fakeTarget::call>& calls) {
  std::vector<PageID> out;
  for (const auto& c : calls) {
    if (!c.sync) out.push_back(static_cast<PageID>(c.off) / kPage);
  }
  return out;
}

// Covers the batch limit and the place of a sync that follows more writes than one batch holds.
TEST(Writer, BatchesOf1024WithTheSyncInTheLast) {
  fakeTarget t;
  writer w(t, kPage, SyncMode::SyncData);
  txWriteSync rec;
  pages p;
  // Queued before the thread wakes, in descending page order: each batch
  // is written ascending, so a step down marks the next batch.
  for (int i = 0; i < 3000; ++i) w.Schedule(rec, static_cast<PageID>(3000 - i), p.Get(i, std::byte{1}));
  w.Sync(rec, syncDataOnly);
  // Started only now, so the first batch finds the full queue and the batch sizes do not depend on
  // timing.
  w.Start();
  ASSERT_TRUE(rec.Wait());
  const auto calls = t.Calls();
  ASSERT_EQ(calls.size(), 3001u);
  EXPECT_TRUE(calls.back().sync) << "the sync comes after every write queued before it";
  EXPECT_EQ(calls.back().flag, vfs::SyncFlag::SyncDataOnly);
  const std::vector<PageID> ids = writtenPages(calls);
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] < ids[i - 1]) starts.push_back(i);
  }
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1024, 2048}));
  // The first batch takes pages 3000 down to 1977 and writes them in ascending order, so 1977
  // comes first. The last batch holds the remaining 952 writes, pages 952 down to 1, and so ends
  // with page 952.
  EXPECT_EQ(ids.front(), 1977u) << "the first batch holds the first 1024 writes queued";
  EXPECT_EQ(ids.back(), 952u);
  const writerStats s = w.Stats();
  // The sync shares the third batch; a batch of its own would make this 4.
  EXPECT_EQ(s.batches, 3u);
  EXPECT_EQ(s.writes, 3000u);
  EXPECT_EQ(s.syncs, 1u);
}

// A sync with no writes before it has a count of 0, so it is taken with an empty batch even though
// a write is already queued behind it. That write must not be pulled ahead of the sync.
TEST(Writer, SyncRequestsWithNothingBeforeThemRunAlone) {
  fakeTarget t;
  writer w(t, kPage, SyncMode::SyncData);
  txWriteSync a, b, c;
  pages p;
  w.Sync(a, syncDataOnly);
  w.Schedule(b, 7, p.Get(0, std::byte{1}));
  w.Sync(b, 0);
  w.Sync(c, syncDataOnly);
  w.Start();
  ASSERT_TRUE(a.Wait());
  ASSERT_TRUE(b.Wait());
  ASSERT_TRUE(c.Wait());
  const auto calls = t.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].sync);
  EXPECT_FALSE(calls[1].sync);
  EXPECT_TRUE(calls[2].sync);
  EXPECT_EQ(calls[2].flag, vfs::SyncFlag::SyncAll) << "a request without syncDataOnly syncs all";
  EXPECT_TRUE(calls[3].sync);
  EXPECT_EQ(w.Stats().batches, 3u) << "batches of 0, 1 and 0 writes";
  EXPECT_EQ(w.Stats().writes, 1u);
}

// The four writes form one batch, sorted by page. The two writes to page 5 must keep their queue
// order, or the older bytes would be left in the file.
TEST(Writer, WritesToOnePageLandInQueueOrder) {
  fakeTarget t;
  writer w(t, kPage, SyncMode::SyncData);
  txWriteSync rec;
  pages p;
  w.Schedule(rec, 5, p.Get(0, std::byte{'a'}));
  w.Schedule(rec, 3, p.Get(1, std::byte{'x'}));
  w.Schedule(rec, 5, p.Get(2, std::byte{'b'}));
  w.Schedule(rec, 1, p.Get(3, std::byte{'m'}, 20));
  w.Start();
  ASSERT_TRUE(rec.Wait());
  const auto calls = t.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(writtenPages(calls), (std::vector<PageID>{1, 3, 5, 5}));
  EXPECT_EQ(calls[2].tag, std::byte{'a'});
  EXPECT_EQ(calls[3].tag, std::byte{'b'});
  EXPECT_EQ(t.Bytes()[5 * kPage], std::byte{'b'});
  EXPECT_EQ(calls[0].len, 20u) << "a meta page is written as given";
  EXPECT_TRUE(rec.MetaWriteTried());
}

// Runs the same queue twice, once with a failing write and once with a failing sync, since both
// must stop later work in the same way.
TEST(Writer, AFailureSticksUntilAResetRequest) {
  struct Case {
    const char* name;
    bool failSync;
  };
  for (const Case& c : {Case{"write", false}, Case{"sync", true}}) {
    SCOPED_TRACE(c.name);
    fakeTarget t;
    if (c.failSync) {
      t.FailSync(1);
    } else {
      t.FailWrite(2);
    }
    writer w(t, kPage, SyncMode::SyncData);
    txWriteSync first, second, meta, third;
    pages p;
    // One commit's data and its sync; the failure falls in it.
    w.Schedule(first, 2, p.Get(0, std::byte{1}));
    w.Schedule(first, 3, p.Get(1, std::byte{2}));
    w.Schedule(first, 4, p.Get(2, std::byte{3}));
    w.Sync(first, syncDataOnly);
    // Later work is skipped and reports the same error, the meta page too,
    // up to and including the request that resets.
    w.Schedule(second, 9, p.Get(3, std::byte{4}));
    w.Sync(second, syncDataOnly);
    w.Schedule(meta, 0, p.Get(4, std::byte{5}, 20));
    w.Sync(meta, syncResetErr | syncDataOnly);
    // After the reset work is attempted again.
    w.Schedule(third, 11, p.Get(5, std::byte{6}));
    w.Sync(third, syncDataOnly);
    w.Start();

    // All three waits come back although most of the work was skipped: skipped writes and syncs
    // still release their records.
    auto e1 = first.Wait();
    auto e2 = second.Wait();
    auto e3 = meta.Wait();
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    ASSERT_FALSE(e3);
    // The later records carry the very error of the first failure, not a new one about being
    // skipped.
    EXPECT_TRUE(e2.error().SameAs(e1.error()));
    EXPECT_TRUE(e3.error().SameAs(e1.error()));
    EXPECT_FALSE(meta.MetaWriteTried()) << "the meta page was never attempted";
    EXPECT_TRUE(third.Wait());

    std::vector<PageID> attempted = writtenPages(t.Calls());
    int syncs = 0;
    for (const auto& call : t.Calls()) syncs += call.sync;
    if (c.failSync) {
      EXPECT_EQ(e1.error().Text(), "pagevault/write-sync");
      EXPECT_TRUE(e1.error().Is(t.syncErr));
      // The data pages were written before the sync failed; pages 9 and 0 were skipped, and page
      // 11 follows the reset.
      EXPECT_EQ(attempted, (std::vector<PageID>{2, 3, 4, 11}));
    } else {
      // The second write is page 3, so its offset is 3 * 64 = 192. Page 4 of the same batch is
      // then skipped.
      EXPECT_EQ(e1.error().Text(), "pagevault/write-page: writing 64 bytes to off=192 failed");
      EXPECT_TRUE(e1.error().Is(t.writeErr));
      EXPECT_EQ(attempted, (std::vector<PageID>{2, 3, 11}));
    }
    // With a failing sync, the failed call and the one for third reach the target. With a failing
    // write, the sync of first is skipped as well, which leaves one.
    EXPECT_EQ(syncs, c.failSync ? 2 : 1) << "skipped syncs never reach the target";
  }
}

// Each case checks the flag that the target receives for a given mode and request. An empty want
// means that the request completes without any call to the target.
TEST(Writer, SyncModes) {
  struct Case {
    const char* name;
    SyncMode mode;
    unsigned flags;
    std::vector<vfs::SyncFlag> want;
  };
  const Case cases[] = {
      {"default is data", SyncMode::SyncDefault, syncDataOnly, {vfs::SyncFlag::SyncDataOnly}},
      {"data without the flag", SyncMode::SyncData, 0, {vfs::SyncFlag::SyncAll}},
      {"full always syncs all", SyncMode::SyncFull, syncDataOnly, {vfs::SyncFlag::SyncAll}},
      {"none never syncs", SyncMode::SyncNone, syncDataOnly | syncResetErr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTarget t;
    writer w(t, kPage, c.mode);
    // The constructor folds SyncDefault into SyncData, so Mode() reports the mode in effect.
    EXPECT_NE(w.Mode(), SyncMode::SyncDefault);
    txWriteSync rec;
    pages p;
    w.Schedule(rec, 3, p.Get(0, std::byte{1}));
    w.Sync(rec, c.flags);
    w.Start();
    ASSERT_TRUE(rec.Wait());
    std::vector<vfs::SyncFlag> got;
    for (const auto& call : t.Calls()) {
      if (call.sync) got.push_back(call.flag);
    }
    EXPECT_EQ(got, c.want);
  }
  // Without syncing, a request still reports an earlier failed write.
  fakeTarget t;
  t.FailWrite(1);
  writer w(t, kPage, SyncMode::SyncNone);
  txWriteSync a, b;
  pages p;
  w.Schedule(a, 3, p.Get(0, std::byte{1}));
  // Record b has no write of its own. It gets the error because the thread keeps the failure
  // across records, and SyncNone skips just the call to the target.
  w.Sync(b, syncDataOnly);
  w.Start();
  EXPECT_FALSE(a.Wait());
  auto e = b.Wait();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(t.writeErr));
}

// Covers both sides of the write loop: a call that makes no progress must end in an error, while a
// short one must be continued.
TEST(Writer, WritesWithoutProgressFail) {
  fakeTarget t;
  t.ZeroWrites();
  writer w(t, kPage, SyncMode::SyncData);
  txWriteSync rec;
  pages p;
  w.Schedule(rec, 4, p.Get(0, std::byte{1}));
  w.Start();
  auto e = rec.Wait();
  ASSERT_FALSE(e);
  // Nothing was written, so the message names the full 64 bytes at the page's start, 4 * 64 = 256.
  EXPECT_EQ(e.error().Text(), "pagevault/write-page: writing 64 bytes to off=256 failed");
  EXPECT_EQ(t.Calls().size(), 1u) << "no retry without progress";
  EXPECT_TRUE(txerr::FindKind(e.error(), vfs::Kind::ErrOSOther));

  // Short writes go on from where they stopped.
  fakeTarget s;
  s.ShortWrites(7);
  writer ws(s, kPage, SyncMode::SyncData);
  txWriteSync r2;
  ws.Schedule(r2, 2, p.Get(1, std::byte{9}));
  ws.Start();
  ASSERT_TRUE(r2.Wait());
  // Nine calls of 7 bytes write 63 of the 64, and a tenth writes the last one.
  EXPECT_EQ(s.Calls().size(), 10u);
  const auto bytes = s.Bytes();
  EXPECT_EQ(std::count(bytes.begin() + 2 * kPage, bytes.begin() + 3 * kPage, std::byte{9}), 64);
}

TEST(Writer, PagesPastTheLargestOffsetAreNeverWritten) {
  // Such an offset would wrap onto an earlier page.
  fakeTarget t;
  writer w(t, kPage, SyncMode::SyncData);
  txWriteSync rec;
  pages p;
  // Equals the writer's bound for this page size, 2^57 - 1, and so is the first id refused.
  const PageID past = static_cast<PageID>(std::numeric_limits<std::int64_t>::max()) / kPage;
  w.Schedule(rec, past, p.Get(0, std::byte{1}));
  // 2^58 pages of 64 bytes are 2^64 bytes, so in 64-bit arithmetic this id gives the same offset
  // as past. The check therefore has to look at the id, not at the product.
  w.Schedule(rec, past + (PageID{1} << 58), p.Get(1, std::byte{2}));
  w.Start();
  auto e = rec.Wait();
  ASSERT_FALSE(e);
  // Sorting puts the smaller id first, and its error sticks, so the message names past and not the
  // second page.
  EXPECT_EQ(e.error().Text(), base::Sprintf("pagevault/write-page: page=%v: page id out of bounds: page lies past the largest file offset", past));
  EXPECT_TRUE(t.Calls().empty());
}

// The three writes share a batch but have separate records, so the mark must land on the record
// that owns the meta page and not on its neighbours.
TEST(Writer, MarksRecordsThatTriedAMetaPage) {
  fakeTarget t;
  writer w(t, kPage, SyncMode::SyncData);
  txWriteSync data, meta0, meta1;
  pages p;
  w.Schedule(data, 2, p.Get(0, std::byte{1}));
  w.Schedule(meta0, 0, p.Get(1, std::byte{1}, 20));
  w.Schedule(meta1, 1, p.Get(2, std::byte{1}, 20));
  w.Start();
  ASSERT_TRUE(data.Wait());
  ASSERT_TRUE(meta0.Wait());
  ASSERT_TRUE(meta1.Wait());
  EXPECT_FALSE(data.MetaWriteTried());
  EXPECT_TRUE(meta0.MetaWriteTried());
  EXPECT_TRUE(meta1.MetaWriteTried());

  // A failed meta write was tried all the same.
  fakeTarget f;
  f.FailWrite(1);
  writer wf(f, kPage, SyncMode::SyncData);
  txWriteSync rec;
  wf.Schedule(rec, 1, p.Get(3, std::byte{1}, 20));
  wf.Start();
  EXPECT_FALSE(rec.Wait());
  EXPECT_TRUE(rec.MetaWriteTried());
}

// Holds the thread inside one write while more work is queued and Stop is called, then checks that
// each record still completes.
TEST(Writer, StopWithWorkQueuedJoinsAndReportsWhatWasNotDone) {
  fakeTarget t;
  t.BlockFirstWrite();
  writer w(t, kPage, SyncMode::SyncData);
  pages p;
  txWriteSync busy, queued;
  w.Start();
  w.Schedule(busy, 2, p.Get(0, std::byte{1}));
  // From here the thread's current batch is known to hold page 2 alone, so the writes queued next
  // cannot be part of it.
  t.AwaitBlocked();
  for (int i = 0; i < 100; ++i) w.Schedule(queued, static_cast<PageID>(10 + i), p.Get(1 + i, std::byte{2}));
  w.Sync(queued, syncDataOnly);
  // Stop joins the writer thread, which is held until t.Release(); called on this thread it would
  // never return.
  std::thread stopper([&] { w.Stop(); });
  // The stop is requested while the thread writes; it returns only once
  // the thread has ended.
  std::this_thread::sleep_for(20ms);
  // The sleep makes it likely, not certain, that Stop has closed the queue by now. If it has not,
  // the thread may take more batches, which is why the error is checked below only when a single
  // call was made.
  t.Release();
  stopper.join();
  ASSERT_TRUE(busy.Wait());
  // Read after the join, so the count is final and can be compared again once late work has been
  // refused.
  const std::size_t after = t.Calls().size();
  auto e = queued.Wait();
  if (after == 1) {
    ASSERT_FALSE(e);
    // Both the writes and the sync of this record were refused; the write error is recorded first
    // and stays.
    EXPECT_EQ(e.error().Text(), "pagevault/write-page: invalid operation: page writer stopped");
  }
  // Work queued after the stop is refused at once.
  txWriteSync late;
  w.Schedule(late, 3, p.Get(200, std::byte{3}));
  w.Sync(late, syncDataOnly);
  auto le = late.Wait();
  ASSERT_FALSE(le);
  EXPECT_TRUE(txerr::FindKind(le.error(), ErrKind::InvalidOp));
  EXPECT_EQ(t.Calls().size(), after) << "nothing reaches the target after Stop";
  // A second Stop finds no thread to join and empty queues, and returns.
  w.Stop();

  // A writer that never ran reports its queue as not done.
  fakeTarget idle;
  writer never(idle, kPage, SyncMode::SyncData);
  txWriteSync rec;
  never.Schedule(rec, 3, p.Get(201, std::byte{3}));
  never.Sync(rec, 0);
  // With no thread to drain the queue, Stop itself must release the record, or the Wait below
  // would block for ever.
  never.Stop();
  EXPECT_FALSE(rec.Wait());
  EXPECT_TRUE(idle.Calls().empty());
}

// Transactions on several threads share one writer, each waiting on its
// own record, as commits and the checkpoint of a file would.
TEST(Writer, ConcurrentTransactions) {
  vfs::MemFile file("mem.dat", 1 << 20);
  fileTarget target(file);
  writer w(target, kPage, SyncMode::SyncData);
  w.Start();
  constexpr int kThreads = 4, kTx = 50, kPages = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      // One buffer per data page and a last one for the meta page. They are reused by each
      // transaction, which is allowed because Wait has returned before the next one fills them.
      std::vector<std::vector<std::byte>> bufs(kPages + 1);
      for (int tx = 0; tx < kTx; ++tx) {
        // On the heap, as a transaction keeps it.
        auto owned = std::make_unique<txWriteSync>();
        txWriteSync& rec = *owned;
        std::vector<pageWrite> batch;
        for (int i = 0; i < kPages; ++i) {
          bufs[i].assign(kPage, static_cast<std::byte>(tx));
          // Each thread has its own 20 pages: thread 0 writes 2..21 and thread 3 writes 62..81.
          // The final bytes therefore depend on one thread's order alone.
          batch.push_back({static_cast<PageID>(2 + th * kPages + i), bufs[i]});
        }
        // Half of the pages go through the span overload and half through the single-page one, so
        // both feed the same sync.
        w.Schedule(rec, std::span<const pageWrite>(batch).first(kPages / 2));
        for (int i = kPages / 2; i < kPages; ++i) w.Schedule(rec, batch[i].id, batch[i].buf);
        w.Sync(rec, syncDataOnly);
        bufs[kPages].assign(20, static_cast<std::byte>(tx));
        // Pages 0 and 1 are each shared by two threads, so their final content depends on timing
        // and is not checked.
        w.Schedule(rec, th % 2, bufs[kPages]);
        w.Sync(rec, syncResetErr | syncDataOnly);
        // Must return before owned goes out of scope, as the writer holds a plain pointer to the
        // record until its last release.
        if (!rec.Wait()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  w.Stop();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::byte> bytes = file.Bytes();
  for (int th = 0; th < kThreads; ++th) {
    for (int i = 0; i < kPages; ++i) {
      const std::size_t off = static_cast<std::size_t>(2 + th * kPages + i) * kPage;
      // Each thread waits for one transaction before it starts the next, so its pages must end
      // with the bytes of the last one, 49.
      ASSERT_EQ(bytes[off], static_cast<std::byte>(kTx - 1)) << th << " " << i;
    }
  }
  // Two requests per transaction, 2 * 4 * 50 = 400: requests from different threads are not
  // merged.
  EXPECT_EQ(file.Syncs(), 2 * kThreads * kTx);
}

}  // namespace
}  // namespace pagevault
