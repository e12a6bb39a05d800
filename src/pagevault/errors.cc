/*
 * Renders error kinds, contexts and records as text and builds the base::Error values that carry
 * them. MakeError ties the pieces together: it trims a paged-file cause against the new record,
 * has DescribeRecord lay the record out as txerr::Parts, takes the short report of those parts as
 * the error's text and attaches the record as its detail. InfoOf later reads that detail back,
 * which is also how MakeError recognises a cause it can trim.
 */
#include "pagevault/errors.h"

#include <array>
#include <string_view>

namespace pagevault {

namespace {

// Indexed by the ErrKind number, so the order here must follow the enum; a new kind needs its text
// at the same position and a larger array size.
constexpr std::array<std::string_view, 17> kKindTexts = {
    "",
    "internal error",
    "can not create file",
    "failed to initialize from file",
    "configuration error",
    "invalid file size",
    "meta page invalid",
    "invalid operation",
    "page id out of bounds",
    "invalid parameter",
    "out of memory",
    "transaction failed during commit",
    "transaction failed during rollback",
    "transaction failed",
    "finished transaction",
    "readonly transaction",
    "unknown error kind",
};

}  // namespace

std::string ErrorText(ErrKind k) {
  int v = static_cast<int>(k);
  // Clamping keeps the index inside the table: 99 and -1 both become 16.
  if (v < 0 || v > static_cast<int>(ErrKind::endOfErrKind)) v = static_cast<int>(ErrKind::endOfErrKind);
  return std::string(kKindTexts[static_cast<std::size_t>(v)]);
}

std::string String(ErrKind k) {
  // Unlike ErrorText, 0 is out of range here and gives "ErrKind(0)" instead of an empty text.
  const int v = static_cast<int>(k);
  if (v < 1 || v > static_cast<int>(ErrKind::endOfErrKind)) return "ErrKind(" + std::to_string(v) + ")";
  return std::string(kKindTexts[static_cast<std::size_t>(v)]);
}

std::string errorCtx::String() const {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (!file.empty()) add("file='" + file + "'");
  if (isTx) add("tx=" + std::to_string(txid));
  if (isPage) add("page=" + std::to_string(page));
  if (isOff) add("offset=" + std::to_string(offset));
  return out;
}

txerr::Parts DescribeRecord(const ErrorInfo& r) {
  txerr::Parts p;
  p.has_op = true;
  p.op = r.op;
  p.has_context = true;
  p.context = r.ctx.String();
  // Set even when r.kind is empty; the optional itself tells whether there is a kind.
  p.has_kind = true;
  p.kind = r.kind;
  p.has_message = true;
  p.message = r.msg;
  p.has_cause = true;
  p.cause = r.cause;
  p.formats_itself = true;
  p.damage = r.damage;
  return p;
}

const ErrorInfo* InfoOf(const base::Error& e) { return txerr::detail::OwnDetail<ErrorInfo>(e); }

base::Error MakeError(ErrorInfo info) {
  if (info.cause) {
    if (const ErrorInfo* below = InfoOf(*info.cause)) {
      ErrorInfo trimmed = *below;
      errorCtx& c = trimmed.ctx;
      bool changed = false;
      if (!c.file.empty() && c.file == info.ctx.file) {
        c.file.clear();
        changed = true;
      }
      // Both flags are checked because an unset txid is 0 and would otherwise match a real 0.
      if (c.isTx && info.ctx.isTx && c.txid == info.ctx.txid) {
        c.isTx = false;
        changed = true;
      }
      if (c.isPage && info.ctx.isPage && c.page == info.ctx.page) {
        c.isPage = false;
        changed = true;
      }
      if (c.isOff && info.ctx.isOff && c.offset == info.ctx.offset) {
        c.isOff = false;
        changed = true;
      }
      if (changed) {
        // The trimmed cause keeps the identity of the original (its reason)
        // and the original's own cause. ErrorInfo is known to txerr already,
        // since the original carries one.
        std::string text = txerr::ReportParts(DescribeRecord(trimmed), false);
        info.cause = base::Error::WithReason(std::move(text), *info.cause).WithDetail(std::move(trimmed));
      }
    }
  }
  // Rendered before info is moved into the error on the next line.
  std::string text = txerr::ReportParts(DescribeRecord(info), false);
  return txerr::MakeError(std::move(text), std::move(info));
}

}  // namespace pagevault
