// Damaged files: cut at every page boundary and at random offsets, chains
// that loop or overrun their page, garbled meta pages. Each ends in an error
// or in a working file (ASan and UBSan watch the reads).

#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "pagevault/fuzz/readpass.h"
#include "pagevault/testsupport.h"
#include "pagevault/vfs/posix.h"

namespace pagevault {
namespace {

constexpr std::size_t kPS = 1024;

// A small file that holds a root, a write-ahead mapping and free pages.
std::vector<std::byte> sampleFile() {
  auto mem = std::make_unique<vfs::MemFile>("sample.dat", 64 * kPS);
  vfs::MemFile* raw = mem.get();
  auto f = OpenFile(std::move(mem), {.PageSize = kPS, .InitMetaArea = 2});
  EXPECT_TRUE(f);
  std::deque<std::vector<std::byte>> bufs;
  std::vector<PageID> ids;
  {
    auto tx = (*f)->Begin();
    auto pages = tx->AllocN(6);
    for (Page* p : *pages) {
      EXPECT_TRUE(p->SetBytes(bufs.emplace_back(kPS, std::byte(p->ID()))));
      ids.push_back(p->ID());
    }
    tx->SetRoot(ids[0]);
    EXPECT_TRUE(tx->Commit());
  }
  for (int round = 0; round < 3; ++round) {
    auto tx = (*f)->Begin();
    for (std::size_t i = 0; i < 3; ++i) {
      auto p = tx->GetPage(ids[(round + i) % 5]);
      EXPECT_TRUE((*p)->SetBytes(bufs.emplace_back(kPS, std::byte(0x80 + round))));
    }
    if (round == 1) {
      EXPECT_TRUE((*tx->GetPage(ids[5]))->Free());
    }
    EXPECT_TRUE(tx->Commit());
  }
  EXPECT_NE((*f)->ActiveMeta().wal.Get(), 0u);
  EXPECT_NE((*f)->ActiveMeta().freelist.Get(), 0u);
  // Close takes the in-memory file with it.
  std::vector<std::byte> bytes = raw->Bytes();
  EXPECT_TRUE((*f)->Close());
  return bytes;
}

metaPage active(const std::vector<std::byte>& b, int* slot) {
  const metaPage m0 = metaPage::From(b);
  const metaPage m1 = metaPage::From(std::span(b).subspan(kPS));
  *slot = m1.txid.Get() > m0.txid.Get() ? 1 : 0;
  return *slot ? m1 : m0;
}

TEST(Damage, CutFilesNeverCrash) {
  const std::vector<std::byte> file = sampleFile();
  if (const char* dir = std::getenv("PAGEVAULT_WRITE_SEED")) {
    std::ofstream(std::string(dir) + "/sample", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  const fuzz::passResult whole = fuzz::ReadPass(file);
  EXPECT_TRUE(whole.opened && whole.read);
  auto intact = OpenFile(std::make_unique<vfs::MemFile>("i.dat", file.size(), file), {});
  ASSERT_TRUE(intact);
  EXPECT_FALSE((*intact)->MetaDamage());
  EXPECT_EQ(whole.commits, 2);
  std::vector<std::size_t> cuts;
  for (std::size_t c = 0; c < file.size(); c += kPS) cuts.push_back(c);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) cuts.push_back(rng() % file.size());
  int refused = 0;
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const fuzz::passResult r = fuzz::ReadPass(std::span(file).first(cut));
    if (r.opened) continue;
    ++refused;
    ASSERT_TRUE(r.openErr);
    EXPECT_TRUE(txerr::IsDamage(*r.openErr)) << txerr::Report(*r.openErr, true);
  }
  // Cutting into the pages the state names is refused, not read past, and
  // the refusal says the file is damaged.
  EXPECT_GT(refused, 0);
}

// Reads of the meta pages that fail for the pread of page 1's.
class failingMetaRead final : public vfs::Syscalls {
 public:
  ssize_t Pread(int fd, void* buf, std::size_t n, off_t off) override {
    if (n == metaPageHeaderSize && off == static_cast<off_t>(kPS)) {
      errno = EIO;
      return -1;
    }
    return Syscalls::Pread(fd, buf, n, off);
  }
};

// A file that ends inside its meta pages was cut: damage, as any other. A
// read that fails is the system's, and an empty file is a new one.
TEST(Damage, FilesEndingInTheirMetaPages) {
  const std::vector<std::byte> file = sampleFile();
  for (std::size_t len : {50, 84, 500, 1024, 1050, 1107}) {
    SCOPED_TRACE(len);
    std::vector<std::byte> b(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
    auto f = OpenFile(std::make_unique<vfs::MemFile>("s.dat", 64 * kPS, b), {});
    ASSERT_FALSE(f);
    const std::string text = txerr::Report(f.error(), true);
    EXPECT_NE(text.find("failed to read file header page"), std::string::npos) << text;
    EXPECT_TRUE(txerr::IsDamage(f.error())) << text;
  }

  auto empty = OpenFile(std::make_unique<vfs::MemFile>("e.dat", 64 * kPS), {.PageSize = kPS});
  ASSERT_TRUE(empty) << txerr::Report(empty.error(), true);
  EXPECT_EQ((*empty)->ActiveMeta().txid.Get(), 1u);
  ASSERT_TRUE((*empty)->Close());

  testing::TempDir dir;
  const std::string path = dir.File("eio.dat");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  failingMetaRead sys;
  auto vf = vfs::Open(path, 0600, &sys);
  ASSERT_TRUE(vf);
  auto f = OpenFile(std::move(*vf), {});
  ASSERT_FALSE(f);
  const std::string text = txerr::Report(f.error(), true);
  EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
  EXPECT_FALSE(txerr::IsDamage(f.error())) << text;
}

TEST(Damage, ChainsThatLoopOrOverrun) {
  const std::vector<std::byte> file = sampleFile();
  int slot = 0;
  const metaPage m = active(file, &slot);
  const PageID wal = m.wal.Get(), fl = m.freelist.Get();
  struct Case {
    const char* name;
    PageID page;
    std::size_t off;
    std::uint64_t value;
    std::size_t len;
    const char* want;
  };
  const Case cases[] = {
      {"wal loops", wal, 0, wal, 8, "write ahead metadata corrupted"},
      {"wal count past its page", wal, 8, (kPS - 12) / 14 + 1, 4, "write ahead metadata corrupted"},
      {"wal page zeroed", wal, 0, 0, 12, "write ahead metadata corrupted"},
      {"wal next past the file", wal, 0, 1000, 8, "write ahead metadata corrupted"},
      {"wal entry past the file", wal, 12, 5000, 7, "write ahead metadata corrupted"},
      {"wal replacement past the file", wal, 19, 5000, 7, "write ahead metadata corrupted"},
      {"free list loops", fl, 0, fl, 8, "invalid freelist node page"},
      {"free list count past its page", fl, 8, (kPS - 12) / 8 + 1, 4, "invalid freelist node page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> b = file;
    std::span<std::byte> field = std::span(b).subspan(c.page * kPS + c.off, c.len);
    for (std::size_t i = 0; i < c.len; ++i) field[i] = static_cast<std::byte>(i < 8 ? c.value >> (8 * i) : 0);
    auto f = OpenFile(std::make_unique<vfs::MemFile>("d.dat", b.size(), b), {});
    ASSERT_FALSE(f);
    EXPECT_NE(txerr::Report(f.error(), true).find(c.want), std::string::npos) << txerr::Report(f.error(), true);
  }
}

TEST(Damage, GarbledActiveMetaFallsBackOrFails) {
  const std::vector<std::byte> file = sampleFile();
  int slot = 0;
  const metaPage m = active(file, &slot);
  int fellBack = 0;
  for (std::size_t i = 0; i < metaPageHeaderSize; ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    std::vector<std::byte> b = file;
    b[slot * kPS + i] ^= std::byte{0xff};
    auto f = OpenFile(std::make_unique<vfs::MemFile>("g.dat", b.size() + 64 * kPS, b), {});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    // The other slot, one commit older, is active now, and the damaged one
    // is told with the transaction it names.
    EXPECT_EQ((*f)->MetaActive(), 1 - slot);
    EXPECT_EQ((*f)->ActiveMeta().txid.Get(), m.txid.Get() - 1);
    const auto& damaged = (*f)->MetaDamage();
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->slot, slot);
    EXPECT_FALSE(damaged->why.empty());
    if (i < 32 || i >= 40) {
      EXPECT_EQ(damaged->txid, m.txid.Get());
    }
    ++fellBack;
    (void)fuzz::ReadPass(b);
  }
  EXPECT_EQ(fellBack, 84);
}

// A file of 1 KiB pages made field by field: meta page 0 active (txid 2,
// page 1 one commit older), and at most one list page each for the free
// list and the write-ahead mapping.
struct craftedFile {
  PageID pages = 20;
  std::uint64_t maxSize = 0;
  PageID dataEnd = 20, metaEnd = 20;
  std::uint64_t metaTotal = 0;
  PageID freelist = 0;
  std::vector<std::pair<bool, region>> freeRuns;  // (meta, run), on the free-list page
  PageID wal = 0;
  std::vector<std::pair<PageID, PageID>> walEntries;  // (page, replacement), on the write-ahead list page

  std::vector<std::byte> Bytes() const {
    std::vector<std::byte> b(pages * kPS);
    metaPage m;
    m.Init(0, kPS, maxSize);
    m.freelist.Set(freelist);
    m.wal.Set(wal);
    m.dataEndMarker.Set(dataEnd);
    m.metaEndMarker.Set(metaEnd);
    m.metaTotal.Set(metaTotal);
    for (int slot : {0, 1}) {
      m.txid.Set(2 - slot);
      m.Finalize();
      m.WriteTo(std::span(b).subspan(slot * kPS, kPS));
    }
    if (freelist != 0) {
      std::span<std::byte> page = std::span(b).subspan(freelist * kPS, kPS);
      U32le::Store(page.subspan(8, 4), static_cast<std::uint32_t>(freeRuns.size()));
      std::size_t off = listPageHeaderSize;
      for (const auto& [isMeta, r] : freeRuns) off += encodeRegion(page.subspan(off), isMeta, r);
    }
    if (wal != 0) {
      std::span<std::byte> page = std::span(b).subspan(wal * kPS, kPS);
      U32le::Store(page.subspan(8, 4), static_cast<std::uint32_t>(walEntries.size()));
      std::size_t off = walHeaderSize;
      for (const auto& [id, repl] : walEntries) {
        LEField<PageID, 7>::Store(page.subspan(off, 7), id);
        LEField<PageID, 7>::Store(page.subspan(off + 7, 7), repl);
        off += walEntrySize;
      }
    }
    return b;
  }
};

void writeSeed(const std::string& name, std::span<const std::byte> bytes) {
  if (const char* dir = std::getenv("PAGEVAULT_WRITE_SEED")) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// The free list at page 3 and the mapping at page 4, holding entries.
craftedFile withMapping(std::uint64_t metaTotal, std::vector<std::pair<PageID, PageID>> entries,
                        std::vector<std::pair<bool, region>> freeRuns = {}) {
  craftedFile f;
  f.metaTotal = metaTotal;
  f.freelist = 3;
  f.freeRuns = std::move(freeRuns);
  f.wal = 4;
  f.walEntries = std::move(entries);
  return f;
}

craftedFile withEndMarkers(PageID data, PageID meta, std::uint64_t maxSize = 0) {
  craftedFile f;
  f.maxSize = maxSize;
  f.dataEnd = data;
  f.metaEnd = meta;
  return f;
}

// Files whose commits would hand a page out twice, write over a page in use
// or compute an offset that wraps: each is refused at open with the error a
// damaged file gets, and never reaches a throw or an abort.
TEST(Damage, PagesWithTwoOwnersOrPastTheOffsetsAreRefused) {
  constexpr PageID bound = PageID{1} << 52;  // 2^62 bytes of 1 KiB pages
  struct Case {
    const char* seed;
    craftedFile file;
    std::string want;
  };
  const Case cases[] = {
      {"wal-outside-meta-total", withMapping(1, {{10, 5}, {11, 6}, {12, 7}}),
       "the meta area's pages number 5, more than its total of 1"},
      {"wal-copy-free-meta", withMapping(3, {{10, 5}}, {{true, {5, 1}}}),
       "page 5 is both a free meta page and the write ahead copy of page 10"},
      {"wal-copy-shared", withMapping(4, {{10, 5}, {11, 5}}),
       "page 5 is both the write ahead copy of page 10 and the write ahead copy of page 11"},
      {"wal-copy-free-data", withMapping(3, {{10, 6}}, {{false, {5, 2}}}),
       "page 6 is both a free data page and the write ahead copy of page 10"},
      {"wal-copy-freelist-page", withMapping(2, {{10, 3}}),
       "page 3 is both a free list page and the write ahead copy of page 10"},
      {"wal-list-free-meta", withMapping(5, {{10, 8}}, {{true, {4, 2}}}),
       "page 4 is both a free meta page and a write ahead list page"},
      {"wal-source-free", withMapping(3, {{10, 5}}, {{false, {10, 1}}}),
       "page 10 has a write ahead copy but is a free data page"},
      {"wal-source-is-copy", withMapping(4, {{10, 5}, {5, 6}}),
       "page 5 has a write ahead copy but is the write ahead copy of page 10"},
      {"wal-source-past-data-end",
       [] {
         craftedFile f = withMapping(3, {{10, 5}});
         f.dataEnd = 8;
         return f;
       }(),
       "page 10 has a write ahead copy but lies beyond the data end marker 8"},
      {"wal-source-twice", withMapping(4, {{10, 5}, {10, 6}}), "second entry for page 10"},
      {"end-markers-2p55m1", withEndMarkers((PageID{1} << 55) - 1, (PageID{1} << 55) - 1),
       "end markers 36028797018963967 and 36028797018963967 exceed the 4503599627370496 pages a file of 1024-byte "
       "pages can hold"},
      {"end-markers-2p54", withEndMarkers(PageID{1} << 54, PageID{1} << 54), "end markers 18014398509481984 and"},
      {"end-markers-2p54p2", withEndMarkers((PageID{1} << 54) + 2, (PageID{1} << 54) + 2),
       "end markers 18014398509481986 and"},
      {"end-marker-past-bound", withEndMarkers(20, bound + 1), "end markers 20 and 4503599627370497 exceed"},
      {"end-marker-past-bound-bounded", withEndMarkers(bound + 1, 20, 1024 * kPS),
       "end markers 4503599627370497 and 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::vector<std::byte> b = c.file.Bytes();
    writeSeed(c.seed, b);
    auto f = OpenFile(std::make_unique<vfs::MemFile>("c.dat", b.size() + 64 * kPS, b), {});
    ASSERT_FALSE(f) << c.seed;
    const std::string text = txerr::Report(f.error(), true);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_TRUE(testing::HasKind(f.error(), ErrKind::InitFailed)) << text;
    EXPECT_TRUE(testing::HasKind(f.error(), ErrKind::InvalidMetaPage)) << text;
    // What the spool sets a damaged file aside by.
    EXPECT_TRUE(txerr::IsDamage(f.error())) << text;
    EXPECT_FALSE(fuzz::ReadPass(b).opened);
  }

  // The same layouts with every page owned once, and markers at the bound,
  // open and commit.
  const craftedFile sound[] = {
      withMapping(5, {{10, 5}, {11, 6}, {12, 7}}),
      withMapping(6, {{10, 5}, {11, 6}}, {{true, {7, 2}}, {false, {13, 2}}}),
      withEndMarkers(20, bound),
  };
  for (std::size_t i = 0; i < std::size(sound); ++i) {
    const std::vector<std::byte> b = sound[i].Bytes();
    writeSeed("sound-" + std::to_string(i), b);
    auto f = OpenFile(std::make_unique<vfs::MemFile>("s.dat", b.size() + 64 * kPS, b), {});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    ASSERT_TRUE((*f)->Close());
    EXPECT_GT(fuzz::ReadPass(b).commits, 0);
  }
}

// A meta total above the pages the area holds counts pages nobody holds as
// used, and a commit would grow the area by as many again (2^40 pages from
// a file of 20, say). They are left out at open and the total stored lower.
TEST(Damage, AMetaTotalAboveItsPagesIsLowered) {
  craftedFile file = withMapping(3000, {{10, 5}, {11, 6}, {12, 7}});
  file.dataEnd = file.metaEnd = 3020;
  const std::vector<std::byte> b = file.Bytes();
  writeSeed("meta-total-above-its-pages", b);
  auto f = OpenFile(std::make_unique<vfs::MemFile>("t.dat", 4 << 20, b), {});
  ASSERT_TRUE(f) << txerr::Report(f.error(), true);
  EXPECT_EQ((*f)->Stats().MetaArea, 5u);
  const std::vector<std::byte> page = testing::Bytes(kPS, 0x31);
  {
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx->GetPage(13))->SetBytes(page));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_LE((*f)->ActiveMeta().metaTotal.Get(), 16u);
  ASSERT_TRUE((*f)->Close());
}

// The pages in use are listed from the runs, not page by page: an end
// marker far past the file's size is refused there rather than listed, and
// a sound file lists every page that is neither free nor the meta area's.
TEST(Damage, UsedPagesAreListedFromRuns) {
  struct Case {
    const char* name;
    craftedFile file;
    std::vector<PageID> want;  // empty: refused
  };
  const Case cases[] = {
      {"marker at the bound", withEndMarkers(PageID{1} << 52, 20), {}},
      {"sound", withMapping(6, {{10, 5}, {11, 6}}, {{true, {7, 2}}, {false, {13, 2}}}),
       {2, 9, 10, 11, 12, 15, 16, 17, 18, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> b = c.file.Bytes();
    auto f = OpenFile(std::make_unique<vfs::MemFile>("u.dat", b.size() + 64 * kPS, b), {});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    {
      auto tx = (*f)->Begin();
      ASSERT_TRUE(tx);
      auto used = tx->UsedDataPages();
      if (c.want.empty()) {
        ASSERT_FALSE(used);
        const std::string text = txerr::Report(used.error(), true);
        EXPECT_NE(text.find("pages in use pass the 20 pages"), std::string::npos) << text;
      } else {
        ASSERT_TRUE(used) << txerr::Report(used.error(), true);
        EXPECT_EQ(*used, c.want);
      }
      ASSERT_TRUE(tx->Rollback());
    }
    ASSERT_TRUE((*f)->Close());
  }
}

// At the bound of a file's pages nothing more is made: a commit that would
// need a page there fails before it writes anything.
TEST(Damage, NoPageIsMadePastTheBoundOfOffsets) {
  constexpr PageID bound = PageID{1} << 52;
  const std::vector<std::byte> b = withEndMarkers(bound, bound).Bytes();
  auto mem = std::make_unique<vfs::MemFile>("b.dat", b.size() + 64 * kPS, b);
  vfs::MemFile* raw = mem.get();
  auto f = OpenFile(std::move(mem), {});
  ASSERT_TRUE(f) << txerr::Report(f.error(), true);
  std::vector<std::byte> page(kPS, std::byte{0x42});
  {
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    auto a = tx->Alloc();
    ASSERT_FALSE(a);
    EXPECT_TRUE(testing::HasKind(a.error(), ErrKind::OutOfMemory)) << txerr::Report(a.error(), true);
    auto p = tx->GetPage(2);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->SetBytes(page));
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_NE(txerr::Report(st.error(), true).find("not enough space to allocate write ahead page"),
              std::string::npos)
        << txerr::Report(st.error(), true);
  }
  EXPECT_TRUE(std::equal(b.begin(), b.end(), raw->Bytes().begin())) << "the file was written";
  EXPECT_FALSE((*f)->Broken());
  ASSERT_TRUE((*f)->Close());
}

// A damaged chain of the file's users may name a meta page in use; freed as
// data, it would be handed out while it still holds a list or a copy.
TEST(Damage, MetaPagesInUseAreNotFreed) {
  // Page 3 holds the free list, 4 the mapping, 5 to 7 the copies of 10 to
  // 12, and page 8 is a free meta page.
  const std::vector<std::byte> b = withMapping(6, {{10, 5}, {11, 6}, {12, 7}}, {{true, {8, 1}}}).Bytes();
  writeSeed("meta-pages-in-use", b);
  auto mem = std::make_unique<vfs::MemFile>("m.dat", b.size() + 64 * kPS, b);
  vfs::MemFile* raw = mem.get();
  auto f = OpenFile(std::move(mem), {});
  ASSERT_TRUE(f) << txerr::Report(f.error(), true);
  auto freeFails = [](Tx& tx, PageID id, const char* want) {
    SCOPED_TRACE(id);
    auto p = tx.GetPage(id);
    ASSERT_TRUE(p);
    auto st = (*p)->Free();
    ASSERT_FALSE(st);
    EXPECT_NE(txerr::Report(st.error(), true).find(want), std::string::npos) << txerr::Report(st.error(), true);
  };
  const std::vector<std::byte> contents = testing::Bytes(kPS, 0x13);
  {
    auto tx = (*f)->Begin();
    ASSERT_TRUE(tx);
    for (PageID id : {3, 4, 6}) freeFails(*tx, id, "page is in use by the meta area");
    freeFails(*tx, 8, "page is free already");
    // The copy of page 13 is made on page 8, the free meta page: it is the
    // meta area's now.
    auto changed = tx->GetPage(13);
    ASSERT_TRUE(changed);
    ASSERT_TRUE((*changed)->SetBytes(contents));
    ASSERT_TRUE((*changed)->Flush());
    freeFails(*tx, 8, "page is in use by the meta area");
    // A data page with a copy is freed with it.
    ASSERT_TRUE((*tx->GetPage(10))->Free());
    ASSERT_TRUE(tx->Commit());
  }
  const std::vector<std::byte> after = raw->Bytes();
  ASSERT_TRUE((*f)->Close());
  auto again = OpenFile(std::make_unique<vfs::MemFile>("m.dat", after.size(), after), {});
  ASSERT_TRUE(again) << txerr::Report(again.error(), true);
  ASSERT_TRUE((*again)->Close());
}

}  // namespace
}  // namespace pagevault
