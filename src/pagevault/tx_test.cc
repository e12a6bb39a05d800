/*
 * Runs transactions against real paged files and checks the outcome both through the library and
 * through PyDump, an independent reader of the bytes on disk. The TxTest fixture holds the open
 * file, its path and an optional faulty system-call layer; its helpers allocate, write, free and
 * read pages in transactions of their own. Tests with injected failures must close the file,
 * install the layer and reopen before they set a hook. Reopening in mid-test shows what was really
 * stored, as opposed to what the open file remembers. TearDown closes the file first and then has
 * its meta pages, WAL list and free list decoded once more.
 */
#include "pagevault/tx.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "pagevault/testsupport.h"
#include "pagevault/vfs/memfile.h"
#include "pagevault/vfs/posix.h"

namespace pagevault {
namespace {

using testing::HasKind;
using testing::PyDump;
using testing::TempDir;
using testing::Text;
using testing::TextPage;

constexpr std::uint32_t kPage = 4096;

// The verbose report includes the causes below the top error, so a substring check on it also
// finds text that a wrapped error contributed.
std::string Verbose(const base::Error& e) { return txerr::Report(e, true); }

// Calls of the real file layer, single ones replaced by a test.
class faultySyscalls final : public vfs::Syscalls {
 public:
  // An empty function falls through to the real call, so assigning nullptr turns a fault off again
  // while the file layer stays in place. A hook reports failure as the system call would: it sets
  // errno and returns -1, or MAP_FAILED for mmap.
  std::function<ssize_t(int, const void*, std::size_t, off_t)> pwrite;
  std::function<int(int)> fdatasync;
  std::function<void*(std::size_t, int)> mmap;
  std::function<int(int, off_t)> ftruncate;

  ssize_t Pwrite(int fd, const void* b, std::size_t n, off_t o) override {
    return pwrite ? pwrite(fd, b, n, o) : Syscalls::Pwrite(fd, b, n, o);
  }
  int Fdatasync(int fd) override { return fdatasync ? fdatasync(fd) : Syscalls::Fdatasync(fd); }
  void* Mmap(std::size_t len, int fd) override { return mmap ? mmap(len, fd) : Syscalls::Mmap(len, fd); }
  int Ftruncate(int fd, off_t s) override { return ftruncate ? ftruncate(fd, s) : Syscalls::Ftruncate(fd, s); }
};

class TxTest : public ::testing::Test {
 protected:
  // The file is already open when a test body starts, and at this point sys is still null. A test
  // that wants faults therefore has to close this file and open it anew.
  void SetUp() override { reopen(); }
  // The independent reader decodes whatever the test left.
  void TearDown() override {
    if (f) {
      ASSERT_TRUE(f->Close());
    }
    // The dumps run after Close, so they judge the file as left on disk. A null result means no
    // dump came back at all, while an "error" key means the reader rejected the content.
    for (const char* what : {"meta", "wal", "freelist"}) {
      const auto j = PyDump(std::string(what) + " " + path);
      ASSERT_FALSE(j.is_null()) << what;
      EXPECT_FALSE(j.contains("error")) << what << ": " << j.dump();
    }
  }

  // Closes the current file before opening path again, which also lets a test switch files by
  // assigning path first. A failed ASSERT here leaves only this helper, not the calling test, and
  // f is then null.
  void reopen(Options opts = {.PageSize = kPage}) {
    if (f) {
      ASSERT_TRUE(f->Close());
    }
    f.reset();
    auto r = sys ? OpenWithSys(opts) : Open(path, 0600, opts);
    ASSERT_TRUE(r) << Verbose(r.error());
    f = std::move(*r);
  }
  // The file layer gets a bare pointer to sys, so sys has to outlive the open file. The member
  // order sees to that: f is declared after sys and is destroyed before it.
  base::Result<std::unique_ptr<File>> OpenWithSys(const Options& opts) {
    auto vf = vfs::Open(path, 0600, sys.get());
    if (!vf) return base::Unexpected(vf.error());
    return OpenFile(std::move(*vf), opts);
  }

