// Changing the stored maximum size when an existing file is opened with
// FlagUpdMaxSize: grows, shrinks, the release of free pages at the end,
// and failures injected into the steps.

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagevault/testsupport.h"
#include "pagevault/vfs/posix.h"

namespace pagevault {
namespace {

using testing::PyDump;
using testing::TempDir;

// With this page size 1 MiB holds 256 pages, the number behind the limits used below.
constexpr std::uint32_t kPS = 4096;
constexpr std::uint64_t kMiB = 1 << 20;

// A file with n data pages in use, closed again.
void makeFile(const std::string& path, Options opts, std::size_t n = 4) {
  auto f = Open(path, 0600, opts);
  ASSERT_TRUE(f) << txerr::Report(f.error(), true);
  if (n > 0) {
    auto tx = (*f)->Begin();
    // A deque leaves earlier elements in place as it grows, and it outlives the commit, so the
    // bytes given to the pages stay valid until they are written.
    std::deque<std::vector<std::byte>> bufs;
    auto pages = tx->AllocN(static_cast<std::int64_t>(n));
    ASSERT_TRUE(pages);
    for (Page* p : *pages) ASSERT_TRUE(p->SetBytes(bufs.emplace_back(kPS, std::byte{1})));
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE((*f)->Close());
}

struct storedMeta {
  // A maxSize of 0 also stands for an unbounded file, so slot is what tells a failed read apart:
  // it stays -1.
  std::uint64_t maxSize = 0;
  std::uint64_t txid = 0;
  int slot = -1;
};

// The active meta page as the format's independent reader sees it.
storedMeta readMeta(const std::string& path) {
  const nlohmann::json m = PyDump("meta " + path);
  storedMeta out;
  if (!m.is_object() || m["active"].get<int>() < 0) return out;
  out.slot = m["active"].get<int>();
  out.maxSize = m["pages"][out.slot]["maxSize"].get<std::uint64_t>();
  out.txid = m["pages"][out.slot]["txid"].get<std::uint64_t>();
  return out;
}

// Each row makes a file with one bound, reopens it with another and compares the meta page from
// before and after, read while the file is closed.
TEST(MaxSize, ReopeningStoresTheNewSize) {
  struct Case {
    const char* name;
    std::uint64_t created;  // 0: unbounded
    std::uint64_t reopened;
    std::uint64_t stored;
    bool changes;
  };
  // Sizes are stored in whole pages: 1 MiB + 1000 is 1049576 bytes, which divided by 4096 gives
  // 256 pages, stored as 1048576. The last row is the exception to the flag: a stored 0 is kept
  // although a bound is asked for.
  const std::vector<Case> cases = {
      {"bounded to unbounded", 2 * kMiB, 0, 0, true},
      {"shrink, rounded down to whole pages", 4 * kMiB, kMiB + 1000, kMiB, true},
      {"grow", kMiB, 4 * kMiB, 4 * kMiB, true},
      {"an unbounded file stays unbounded", 0, kMiB, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("m.dat");
    makeFile(path, {.MaxSize = c.created, .PageSize = kPS});
    const storedMeta before = readMeta(path);
    ASSERT_EQ(before.maxSize, c.created);
    {
      auto f = Open(path, 0600, {.Flags = FlagUpdMaxSize, .MaxSize = c.reopened});
      ASSERT_TRUE(f) << txerr::Report(f.error(), true);
      EXPECT_EQ((*f)->ActiveMeta().maxSize.Get(), c.stored);
      EXPECT_EQ((*f)->Stats().MaxSize, c.stored);
      ASSERT_TRUE((*f)->Close());
    }
    const storedMeta after = readMeta(path);
    EXPECT_EQ(after.maxSize, c.stored);
    if (c.changes) {
      // The size change is a single transaction that writes the inactive slot, so txid rises by
      // one and the slot flips. The shrink adds no second transaction, because four used pages end
      // far below its limit of 256.
      EXPECT_EQ(after.txid, before.txid + 1);
      EXPECT_EQ(after.slot, 1 - before.slot);
    } else {
      EXPECT_EQ(after.txid, before.txid);
    }
    // It holds without the flag.
    auto f = Open(path, 0600, {});
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->ActiveMeta().maxSize.Get(), c.stored);
  }
}

TEST(MaxSize, AnUnboundedFileIsBoundedForOneOpeningOnly) {
  TempDir dir;
  const std::string path = dir.File("m.dat");
  makeFile(path, {.PageSize = kPS});
  {
    auto f = Open(path, 0600, {.Flags = FlagUpdMaxSize, .MaxSize = kMiB});
    ASSERT_TRUE(f);
    auto tx = (*f)->Begin();
    auto pages = tx->AllocN(300);  // more than 1 MiB holds
    ASSERT_FALSE(pages);
    EXPECT_TRUE(testing::HasKind(pages.error(), ErrKind::OutOfMemory));
  }
  // The bound lived in the opened file alone. The stored size is still 0, so the 300 pages refused
  // above are granted by the plain opening below.
  EXPECT_EQ(readMeta(path).maxSize, 0u);
  auto f = Open(path, 0600, {});
  auto tx = (*f)->Begin();
  EXPECT_TRUE(tx->AllocN(300));
}

TEST(MaxSize, PreallocExtendsAGrownFile) {
  TempDir dir;
  const std::string path = dir.File("m.dat");
  makeFile(path, {.MaxSize = kMiB, .PageSize = kPS, .Prealloc = true});
  {
    auto f = Open(path, 0600, {.Flags = FlagUpdMaxSize, .MaxSize = 8 * kMiB, .Prealloc = true});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    EXPECT_EQ((*f)->Stats().Size, 8 * kMiB);
    EXPECT_NE((*f)->ActiveMeta().flags.Get() & metaFlagPrealloc, 0u);
    // The new pages are in the map.
    auto tx = (*f)->Begin();
    // The old bound of 1 MiB allowed 256 pages in total and the new one allows 2048, so 1000 pages
    // fit only if the allocator took over the new limit.
    EXPECT_TRUE(tx->AllocN(1000));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 8 * kMiB);
  // st_blocks counts units of 512 bytes, so 8 MiB needs at least 16384 of them. A sparse file
  // would pass the size check above and fail here.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 8 * kMiB);
  EXPECT_EQ(readMeta(path).maxSize, 8 * kMiB);
}

// The free list as the independent reader sees it: every page of its
// regions and the list's own pages.
struct storedFree {
  std::set<PageID> data, meta, chain;
};
storedFree readFree(const std::string& path) {
  const nlohmann::json j = PyDump("freelist " + path);
  storedFree out;
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(j.is_object() && !j.contains("error")) << j.dump();
  for (const auto& id : j["ids"]) out.chain.insert(id.get<PageID>());
  for (const auto& r : j["regions"]) {
    for (PageID p = r["id"].get<PageID>(); p < r["id"].get<PageID>() + r["count"].get<PageID>(); ++p) {
      // The region's flag picks the set, and a failed insert shows overlapping regions of the same
      // kind. An overlap between data and meta is not noticed here; the callers compare the sets
      // where it matters.
      EXPECT_TRUE((r["meta"].get<bool>() ? out.meta : out.data).insert(p).second) << "page " << p << " listed twice";
    }
  }
  return out;
}

TEST(MaxSize, ShrinkBelowFreePagesAtTheEndGivesThemBack) {
  TempDir dir;
  const std::string path = dir.File("m.dat");
  std::vector<PageID> ids;
  {
    // The meta area at the front holds the free list's pages, so the free
    // run ends at the data end marker.
    auto f = Open(path, 0600, {.MaxSize = 8 * kMiB, .PageSize = kPS, .InitMetaArea = 8});
    ASSERT_TRUE(f);
    std::deque<std::vector<std::byte>> bufs;
    {
      auto tx = (*f)->Begin();
      auto pages = tx->AllocN(200);
      for (Page* p : *pages) {
        ASSERT_TRUE(p->SetBytes(bufs.emplace_back(kPS, std::byte{2})));
        ids.push_back(p->ID());
      }
      ASSERT_TRUE(tx->Commit());
    }
    auto tx = (*f)->Begin();
    // Keeps the first 40 pages and frees the other 160 in a second transaction, which leaves a
    // long free run at the end of the data area.
    for (std::size_t i = 40; i < ids.size(); ++i) ASSERT_TRUE((*tx->GetPage(ids[i]))->Free());
    ASSERT_TRUE(tx->Commit());
  }
  const storedFree before = readFree(path);
  ASSERT_FALSE(before.chain.empty());
  const nlohmann::json m0 = PyDump("meta " + path);
  const std::uint64_t dataEnd = m0["pages"][m0["active"].get<int>()]["dataEndMarker"];
  // 262144 / 4096 gives 64 pages, room for the 40 pages in use but far below the end of the 200
  // allocated.
  const std::uint64_t limit = 256 * 1024 / kPS;
  // shrinkFile starts the release step only when the limit lies below an end marker, so without
  // this the test could pass with nothing released.
  ASSERT_LT(limit, dataEnd);
  {
    auto f = Open(path, 0600, {.Flags = FlagUpdMaxSize, .MaxSize = limit * kPS});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    EXPECT_EQ((*f)->ActiveMeta().maxSize.Get(), limit * kPS);
    // The marker is read from the active meta page, so this holds only if the release step's own
    // meta write succeeded after the one that stored the size.
    EXPECT_LE((*f)->ActiveMeta().dataEndMarker.Get(), limit);
    EXPECT_FALSE((*f)->Broken());
  }
  const storedFree after = readFree(path);
  // The old list's pages are free meta pages now, not lost.
  for (PageID p : before.chain) {
    EXPECT_TRUE(after.meta.count(p) == 1 || after.chain.count(p) == 1) << "list page " << p << " leaked";
  }
  for (PageID p : after.data) EXPECT_LT(p, limit);
  // The next commit trims the file to the new bound.
  {
    auto f = Open(path, 0600, {});
    ASSERT_TRUE(f);
    auto tx = (*f)->Begin();
    std::vector<std::byte> b(kPS, std::byte{3});
    // Rewriting a page that is still in use gives the transaction something to commit; the opening
    // itself asks for no size change.
    ASSERT_TRUE((*tx->GetPage(ids[0]))->SetBytes(b));
    ASSERT_TRUE(tx->Commit());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_size), limit * kPS);
}

// Keeps a model of the pages in use and checks it against the file after random bounds,
// allocations and frees. A page may be in use, free for data, free for meta or part of the list's
// chain, but never two of these at once.
TEST(MaxSize, NoPageHasTwoOwnersAcrossShrinksAndGrows) {
  TempDir dir;
  const std::string path = dir.File("m.dat");
  makeFile(path, {.MaxSize = 4 * kMiB, .PageSize = kPS, .InitMetaArea = 8}, 0);
  // The fixed seed gives the same sequence on every run, so the round number in a failure's trace
  // is enough to find it again.
  std::mt19937_64 rng(5);
  std::set<PageID> used;
  // 0 means unbounded; the others run from 32 pages (128 KiB) to 1024 pages (4 MiB), so a round
  // may set a limit below pages already in use.
  const std::vector<std::uint64_t> sizes = {0, 128 * 1024, 256 * 1024, 512 * 1024, kMiB, 2 * kMiB, 4 * kMiB};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t size = sizes[rng() % sizes.size()];
    auto f = Open(path, 0600, {.Flags = FlagUpdMaxSize, .MaxSize = size});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    std::deque<std::vector<std::byte>> bufs;
    for (int t = 0; t < 3; ++t) {
      auto tx = (*f)->Begin();
      ASSERT_TRUE(tx);
      // Changes are made to a copy, and used takes them over only after a successful commit, so a
      // refused transaction leaves the model as it was.
      std::set<PageID> next = used;
      const auto n = static_cast<std::int64_t>(rng() % 60);
      // Up to 59 pages may not fit under a small bound. A refused allocation is a valid outcome,
      // and the transaction goes on with its frees.
      if (auto pages = tx->AllocN(n); pages) {
        for (Page* p : *pages) {
          ASSERT_TRUE(p->SetBytes(bufs.emplace_back(kPS, std::byte{4})));
          // next starts out with the pages already in use, so this catches a page given out twice
          // in one call as well as one that an earlier transaction still holds.
          ASSERT_TRUE(next.insert(p->ID()).second) << "page " << p->ID() << " handed out twice";
        }
      }
      for (auto it = next.begin(); it != next.end();) {
        // Just pages from earlier commits are freed, about one in three; those allocated in this
        // transaction are left alone.
        if (used.count(*it) == 1 && rng() % 3 == 0) {
          ASSERT_TRUE((*tx->GetPage(*it))->Free());
          it = next.erase(it);
        } else {
          ++it;
        }
      }
      if (tx->Commit()) used = next;
    }
    // The independent reader works on the path, so the file is closed first and the lists it sees
    // are the committed ones.
    ASSERT_TRUE((*f)->Close());
    const storedFree fr = readFree(path);
    for (PageID p : used) {
      ASSERT_EQ(fr.data.count(p) + fr.meta.count(p) + fr.chain.count(p), 0u) << "page " << p << " in use and free";
    }
    for (PageID p : fr.chain) ASSERT_EQ(fr.data.count(p) + fr.meta.count(p), 0u) << "list page " << p << " free";
    for (PageID p : fr.data) ASSERT_EQ(fr.meta.count(p), 0u) << "page " << p << " in both lists";
  }
}

// Calls of the real file layer with failures armed from the test.
class faultySyscalls final : public vfs::Syscalls {
 public:
  std::atomic<bool> failMeta{false};      // the next 84-byte write
  std::atomic<bool> failListPage{false};  // page-size writes after the first meta write
  std::atomic<bool> failFallocate{false};
  // 0 means disarmed. With 2, syncs pass until two meta writes have been counted, then the next
  // one fails.
  std::atomic<int> failSyncAfterMeta{0};  // the sync after this many meta writes
  std::atomic<int> metaWrites{0};
  // Lets a test confirm that its armed failure was really reached.
  std::atomic<int> failed{0};

