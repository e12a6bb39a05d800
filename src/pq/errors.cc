#include "pq/errors.h"

#include <array>
#include <string_view>

namespace pq {

namespace {

constexpr std::array<std::string_view, 17> kKindTexts = {
    "no error",
    "failed to initialize queue",
    "invalid parameter",
    "invalid page size",
    "invalid queue config",
    "queue is already closed",
    "reader is already closed",
    "writer is already closed",
    "no queue root",
    "queue root is invalid",
    "unsupported queue version",
    "invalid ack on empty queue",
    "too many events acked",
    "failed to seek to next page",
    "failed to read page",
    "no active transaction",
    "unexpected active transaction",
};

}  // namespace

std::string String(ErrKind k) {
  const int v = static_cast<int>(k);
  if (v < 0 || v >= static_cast<int>(kKindTexts.size())) return "ErrKind(" + std::to_string(v) + ")";
  return std::string(kKindTexts[static_cast<std::size_t>(v)]);
}

std::string ErrorText(ErrKind k) { return String(k); }

std::string errorCtx::String() const {
  std::string out;
  if (id != 0) out = "queueID=" + std::to_string(id);
  if (isPage) {
    if (!out.empty()) out += ' ';
    out += "page=" + std::to_string(page);
  }
  return out;
}

pagevault::txerr::Parts DescribeRecord(const ErrorInfo& r) {
  pagevault::txerr::Parts p;
  p.has_op = true;
  p.op = r.op;
  p.has_context = true;
  p.context = r.ctx.String();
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

const ErrorInfo* InfoOf(const base::Error& e) { return pagevault::txerr::detail::OwnDetail<ErrorInfo>(e); }

base::Error MakeError(ErrorInfo info) {
  if (info.kind == pagevault::txerr::Kind(ErrKind::ReadFail) ||
      info.kind == pagevault::txerr::Kind(ErrKind::InvalidQueueRoot)) {
    info.damage = true;
  }
  if (!info.damage && info.cause && pagevault::txerr::FindKind(*info.cause, pagevault::ErrKind::InvalidPageID)) {
    info.damage = true;
  }
  if (info.cause) {
    if (const ErrorInfo* below = InfoOf(*info.cause)) {
      ErrorInfo trimmed = *below;
      bool changed = false;
      if (trimmed.ctx.id != 0 && trimmed.ctx.id == info.ctx.id) {
        trimmed.ctx.id = 0;
        changed = true;
      }
      if (trimmed.ctx.isPage && info.ctx.isPage && trimmed.ctx.page == info.ctx.page) {
        trimmed.ctx.isPage = false;
        changed = true;
      }
      if (changed) {
        std::string text = pagevault::txerr::ReportParts(DescribeRecord(trimmed), false);
        info.cause = base::Error::WithReason(std::move(text), *info.cause).WithDetail(std::move(trimmed));
      }
    }
  }
  std::string text = pagevault::txerr::ReportParts(DescribeRecord(info), false);
  return pagevault::txerr::MakeError(std::move(text), std::move(info));
}

std::optional<ErrKind> KindOf(const base::Error& e) {
  auto found = pagevault::txerr::FindKindIf(e, [](const pagevault::txerr::Kind& k) { return k.IsA<ErrKind>(); });
  if (!found) return std::nullopt;
  auto parts = pagevault::txerr::Describe(*found);
  if (!parts || !parts->kind) return std::nullopt;
  return parts->kind->As<ErrKind>();
}

namespace {

ErrorInfo wrapping(queueID id, std::string op, PageID page, std::optional<base::Error> cause, std::string msg) {
  ErrorInfo info{.op = std::move(op), .cause = std::move(cause), .msg = std::move(msg)};
  info.ctx.id = id;
  info.ctx.page = page;
  info.ctx.isPage = page != 0;
  return info;
}

}  // namespace

base::Error Wrap(queueID id, std::string op, PageID page, std::optional<base::Error> cause,
                 std::optional<ErrKind> kind, std::string msg) {
  ErrorInfo info = wrapping(id, std::move(op), page, std::move(cause), std::move(msg));
  if (kind) info.kind = *kind;
  return MakeError(std::move(info));
}

base::Error WrapDamage(queueID id, std::string op, PageID page, std::optional<base::Error> cause, std::string msg) {
  ErrorInfo info = wrapping(id, std::move(op), page, std::move(cause), std::move(msg));
  info.damage = true;
  return MakeError(std::move(info));
}

}  // namespace pq
