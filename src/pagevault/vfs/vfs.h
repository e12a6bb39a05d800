#pragma once

// The file layer under the paged file: one open data file with its side
// lock, a read-only map, positional reads and writes, length changes and
// syncs. The paged file reaches the disk only through File, so tests can
// put a file of their own (or a system-call seam, see posix.h) beneath it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "pagevault/txerr/txerr.h"

namespace pagevault::vfs {

// File-system error kinds; a set of their own, so they never match the
// paged file's kinds of the same value.
enum class Kind : int {
  ErrOSOther = 0,
  ErrPermission = 1,
  ErrExist = 2,
  ErrNotExist = 3,
  ErrClosed = 4,
  ErrNoSpace = 5,
  ErrFDLimit = 6,
  ErrResolvePath = 7,
  ErrIO = 8,
  ErrNotSupported = 9,
  ErrLockFailed = 10,
  ErrUnlockFailed = 11,
  endOfErrKind = 12,
};

// "unknown" above ErrUnlockFailed (and below 0), else String.
std::string ErrorText(Kind k);
// The kind's text for 0 to 12, "Kind(n)" otherwise.
std::string String(Kind k);

// The record of a file-system failure. Its text is the non-empty parts op,
// path, the kind's text and err's text joined by ": ", or "no error".
struct ErrorInfo {
  std::string op{};
  std::optional<Kind> kind{};
  std::string path{};
  std::optional<base::Error> err{};
};

txerr::Parts DescribeRecord(const ErrorInfo& r);
base::Error MakeError(ErrorInfo info);

// The kind of an operating-system error from the errno it carries
// (platform::ErrnoOf); ErrOSOther when there is none or it is not listed.
Kind errKind(const base::Error& err);
// A file-system error with op, the kind from errKind, path and err.
base::Error wrapErr(std::string op, std::string path, base::Error err);

// How much Sync flushes.
enum class SyncFlag : int {
  SyncAll = 0,       // data and metadata (fsync)
  SyncDataOnly = 2,  // data and what is needed to read it back (fdatasync)
};

class File {
 public:
  virtual ~File() = default;

  virtual base::Status Close() = 0;
  // Locks the side file "<name>.lock" (and, where the layer can, the data
  // file too), always exclusively. blocking waits for another holder;
  // otherwise the lock is tried once.
  virtual base::Status Lock(bool exclusive, bool blocking) = 0;
  // Maps the first size bytes read-only; size must not pass the file's end.
  virtual base::Result<std::span<const std::byte>> MMap(std::size_t size) = 0;
  virtual base::Status MUnmap(std::span<const std::byte> mapped) = 0;
  virtual const std::string& Name() const = 0;
  // Fills buf from off; a short read at the end of the file carries
  // base::ErrEOF().
  virtual base::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) = 0;
  virtual base::Result<std::int64_t> Size() = 0;
  virtual base::Status Sync(SyncFlag flag) = 0;
  // Sets the length: extends with zeros (sparse) or cuts.
  virtual base::Status Truncate(std::int64_t size) = 0;
  virtual base::Status Unlock() = 0;
  // Writes all of buf at off, or reports how far it got and why it stopped.
  virtual base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) = 0;
  // Reserves the disk blocks of [0, size), extending the file, so that later
  // writes inside cannot run out of space.
  virtual base::Status Allocate(std::int64_t size) = 0;
};

}  // namespace pagevault::vfs

template <>
struct base::Formatter<pagevault::vfs::Kind> {
  static void Format(std::string& out, const FormatSpec& s, pagevault::vfs::Kind k) {
    detail::FormatText(out, s, pagevault::vfs::ErrorText(k));
  }
};
