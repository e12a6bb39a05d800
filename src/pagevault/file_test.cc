/*
 * Checks opening, sizing, locking and closing of a File, on real files in a temporary directory
 * and on an in-memory file whose content is laid out by hand. Several tests open a path, close the
 * File by scope or by Close, then look from outside: at the file's size, at PyDump's view of the
 * meta pages, or at the side lock with flock. A File has to be closed before its path is opened
 * again, because a plain Open waits for the lock.
 */
#include "pagevault/file.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pagevault/testsupport.h"
#include "pagevault/tx.h"
#include "pagevault/vfs/memfile.h"

namespace pagevault {
namespace {

using testing::HasKind;
using testing::PyDump;
using testing::TempDir;
using testing::Text;
using testing::TextPage;

constexpr std::uint32_t kPage = 4096;

TEST(FileOptions, ValidateTable) {
  struct Case {
    const char* name;
    Options opts;
    const char* want;  // "" = valid
  };
  // The first case breaks the readonly, minimum and page size rules at once, so its message proves
  // the order of the checks. 65536 / 4096 is 16 pages, 14 without the meta pages, hence the border
  // between 13 and 14; a file of one page skips that check.
  const Case cases[] = {
      {"update with readonly first", {.Flags = FlagUpdMaxSize, .MaxSize = 10, .PageSize = 1536, .Readonly = true},
       "can not update max size on in readonly mode"},
      {"update below 64k", {.Flags = FlagUpdMaxSize, .MaxSize = 65535}, "max size must be at least 65536 bytes "},
      {"update at 64k", {.Flags = FlagUpdMaxSize, .MaxSize = 65536}, ""},
      {"update to unbounded", {.Flags = FlagUpdMaxSize, .MaxSize = 0}, ""},
      {"update small but unbound flag", {.Flags = FlagUpdMaxSize | FlagUnboundMaxSize, .MaxSize = 100}, ""},
      {"meta area 14 of 16", {.MaxSize = 65536, .PageSize = 4096, .InitMetaArea = 14},
       "meta area of 14 pages exceeds the available pages 14"},
      {"meta area 13 of 16", {.MaxSize = 65536, .PageSize = 4096, .InitMetaArea = 13}, ""},
      {"meta area with one page", {.MaxSize = 4096, .PageSize = 4096, .InitMetaArea = 100}, ""},
      {"page size 1536", {.PageSize = 1536}, "pageSize 1536 is not power of 2"},
      {"page size 512", {.PageSize = 512}, "pageSize must be >= 1024"},
      {"page size 1024", {.PageSize = 1024}, ""},
      {"defaults", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.opts.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(InfoOf(st.error())->msg, c.want);
    EXPECT_TRUE(HasKind(st.error(), ErrKind::InvalidConfig));
  }
}

TEST(File, OffsetAndSplit) {
  TempDir dir;
  auto f = Open(dir.File("o.dat"), 0600, {.PageSize = kPage});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Offset(3, 10), 12298);
  EXPECT_EQ((*f)->SplitOffset(12298), (std::pair<PageID, std::uint32_t>{3, 10}));
  EXPECT_THROW((*f)->Offset(3, kPage), base::ProgrammingError);
}

// Keeps a copy of what each call reports. The File holds a bare pointer to its observer, so this
// object must outlive the File.
class recordingObserver final : public Observer {
 public:
  void OnOpen(const FileStats& s) override { opened.push_back(s); }
  void OnTxBegin(bool ro) override { begins.push_back(ro); }
  void OnTxClose(const FileStats&, const TxStats& s) override { closes.push_back(s); }
  std::vector<FileStats> opened;
  std::vector<bool> begins;
  std::vector<TxStats> closes;
};

TEST(File, NewFileLayoutAndReopen) {
  TempDir dir;
  const std::string path = dir.File("n.dat");
  recordingObserver obs;
  {
    // The inner scope closes the File, which frees the lock for the second Open and lets stat and
    // PyDump see the finished file.
    auto f = Open(path, 0644, {.PageSize = kPage, .InitMetaArea = 1, .Observer = &obs});
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ((*f)->MetaActive(), 0);
    ASSERT_EQ(obs.opened.size(), 1u);
    EXPECT_EQ(obs.opened[0].DataAllocated, 0u);
    EXPECT_EQ(obs.opened[0].MetaAllocated, 1u);
    EXPECT_EQ(obs.opened[0].PageSize, kPage);
    // Two meta pages and the free-list page of the one-page meta area: 3 * 4096 = 12288 bytes.
    EXPECT_EQ(obs.opened[0].Size, 3 * kPage);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 * kPage);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const auto meta = PyDump("meta " + path);
  ASSERT_FALSE(meta.is_null());
  EXPECT_EQ(meta["active"], 0);
  EXPECT_EQ(meta["pages"][0]["txid"], 1);
  EXPECT_EQ(meta["pages"][1]["txid"], 0);

  // The stored page size and meta area win over the options.
  auto f = Open(path, 0600, {.PageSize = 8192, .InitMetaArea = 5});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->PageSize(), kPage);
  EXPECT_EQ((*f)->ActiveMeta().metaTotal.Get(), 1u);
}

TEST(File, EmptyExistingFileIsNew) {
  TempDir dir;
  const std::string path = dir.File("e.dat");
  ASSERT_TRUE(testing::WriteFileBytes(path, {}));
  auto f = Open(path, 0600, {.PageSize = 1024});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->PageSize(), 1024u);
  // With no meta area the third page is not written, which leaves 2 * 1024 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 2048u);
}

