#pragma once

// The paged file's errors: base::Error values whose detail is an ErrorInfo
// record (operation, kind, cause, context, message). Their text is the short
// report; txerr gives the verbose one and the queries.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "pagevault/txerr/txerr.h"
#include "pagevault/vfs/vfs.h"

namespace pagevault {

using PageID = std::uint64_t;

enum class ErrKind : int {
  NoError = 0,
  InternalError = 1,
  FileCreationFailed = 2,
  InitFailed = 3,
  InvalidConfig = 4,
  InvalidFileSize = 5,
  InvalidMetaPage = 6,
  InvalidOp = 7,
  InvalidPageID = 8,
  InvalidParam = 9,
  OutOfMemory = 10,
  TxCommitFail = 11,
  TxRollbackFail = 12,
  TxFailed = 13,
  TxFinished = 14,
  TxReadOnly = 15,
  endOfErrKind = 16,
};

// The kind's text; values above 16 (and below 0) read as 16's text, 0 as
// nothing.
std::string ErrorText(ErrKind k);
// The text for 1 to 16, "ErrKind(n)" for any other value.
std::string String(ErrKind k);

// The file-system kinds under the library's names.
inline constexpr vfs::Kind OSOtherError = vfs::Kind::ErrOSOther;
inline constexpr vfs::Kind PermissionError = vfs::Kind::ErrPermission;
inline constexpr vfs::Kind FileExists = vfs::Kind::ErrExist;
inline constexpr vfs::Kind FileDoesNotExist = vfs::Kind::ErrNotExist;
inline constexpr vfs::Kind FileClosed = vfs::Kind::ErrClosed;
inline constexpr vfs::Kind NoDiskSpace = vfs::Kind::ErrNoSpace;
inline constexpr vfs::Kind FDLimit = vfs::Kind::ErrFDLimit;
inline constexpr vfs::Kind CantResolvePath = vfs::Kind::ErrResolvePath;
inline constexpr vfs::Kind IOError = vfs::Kind::ErrIO;
inline constexpr vfs::Kind OperationNotSupported = vfs::Kind::ErrNotSupported;
inline constexpr vfs::Kind LockFailed = vfs::Kind::ErrLockFailed;

// Where an error happened; each value counts only when its flag is set.
struct errorCtx {
  // Not an aggregate: GCC 12 misreads the copy of a defaulted aggregate
  // member holding a string as uninitialised at -O3.
  errorCtx() {}
  explicit errorCtx(std::string f) : file(std::move(f)) {}

  std::string file;
  std::int64_t offset = 0;
  bool isOff = false;
  std::uint64_t txid = 0;
  bool isTx = false;
  PageID page = 0;
  bool isPage = false;

  void SetOffset(std::int64_t off) {
    offset = off;
    isOff = true;
  }
  void SetPage(PageID id) {
    page = id;
    isPage = true;
  }
  void SetTx(std::uint64_t id) {
    txid = id;
    isTx = true;
  }
  // "file='%s' tx=%v page=%v offset=%v", the parts present.
  std::string String() const;
};

struct ErrorInfo {
  std::string op{};
  std::optional<txerr::Kind> kind{};
  std::optional<base::Error> cause{};
  errorCtx ctx{};
  std::string msg{};
  // The file's own bytes are at fault (txerr::Parts::damage); set where a
  // check of what was read fails, so that wrappers need not repeat it.
  bool damage = false;
};

txerr::Parts DescribeRecord(const ErrorInfo& r);

// The error of info. A cause that is itself a paged-file error first loses
// the context that info already names (same file, transaction, page or
// offset), so a verbose report names each once, at the outermost level.
base::Error MakeError(ErrorInfo info);

// The record of e itself, or null when e is not a paged-file error.
const ErrorInfo* InfoOf(const base::Error& e);

// Context helpers for the common shapes.
inline errorCtx FileCtx(std::string file) { return errorCtx(std::move(file)); }
inline errorCtx PageCtx(PageID id) {
  errorCtx c;
  c.SetPage(id);
  return c;
}

}  // namespace pagevault

template <>
struct base::Formatter<pagevault::ErrKind> {
  static void Format(std::string& out, const FormatSpec& s, pagevault::ErrKind k) {
    detail::FormatText(out, s, pagevault::ErrorText(k));
  }
};