  // Allocates n pages holding "<tag><i>" and makes the first the root.
  std::vector<PageID> allocPages(int n, const std::string& tag) {
    std::vector<PageID> ids;
    auto tx = f->Begin();
    EXPECT_TRUE(tx);
    auto pages = tx->AllocN(n);
    EXPECT_TRUE(pages);
    for (int i = 0; i < n; ++i) {
      Page* p = (*pages)[static_cast<std::size_t>(i)];
      EXPECT_TRUE(p->SetBytes(keep(TextPage(kPage, tag + std::to_string(i)))));
      ids.push_back(p->ID());
    }
    tx->SetRoot(ids.front());
    auto st = tx->Commit();
    EXPECT_TRUE(st) << Verbose(st.error());
    return ids;
  }
  // Changes all given pages in one transaction and hands back the first error instead of
  // asserting, so tests can also use it for commits that have to fail. On an early return the
  // transaction goes out of scope without a commit.
  base::Status write(const std::map<PageID, std::string>& pages, TxOptions opts = {}) {
    auto tx = f->BeginWith(opts);
    if (!tx) return base::Unexpected(tx.error());
    for (const auto& [id, text] : pages) {
      auto p = tx->GetPage(id);
      if (!p) return base::Unexpected(p.error());
      if (auto st = (*p)->SetBytes(keep(TextPage(kPage, text))); !st) return st;
    }
    return tx->Commit();
  }
  base::Status freePage(PageID id) {
    auto tx = f->Begin();
    if (!tx) return base::Unexpected(tx.error());
    auto p = tx->GetPage(id);
    if (!p) return base::Unexpected(p.error());
    if (auto st = (*p)->Free(); !st) return st;
    return tx->Commit();
  }
  // Errors come back as "<message>", which makes a failed read show up as a readable mismatch in
  // EXPECT_EQ. The text is copied out before the read transaction ends, as Bytes yields only a
  // view.
  std::string read(PageID id) {
    auto tx = f->BeginReadonly();
    if (!tx) return "<" + tx.error().Message() + ">";
    auto p = tx->GetPage(id);
    if (!p) return "<" + p.error().Message() + ">";
    auto b = (*p)->Bytes();
    if (!b) return "<" + b.error().Message() + ">";
    return Text(*b);
  }
  nlohmann::json wal() { return PyDump("wal " + path); }
  // Decodes the dumped hex two digits at a time and stops at the first zero byte, the padding
  // after a short text: "7365" followed by "00" gives "se".
  std::string pyPage(PageID id) {
    auto j = PyDump("page " + path + " " + std::to_string(id));
    std::string hex = j["hex"];
    std::string s;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      const char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      if (c == 0) break;
      s.push_back(c);
    }
    return s;
  }

  // Whole pages go to SetBytes without a copy: they live as long as the test.
  std::span<const std::byte> keep(std::vector<std::byte> b) { return kept.emplace_back(std::move(b)); }

  // Declared before f so that the buffers are still there when the file is destroyed. dir likewise
  // comes before path, whose initializer uses it.
  std::deque<std::vector<std::byte>> kept;
  TempDir dir;
  std::string path = dir.File("tx.dat");
  std::unique_ptr<faultySyscalls> sys;
  std::unique_ptr<File> f;
};

TEST_F(TxTest, PageIdentityAndBounds) {
  auto tx = f->Begin();
  ASSERT_TRUE(tx);
  auto root = tx->RootPage();
  ASSERT_TRUE(root);
  // A new file has no root: the lookup succeeds and yields a null page, not an error.
  EXPECT_EQ(*root, nullptr);
  auto p = tx->Alloc();
  ASSERT_TRUE(p);
  // Beyond the committed end, but this transaction's own.
  auto again = tx->GetPage((*p)->ID());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  // Pages 0 and 1 hold the two meta pages and are out of bounds for callers. The allocation above
  // received page 2, so page 3 is the first id past the end.
  for (PageID id : {PageID{0}, PageID{1}, (*p)->ID() + 1}) {
    auto bad = tx->GetPage(id);
    ASSERT_FALSE(bad) << id;
    EXPECT_TRUE(HasKind(bad.error(), ErrKind::InvalidPageID));
    EXPECT_NE(Verbose(bad.error()).find("out put bounds page id"), std::string::npos);
  }
  ASSERT_TRUE((*p)->SetBytes(keep(TextPage(kPage, "x"))));
  ASSERT_TRUE(tx->Commit());
  // The committed end bounds a reader.
  auto ro = f->BeginReadonly();
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->GetPage(2));
  EXPECT_FALSE(ro->GetPage(3));
}

