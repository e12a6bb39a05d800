/*
 * Copies meta pages between records and file bytes, judges them, picks the active one at open and
 * lays out the first pages of a new file. Writing has a fixed order: fill the record, Finalize,
 * then WriteTo, since a field changed after Finalize no longer matches the checksum. Reading goes
 * through readMeta and Validate, and readValidMeta weighs two valid pages by txid. Failures come
 * back as error values, marked as damage when the file's bytes explain them.
 */
#include "pagevault/layout.h"

#include <cstring>

#include "pagevault/region.h"

namespace pagevault {

// From, WriteTo and readMeta move the record as raw bytes, which is defined only for such a type.
static_assert(std::is_trivially_copyable_v<metaPage>);

namespace {

base::Error invalidMeta(std::string msg) {
  return MakeError({.kind = ErrKind::InvalidMetaPage, .msg = std::move(msg), .damage = true});
}

}  // namespace

void metaPage::Init(std::uint32_t f, std::uint32_t ps, std::uint64_t max) {
  magic.Set(metaMagic);
  version.Set(metaVersion);
  pageSize.Set(ps);
  maxSize.Set(max);
  flags.Set(f);
  root.Set(0);
  freelist.Set(0);
  wal.Set(0);
  dataEndMarker.Set(0);
}

std::span<const std::byte, metaPageHeaderSize> metaPage::Bytes() const {
  return std::span<const std::byte, metaPageHeaderSize>(reinterpret_cast<const std::byte*>(this),
                                                        metaPageHeaderSize);
}

std::uint32_t metaPage::computeChecksum() const {
  std::uint32_t h = 0x811C9DC5u;
  // Stops short of the checksum at byte 80, so storing the result does not change its own input.
  for (std::byte b : Bytes().first<80>()) {
    h ^= std::to_integer<std::uint8_t>(b);
    h *= 0x01000193u;
  }
  return h;
}

base::Status metaPage::Validate() const {
  if (magic.Get() != metaMagic) return base::Unexpected(invalidMeta("invalid magic number"));
  if (version.Get() != metaVersion) return base::Unexpected(invalidMeta("invalid version number"));
  if (checksum.Get() != computeChecksum()) return base::Unexpected(invalidMeta("checksum mismatch"));
  // Offsets are split by the page size: a checksummed zero or odd size must
  // not reach a division.
  if (!validPageSize(pageSize.Get())) return base::Unexpected(invalidMeta("invalid page size"));
  return {};
}

// Copies without judging; page must hold at least 84 bytes, which memcpy does not check.
metaPage metaPage::From(std::span<const std::byte> page) {
  metaPage m;
  std::memcpy(&m, page.data(), metaPageHeaderSize);
  return m;
}

void metaPage::WriteTo(std::span<std::byte> page) const { std::memcpy(page.data(), this, metaPageHeaderSize); }

base::Result<metaPage> readMeta(vfs::File& file, std::int64_t off) {
  metaPage m;
  std::span<std::byte> buf(reinterpret_cast<std::byte*>(&m), metaPageHeaderSize);
  base::IoResult r = file.ReadAt(buf, off);
  // The count decides: 84 bytes read are a success whatever r.err holds.
  if (r.n == metaPageHeaderSize) return m;
  errorCtx ctx = FileCtx(file.Name());
  ctx.SetOffset(off);
  // A file that ends inside its meta pages was cut; a failing read is the
  // system's.
  const bool cut = !r.err || r.err->Is(base::ErrEOF());
  return base::Unexpected(MakeError({.op = "pagevault/read-file-meta",
                                     .cause = r.err ? *r.err : base::ErrEOF(),
                                     .ctx = ctx,
                                     .msg = "failed to read file header page",
                                     .damage = cut}));
}

base::Result<activeMeta> readValidMeta(vfs::File& file) {
  auto m0 = readMeta(file, 0);
  if (!m0) return base::Unexpected(m0.error());
  const base::Status v0 = m0->Validate();

  if (v0) {
    // Page 0 is valid, so its page size can be used as an offset. A failed read here is an error,
    // not a fallback to page 0.
    auto m1 = readMeta(file, m0->pageSize.Get());
    if (!m1) return base::Unexpected(m1.error());
    if (auto v1 = m1->Validate(); !v1) return activeMeta{*m0, 0, damagedMeta{1, v1.error().Text(), m1->txid.Get()}};
    const std::uint64_t t0 = m0->txid.Get();
    const std::uint64_t t1 = m1->txid.Get();
    if (t0 == t1) return base::Unexpected(invalidMeta("meta pages with same transaction id"));
    // The difference wraps with the ids: t0 = 2^64-1 and t1 = 0 give -1, so page 1 is the newer.
    if (static_cast<std::int64_t>(t0 - t1) < 0) return activeMeta{*m1, 1, std::nullopt};
    return activeMeta{*m0, 0, std::nullopt};
  }

  // Page 0 is invalid, its page size untrustworthy: find page 1 by the page
  // size it names itself.
  auto size = file.Size();
  if (!size) return base::Unexpected(size.error());
  // 2^31 is the largest power of two the 32-bit page size field holds; p has 64 bits, so the last
  // shift does not wrap to 0.
  for (std::uint64_t p = minPageSize; p <= (std::uint64_t{1} << 31); p <<= 1) {
    if (p + metaPageHeaderSize > static_cast<std::uint64_t>(*size)) break;
    auto m1 = readMeta(file, static_cast<std::int64_t>(p));
    if (!m1) return base::Unexpected(m1.error());
    if (m1->Validate() && m1->pageSize.Get() == p) {
      return activeMeta{*m1, 1, damagedMeta{0, v0.error().Text(), m0->txid.Get()}};
    }
  }
  return base::Unexpected(v0.error());
}

std::size_t layoutNewFile(std::span<std::byte> buf, std::uint32_t pageSize, std::uint64_t maxSize,
                          std::uint32_t flags, std::uint32_t m) {
  metaPage meta;
  meta.Init(flags, pageSize, maxSize);
  if (m == 0) {
    meta.dataEndMarker.Set(2);
    meta.metaEndMarker.Set(0);
    meta.metaTotal.Set(0);
  } else {
    meta.freelist.Set(2);
    // Page 2 holds the list and the other m - 1 pages are free: m = 8 gives end markers of 10 and
    // the region 3 to 9.
    meta.dataEndMarker.Set(std::uint64_t{m} + 2);
    meta.metaEndMarker.Set(std::uint64_t{m} + 2);
    meta.metaTotal.Set(m);
    std::span<std::byte> list = buf.subspan(2 * std::size_t{pageSize}, pageSize);
    U64le::Store(list.subspan(0, 8), 0);
    if (m > 1) {
      U32le::Store(list.subspan(8, 4), 1);
      encodeRegion(list.subspan(listPageHeaderSize), true, region{3, m - 1});
    } else {
      U32le::Store(list.subspan(8, 4), 0);
    }
  }
  meta.txid.Set(1);
  meta.Finalize();
  meta.WriteTo(buf.subspan(0, pageSize));
  // The txid is under the checksum, so the reused record is finalized again. The ids must differ,
  // or readValidMeta refuses the file; 1 against 0 makes page 0 active.
  meta.txid.Set(0);
  meta.Finalize();
  meta.WriteTo(buf.subspan(pageSize, pageSize));
  return m == 0 ? 2 : 3;
}

}  // namespace pagevault
