/*
 * Turns failed file operations into errors that carry a kind, the operation, the path and the
 * cause. wrapErr picks the kind from the errno found in the cause and passes everything to
 * MakeError, which renders the text and attaches the record. Callers that know the kind already,
 * such as the lock methods, call MakeError directly.
 */
#include <errno.h>

#include <array>
#include <string_view>

#include "pagevault/vfs/vfs.h"
#include "platform/syserror.h"

namespace pagevault::vfs {

namespace {

// Looked up by the kind's numeric value, so the order must follow the enum.
constexpr std::array<std::string_view, 13> kKindTexts = {
    "unknown OS error",
    "permission denied",
    "file already exists",
    "file does not exist",
    "file already closed",
    "no space or quota exhausted",
    "process file desciptor limit reached",
    "cannot resolve path",
    "read/write IO error",
    "operation not supported",
    "file lock failed",
    "file unlock failed",
    "unknown error kind",
};

}  // namespace

// A value outside the table is printed as a number: 13 gives "Kind(13)".
std::string String(Kind k) {
  const auto v = static_cast<int>(k);
  if (v < 0 || v >= static_cast<int>(kKindTexts.size())) return "Kind(" + std::to_string(v) + ")";
  return std::string(kKindTexts[static_cast<std::size_t>(v)]);
}

// Stricter than String: whatever lies beyond ErrUnlockFailed reads "unknown", even if the table
// has a text for it.
std::string ErrorText(Kind k) {
  const auto v = static_cast<int>(k);
  if (v < 0 || v > static_cast<int>(Kind::ErrUnlockFailed)) return "unknown";
  return String(k);
}

txerr::Parts DescribeRecord(const ErrorInfo& r) {
  txerr::Parts p;
  p.has_op = true;
  p.op = r.op;
  p.has_kind = true;
  if (r.kind) p.kind = *r.kind;
  p.has_cause = true;
  p.cause = r.err;
  return p;
}

// Joins the parts that are not empty with ": ", so op "file/stat" and path "db" alone give
// "file/stat: db". The text must be finished before info is moved into the error.
base::Error MakeError(ErrorInfo info) {
  std::string text;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!text.empty()) text += ": ";
    text += part;
  };
  add(info.op);
  add(info.path);
  if (info.kind) add(ErrorText(*info.kind));
  if (info.err) add(info.err->Text());
  if (text.empty()) text = "no error";
  return txerr::MakeError(std::move(text), std::move(info));
}

// An errno not listed, such as EINVAL or EIO, becomes ErrOSOther. On Linux EWOULDBLOCK and EAGAIN
// are the same number, so a separate EAGAIN case would not compile.
Kind errKind(const base::Error& err) {
  switch (platform::ErrnoOf(err)) {
    case EACCES:
    case EPERM:
      return Kind::ErrPermission;
    case EEXIST:
      return Kind::ErrExist;
    case ENOENT:
    case ENOTDIR:
      return Kind::ErrNotExist;
    case EBADF:
      return Kind::ErrClosed;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Kind::ErrNoSpace;
    case EMFILE:
    case ENFILE:
      return Kind::ErrFDLimit;
    case EWOULDBLOCK:
    case ENOLCK:
      return Kind::ErrLockFailed;
    case ELOOP:
    case ENAMETOOLONG:
      return Kind::ErrResolvePath;
    default:
      return Kind::ErrOSOther;
  }
}

base::Error wrapErr(std::string op, std::string path, base::Error err) {
  const Kind k = errKind(err);
  return MakeError({.op = std::move(op), .kind = k, .path = std::move(path), .err = std::move(err)});
}

}  // namespace pagevault::vfs