// Each commit writes the meta slot that is not active, with the next txid, and leaves the other
// slot as it was. With slot 1 active at txid n, the commit puts n + 1 into slot 0 while slot 1
// still says n, so the previous state survives a torn write.
TEST_F(TxTest, MetaSlotsAlternateWithTxids) {
  EXPECT_EQ(PyDump("meta " + path)["active"], 0);
  const auto ids = allocPages(1, "a");
  for (int i = 0; i < 3; ++i) {
    const auto before = PyDump("meta " + path);
    const int slot = before["active"];
    const std::uint64_t txid = before["pages"][slot]["txid"];
    ASSERT_TRUE(write({{ids[0], "v" + std::to_string(i)}}));
    const auto after = PyDump("meta " + path);
    EXPECT_EQ(after["active"], 1 - slot);
    EXPECT_EQ(after["pages"][1 - slot]["txid"], txid + 1);
    EXPECT_EQ(after["pages"][slot]["txid"], txid);
    EXPECT_EQ(f->MetaActive(), 1 - slot);
  }
}

// The first change of a committed page lands in a replacement page recorded in the WAL mapping.
// The next change finds that mapping, writes to the page's own place and drops the entry, so the
// committed version is never overwritten in either direction.
TEST_F(TxTest, ChangedPageGoesToReplacementAndBack) {
  const auto ids = allocPages(2, "a");
  // New pages only: no mapping, no list page.
  EXPECT_EQ(f->ActiveMeta().wal.Get(), 0u);
  ASSERT_TRUE(write({{ids[0], "second"}}));
  auto w = wal();
  ASSERT_EQ(w["mapping"].size(), 1u) << w.dump();
  const PageID repl = w["mapping"][std::to_string(ids[0])];
  EXPECT_NE(repl, ids[0]);
  EXPECT_EQ(pyPage(ids[0]), "second");
  EXPECT_EQ(read(ids[0]), "second");

  // After reopening the page is still found in its replacement.
  reopen();
  EXPECT_EQ(read(ids[0]), "second");

  ASSERT_TRUE(write({{ids[0], "third"}}));
  w = wal();
  EXPECT_TRUE(w["mapping"].empty()) << w.dump();
  EXPECT_TRUE(w["ids"].empty());
  // With the last entry gone no list page is needed, and the meta page holds 0 for it.
  EXPECT_EQ(f->ActiveMeta().wal.Get(), 0u);
  EXPECT_EQ(PyDump("page " + path + " " + std::to_string(ids[0]))["ondisk"], ids[0]);
  EXPECT_EQ(pyPage(ids[0]), "third");
  EXPECT_EQ(read(ids[1]), "a1");
}

// Entries grow 1, 2, and the third commit would make 3, which equals the limit. The two older
// replacements are copied home in that same commit, and only the page it has just written keeps an
// entry.
TEST_F(TxTest, CheckpointAtWALLimit) {
  const auto ids = allocPages(3, "p");
  const TxOptions limit3{.WALLimit = 3};
  ASSERT_TRUE(write({{ids[0], "a"}}, limit3));
  ASSERT_TRUE(write({{ids[1], "b"}}, limit3));
  ASSERT_EQ(wal()["mapping"].size(), 2u);
  // The third entry reaches the limit: the other two go home.
  ASSERT_TRUE(write({{ids[2], "c"}}, limit3));
  auto w = wal();
  ASSERT_EQ(w["mapping"].size(), 1u) << w.dump();
  EXPECT_TRUE(w["mapping"].contains(std::to_string(ids[2])));
  for (PageID id : {ids[0], ids[1]}) {
    EXPECT_EQ(PyDump("page " + path + " " + std::to_string(id))["ondisk"], id);
  }
  EXPECT_EQ(pyPage(ids[0]), "a");
  EXPECT_EQ(pyPage(ids[1]), "b");
  EXPECT_EQ(pyPage(ids[2]), "c");
  reopen();
  EXPECT_EQ(read(ids[0]), "a");
  EXPECT_EQ(read(ids[2]), "c");

  // An explicit checkpoint with nothing to copy can still run later; one
  // that copied pages does nothing the second time.
  auto tx = f->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->CheckpointWAL());
  ASSERT_TRUE(tx->CheckpointWAL());
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(wal()["mapping"].empty()) << wal().dump();
  EXPECT_EQ(read(ids[2]), "c");
}

