#pragma once

// Queries and reports over the structured errors of the paged file, its file
// layer and the queue built on it.
//
// Such an error is a base::Error whose detail is a record of its own type
// (pagevault::ErrorInfo, vfs::ErrorInfo, ...). A record describes itself as
// Parts: the operation, the rendered context, the kind, the message and the
// error one level down. The record's cause is kept in the record, not as the
// base::Error's cause, so that the error's text is the short report alone;
// the cause is its reason instead, so Is() still finds it.
//
// The walk follows a record's cause, or its list of children, and a plain
// base::Error's cause; records are found per node, so a plain error that
// wraps a record is walked through to it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace pagevault::txerr {

// The kind of an error: a value of one of the kind enums together with the
// enum's type, so that kinds of different sets never compare equal even
// when their values do. An enum E becomes a kind when ErrorText(E) is found
// by argument-dependent lookup.
template <class E>
concept KindEnum = std::is_enum_v<E> && requires(E e) {
  { ErrorText(e) } -> std::convertible_to<std::string>;
};

class Kind {
 public:
  template <KindEnum E>
  constexpr Kind(E e)  // NOLINT(google-explicit-constructor): kinds read as their enum values
      : family_(&family<E>), value_(static_cast<std::int64_t>(e)), text_(&textOf<E>) {}

  // The kind's text (its Error).
  std::string Error() const { return text_(value_); }
  std::int64_t Value() const { return value_; }

  template <KindEnum E>
  bool IsA() const {
    return family_ == &family<E>;
  }
  template <KindEnum E>
  std::optional<E> As() const {
    if (!IsA<E>()) return std::nullopt;
    return static_cast<E>(value_);
  }

  friend bool operator==(const Kind& a, const Kind& b) {
    return a.family_ == b.family_ && a.value_ == b.value_;
  }

 private:
  template <class E>
  static constexpr char family = 0;
  template <class E>
  static std::string textOf(std::int64_t v) {
    return ErrorText(static_cast<E>(v));
  }

  const char* family_;
  std::int64_t value_;
  std::string (*text_)(std::int64_t);
};

// What one error record answers. Each has_* flag tells whether the record
// answers that question at all (an empty answer is still an answer).
struct Parts {
  bool has_op = false;
  std::string op;
  bool has_context = false;
  std::string context;
  bool has_kind = false;
  std::optional<Kind> kind;
  bool has_message = false;
  std::string message;
  bool has_cause = false;
  std::optional<base::Error> cause;
  bool has_children = false;
  std::vector<base::Error> children;
  // Records that format themselves are rendered by their verbose report
  // where they are a cause; the others by their text.
  bool formats_itself = false;
  // The failure comes from the file's own bytes (a stored state that
  // contradicts itself, a page or link the file does not hold, a file
  // ending before what it names), not from the system or the caller.
  bool damage = false;
};

namespace detail {

using Describer = bool (*)(const base::Error&, Parts*);
void Register(Describer d);

// True when e itself (not one of its plain causes) carries a T.
template <class T>
const T* OwnDetail(const base::Error& e) {
  const T* d = e.Detail<T>();
  if (d == nullptr) return nullptr;
  if (auto c = e.Cause(); c && c->Detail<T>() == d) return nullptr;
  return d;
}

template <class T>
bool Describe(const base::Error& e, Parts* out) {
  const T* rec = OwnDetail<T>(e);
  if (rec == nullptr) return false;
  *out = DescribeRecord(*rec);
  return true;
}

}  // namespace detail

// A record type T is one for which DescribeRecord(const T&) -> Parts is found
// by argument-dependent lookup.
template <class T>
concept RecordType = requires(const T& r) {
  { DescribeRecord(r) } -> std::same_as<Parts>;
};

// The error carrying rec: its text is text, its reason rec's cause (when it
// has one), so Is() reaches below. Makes T known to the queries first; no
// error can carry a T before that.
template <RecordType T>
base::Error MakeError(std::string text, T rec) {
  static const bool registered = (detail::Register(&detail::Describe<T>), true);
  (void)registered;
  const Parts parts = DescribeRecord(rec);
  if (parts.cause.has_value()) {
    return base::Error::WithReason(std::move(text), parts.cause.value()).WithDetail(std::move(rec));
  }
  return base::Error(std::move(text)).WithDetail(std::move(rec));
}

// The parts of e's own record, or nothing for a plain error.
std::optional<Parts> Describe(const base::Error& e);

// The short or verbose report built from the parts of a record.
std::string ReportParts(const Parts& p, bool verbose);

// The walk: e, then its cause (or its children, depth first). The first
// error for which pred holds, or nothing.
std::optional<base::Error> FindErrWith(const base::Error& e,
                                       const std::function<bool(const base::Error&)>& pred);
// The first error of the walk with a kind for which pred holds.
std::optional<base::Error> FindKindIf(const base::Error& e, const std::function<bool(const Kind&)>& pred);
// The first error of the walk whose kind is k (same kind set, same value).
std::optional<base::Error> FindKind(const base::Error& e, const Kind& k);
// Whether a record of the walk says the failure is damage (Parts::damage).
bool IsDamage(const base::Error& e);

// The short (verbose = false) or verbose report of any error. A plain error
// reports its message, then its cause's report after ": ", so its short
// report is its text.
std::string Report(const base::Error& e, bool verbose);

// Formats an error by the verbs of the reports: %v and %s the short report,
// %+v the verbose one, %q the verbose one quoted; other verbs write nothing.
struct Fmt {
  base::Error err;
};

}  // namespace pagevault::txerr

template <>
struct base::Formatter<pagevault::txerr::Fmt> {
  static void Format(std::string& out, const FormatSpec& s, const pagevault::txerr::Fmt& f);
};
