#pragma once

// The queue's errors: base::Error values whose detail is an ErrorInfo record
// (operation, kind, cause, context, message), reported like the paged
// file's (txerr): the short report is the error's text, the cause is its
// reason so Is() and the kind queries reach below.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "pagevault/errors.h"
#include "pagevault/txerr/txerr.h"

namespace pq {

using PageID = pagevault::PageID;

// Identifies one open queue in the errors raised below it.
using queueID = std::uint64_t;

enum class ErrKind : int {
  NoError = 0,
  InitFailed = 1,
  InvalidParam = 2,
  InvalidPageSize = 3,
  InvalidConfig = 4,
  QueueClosed = 5,
  ReaderClosed = 6,
  WriterClosed = 7,
  NoQueueRoot = 8,
  InvalidQueueRoot = 9,
  QueueVersion = 10,
  ACKEmptyQueue = 11,
  ACKTooMany = 12,
  SeekFail = 13,
  ReadFail = 14,
  InactiveTx = 15,
  UnexpectedActiveTx = 16,
};

// "no error" for 0, the kind's text for 1 to 16, "ErrKind(n)" otherwise.
std::string String(ErrKind k);
// The kind's Error, which is its String.
std::string ErrorText(ErrKind k);

struct errorCtx {
  errorCtx() {}
  queueID id = 0;
  PageID page = 0;
  bool isPage = false;
  // "queueID=%v page=%v", the parts present.
  std::string String() const;
};

struct ErrorInfo {
  std::string op{};
  std::optional<pagevault::txerr::Kind> kind{};
  std::optional<base::Error> cause{};
  errorCtx ctx{};
  std::string msg{};
  // The file's bytes are at fault (pagevault::txerr::Parts::damage).
  bool damage = false;
};

pagevault::txerr::Parts DescribeRecord(const ErrorInfo& r);

// The error of info. A cause that is itself a queue error first loses what
// info names already (the same queue, the same page). Kinds ReadFail and
// InvalidQueueRoot are damage, and so is a page id of the paged file's out
// of bounds below: every page id the queue uses was read from the file (the
// root, positions, page links).
base::Error MakeError(ErrorInfo info);

// The record of e itself, or null when e is not a queue error.
const ErrorInfo* InfoOf(const base::Error& e);

// The kind of the first queue error of e's walk that has one.
std::optional<ErrKind> KindOf(const base::Error& e);

// A wrapper in the shape every part of the queue uses: queue id and page
// (page 0: no page) as context, cause, then kind and message where given.
base::Error Wrap(queueID id, std::string op, PageID page, std::optional<base::Error> cause,
                 std::optional<ErrKind> kind = std::nullopt, std::string msg = "");
// The same, marked as damage: what the file named could not be done.
base::Error WrapDamage(queueID id, std::string op, PageID page, std::optional<base::Error> cause, std::string msg);

}  // namespace pq

template <>
struct base::Formatter<pq::ErrKind> {
  static void Format(std::string& out, const FormatSpec& s, pq::ErrKind k) {
    detail::FormatText(out, s, pq::String(k));
  }
};
