/*
 * Checks how meta pages are validated, laid out in bytes and chosen at open, and what a new file
 * holds. The table tests build sealed records, break chosen fields, with or without a new
 * checksum, and compare the slot, txid or error text that comes out. The NewFile tests put the
 * same bytes before this reader and, through PyDump, the Python one, so a change to the format has
 * to reach both readers to pass.
 */
#include "pagevault/layout.h"

#include <gtest/gtest.h>

#include "pagevault/freelist.h"
#include "pagevault/testsupport.h"
#include "pagevault/txerr/txerr.h"
#include "pagevault/vfs/memfile.h"
#include "pagevault/vfs/posix.h"

namespace pagevault {
namespace {

using pagevault::testing::PyDump;
using pagevault::testing::TempDir;

// A sealed record that passes Validate when pageSize is a power of two of at least 1024. The txid
// goes in before Finalize because the checksum covers it; a caller that changes a field afterwards
// must finalize again or gets a checksum mismatch. The end marker of 2 counts just the two meta
// pages.
metaPage validMeta(std::uint32_t pageSize, std::uint64_t txid) {
  metaPage m;
  m.Init(0, pageSize, 0);
  m.txid.Set(txid);
  m.dataEndMarker.Set(2);
  m.Finalize();
  return m;
}

// A file of pages pages of pageSize bytes with m0 and m1 in the meta slots.
std::vector<std::byte> fileWith(std::uint32_t pageSize, std::size_t pages, const metaPage& m0, const metaPage& m1) {
  // The bytes start zeroed, and pages must be at least 2 for m1 to fit. pageSize only places m1
  // and need not be the size the records name, which one slot case below relies on.
  std::vector<std::byte> b(pageSize * pages);
  m0.WriteTo(b);
  m1.WriteTo(std::span(b).subspan(pageSize));
  return b;
}

// Success becomes an empty string, so an empty err in a case table means that no error is
// expected.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().Text(); }

TEST(MetaPage, ValidateInOrder) {
  struct Case {
    const char* name;
    std::function<void(metaPage&)> change;
    // True makes the checksum match the changed record again. The page size cases need this, as
    // Validate compares the checksum before it looks at the size; the checksum case needs the old
    // one left in place.
    bool refinalize;
    const char* err;
  };
  // The case with both magic and version changed also keeps its old checksum, so three checks
  // would fail and the one reported shows the order.
  const Case cases[] = {
      {"valid", [](metaPage&) {}, false, ""},
      {"magic", [](metaPage& m) { m.magic.Set(1); }, true, "invalid magic number"},
      {"magic before version", [](metaPage& m) { m.magic.Set(1); m.version.Set(2); }, false, "invalid magic number"},
      {"version", [](metaPage& m) { m.version.Set(2); }, true, "invalid version number"},
      {"checksum", [](metaPage& m) { m.root.Set(9); }, false, "checksum mismatch"},
      {"page size not a power of two", [](metaPage& m) { m.pageSize.Set(3000); }, true, "invalid page size"},
      {"page size below 1024", [](metaPage& m) { m.pageSize.Set(512); }, true, "invalid page size"},
      {"page size 0", [](metaPage& m) { m.pageSize.Set(0); }, true, "invalid page size"},
  };
  for (const Case& c : cases) {
    metaPage m = validMeta(4096, 1);
    c.change(m);
    if (c.refinalize) m.Finalize();
    const base::Status st = m.Validate();
    EXPECT_EQ(errorOf(st), *c.err ? std::string("meta page invalid: ") + c.err : "") << c.name;
    // Callers can also take the error apart. Op and context stay empty because Validate knows
    // neither file nor offset, and with no cause attached the full report equals the plain text.
    if (!st) {
      const ErrorInfo* info = InfoOf(st.error());
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->kind, txerr::Kind(ErrKind::InvalidMetaPage));
      EXPECT_TRUE(info->op.empty());
      EXPECT_EQ(info->msg, c.err);
      EXPECT_EQ(info->ctx.String(), "");
      EXPECT_EQ(txerr::Report(st.error(), true), std::string("meta page invalid: ") + c.err);
    }
  }
}

TEST(MetaPage, FieldsAreLittleEndianAtTheirOffsets) {
  metaPage m;
  // The eight bytes of maxSize all differ, as do those of txid, so a swapped or shifted byte
  // changes the value read back.
  m.Init(metaFlagPrealloc, 4096, 0x0102030405060708ULL);
  m.txid.Set(0x1122334455667788ULL);
  m.metaTotal.Set(5);
  m.Finalize();
  std::array<std::byte, 84> b{};
  m.WriteTo(b);
  EXPECT_EQ(U32le::Load(std::span(b).subspan(0, 4)), metaMagic);
  // The lowest byte of 0x7A6E5C31 comes first. The same holds for maxSize at offset 12, which is
  // not a multiple of 8.
  EXPECT_EQ(b[0], std::byte{0x31});
  EXPECT_EQ(U32le::Load(std::span(b).subspan(8, 4)), 4096u);
  EXPECT_EQ(b[12], std::byte{0x08});
  EXPECT_EQ(U64le::Load(std::span(b).subspan(12, 8)), 0x0102030405060708ULL);
  EXPECT_EQ(U32le::Load(std::span(b).subspan(20, 4)), 1u);
  EXPECT_EQ(U64le::Load(std::span(b).subspan(32, 8)), 0x1122334455667788ULL);
  EXPECT_EQ(U64le::Load(std::span(b).subspan(72, 8)), 5u);
  // Computing again after Finalize gives the stored value, since bytes 80 to 83 are not part of
  // the sum.
  EXPECT_EQ(U32le::Load(std::span(b).subspan(80, 4)), m.computeChecksum());
  EXPECT_TRUE(metaPage::From(b).Validate());
}

// When err is not empty, slot and txid are not compared; the cases fill them with -1 and 0.
struct SlotCase {
  const char* name;
  std::function<std::vector<std::byte>()> file;
  int slot;
  std::uint64_t txid;
  const char* err;
};

TEST(ReadValidMeta, SlotRuleAndTornPages) {
  // Takes the record by value and changes one byte under the checksum, so Validate ends in a
  // mismatch while magic, version and page size stay good.
  auto corrupt = [](metaPage m) {
    m.root.Set(77);  // without a new checksum
    return m;
  };
  // The new checksum leaves the magic as the one thing wrong, and likewise the version in the next
  // helper.
  auto withMagic = [](metaPage m, std::uint32_t magic) {
    m.magic.Set(magic);
    m.Finalize();
    return m;
  };
  auto withVersion = [](metaPage m, std::uint32_t v) {
    m.version.Set(v);
    m.Finalize();
    return m;
  };
  // Models a torn page 0: the size is no power of two and the checksum is the old one. Page 1 must
  // then be found by the search over page sizes, at 4096 or 8192 in the cases below.
  auto garbageSize = [](metaPage m) {
    m.pageSize.Set(0x00F00D00);
    return m;
  };
  // A valid page wins over a damaged one even with a lower txid, as in 2 against 9. With both
  // pages invalid, the error is that of page 0. The wrapped case has ids 2^64-1 and 0, where the
  // signed difference makes 0 the newer.
  const SlotCase cases[] = {
      {"7 and 8", [&] { return fileWith(4096, 3, validMeta(4096, 7), validMeta(4096, 8)); }, 1, 8, ""},
      {"8 and 7", [&] { return fileWith(4096, 3, validMeta(4096, 8), validMeta(4096, 7)); }, 0, 8, ""},
      {"wrapped ids", [&] { return fileWith(4096, 3, validMeta(4096, ~0ULL), validMeta(4096, 0)); }, 1, 0, ""},
      {"fresh file", [&] { return fileWith(4096, 2, validMeta(4096, 1), validMeta(4096, 0)); }, 0, 1, ""},
      {"bad checksum in page 0",
       [&] { return fileWith(4096, 3, corrupt(validMeta(4096, 9)), validMeta(4096, 2)); }, 1, 2, ""},
      {"bad page 1", [&] { return fileWith(4096, 3, validMeta(4096, 2), corrupt(validMeta(4096, 9))); }, 0, 2, ""},
      {"both invalid",
       [&] { return fileWith(4096, 3, withMagic(validMeta(4096, 2), 5), withVersion(validMeta(4096, 3), 2)); }, -1,
       0, "invalid magic number"},
      {"same txid", [&] { return fileWith(4096, 3, validMeta(4096, 4), validMeta(4096, 4)); }, -1, 0,
       "meta pages with same transaction id"},
      {"garbage page size in page 0, 4096-byte pages",
       [&] { return fileWith(4096, 3, garbageSize(validMeta(4096, 5)), validMeta(4096, 4)); }, 1, 4, ""},
      {"garbage page size in page 0, 8192-byte pages",
       [&] { return fileWith(8192, 3, garbageSize(validMeta(8192, 5)), validMeta(8192, 4)); }, 1, 4, ""},
      {"page 0 zeroed, 1024-byte pages",
       [&] { return fileWith(1024, 2, metaPage{}, validMeta(1024, 6)); }, 1, 6, ""},
      {"page 1 found only at its own page size",
       // A valid 8192 copy sits at 4096, where page 1 of a 4096 file would be.
       [&] {
         // The search meets zeros at 1024 and 2048, then a valid copy at 4096 that names 8192 and
         // so does not count, then zeros at 8192. At 16384 the file has ended, which leaves the
         // magic error of page 0.
         auto b = fileWith(4096, 4, withMagic(validMeta(4096, 1), 0), validMeta(8192, 3));
         return b;
       },
       -1, 0, "invalid magic number"},
      {"all zero", [&] { return std::vector<std::byte>(3 * 4096); }, -1, 0, "invalid magic number"},
  };
  for (const SlotCase& c : cases) {
    vfs::MemFile f("q.dat", 1 << 20, c.file());
    auto r = readValidMeta(f);
    if (*c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), std::string("meta page invalid: ") + c.err) << c.name;
      ASSERT_NE(InfoOf(r.error()), nullptr);
      EXPECT_EQ(InfoOf(r.error())->msg, c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->slot, c.slot) << c.name;
    // The txid confirms that the record returned is the one stored in that slot.
    EXPECT_EQ(r->meta.txid.Get(), c.txid) << c.name;
  }
}

