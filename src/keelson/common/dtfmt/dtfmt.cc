#include "keelson/common/dtfmt/dtfmt.h"

namespace keelson::common::dtfmt {
namespace {

// Per-thread reuse of the text buffer of Write and Format. A sink that formats
// again on the same thread while it is being written to gets a buffer of its
// own instead of the one in use.
struct BufferLease {
  static thread_local std::string buffer;
  static thread_local bool in_use;

  std::string own;
  std::string* buf;
  bool leased;

  explicit BufferLease(std::size_t size) : leased(!in_use) {
    buf = leased ? &buffer : &own;
    in_use = true;
    buf->clear();
    if (buf->capacity() < size) buf->reserve(size);
  }
  ~BufferLease() {
    if (leased) in_use = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
};

thread_local std::string BufferLease::buffer;
thread_local bool BufferLease::in_use = false;

}  // namespace

base::Result<Formatter> NewFormatter(std::string_view pattern) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) return base::Unexpected(parsed.error());
  const std::vector<Element> elements = Optimize(std::move(*parsed));
  Formatter f;
  for (const Element& e : elements) {
    if (auto st = Requires(e, f.config_); !st) return base::Unexpected(st.error());
  }
  for (const Element& e : elements) {
    if (auto st = Compile(e, f.prog_); !st) return base::Unexpected(st.error());
  }
  for (const Element& e : elements) f.sz_ += static_cast<std::size_t>(EstimateSize(e));
  return f;
}

base::Status Formatter::AppendTo(std::string& out, const base::Timestamp& t) const {
  Ctx ctx;
  InitTime(ctx, config_, t);
  return Eval(out, prog_, ctx);
}

base::IoResult Formatter::Write(base::ByteSink& sink, const base::Timestamp& t) const {
  BufferLease lease(sz_);
  if (auto st = AppendTo(*lease.buf, t); !st) return {0, st.error()};
  return sink.Write(*lease.buf);
}

base::Result<std::string> Formatter::Format(const base::Timestamp& t) const {
  BufferLease lease(sz_);
  if (auto st = AppendTo(*lease.buf, t); !st) return base::Unexpected(st.error());
  return std::string(*lease.buf);
}

}  // namespace keelson::common::dtfmt