  ssize_t Pwrite(int fd, const void* b, std::size_t n, off_t o) override {
    // Meta writes are told apart by length alone: writeMeta sends just the header's bytes, while
    // other pages are written in a different size.
    if (n == metaPageHeaderSize) {
      ++metaWrites;
      // exchange reads and clears the flag in one step, so one write fails and later ones reach
      // the disk.
      if (failMeta.exchange(false)) {
        ++failed;
        errno = EIO;
        return -1;
      }
    } else if (failListPage && metaWrites > 0) {
      ++failed;
      errno = EIO;
      return -1;
    }
    return Syscalls::Pwrite(fd, b, n, o);
  }
  int Fdatasync(int fd) override {
    if (failSyncAfterMeta > 0 && metaWrites == failSyncAfterMeta) {
      failSyncAfterMeta = 0;
      ++failed;
      errno = EIO;
      return -1;
    }
    return Syscalls::Fdatasync(fd);
  }
  int Fallocate(int fd, off_t off, off_t len) override {
    if (failFallocate) {
      // As a full disk does: what was allocated before the failure stays.
      ++failed;
      // Extending the file imitates the space a partial allocation leaves behind, which gives the
      // caller something to cut back. Unlike the calls above, which return -1 and set errno, this
      // one returns the error number itself, as posix_fallocate does.
      if (::ftruncate(fd, off + len) != 0) return errno;
      return ENOSPC;
    }
    return Syscalls::Fallocate(fd, off, len);
  }
};

// The file keeps using sys through the pointer, so callers declare sys before the file and it is
// destroyed after it.
base::Result<std::unique_ptr<File>> openWith(faultySyscalls& sys, const std::string& path, const Options& opts) {
  auto f = vfs::Open(path, 0600, &sys);
  if (!f) return base::Unexpected(f.error());
  return OpenFile(std::move(*f), opts);
}

TEST(MaxSize, FailuresInjected) {
  struct Case {
    const char* name;
    std::uint64_t created, reopened;
    bool prealloc;
    void (*arm)(faultySyscalls&);
    std::vector<std::string> texts;  // in the failed Open's report; none: Open succeeds
    std::uint64_t storedAfter;
  };
  // The stored size depends on how far the steps got. A failed meta write keeps the old size. A
  // failed preallocation comes after the meta write, so 2 MiB stays stored although Open fails. A
  // failed release is ignored by shrinkFile, so Open succeeds with the smaller size.
  const std::vector<Case> cases = {
      {"meta write of a grow", kMiB, 2 * kMiB, false, [](faultySyscalls& s) { s.failMeta = true; },
       {"failed to increase file size", "failed to update the on disk max size header entry"}, kMiB},
      {"meta write of a shrink", 2 * kMiB, kMiB, false, [](faultySyscalls& s) { s.failMeta = true; },
       {"failed to reduce the maximum file size", "failed to update the on disk max size header entry"}, 2 * kMiB},
      {"preallocation of a grow", kMiB, 2 * kMiB, true, [](faultySyscalls& s) { s.failFallocate = true; },
       {"failed to increase file size", "unable to preallocate file"}, 2 * kMiB},
      {"release step of a shrink", 8 * kMiB, 256 * 1024, false, [](faultySyscalls& s) { s.failListPage = true; },
       {}, 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("m.dat");
    {
      // Pages in use and a free run at the end, for the release step.
      auto f = Open(path, 0600, {.MaxSize = c.created, .PageSize = kPS, .InitMetaArea = 8});
      ASSERT_TRUE(f);
      std::deque<std::vector<std::byte>> bufs;
      std::vector<PageID> ids;
      {
        auto tx = (*f)->Begin();
        auto pages = tx->AllocN(120);
        ASSERT_TRUE(pages);
        for (Page* p : *pages) {
          ASSERT_TRUE(p->SetBytes(bufs.emplace_back(kPS, std::byte{5})));
          ids.push_back(p->ID());
        }
        ASSERT_TRUE(tx->Commit());
      }
      auto tx = (*f)->Begin();
      // Leaves 20 pages in use and 100 free at the end. The 256 KiB row has a limit of 64 pages,
      // below that end, so it enters the release step; the 1 MiB shrink has a limit of 256 and
      // would not.
      for (std::size_t i = 20; i < ids.size(); ++i) ASSERT_TRUE((*tx->GetPage(ids[i]))->Free());
      ASSERT_TRUE(tx->Commit());
    }
    const auto sizeBefore = std::filesystem::file_size(path);
    // Created after the setup, which ran on the real calls, so metaWrites counts just the writes
    // of the opening under test.
    faultySyscalls sys;
    c.arm(sys);
    {
      auto f = openWith(sys, path, {.Flags = FlagUpdMaxSize, .MaxSize = c.reopened, .Prealloc = c.prealloc});
      if (c.texts.empty()) {
        ASSERT_TRUE(f) << txerr::Report(f.error(), true);
        EXPECT_EQ((*f)->ActiveMeta().maxSize.Get(), c.reopened);
        // The list page failed before the release step's meta write was tried, and writeMeta marks
        // the file broken only after such a try.
        EXPECT_FALSE((*f)->Broken());
        // The free pages at the end stay: the release did not happen.
        EXPECT_GT((*f)->ActiveMeta().dataEndMarker.Get(), c.reopened / kPS);
        // A writable transaction still works.
        auto tx = (*f)->Begin();
        EXPECT_TRUE(tx);
      } else {
        ASSERT_FALSE(f);
        const std::string report = txerr::Report(f.error(), true);
        for (const std::string& t : c.texts) EXPECT_THAT(report, ::testing::HasSubstr(t));
      }
    }
    // Without this a row could pass because its failure never fired.
    EXPECT_GT(sys.failed, 0);
    // A failed preallocation takes back what it extended.
    if (c.prealloc) {
      // growFile notes the size before it allocates and truncates back to it, so the imitated
      // extension to 2 MiB must be gone.
      EXPECT_EQ(std::filesystem::file_size(path), sizeBefore);
    }
    // The file opens afterwards, with the size that was stored.
    auto f = Open(path, 0600, {});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    EXPECT_EQ((*f)->ActiveMeta().maxSize.Get(), c.storedAfter);
  }
}


// A new file whose preallocation fails is cut back to nothing, so the disk
// is not left full; the next open makes it anew.
TEST(MaxSize, AFailedPreallocationOfANewFileLeavesItEmpty) {
  TempDir dir;
  const std::string path = dir.File("n.dat");
  faultySyscalls sys;
  sys.failFallocate = true;
  auto f = openWith(sys, path, {.MaxSize = 4 * kMiB, .PageSize = kPS, .Prealloc = true});
  ASSERT_FALSE(f);
  EXPECT_THAT(txerr::Report(f.error(), true), ::testing::HasSubstr("unable to preallocate file"));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // The second opening asks for 1 MiB instead of 4, so the size checked at the end can only come
  // from a fresh creation with these options.
  auto again = Open(path, 0600, {.MaxSize = kMiB, .PageSize = kPS, .Prealloc = true});
  ASSERT_TRUE(again) << txerr::Report(again.error(), true);
  EXPECT_EQ(std::filesystem::file_size(path), kMiB);
}

// The release step's meta page was written but its sync failed: it may be
// on the disk, so the opened file takes no writes until it is reopened.
TEST(MaxSize, ATriedMetaWriteOfTheReleaseStepBreaksTheFile) {
  TempDir dir;
  const std::string path = dir.File("m.dat");
  {
    auto f = Open(path, 0600, {.MaxSize = 8 * kMiB, .PageSize = kPS, .InitMetaArea = 8});
    ASSERT_TRUE(f);
    std::deque<std::vector<std::byte>> bufs;
    std::vector<PageID> ids;
    {
      auto tx = (*f)->Begin();
      auto pages = tx->AllocN(120);
      ASSERT_TRUE(pages);
      for (Page* p : *pages) {
        ASSERT_TRUE(p->SetBytes(bufs.emplace_back(kPS, std::byte{6})));
        ids.push_back(p->ID());
      }
      ASSERT_TRUE(tx->Commit());
    }
    auto tx = (*f)->Begin();
    // With 20 of 120 pages kept, the free run ends above the 64 pages that 256 KiB allows, which
    // is what makes the opening below run the release step.
    for (std::size_t i = 20; i < ids.size(); ++i) ASSERT_TRUE((*tx->GetPage(ids[i]))->Free());
    ASSERT_TRUE(tx->Commit());
  }
  faultySyscalls sys;
  // The first meta write stores the new size and the second belongs to the release step, so the
  // sync that fails is the one right after the release's meta page.
  sys.failSyncAfterMeta = 2;
  {
    auto f = openWith(sys, path, {.Flags = FlagUpdMaxSize, .MaxSize = 256 * 1024});
    // Open still succeeds, because shrinkFile drops the release step's result; the broken state is
    // what remains of the failure.
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    EXPECT_EQ(sys.failed, 1);
    EXPECT_TRUE((*f)->Broken());
    auto tx = (*f)->Begin();
    ASSERT_FALSE(tx);
    EXPECT_TRUE(testing::HasKind(tx.error(), ErrKind::TxFailed));
  }
  auto f = Open(path, 0600, {});
  ASSERT_TRUE(f) << txerr::Report(f.error(), true);
  // The release step copies the active meta page after the size change, so both slots carry 256
  // KiB and the result is the same whichever one is picked.
  EXPECT_EQ((*f)->ActiveMeta().maxSize.Get(), 256 * 1024u);
  EXPECT_TRUE((*f)->Begin());
}

}  // namespace
}  // namespace pagevault
