#pragma once

// The queue's layout inside a paged file: the 60-byte root record, event
// pages with their 28-byte header, 4-byte event headers, stored positions,
// and the delegate through which the queue reaches its file.
//
// Every field is read and written through little-endian views on the page
// bytes; nothing is laid over them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "pagevault/file.h"
#include "pagevault/layout.h"
#include "pagevault/tx.h"
#include "pq/errors.h"

namespace pq {

inline constexpr std::uint32_t queueVersion = 1;
inline constexpr std::size_t SzRoot = 60;
inline constexpr std::uint32_t szEventPageHeader = 28;
inline constexpr std::uint32_t szEventHeader = 4;

// Field offsets of the root record.
namespace rootField {
inline constexpr std::size_t version = 0;
inline constexpr std::size_t head = 4;
inline constexpr std::size_t tail = 20;
inline constexpr std::size_t read = 36;
inline constexpr std::size_t inuse = 52;
}  // namespace rootField

// Field offsets of an event page's header.
namespace pageField {
inline constexpr std::size_t next = 0;
inline constexpr std::size_t first = 8;
inline constexpr std::size_t last = 16;
inline constexpr std::size_t off = 24;
}  // namespace pageField

inline std::uint32_t loadU32(std::span<const std::byte> b, std::size_t at) {
  return pagevault::U32le::Load(b.subspan(at, 4));
}
inline std::uint64_t loadU64(std::span<const std::byte> b, std::size_t at) {
  return pagevault::U64le::Load(b.subspan(at, 8));
}
inline void storeU32(std::span<std::byte> b, std::size_t at, std::uint32_t v) {
  pagevault::U32le::Store(b.subspan(at, 4), v);
}
inline void storeU64(std::span<std::byte> b, std::size_t at, std::uint64_t v) {
  pagevault::U64le::Store(b.subspan(at, 8), v);
}

// A stored position: a file offset (0 = unset) and an event id.
struct pos {
  std::uint64_t offset = 0;
  std::uint64_t id = 0;
};

// A decoded position; page 0 = none.
struct position {
  PageID page = 0;
  std::uint32_t off = 0;
  std::uint64_t id = 0;
};

// The header of an event page.
struct eventPage {
  PageID next = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t off = 0;  // 0: no event starts in the page

  static eventPage Load(std::span<const std::byte> page);
};

// A copy of the root record.
struct queueRoot {
  std::uint32_t version = 0;
  pos head;
  pos tail;
  pos read;
  std::uint64_t inuse = 0;

  static queueRoot Load(std::span<const std::byte> rec);
};

// Whether a's id comes after b's: ids wrap, so by the sign of the
// difference.
inline bool idAfter(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b) > 0; }

// What the queue needs of the file it lives in.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // Writable, for acknowledgements: may use the meta area's overflow.
  virtual base::Result<pagevault::Tx> BeginCleanup() = 0;
  virtual base::Result<pagevault::Tx> BeginRead() = 0;
  // Writable, for flushes.
  virtual base::Result<pagevault::Tx> BeginWrite() = 0;
  virtual std::uint64_t Offset(PageID page, std::uint32_t off) const = 0;
  virtual std::uint32_t PageSize() const = 0;
  // Where the root record lies; page 0: no root.
  virtual std::pair<PageID, std::uint32_t> Root() const = 0;
  virtual std::pair<PageID, std::uint32_t> SplitOffset(std::uint64_t offset) const = 0;
  // Whether the queue is the file's only user, so that every data page but
  // its own belongs to no one.
  virtual bool OwnsFile() const { return false; }
};

// A delegate over a whole paged file, whose root page holds the root record
// at offset 0; a file without a root gets one. The file must outlive the
// delegate. Errors of the paged file are returned as they come.
base::Result<std::unique_ptr<Delegate>> NewStandaloneDelegate(pagevault::File& file);

// The accessor of one queue: where its root lies and which queue it is.
// Shared by the writer, the reader and the acknowledger.
class access {
 public:
  Delegate* delegate = nullptr;
  PageID rootID = 0;
  std::uint32_t rootOff = 0;
  queueID quID = 0;

  std::uint64_t RootFileOffset() const { return delegate->Offset(rootID, rootOff); }
  std::uint32_t PageSize() const { return delegate->PageSize(); }

  // A copy of the root record, read in a read-only transaction of its own.
  base::Result<queueRoot> ReadRoot() const;
  // The record inside the root page as tx sees it, for reading.
  base::Result<std::span<const std::byte>> RootHdr(pagevault::Tx& tx) const;
  // The root page loaded for change and a view of the record inside it.
  base::Result<std::pair<pagevault::Page*, std::span<std::byte>>> LoadRootPage(pagevault::Tx& tx) const;

  position ParsePosition(const pos& p) const;
  // Writes (page, off, id) into the 16 stored bytes at target.
  void WritePosition(std::span<std::byte> target, PageID page, std::uint32_t off, std::uint64_t id) const;

  // A decoded position that cannot be one (inside a page header, past the
  // page, on a meta page) fails with kind ReadFail under op.
  base::Status CheckPosition(const std::string& op, const position& p) const;

  base::Error errWrap(std::string op, std::optional<base::Error> cause) const {
    return Wrap(quID, std::move(op), 0, std::move(cause));
  }
  base::Error errWrapPage(std::string op, PageID page, std::optional<base::Error> cause) const {
    return Wrap(quID, std::move(op), page, std::move(cause));
  }
};

// The accessor over d; NoQueueRoot when d has no root.
std::pair<access, ErrKind> makeAccess(Delegate* d);

// Statistics handed to an Observer; durations in nanoseconds.
struct FlushStats {
  std::chrono::nanoseconds Duration{0};
  std::chrono::system_clock::time_point Oldest{};
  std::chrono::system_clock::time_point Newest{};
  bool Failed = false;
  bool OutOfMemory = false;
  std::uint64_t Pages = 0;
  std::uint64_t Allocate = 0;
  std::uint64_t Events = 0;
  std::uint64_t BytesTotal = 0;
  std::uint64_t BytesMin = 0;
  std::uint64_t BytesMax = 0;
};

struct ReadStats {
  std::chrono::nanoseconds Duration{0};
  std::uint64_t Skipped = 0;
  std::uint64_t Read = 0;
  std::uint64_t BytesTotal = 0;
  std::uint64_t BytesSkipped = 0;
  std::uint64_t BytesMin = 0;
  std::uint64_t BytesMax = 0;
};

struct ACKStats {
  std::chrono::nanoseconds Duration{0};
  bool Failed = false;
  std::uint64_t Events = 0;
  std::uint64_t Pages = 0;
};

// Every hdrOffset is the queue's root file offset.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnQueueACK(std::uint64_t hdrOffset, const ACKStats& stats) = 0;
  virtual void OnQueueFlush(std::uint64_t hdrOffset, const FlushStats& stats) = 0;
  virtual void OnQueueInit(std::uint64_t hdrOffset, std::uint32_t version, std::uint64_t active) = 0;
  virtual void OnQueueRead(std::uint64_t hdrOffset, const ReadStats& stats) = 0;
};

}  // namespace pq