TEST(ReadValidMeta, ReadFailures) {
  // 40 bytes are fewer than the 84 of a meta page, so the read at offset 0 comes up short. The
  // report adds the cause, EOF, on a second line.
  vfs::MemFile tiny("q.dat", 4096, std::vector<std::byte>(40));
  auto r = readValidMeta(tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pagevault/read-file-meta: file='q.dat' offset=0: failed to read file header page");
  EXPECT_EQ(txerr::Report(r.error(), true),
            "pagevault/read-file-meta: file='q.dat' offset=0: failed to read file header page\n\tEOF");

  // A valid page 0 whose page 1 lies past the end of the file.
  std::vector<std::byte> one(4096);
  // Page 0 fills the whole file, so the read of page 1 at 4096 finds nothing. The result is an
  // error naming that offset, not page 0 taken alone.
  validMeta(4096, 1).WriteTo(one);
  vfs::MemFile half("q.dat", 1 << 16, one);
  auto h = readValidMeta(half);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "pagevault/read-file-meta: file='q.dat' offset=4096: failed to read file header page");
}

// The first pages of new files, written through the file layer and read by
// this reader and by the Python one.
TEST(NewFile, LayoutsDecodeTheSameInPython) {
  struct Case {
    std::uint32_t pageSize;
    std::uint64_t maxSize;
    std::uint32_t flags;
    std::uint32_t metaArea;
    std::size_t pages;
    std::uint64_t dataEnd, metaEnd, metaTotal, freelistRoot;
    regionList metaFree;
  };
  // With an area of 8, both end markers are 8 + 2 = 10, page 2 is the list page and pages 3 to 9
  // are free, hence {3, 7}. An area of 1 is used up by the list page, so no region is free.
  const Case cases[] = {
      {4096, 0, 0, 0, 2, 2, 0, 0, 0, {}},
      {4096, 1 << 20, metaFlagPrealloc, 1, 3, 3, 3, 1, 2, {}},
      {1024, 65536, 0, 8, 3, 10, 10, 8, 2, {{3, 7}}},
      {4096, 0, 0, 300, 3, 302, 302, 300, 2, {{3, 299}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metaArea);
    TempDir dir;
    const std::string path = dir.File("new.dat");
    // layoutNewFile wants three zeroed pages in the buffer, even where it returns 2.
    std::vector<std::byte> buf(3 * c.pageSize);
    ASSERT_EQ(layoutNewFile(buf, c.pageSize, c.maxSize, c.flags, c.metaArea), c.pages);
    {
      auto f = vfs::Open(path, 0600);
      ASSERT_TRUE(f);
      if (c.flags & metaFlagPrealloc) {
        ASSERT_TRUE((*f)->Allocate(static_cast<std::int64_t>(c.maxSize)));
      }
      // Writes just the pages that were laid out. The free pages of the meta area get no bytes
      // here, though the end markers already count them.
      ASSERT_FALSE((*f)->WriteAt(std::span(buf).first(c.pages * c.pageSize), 0).err);
      ASSERT_TRUE((*f)->Sync(vfs::SyncFlag::SyncAll));
      ASSERT_TRUE(vfs::SyncDir(path));

      auto active = readValidMeta(**f);
      ASSERT_TRUE(active) << active.error().Text();
      EXPECT_EQ(active->slot, 0);
      const metaPage& m = active->meta;
      EXPECT_EQ(m.txid.Get(), 1u);
      EXPECT_EQ(m.dataEndMarker.Get(), c.dataEnd);
      EXPECT_EQ(m.metaEndMarker.Get(), c.metaEnd);
      EXPECT_EQ(m.metaTotal.Get(), c.metaTotal);
      EXPECT_EQ(m.freelist.Get(), c.freelistRoot);
      EXPECT_EQ(m.maxSize.Get(), c.maxSize);

      regionList metaFree;
      auto m2 = (*f)->MMap(static_cast<std::size_t>(*(*f)->Size()));
      ASSERT_TRUE(m2);
      const std::span<const std::byte> map = *m2;
      auto ids = readFreeList(
          [&](PageID id) -> std::span<const std::byte> {
            // A page must lie in the map as a whole: with three mapped pages, id 2 ends exactly at
            // the map's end and id 3 gets an empty span.
            if ((id + 1) * c.pageSize > map.size()) return {};
            return map.subspan(id * c.pageSize, c.pageSize);
          },
          m.freelist.Get(), std::max(c.dataEnd, c.metaEnd),
          [&](bool meta, PageID id, std::uint32_t n) {
            // The new file's free pages all belong to the meta area, so a region reported as data
            // is a failure.
            EXPECT_TRUE(meta);
            metaFree.Add({id, n});
          });
      ASSERT_TRUE(ids) << ids.error().Text();
      EXPECT_EQ(metaFree, c.metaFree);
      ASSERT_TRUE((*f)->MUnmap(map));
    }
    // The block above has ended, so f is already destroyed when the Python reader opens the path.
    const nlohmann::json j = PyDump("meta " + path);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["active"], 0);
    ASSERT_EQ(j["pages"].size(), 2u);
    // Both pages come from one record written twice, so they must agree in all these fields but
    // the txid, 1 in page 0 and 0 in page 1.
    for (int slot = 0; slot < 2; ++slot) {
      const auto& p = j["pages"][slot];
      EXPECT_TRUE(p["valid"].get<bool>()) << p;
      EXPECT_EQ(p["txid"], slot == 0 ? 1 : 0);
      EXPECT_EQ(p["pageSize"], c.pageSize);
      EXPECT_EQ(p["maxSize"], c.maxSize);
      EXPECT_EQ(p["flags"], c.flags);
      EXPECT_EQ(p["dataEndMarker"], c.dataEnd);
      EXPECT_EQ(p["metaEndMarker"], c.metaEnd);
      EXPECT_EQ(p["metaTotal"], c.metaTotal);
      EXPECT_EQ(p["freelist"], c.freelistRoot);
      EXPECT_EQ(p["root"], 0);
      EXPECT_EQ(p["wal"], 0);
    }
    const nlohmann::json fl = PyDump("freelist " + path);
    ASSERT_TRUE(fl.is_object());
    EXPECT_FALSE(fl.contains("error")) << fl;
    regionList py;
    for (const auto& r : fl["regions"]) py.Add({r["id"].get<PageID>(), r["count"].get<std::uint32_t>()});
    // Compared with the same expected list as the C++ reader's result, so both readers must find
    // the same free regions.
    EXPECT_EQ(py, c.metaFree);
  }
}

