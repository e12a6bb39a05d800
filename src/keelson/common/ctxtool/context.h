#pragma once

// Context: a cancellation context handed down a call tree. Done() is a
// std::stop_token raised when the context, or any of its ancestors, is
// cancelled; Deadline() is the earliest deadline along the chain, which
// waiters pass to chan::Select or Chan operations beside Done() (nothing
// fires by itself at the deadline). Err() tells why a context ended.
// Values are looked up through the chain.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/chan/chan.h"

namespace keelson::common::ctxtool {

// "context canceled"
const base::Error& ErrCanceled();
// "context deadline exceeded"
const base::Error& ErrDeadlineExceeded();

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  chan::Deadline Deadline() const;
  std::stop_token Done() const;
  // Nothing while the context runs.
  std::optional<base::Error> Err() const;
  // The value stored under key along the chain, or nullptr.
  const std::any* Value(std::string_view key) const;

  struct State;  // defined where the contexts are made

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, chan::Clock::time_point d);
  friend Context WithValue(const Context& parent, std::string key, std::any value);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A child that ends when the returned cancel operation runs or the parent
// ends.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// The same with a deadline (the earlier of it and the parent's).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, chan::Clock::time_point d);
Context WithValue(const Context& parent, std::string key, std::any value);

// A context with its own cancel operation.
class CancelContext {
 public:
  CancelContext() = default;
  CancelContext(Context ctx, std::function<void()> cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // Runs the cancel operation when there is one.
  void Cancel() const {
    if (cancel_) cancel_();
  }
  chan::Deadline Deadline() const { return ctx_.Deadline(); }
  std::stop_token Done() const { return ctx_.Done(); }
  std::optional<base::Error> Err() const { return ctx_.Err(); }
  const std::any* Value(std::string_view key) const { return ctx_.Value(key); }
  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> cancel_;
};

CancelContext WithCancelContext(const Context& parent);

}  // namespace keelson::common::ctxtool