TEST(File, SmallBoundedFileRefusedBeforeAnyWrite) {
  TempDir dir;
  const std::string path = dir.File("s.dat");
  // The second round meets the empty file left by the first and must be refused in the same way,
  // which shows that a refusal does not turn the path into a half-made file.
  for (int round = 0; round < 2; ++round) {
    auto f = Open(path, 0600, {.MaxSize = 8192, .PageSize = kPage});
    ASSERT_FALSE(f);
    EXPECT_NE(txerr::Report(f.error(), true).find("max size of 8192 bytes is too small"), std::string::npos)
        << txerr::Report(f.error(), true);
    EXPECT_TRUE(HasKind(f.error(), ErrKind::InvalidParam));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  // Rounded up to whole pages: 61441 bytes are 16 pages of 4096.
  EXPECT_TRUE(Open(path, 0600, {.MaxSize = 61441, .PageSize = kPage}));
}

TEST(File, UnboundFileWithMaxSizeForOneOpening) {
  TempDir dir;
  const std::string path = dir.File("u.dat");
  // The flag stores 0 although MaxSize is given. The File is a temporary, closed at the end of the
  // statement, so the loop can take the lock.
  ASSERT_TRUE(Open(path, 0600, {.Flags = FlagUnboundMaxSize, .MaxSize = 1 << 20, .PageSize = kPage}));
  EXPECT_EQ(PyDump("meta " + path)["pages"][0]["maxSize"], 0);
  // With FlagUpdMaxSize the limit already equals opts.MaxSize when openWith compares them, so no
  // resize runs and the stored 0 survives both rounds.
  for (Flag flags : {Flag{0}, FlagUpdMaxSize}) {
    auto f = Open(path, 0600, {.Flags = flags, .MaxSize = 1 << 20});
    ASSERT_TRUE(f) << f.error().Message();
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    // 256 pages of 4 KiB, two of them the meta pages.
    EXPECT_TRUE(tx->AllocN(254));
    auto more = tx->Alloc();
    ASSERT_FALSE(more);
    EXPECT_TRUE(HasKind(more.error(), ErrKind::OutOfMemory));
    ASSERT_TRUE(tx->Rollback());
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(PyDump("meta " + path)["pages"][0]["maxSize"], 0);
  }
}

TEST(File, ZeroedPreallocatedFileStartsNew) {
  TempDir dir;
  // A crash after the preallocation left 64 KiB of zeros.
  const std::string path = dir.File("z.dat");
  ASSERT_TRUE(testing::WriteFileBytes(path, std::vector<std::byte>(65536)));
  {
    // Without a valid meta page, the zeroed start makes openWith treat the 64 KiB as a new file in
    // spite of its size.
    auto f = Open(path, 0600, {.MaxSize = 65536, .PageSize = kPage, .Prealloc = true});
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(PyDump("meta " + path)["active"], 0);
  }
  // Other damage is refused, and the file is left as it was.
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
  };
  std::vector<std::byte> garbage(65536);
  // One nonzero byte among those zeroHeader reads is enough to make the file count as damaged, not
  // new.
  garbage[7] = std::byte{1};
  const Case cases[] = {{"one byte in the header", garbage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.File("g.dat");
    ASSERT_TRUE(testing::WriteFileBytes(p, c.bytes));
    auto f = Open(p, 0600, {.PageSize = kPage});
    ASSERT_FALSE(f);
    EXPECT_TRUE(HasKind(f.error(), ErrKind::InvalidMetaPage)) << txerr::Report(f.error(), true);
    EXPECT_EQ(std::filesystem::file_size(p), c.bytes.size());
  }
}

TEST(File, PageLimitOfZeroRefused) {
  // A stored max size below one page leaves the allocator without pages.
  std::vector<std::byte> buf(65536);
  // 1000 bytes hold no whole 1024-byte page. The 65536-byte buffer gets past the size check in
  // mmap, so the page limit check in newFile answers, with InvalidFileSize instead of
  // InvalidParam.
  layoutNewFile(buf, 1024, 1000, 0, 0);
  auto f = OpenFile(std::make_unique<vfs::MemFile>("m.dat", buf.size(), buf), {});
  ASSERT_FALSE(f);
  EXPECT_TRUE(HasKind(f.error(), ErrKind::InvalidFileSize)) << txerr::Report(f.error(), true);
}

TEST(File, SecondOpenerWaitsAndTryOnceFails) {
  TempDir dir;
  const std::string path = dir.File("l.dat");
  auto first = Open(path, 0600, {.PageSize = kPage});
  ASSERT_TRUE(first);
  EXPECT_NE(testing::RunCommand("flock -n " + path + ".lock true").status, 0);

  auto once = Open(path, 0600, {.TryLockOnce = true});
  ASSERT_FALSE(once);
  EXPECT_NE(txerr::Report(once.error(), true).find("file can not be locked right now"), std::string::npos)
      << txerr::Report(once.error(), true);

  std::atomic<bool> opened{false};
  std::thread second([&] {
    // The File lives inside the thread's function and is closed when that returns, so the lock is
    // free again after join.
    auto f = Open(path, 0600, {});
    opened = f.has_value();
  });
  // Gives the second opener time to get through if the lock does not hold. A slow thread leaves
  // opened false as well, so the wait cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE((*first)->Close());
  second.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(testing::RunCommand("flock -n " + path + ".lock true").status, 0);
}

TEST(File, FailedOpenReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.File("bad.dat");
  // Neither a valid meta page nor a zeroed start, so openWith fails after the lock was taken and
  // open has to release it.
  std::vector<std::byte> junk(8192, std::byte{0x5a});
  ASSERT_TRUE(testing::WriteFileBytes(path, junk));
  ASSERT_FALSE(Open(path, 0600, {}));
  EXPECT_EQ(testing::RunCommand("flock -n " + path + ".lock true").status, 0);
}

TEST(File, CloseTwiceAndDataPersists) {
  TempDir dir;
  const std::string path = dir.File("c.dat");
  {
    auto f = Open(path, 0600, {.PageSize = kPage});
    ASSERT_TRUE(f);
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    auto p = tx->Alloc();
    ASSERT_TRUE(p);
    const auto content = TextPage(kPage, "hello");
    ASSERT_TRUE((*p)->SetBytes(content));
    tx->SetRoot((*p)->ID());
    ASSERT_TRUE(tx->Commit()) << txerr::Report(tx->Commit().error(), true);
    EXPECT_TRUE((*f)->Close());
    // closed_ makes the second call return success at once, and the destructor's call after it
    // does nothing either.
    EXPECT_TRUE((*f)->Close());
  }
  auto f = Open(path, 0600, {});
  ASSERT_TRUE(f);
  auto tx = (*f)->BeginReadonly();
  ASSERT_TRUE(tx);
  auto root = tx->RootPage();
  ASSERT_TRUE(root && *root);
  auto b = (*root)->Bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(Text(*b), "hello");
}

// The file cut shorter under its map by someone else: reading a page past
// the new end is an error naming the file and the page, never SIGBUS; a
// commit that writes there again makes it readable again.
TEST(File, AFileCutUnderItsMapIsAnErrorNotASignal) {
  TempDir dir;
  const std::string path = dir.File("cut.dat");
  auto f = Open(path, 0600, {.PageSize = kPage});
  ASSERT_TRUE(f);
  std::vector<std::vector<std::byte>> bufs;
  std::vector<PageID> ids;
  {
    auto tx = (*f)->Begin();
    auto pages = tx->AllocN(20);
    ASSERT_TRUE(pages);
    for (Page* p : *pages) {
      bufs.push_back(TextPage(kPage, "page " + std::to_string(p->ID())));
      ASSERT_TRUE(p->SetBytes(bufs.back()));
      ids.push_back(p->ID());
    }
    tx->SetRoot(ids.front());
    ASSERT_TRUE(tx->Commit());
  }
  // Cut through the path, so the File keeps its longer map. Pages 0 to 5 remain, 6 * 4096 = 24576
  // bytes: the first allocated page is still there, the last is not.
  ASSERT_EQ(::truncate(path.c_str(), 6 * kPage), 0);
  {
    auto tx = (*f)->BeginReadonly();
    ASSERT_TRUE(tx);
    auto low = tx->GetPage(ids.front());
    ASSERT_TRUE(low);
    auto lb = (*low)->Bytes();
    ASSERT_TRUE(lb);
    EXPECT_EQ(Text(*lb), "page " + std::to_string(ids.front()));
    // GetPage still succeeds for the lost page; the error comes when its bytes are asked for.
    auto high = tx->GetPage(ids.back());
    ASSERT_TRUE(high);
    auto hb = (*high)->Bytes();
    ASSERT_FALSE(hb);
    const std::string report = txerr::Report(hb.error(), true);
    EXPECT_NE(report.find("page lies past the end of the file, which was cut to 24576 bytes"), std::string::npos)
        << report;
    EXPECT_NE(report.find(path), std::string::npos) << report;
    EXPECT_NE(report.find("page=" + std::to_string(ids.back())), std::string::npos) << report;
  }
  {
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    auto p = tx->GetPage(ids.back());
    ASSERT_TRUE(p);
    bufs.push_back(TextPage(kPage, "again"));
    // Replaces the whole page, so the lost content is not needed, and the commit writes past the
    // cut.
    ASSERT_TRUE((*p)->SetBytes(bufs.back()));
    ASSERT_TRUE(tx->Commit());
  }
  // A new transaction is needed, since the readable length is measured when one begins.
  auto tx = (*f)->BeginReadonly();
  auto p = tx->GetPage(ids.back());
  ASSERT_TRUE(p);
  auto b = (*p)->Bytes();
  ASSERT_TRUE(b) << txerr::Report(b.error(), true);
  EXPECT_EQ(Text(*b), "again");
}

}  // namespace
}  // namespace pagevault
