/*
 * Renders errors as text and searches the tree of errors below them. Record types register a
 * describer, and Describe asks these in turn to break an error into Parts; an error that none of
 * them knows is handled through its message and cause alone. The Find functions and IsDamage share
 * one depth-first walk, while Report and the formatter build their text from the same Parts.
 * Registration may run alongside queries, which take no lock.
 */
#include "pagevault/txerr/txerr.h"

#include <array>
#include <mutex>
#include <string_view>

namespace pagevault::txerr {

namespace {

// Record types known to the queries. Few exist (one per error-producing
// layer), so a small fixed table read without a lock serves.
constexpr std::size_t kMaxRecordTypes = 16;
std::array<std::atomic<detail::Describer>, kMaxRecordTypes> describers{};
std::atomic<std::size_t> describerCount{0};
std::mutex registerMu;

// Error chains are short; the bound only keeps a pathological chain from
// exhausting the stack.
constexpr int kMaxDepth = 256;

constexpr std::size_t kMaxLine = 64 * 1024;

void appendPart(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out += ": ";
  out += part;
}

std::string verboseOf(const base::Error& e);

// Returns true when the walk was stopped.
bool walk(const base::Error& e, const std::function<bool(const base::Error&)>& visit, int depth) {
  if (depth > kMaxDepth) return false;
  if (visit(e)) return true;
  if (auto p = Describe(e)) {
    if (p->has_cause) return p->cause && walk(*p->cause, visit, depth + 1);
    if (p->has_children) {
      for (const auto& c : p->children) {
        if (walk(c, visit, depth + 1)) return true;
      }
    }
    return false;
  }
  auto c = e.Cause();
  return c && walk(*c, visit, depth + 1);
}

std::string plainReport(const base::Error& e, bool verbose, int depth) {
  std::string out = e.Message();
  auto c = e.Cause();
  // Past the depth bound the message is returned without its causes.
  if (!c || depth > kMaxDepth) return out;
  std::string below;
  if (Describe(*c)) {
    below = verbose ? verboseOf(*c) : c->Text();
  } else {
    below = plainReport(*c, verbose, depth + 1);
  }
  appendPart(out, below);
  return out;
}

// The "%+v" form of a cause: the verbose report of errors that format
// themselves, the text of the others.
std::string verboseOf(const base::Error& e) {
  auto p = Describe(e);
  if (!p) return plainReport(e, true, 0);
  if (!p->formats_itself) return e.Text();
  return ReportParts(*p, true);
}

}  // namespace

namespace detail {

// Registering the same describer twice has no effect, even when the table is full, because the
// duplicate check comes before the limit.
void Register(Describer d) {
  std::lock_guard lock(registerMu);
  const std::size_t n = describerCount.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    if (describers[i].load(std::memory_order_relaxed) == d) return;
  }
  if (n == kMaxRecordTypes) base::Panic("txerr: too many error record types");
  describers[n].store(d, std::memory_order_relaxed);
  // The slot is filled before the count is raised. The release here pairs with the acquire in
  // Describe, so a reader that sees the new count also sees the describer in the slot.
  describerCount.store(n + 1, std::memory_order_release);
}

}  // namespace detail

std::optional<Parts> Describe(const base::Error& e) {
  const std::size_t n = describerCount.load(std::memory_order_acquire);
  Parts p;
  for (std::size_t i = 0; i < n; ++i) {
    if (describers[i].load(std::memory_order_relaxed)(e, &p)) return p;
  }
  return std::nullopt;
}

// Joins operation, context, kind and message with ": ", skipping empty ones. Causes and children
// appear only in the verbose form, and the plain form may be empty.
std::string ReportParts(const Parts& p, bool verbose) {
  std::string out;
  if (p.has_op) appendPart(out, p.op);
  if (p.has_context) appendPart(out, p.context);
  const std::size_t beforeKind = out.size();
  if (p.has_kind && p.kind) appendPart(out, p.kind->Error());
  if (p.has_message) appendPart(out, p.message);
  const bool kindOrMessage = out.size() != beforeKind;

  if (verbose) {
    if (p.has_cause) {
      if (p.cause) {
        std::string below = verboseOf(*p.cause);
        if (!below.empty()) {
          // A cause goes on a line of its own after a kind or message, as in "op: kind\n\tcause";
          // after an operation or context alone it continues the line, as in "op: cause".
          if (!out.empty()) out += kindOrMessage ? "\n\t" : ": ";
          out += below;
        }
      }
    } else if (p.has_children) {
      for (const auto& c : p.children) {
        const std::string text = verboseOf(c);
        std::string_view rest = text;
        // Each line of a child's report is indented on its own: "a\nb" is appended as
        // "\n\ta\n\tb", so nested reports stay below their parent. They all end up at the same
        // depth of one tab.
        while (!rest.empty()) {
          const std::size_t nl = rest.find('\n');
          const std::string_view line = rest.substr(0, nl);
          // An overlong line ends this child's output, including the lines after it; the next
          // child is still printed.
          if (line.size() > kMaxLine) break;
          if (!out.empty()) out += "\n\t";
          out += line;
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
    }
    if (out.empty()) return "unknown error";
  }
  return out;
}

std::optional<base::Error> FindErrWith(const base::Error& e,
                                       const std::function<bool(const base::Error&)>& pred) {
  std::optional<base::Error> found;
  walk(
      e,
      [&](const base::Error& x) {
        if (!pred(x)) return false;
        found = x;
        return true;
      },
      0);
  return found;
}

// Returns the error that carries the matching kind, not the kind itself, so callers can go on to
// inspect its other parts.
std::optional<base::Error> FindKindIf(const base::Error& e, const std::function<bool(const Kind&)>& pred) {
  return FindErrWith(e, [&](const base::Error& x) {
    auto p = Describe(x);
    return p && p->has_kind && p->kind && pred(*p->kind);
  });
}

std::optional<base::Error> FindKind(const base::Error& e, const Kind& k) {
  return FindKindIf(e, [&](const Kind& got) { return got == k; });
}

bool IsDamage(const base::Error& e) {
  return FindErrWith(e, [](const base::Error& x) {
           auto p = Describe(x);
           return p && p->damage;
         }).has_value();
}

std::string Report(const base::Error& e, bool verbose) {
  auto p = Describe(e);
  if (!p) {
    std::string out = plainReport(e, verbose, 0);
    if (verbose && out.empty()) return "unknown error";
    return out;
  }
  return ReportParts(*p, verbose);
}

}  // namespace pagevault::txerr

void base::Formatter<pagevault::txerr::Fmt>::Format(std::string& out, const FormatSpec& s,
                                                     const pagevault::txerr::Fmt& f) {
  using pagevault::txerr::Report;
  // Only 'v' heeds the plus flag; 's' is always the plain form and 'q' quotes the verbose one.
  // Other verbs append nothing.
  switch (s.verb) {
    case 'v':
      out += Report(f.err, s.plus);
      break;
    case 's':
      out += Report(f.err, false);
      break;
    case 'q':
      out += base::Quote(Report(f.err, true));
      break;
    default:
      break;
  }
}
