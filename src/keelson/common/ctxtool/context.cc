/*
 * Contexts form a chain of shared State nodes, each keeping its parent alive. WithCancel gives its
 * node a stop source of its own and ties it to the parent's token by a stop callback, so a cancel
 * runs down the tree and not up; WithValue nodes borrow the parent's token instead. Deadlines are
 * inherited and compared with the clock when Err is asked, without raising a token.
 */
#include "keelson/common/ctxtool/context.h"

#include <mutex>

namespace keelson::common::ctxtool {

const base::Error& ErrCanceled() {
  static const base::Error e("context canceled");
  return e;
}
const base::Error& ErrDeadlineExceeded() {
  static const base::Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source{std::nostopstate};
  std::stop_token token;  // raised by this context or an ancestor
  chan::Deadline deadline;
  std::string key;
  std::any value;
  bool has_value = false;

  std::mutex mu;
  std::optional<base::Error> err;  // why this context ended

  struct Propagate {
    State* self;
    void operator()() const noexcept { self->Cancel(std::nullopt); }
  };
  // Declared last so that it is destroyed first: its destructor waits for a callback running on
  // another thread, while the members Cancel uses still exist.
  std::optional<std::stop_callback<Propagate>> from_parent;

  // Records the cause (the parent's when none is given) and raises the token.
  void Cancel(std::optional<base::Error> cause) {
    {
      // The first cause wins. The lock is released before request_stop, which runs the children's
      // callbacks on this thread; they come back to this node's Err, and that takes mu again.
      std::lock_guard lock(mu);
      if (err) return;
      if (!cause && parent) cause = parent->Err();
      err = cause ? *cause : ErrCanceled();
    }
    source.request_stop();
  }

  std::optional<base::Error> Err() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    if (deadline && chan::Clock::now() >= *deadline) return ErrDeadlineExceeded();
    // A value node has no stop source, so no cause is recorded in it and the parent answers; a
    // cancel node got its copy in Cancel.
    if (parent && !source.stop_possible()) return parent->Err();
    return std::nullopt;
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

chan::Deadline Context::Deadline() const { return s_->deadline; }
std::stop_token Context::Done() const { return s_->token; }
std::optional<base::Error> Context::Err() const { return s_->Err(); }

const std::any* Context::Value(std::string_view key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

namespace {
std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  s->token = parent->token;
  return s;
}
}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = Child(parent.s_);
  s->source = std::stop_source();
  s->token = s->source.get_token();
  // Registered last: a parent that already ended cancels the child here.
  s->from_parent.emplace(parent.s_->token, Context::State::Propagate{s.get()});
  // Weak, so the cancel operation does not keep the context alive; once the state is gone it does
  // nothing.
  std::weak_ptr<Context::State> weak = s;
  auto cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, chan::Clock::time_point d) {
  auto [ctx, cancel] = WithCancel(parent);
  // With a parent due in 5 ms, a d one hour away leaves the inherited deadline.
  if (!ctx.s_->deadline || d < *ctx.s_->deadline) ctx.s_->deadline = d;
  return {std::move(ctx), std::move(cancel)};
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = Child(parent.s_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(std::move(s));
}

CancelContext WithCancelContext(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  return CancelContext(std::move(ctx), std::move(cancel));
}

}  // namespace keelson::common::ctxtool