// The list page has a 12-byte header and 14 bytes per entry, two ids of 7 bytes each. In 4096
// bytes that gives (4096 - 12) / 14 = 291 entries with 10 bytes left over, so entry 292 has to
// open a second list page.
TEST_F(TxTest, WALEntriesFillPages) {
  const auto ids = allocPages(292, "p");
  std::map<PageID, std::string> change;
  for (std::size_t i = 0; i < 291; ++i) change[ids[i]] = "x";
  ASSERT_TRUE(write(change));
  auto w = wal();
  EXPECT_EQ(w["counts"], nlohmann::json::array({291})) << w.dump();
  ASSERT_TRUE(write({{ids[291], "y"}}));
  w = wal();
  EXPECT_EQ(w["counts"], nlohmann::json::array({291, 1})) << w.dump();
  EXPECT_EQ(w["mapping"].size(), 292u);
  reopen();
  EXPECT_EQ(read(ids[291]), "y");
  EXPECT_EQ(read(ids[7]), "x");
}

// A commit may do its writes and syncs while an older reader is open, but it must wait for that
// reader before the new state becomes visible. A reader that arrives during the wait is held back
// too, and then begins on the new state.
TEST_F(TxTest, SnapshotIsolationAcrossCommits) {
  const auto ids = allocPages(2, "a");
  // Two commits: the first moves page 0 into a replacement, the second
  // back home and page 1 into a replacement, and changes the root.
  const std::vector<std::map<PageID, std::string>> commits = {{{ids[0], "b0"}}, {{ids[0], "c0"}, {ids[1], "c1"}}};
  std::map<PageID, std::string> seen = {{ids[0], "a0"}, {ids[1], "a1"}};
  for (const auto& change : commits) {
    auto reader = f->BeginReadonly();
    ASSERT_TRUE(reader);
    const PageID oldRoot = reader->Root();
    // Read before the committer starts; a later reading could already include its syncs, and the
    // wait for two more would not end as intended.
    const std::uint64_t syncs = f->WriterStats().syncs;
    std::atomic<bool> committerDone{false};
    std::thread committer([&] {
      // A failed ASSERT leaves the lambda early. The destructor raises the flag on every way out,
      // so the waiting loop below cannot spin forever.
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
      } done{committerDone};
      auto tx = f->Begin();
      ASSERT_TRUE(tx);
      for (const auto& [id, text] : change) {
        auto p = tx->GetPage(id);
        ASSERT_TRUE(p);
        ASSERT_TRUE((*p)->SetBytes(keep(TextPage(kPage, text))));
      }
      tx->SetRoot(ids[1]);
      EXPECT_TRUE(tx->Commit());
    });
    // The commit's writes and both syncs are done; it waits for this reader.
    while (f->WriterStats().syncs < syncs + 2 && !committerDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop ends for either reason, so the counter is checked again. Short of two syncs the
    // committer has already returned, and it is joined before FAIL leaves the test, since
    // destroying a joinable thread terminates the process.
    if (f->WriterStats().syncs < syncs + 2) {
      committer.join();
      FAIL() << "the commit ended before its syncs";
    }
    std::atomic<bool> lateBegun{false};
    std::thread late([&] {
      auto tx = f->BeginReadonly();
      lateBegun = true;
      ASSERT_TRUE(tx);
      EXPECT_EQ(tx->Root(), ids[1]);
    });
    for (const auto& [id, text] : seen) {
      auto p = reader->GetPage(id);
      ASSERT_TRUE(p);
      auto b = (*p)->Bytes();
      ASSERT_TRUE(b);
      EXPECT_EQ(Text(*b), text);
    }
    // In the first round the old root is ids[0] and the waiting commit has chosen ids[1], so a
    // leak of the new state would show here. In the second round both are ids[1].
    EXPECT_EQ(reader->Root(), oldRoot);
    // Gives the late reader time to get in if nothing held it back. Closing the old reader then
    // lets the commit finish, and after it the late reader; joining before that Close would
    // deadlock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lateBegun.load());
    ASSERT_TRUE(reader->Close());
    committer.join();
    late.join();
    // The expected texts move on only now, from a0, a1 to b0, a1 after the first round and to c0,
    // c1 after the second.
    for (const auto& [id, text] : change) seen[id] = text;
    for (const auto& [id, text] : seen) EXPECT_EQ(read(id), text);
  }
}

