#pragma once

// The byte layout of a paged file: the two 84-byte meta pages at the front,
// the 12-byte header of list pages, the little-endian views every field is
// read and written through, the choice of the active meta page at open, and
// what a new file holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "pagevault/errors.h"
#include "pagevault/vfs/vfs.h"

namespace pagevault {

// A little-endian unsigned field of N bytes, at any byte position.
template <class T, std::size_t N>
class LEField {
 public:
  static constexpr std::size_t Len() { return N; }

  static T Load(std::span<const std::byte> b) {
    T v = 0;
    for (std::size_t i = 0; i < N; ++i) v |= static_cast<T>(std::to_integer<std::uint8_t>(b[i])) << (8 * i);
    return v;
  }
  static void Store(std::span<std::byte> b, T v) {
    for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
  }

  T Get() const { return Load(bytes_); }
  void Set(T v) { Store(bytes_, v); }

 private:
  std::array<std::byte, N> bytes_{};
};

using U32le = LEField<std::uint32_t, 4>;
using U64le = LEField<std::uint64_t, 8>;
using pgID = U64le;

inline constexpr std::uint32_t metaMagic = 0x7A6E5C31;
inline constexpr std::uint32_t metaVersion = 1;
inline constexpr std::uint32_t metaFlagPrealloc = 1;
inline constexpr std::uint32_t minPageSize = 1024;
inline constexpr std::size_t metaPageHeaderSize = 84;
inline constexpr std::size_t listPageHeaderSize = 12;
inline constexpr std::size_t freePageHeaderSize = listPageHeaderSize;
inline constexpr std::size_t walPageHeaderSize = listPageHeaderSize;

// The meta page record. It is only ever copied to and from page bytes, never
// laid over them, so its fields need no alignment.
struct metaPage {
  U32le magic;
  U32le version;
  U32le pageSize;
  U64le maxSize;
  U32le flags;
  pgID root;
  U64le txid;
  pgID freelist;
  pgID wal;
  pgID dataEndMarker;
  pgID metaEndMarker;
  U64le metaTotal;
  U32le checksum;

  // magic, version 1, pageSize, maxSize and flags; root, freelist, wal and
  // dataEndMarker 0. txid, metaEndMarker, metaTotal and checksum stay.
  void Init(std::uint32_t flags, std::uint32_t pageSize, std::uint64_t maxSize);
  // 32-bit FNV-1a of bytes 0 to 79.
  std::uint32_t computeChecksum() const;
  void Finalize() { checksum.Set(computeChecksum()); }
  // "invalid magic number", "invalid version number", "checksum mismatch",
  // "invalid page size" (not a power of two of at least 1024), in this order.
  base::Status Validate() const;

  std::span<const std::byte, metaPageHeaderSize> Bytes() const;
  static metaPage From(std::span<const std::byte> page);
  void WriteTo(std::span<std::byte> page) const;
};

struct listPageHeader {
  pgID next;
  U32le count;
};

// Every field sits right after the one before it.
#define PAGEVAULT_FIELD_AT(T, f, off) static_assert(offsetof(T, f) == (off), #f " offset mismatch")
PAGEVAULT_FIELD_AT(metaPage, magic, 0);
PAGEVAULT_FIELD_AT(metaPage, version, 4);
PAGEVAULT_FIELD_AT(metaPage, pageSize, 8);
PAGEVAULT_FIELD_AT(metaPage, maxSize, 12);
PAGEVAULT_FIELD_AT(metaPage, flags, 20);
PAGEVAULT_FIELD_AT(metaPage, root, 24);
PAGEVAULT_FIELD_AT(metaPage, txid, 32);
PAGEVAULT_FIELD_AT(metaPage, freelist, 40);
PAGEVAULT_FIELD_AT(metaPage, wal, 48);
PAGEVAULT_FIELD_AT(metaPage, dataEndMarker, 56);
PAGEVAULT_FIELD_AT(metaPage, metaEndMarker, 64);
PAGEVAULT_FIELD_AT(metaPage, metaTotal, 72);
PAGEVAULT_FIELD_AT(metaPage, checksum, 80);
static_assert(sizeof(metaPage) == metaPageHeaderSize);
PAGEVAULT_FIELD_AT(listPageHeader, next, 0);
PAGEVAULT_FIELD_AT(listPageHeader, count, 8);
static_assert(sizeof(listPageHeader) == listPageHeaderSize);
#undef PAGEVAULT_FIELD_AT

inline bool isPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
inline bool validPageSize(std::uint64_t v) { return v >= minPageSize && isPowerOfTwo(v); }

// The bound of a file's pages, end markers included: a page id below it,
// times the page size, is a file offset with room to double, so no offset
// or size computed from page ids wraps. Below every id a region or a
// write-ahead entry can store.
inline std::uint64_t maxFilePages(std::uint64_t pageSize) {
  return pageSize == 0 ? 0 : (std::uint64_t{1} << 62) / pageSize;
}

// The 84 bytes at off; a failed or short read fails with op
// "pagevault/read-file-meta" and "failed to read file header page".
base::Result<metaPage> readMeta(vfs::File& file, std::int64_t off);

// A meta page that failed validation beside a valid one.
struct damagedMeta {
  int slot = -1;
  std::string why;
  // Read from the damaged page, so only a hint.
  std::uint64_t txid = 0;
};

struct activeMeta {
  metaPage meta;
  int slot = -1;
  std::optional<damagedMeta> damaged;
};

// The active meta page and its slot. Page 0 is validated first; when it is
// valid, page 1 is read at its page size. When page 0 is invalid (a torn
// write may have garbled its page size), page 1 is looked for at every power
// of two P >= 1024 whose 84 bytes lie in the file, and a copy counts only
// when it validates and names P as its page size; without one, page 0's
// error is the result. Of two valid pages the one with the higher txid (by
// signed difference) is active; equal txids are refused.
base::Result<activeMeta> readValidMeta(vfs::File& file);

// The pages of a new file, laid out in buf (at least 3 pages, zeroed):
// meta page 0 with txid 1 and page 1 with txid 0, and with a meta area of m
// pages, page 2 as its free-list page. Returns the number of pages to write
// (2, or 3 with a meta area).
std::size_t layoutNewFile(std::span<std::byte> buf, std::uint32_t pageSize, std::uint64_t maxSize,
                          std::uint32_t flags, std::uint32_t initMetaArea);

}  // namespace pagevault
