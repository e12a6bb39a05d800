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
    if (!r.opened) ++refused;
  }
  // Cutting into the pages the state names is refused, not read past.
  EXPECT_GT(refused, 0);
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

}  // namespace
}  // namespace pagevault