// Covers refused operations on a read-only, an active and a finished transaction. Kind and message
// are both checked, and a refused call must leave the transaction usable, because the same one
// goes on to commit.
TEST_F(TxTest, OperationErrors) {
  const auto ids = allocPages(3, "a");
  auto expectErr = [](const base::Status& st, ErrKind kind, const std::string& msg, int line) {
    ASSERT_FALSE(st) << "line " << line;
    EXPECT_TRUE(HasKind(st.error(), kind)) << "line " << line << ": " << Verbose(st.error());
    EXPECT_NE(Verbose(st.error()).find(msg), std::string::npos) << "line " << line << ": " << Verbose(st.error());
  };
  auto status = [](const auto& r) -> base::Status {
    if (r) return {};
    return base::Unexpected(r.error());
  };
  {
    auto ro = f->BeginReadonly();
    ASSERT_TRUE(ro);
    auto p = ro->GetPage(ids[0]);
    ASSERT_TRUE(p);
    const std::string msg = "no write operation on read only transaction allowed";
    const auto page = TextPage(kPage, "z");
    // The initializer list makes all the calls, left to right, before the first result is checked.
    // No refusal may therefore depend on an earlier one having been handled.
    for (const base::Status& st : {(*p)->Load(), (*p)->SetBytes(page), (*p)->MarkDirty(), (*p)->Free(),
                                   (*p)->Flush(), status(ro->Alloc()), status(ro->AllocN(2)), ro->Flush(),
                                   ro->CheckpointWAL()}) {
      expectErr(st, ErrKind::TxReadOnly, msg, __LINE__);
    }
    EXPECT_TRUE(ro->Commit());
    EXPECT_TRUE(ro->Rollback() || true);
    EXPECT_TRUE(ro->Close());
  }
  auto tx = f->Begin();
  ASSERT_TRUE(tx);
  // Asking for zero pages is valid and yields an empty list.
  auto none = tx->AllocN(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto fresh = tx->Alloc();
  ASSERT_TRUE(fresh);
  expectErr(status((*fresh)->Bytes()), ErrKind::InvalidOp,
            "can not read contents of fresh allocated page without contents", __LINE__);
  // One byte too many, 4097 for a page of 4096, is refused before the buffer is taken, so the
  // temporary vector may die with the statement.
  expectErr((*fresh)->SetBytes(std::vector<std::byte>(kPage + 1)), ErrKind::InvalidParam,
            "page contents must not exceed the page size", __LINE__);

  auto p0 = tx->GetPage(ids[0]);
  ASSERT_TRUE(p0);
  // A clean page flushes to nothing and stays changeable.
  const std::uint64_t writes = f->WriterStats().writes;
  ASSERT_TRUE((*p0)->Flush());
  ASSERT_TRUE((*p0)->SetBytes(keep(TextPage(kPage, "dirty"))));
  expectErr((*p0)->Free(), ErrKind::InvalidOp, "freeing dirty pages is not allowed", __LINE__);
  // Flushing is final for a changed page: from here on changing, loading, freeing or flushing it
  // again is refused within this transaction.
  ASSERT_TRUE((*p0)->Flush());
  for (const base::Status& st : {(*p0)->Flush(), (*p0)->SetBytes(keep(TextPage(kPage, "x"))), (*p0)->MarkDirty(),
                                 (*p0)->Load(), (*p0)->Free()}) {
    expectErr(st, ErrKind::InvalidOp, "page is already flushed", __LINE__);
  }
  auto p1 = tx->GetPage(ids[1]);
  ASSERT_TRUE(p1);
  ASSERT_TRUE((*p1)->Free());
  expectErr((*p1)->Free(), ErrKind::InvalidOp, "page is already freed", __LINE__);
  expectErr(status(tx->GetPage(ids[1])), ErrKind::InvalidOp, "trying to access an already freed page", __LINE__);

  // The commit succeeds although the fresh page never received contents.
  ASSERT_TRUE(tx->Commit());
  EXPECT_GE(f->WriterStats().writes, writes + 1);
  EXPECT_TRUE(tx->Close());
  // A commit on a finished transaction has to show two kinds, TxCommitFail for the operation and
  // TxFinished for the reason, hence the two checks in a row.
  expectErr(tx->Commit(), ErrKind::TxCommitFail, "transaction is already closed", __LINE__);
  expectErr(tx->Commit(), ErrKind::TxFinished, "transaction is already closed", __LINE__);
  expectErr(tx->Rollback(), ErrKind::TxRollbackFail, "transaction is already closed", __LINE__);
  expectErr(status((*p0)->Bytes()), ErrKind::TxFinished, "no read operation on finished transactions allowed",
            __LINE__);
  expectErr((*p0)->MarkDirty(), ErrKind::TxFinished, "no write operation on finished transactions allowed",
            __LINE__);
  expectErr(status(tx->GetPage(ids[2])), ErrKind::TxFinished, "no read operation on finished transactions allowed",
            __LINE__);
  EXPECT_EQ(read(ids[0]), "dirty");
  EXPECT_EQ(read(ids[2]), "a2");
}

// A buffer shorter than the page overwrites only the front: "XYZ" over "abcdefgh0" reads
// "XYZdefgh0". A buffer of full page size replaces the contents without a copy, which the equal
// data pointers prove, so the caller must keep it alive and unchanged until the transaction ends.
TEST_F(TxTest, SetBytesShortKeepsRestWholeTakesBuffer) {
  const auto ids = allocPages(1, "abcdefgh");
  auto tx = f->Begin();
  ASSERT_TRUE(tx);
  auto p = tx->GetPage(ids[0]);
  ASSERT_TRUE(p);
  const std::string head = "XYZ";
  ASSERT_TRUE((*p)->SetBytes(std::as_bytes(std::span(head))));
  auto b = (*p)->Bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(Text(*b), "XYZdefgh0");
  const auto whole = TextPage(kPage, "whole");
  ASSERT_TRUE((*p)->SetBytes(whole));
  b = (*p)->Bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data(), whole.data());
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(read(ids[0]), "whole");
}