// The slot rule and the search for page 1 agree between the two readers on
// damaged files.
TEST(NewFile, PythonAgreesOnTornFiles) {
  struct Case {
    std::vector<std::byte> bytes;
    int slot;
  };
  metaPage torn = validMeta(8192, 5);
  // Set after validMeta has finalized, so the checksum no longer fits, and 12345 is no power of
  // two either. Page 1 is then found at 8192, where the copy names that size.
  torn.pageSize.Set(12345);
  const Case cases[] = {
      {fileWith(4096, 3, validMeta(4096, 7), validMeta(4096, 8)), 1},
      {fileWith(4096, 3, validMeta(4096, 8), validMeta(4096, 7)), 0},
      {fileWith(8192, 2, torn, validMeta(8192, 4)), 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("t.dat");
    // The same bytes go to disk for Python and into a MemFile for this reader, so a different slot
    // can only come from the readers.
    ASSERT_TRUE(pagevault::testing::WriteFileBytes(path, c.bytes));
    vfs::MemFile f("t.dat", 1 << 20, c.bytes);
    auto r = readValidMeta(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slot, c.slot);
    const nlohmann::json j = PyDump("meta " + path);
    EXPECT_EQ(j["active"], c.slot) << j;
  }
}

}  // namespace
}  // namespace pagevault
