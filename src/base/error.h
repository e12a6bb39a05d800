#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// Error is the project's one error value. It is cheap to copy (a shared,
// immutable node), and its identity survives copying: a sentinel made once
// can be recognised with Is() through any number of wrappings.
//
// Text() renders "context: cause" down the chain of causes. A reason is an
// identity link that is not rendered: an error can read "missing field
// accessing 'a'" and still be Is(ErrMissing).
class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  // Wraps cause; reads "context: cause" (just the cause when context is empty).
  Error(std::string context, Error cause);

  // An error that reads as message and is recognised as reason.
  static Error WithReason(std::string message, Error reason);

  // A copy of this error that carries detail; identity is that of a new error
  // whose reason is this one, so Is(*this) holds for the result.
  Error WithDetail(std::any detail) const;

  // The full text: the message, then ": " and the cause's text.
  std::string Text() const;
  // This error's own message, without the cause.
  const std::string& Message() const;
  std::optional<Error> Cause() const;
  std::optional<Error> Reason() const;

  // True when target is this error, its reason, or (recursively) the reason
  // or cause of either.
  bool Is(const Error& target) const;
  // Identity of this very node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The first detail of type T along this error and its causes.
  template <class T>
  const T* Detail() const {
    for (std::optional<Error> e = *this; e; e = e->Cause()) {
      if (const auto* d = std::any_cast<T>(e->DetailAny())) return d;
    }
    return nullptr;
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* DetailAny() const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Unexpected(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Adds context to the error of a failed result; leaves a value untouched.
template <class T>
Result<T> Wrap(Result<T> r, std::string context) {
  if (r) return r;
  return Unexpected(Error(std::move(context), std::move(r.error())));
}

// Thrown only for programming errors (broken invariants, misuse of an API);
// an uncaught one ends the process. Everything else is an Error value.
// Carries the stack where it was raised: by the time it is caught and
// reported, the raiser's frames are gone.
class ProgrammingError : public std::logic_error {
 public:
  explicit ProgrammingError(const std::string& what);
  explicit ProgrammingError(const char* what) : ProgrammingError(std::string(what)) {}
  const std::string& Trace() const noexcept { return trace_; }

 private:
  std::string trace_;
};

// Several failures of one operation as one error: "1 error: a" (recognised
// as that error) or "2 errors: a; b".
Error JoinErrors(const std::vector<Error>& errors);

[[noreturn]] void Panic(std::string message);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