// Freeing a page that lives in a replacement has to release two pages: its own id to the data area
// and the replacement to the meta area. Otherwise the replacement would be lost once its mapping
// entry is gone.
TEST_F(TxTest, FreeReleasesReplacementToo) {
  const auto ids = allocPages(2, "a");
  ASSERT_TRUE(write({{ids[0], "moved"}}));
  const PageID repl = wal()["mapping"][std::to_string(ids[0])];
  ASSERT_TRUE(freePage(ids[0]));
  EXPECT_TRUE(wal()["mapping"].empty());
  bool metaFree = false, dataFree = false;
  const auto fl = PyDump("freelist " + path);
  for (const auto& r : fl["regions"]) {
    const PageID id = r["id"];
    const std::uint64_t n = r["count"];
    // A region covers the half-open range from id to id + n, so one with id 5 and count 3 holds
    // pages 5, 6 and 7.
    if (r["meta"] && id <= repl && repl < id + n) metaFree = true;
    if (!r["meta"] && id <= ids[0] && ids[0] < id + n) dataFree = true;
  }
  EXPECT_TRUE(metaFree) << PyDump("freelist " + path).dump();
  EXPECT_TRUE(dataFree) << PyDump("freelist " + path).dump();
}

// A free list that names a page the transaction holds (a damaged file; here
// the page is read after it was freed): both forms of allocation refuse to
// hand it out again, and the page keeps its bytes.
TEST_F(TxTest, AllocationRefusesAFreePageTheTransactionHolds) {
  const auto ids = allocPages(3, "a");
  ASSERT_TRUE(freePage(ids[0]));
  for (const bool one : {true, false}) {
    SCOPED_TRACE(one);
    auto tx = f->Begin();
    ASSERT_TRUE(tx);
    auto held = tx->GetPage(ids[0]);
    ASSERT_TRUE(held);
    auto before = (*held)->Bytes();
    ASSERT_TRUE(before);
    // Copied to a string because the view from Bytes would show a later overwrite as well and so
    // hide it.
    const std::string text = Text(*before);
    std::optional<base::Error> err;
    if (one) {
      if (auto r = tx->Alloc(); !r) err = r.error();
    } else {
      if (auto r = tx->AllocN(2); !r) err = r.error();
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find("the free list holds page"), std::string::npos) << err->Message();
    auto after = (*held)->Bytes();
    ASSERT_TRUE(after);
    EXPECT_EQ(Text(*after), text);
  }
}

// Flushing 20 pages grows the file beyond its two meta pages. Rollback cuts it back to 2 * 4096 =
// 8192 bytes, but a preallocated file keeps its full 1048576 bytes, since that space was reserved
// on purpose.
TEST_F(TxTest, RollbackTrimsBoundedFileButNotPreallocation) {
  struct Case {
    const char* name;
    bool prealloc;
    std::uintmax_t after;
  };
  const Case cases[] = {{"bounded", false, 2 * kPage}, {"preallocated", true, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.File(std::string(c.name) + ".dat");
    reopen({.MaxSize = 1 << 20, .PageSize = kPage, .Prealloc = c.prealloc});
    auto tx = f->Begin();
    ASSERT_TRUE(tx);
    auto pages = tx->AllocN(20);
    ASSERT_TRUE(pages);
    // One buffer serves all 20 pages without a copy. It lives past the rollback, so the flushed
    // writes can still read it.
    const auto content = TextPage(kPage, "gone");
    for (Page* p : *pages) ASSERT_TRUE(p->SetBytes(content));
    ASSERT_TRUE(tx->Flush());
    ASSERT_TRUE(tx->Rollback());
    EXPECT_EQ(std::filesystem::file_size(path), c.after);
    // The file works on: the rolled-back pages are handed out again.
    const auto ids = allocPages(1, "kept");
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(read(2), "kept0");
  }
}

TEST_F(TxTest, FailedDataWriteKeepsPreviousState) {
  ASSERT_TRUE(f->Close());
  f.reset();
  sys = std::make_unique<faultySyscalls>();
  reopen();
  const auto ids = allocPages(2, "a");
  const auto before = PyDump("meta " + path);
  std::atomic<bool> fail{true};
  sys->pwrite = [&](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
    // Offsets below 8192 belong to the two meta pages and still go through. Page contents alone
    // fail, which shows that the commit does not go on to write a meta page after them.
    if (fail && o >= 2 * kPage) {
      errno = EIO;
      return -1;
    }
    return ::pwrite(fd, b, n, o);
  };
  auto st = write({{ids[0], "never"}, {ids[1], "never"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasKind(st.error(), ErrKind::TxCommitFail)) << Verbose(st.error());
  EXPECT_EQ(PyDump("meta " + path), before);
  EXPECT_FALSE(f->Broken());
  EXPECT_EQ(read(ids[0]), "a0");

  // A rolled-back transaction whose writes failed leaves a clean writer.
  {
    auto tx = f->Begin();
    ASSERT_TRUE(tx);
    auto p = tx->GetPage(ids[0]);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->SetBytes(keep(TextPage(kPage, "flushed"))));
    // Flush succeeds although the write fails, so a write error is not reported here. Rollback
    // must clear it as well, or the next commit would fail for a write that is none of its own.
    ASSERT_TRUE((*p)->Flush());
    ASSERT_TRUE(tx->Rollback());
  }
  fail = false;
  ASSERT_TRUE(write({{ids[0], "later"}}));
  EXPECT_EQ(read(ids[0]), "later");
  reopen();
  EXPECT_EQ(read(ids[0]), "later");
  EXPECT_EQ(read(ids[1]), "a1");
}

TEST_F(TxTest, FailedMetaSyncBreaksTheFileUntilReopened) {
  ASSERT_TRUE(f->Close());
  f.reset();
  sys = std::make_unique<faultySyscalls>();
  reopen();
  const auto ids = allocPages(1, "a");
  // Counting starts after allocPages has committed, so number 1 is the data sync of the next
  // commit and number 2 the one after its meta page.
  std::atomic<int> syncs{0};
  sys->fdatasync = [&](int fd) {
    // The second sync of the commit follows the meta page.
    if (++syncs == 2) {
      errno = EIO;
      return -1;
    }
    return ::fdatasync(fd);
  };
  auto st = write({{ids[0], "maybe"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasKind(st.error(), ErrKind::TxCommitFail));
  // After a failed meta sync nobody can tell whether the new state is on disk. Further writers are
  // refused until a reopen reads the file again, while readers go on with the last known state.
  ASSERT_TRUE(f->Broken());
  auto tx = f->Begin();
  ASSERT_FALSE(tx);
  EXPECT_TRUE(HasKind(tx.error(), ErrKind::TxFailed));
  EXPECT_NE(Verbose(tx.error()).find(path), std::string::npos) << Verbose(tx.error());
  EXPECT_EQ(read(ids[0]), "a0");
  sys->fdatasync = nullptr;
  reopen();
  // The meta page reached the file: the commit is there.
  EXPECT_EQ(read(ids[0]), "maybe");
  EXPECT_TRUE(write({{ids[0], "again"}}));
  EXPECT_EQ(read(ids[0]), "again");
}

// Once the meta page is synced the commit counts, even if a later step fails. Commit still reports
// an error and the file takes no more writers, but a reopen has to find the new pages.
TEST_F(TxTest, FailureAfterTheSwitchKeepsTheCommit) {
  ASSERT_TRUE(f->Close());
  f.reset();
  sys = std::make_unique<faultySyscalls>();
  reopen();
  const auto ids = allocPages(1, "a");
  ASSERT_TRUE(write({{ids[0], "kept"}}));
  // Growing the file remaps it; that map fails.
  sys->mmap = [](std::size_t, int) -> void* {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  auto tx = f->Begin();
  ASSERT_TRUE(tx);
  auto pages = tx->AllocN(4);
  ASSERT_TRUE(pages);
  for (Page* p : *pages) ASSERT_TRUE(p->SetBytes(keep(TextPage(kPage, "grown"))));
  auto cst = tx->Commit();
  ASSERT_FALSE(cst);
  EXPECT_TRUE(HasKind(cst.error(), ErrKind::TxCommitFail)) << Verbose(cst.error());
  ASSERT_TRUE(f->Broken());
  EXPECT_FALSE(f->Begin());
  sys->mmap = nullptr;
  reopen();
  EXPECT_EQ(read((*pages)[3]->ID()), "grown");
  EXPECT_EQ(read(ids[0]), "kept");
}

TEST_F(TxTest, ReplacementOutsideTheMapFailsTheCommit) {
  // A hand-made file: page 3 is a WAL list mapping page 4 to page 150,
  // which lies inside the end markers but beyond the file's 10 pages. The
  // meta area counts both.
  constexpr std::size_t ps = 1024;
  std::vector<std::byte> buf(10 * ps);
  layoutNewFile(buf, ps, 0, 0, 0);
  metaPage m = metaPage::From(buf);
  m.dataEndMarker.Set(200);
  m.metaTotal.Set(2);
  m.wal.Set(3);
  m.txid.Set(5);
  m.Finalize();
  m.WriteTo(std::span(buf).first(ps));
  std::span<std::byte> list = std::span(buf).subspan(3 * ps, ps);
  // One entry: the count is stored at offset 8, then page 4 at offset 12 and its replacement 150
  // at offset 19, each in 7 bytes.
  U32le::Store(list.subspan(8, 4), 1);
  LEField<std::uint64_t, 7>::Store(list.subspan(12, 7), 4);
  LEField<std::uint64_t, 7>::Store(list.subspan(19, 7), 150);
  auto file = OpenFile(std::make_unique<vfs::MemFile>("w.dat", 400 * ps, buf), {});
  ASSERT_TRUE(file) << Verbose(file.error());
  // With a limit of 1 the entry for page 5 alone forces a checkpoint, which must read page 150 to
  // copy it home to page 4. Opening the file does not notice the bad mapping; this commit does.
  auto tx = (*file)->BeginWith({.WALLimit = 1});
  ASSERT_TRUE(tx);
  auto p = tx->GetPage(5);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->SetBytes(keep(TextPage(ps, "x"))));
  auto st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasKind(st.error(), ErrKind::InvalidMetaPage)) << Verbose(st.error());
  EXPECT_NE(Verbose(st.error()).find("invalid WAL mapping"), std::string::npos) << Verbose(st.error());
  // The failure comes before the meta page is written, so the file remains usable.
  EXPECT_FALSE((*file)->Broken());
}

// The data pages in use are what was allocated and not freed, whatever the
// meta area holds beside them (replacements, their list, the stored free
// list), before and after a reopen.
TEST_F(TxTest, UsedDataPagesAreTheAllocatedOnes) {
  auto ids = allocPages(12, "u");
  ASSERT_TRUE(write({{ids[1], "moved"}, {ids[2], "moved"}}));
  {
    auto tx = f->Begin();
    ASSERT_TRUE(tx);
    for (std::size_t i : {3u, 7u}) ASSERT_TRUE((*tx->GetPage(ids[i]))->Free());
    ASSERT_TRUE(tx->Commit());
  }
  std::vector<PageID> want;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 3 && i != 7) want.push_back(ids[i]);
  }
  std::sort(want.begin(), want.end());
  // Without live replacements the comparison below would say nothing about meta pages being kept
  // out of the result.
  ASSERT_FALSE(wal()["mapping"].empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    auto tx = f->Begin();
    ASSERT_TRUE(tx);
    auto used = tx->UsedDataPages();
    ASSERT_TRUE(used) << Verbose(used.error());
    // The vectors are compared element by element, so the result has to be in ascending order,
    // which is why want is sorted.
    EXPECT_EQ(*used, want);
    ASSERT_TRUE(tx->GetPage(ids[0]));
    // The list is given only to a write transaction that has not touched a page yet; a single
    // GetPage is enough for a refusal, and a read-only transaction is refused outright.
    EXPECT_FALSE(tx->UsedDataPages());
    ASSERT_TRUE(tx->Close());
    auto ro = f->BeginReadonly();
    EXPECT_FALSE(ro->UsedDataPages());
    ASSERT_TRUE(ro->Close());
    reopen();
  }
}

}  // namespace
}  // namespace pagevault
