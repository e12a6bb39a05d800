#pragma once

// Channels and select: the hand-off primitives every component uses where
// threads pass values, wait for a "done" signal or wait with a deadline.
//
// Chan<T> is a shared handle to a queue of capacity 0 (rendezvous: a send
// completes only when a receiver takes the value) or N (a send completes
// once the value is in the buffer). A default-constructed Chan is the nil
// channel: it is never ready, so a select case on it never fires.
//
// Close:
//   - receivers get the values still buffered, then "closed" (an empty
//     optional) at once and forever; receivers blocked on an empty channel
//     wake and get "closed";
//   - senders blocked on the channel wake with Status::kClosed and their
//     value is not delivered; later sends fail with kClosed at once;
//   - closing again does nothing (Close reports whether this call closed).
//
// Blocking operations take an optional std::stop_token and a deadline on
// the steady clock: they end with kStopped once the token is raised, or
// kTimedOut once the deadline has passed, whichever the waiter sees first;
// a channel operation that completed first wins. A value that was not
// delivered stays with the sender.
//
// Select waits on several send and receive cases at once and completes
// exactly one of them; among ready cases it picks one at random, so no case
// starves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace keelson::common::chan {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

enum class Status { kOk, kClosed, kWouldBlock, kStopped, kTimedOut };

// A deadline d from now.
inline Deadline After(Clock::duration d) { return Clock::now() + d; }

namespace detail {

inline constexpr int kWaiting = -1;
inline constexpr int kStoppedIndex = -2;
inline constexpr int kTimedOutIndex = -3;

// One blocked operation or select. Guarded by mu: which case fired, and
// whether its channel operation succeeded. A channel fires a waiter only
// while holding its own lock, then the waiter's (channel before waiter).
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = kWaiting;
  bool ok = false;
  bool stop = false;
};

// One case of a waiter queued on a channel; linked only under the
// channel's lock.
struct Entry {
  Waiter* waiter = nullptr;
  int index = 0;
  void* slot = nullptr;  // send: T* to take from; receive: std::optional<T>* to fill
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool linked = false;
};

class WaitQueue {
 public:
  bool Empty() const { return head_ == nullptr; }
  std::size_t Size() const { return size_; }
  void PushBack(Entry* e);
  void Remove(Entry* e);
  Entry* PopFront();

 private:
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::size_t size_ = 0;
};

struct Core {
  explicit Core(std::size_t capacity) : cap(capacity) {}
  std::mutex mu;
  const std::size_t cap;
  bool closed = false;
  WaitQueue recvq;
  WaitQueue sendq;
};

// Completes e's case when its waiter has not fired yet: runs transfer and
// wakes the waiter, all under the waiter's lock. False when another case of
// the waiter came first (the entry is stale).
template <class F>
bool Fire(Entry* e, bool ok, F&& transfer) {
  Waiter* w = e->waiter;
  std::lock_guard lock(w->mu);
  if (w->fired != kWaiting) return false;
  transfer();
  w->fired = e->index;
  w->ok = ok;
  w->cv.notify_one();
  return true;
}

// Wakes every waiter queued on a closed channel with ok = false.
void CloseLocked(Core& core);

// Blocks until w fires, st is raised or the deadline passes; gives the fired
// index (or kStoppedIndex / kTimedOutIndex).
int Block(Waiter& w, std::stop_token st, const Deadline& deadline);

// Removes e from its queue when it is still there.
void Unlink(Core& core, Entry& e, bool send);

std::size_t RandomBelow(std::size_t n);

template <class T>
struct State : Core {
  explicit State(std::size_t capacity) : Core(capacity), buf(capacity) {}

  std::vector<std::optional<T>> buf;
  std::size_t head = 0;
  std::size_t count = 0;

  void Push(T&& v) {
    buf[(head + count) % cap].emplace(std::move(v));
    ++count;
  }
  T Pop() {
    T v = std::move(*buf[head]);
    buf[head].reset();
    head = (head + 1) % cap;
    --count;
    return v;
  }

  // With mu held: completes a send of v if it can without waiting. ok is
  // false when the channel is closed.
  bool TrySendLocked(T& v, bool& ok) {
    if (closed) {
      ok = false;
      return true;
    }
    while (Entry* e = recvq.PopFront()) {
      if (Fire(e, true, [&] { static_cast<std::optional<T>*>(e->slot)->emplace(std::move(v)); })) {
        ok = true;
        return true;
      }
    }
    if (count < cap) {
      Push(std::move(v));
      ok = true;
      return true;
    }
    return false;
  }

  // With mu held: completes a receive into out if it can without waiting.
  // ok is false when the channel is closed and drained.
  bool TryRecvLocked(std::optional<T>& out, bool& ok) {
    if (count > 0) {
      out.emplace(Pop());
      // A sender waits only on a full buffer: move its value in behind.
      while (Entry* e = sendq.PopFront()) {
        if (Fire(e, true, [&] { Push(std::move(*static_cast<T*>(e->slot))); })) break;
      }
      ok = true;
      return true;
    }
    while (Entry* e = sendq.PopFront()) {
      if (Fire(e, true, [&] { out.emplace(std::move(*static_cast<T*>(e->slot))); })) {
        ok = true;
        return true;
      }
    }
    if (closed) {
      out.reset();
      ok = false;
      return true;
    }
    return false;
  }

  static bool TrySendErased(Core* c, void* slot, bool& ok) {
    return static_cast<State*>(c)->TrySendLocked(*static_cast<T*>(slot), ok);
  }
  static bool TryRecvErased(Core* c, void* slot, bool& ok) {
    return static_cast<State*>(c)->TryRecvLocked(*static_cast<std::optional<T>*>(slot), ok);
  }
};

}  // namespace detail

template <class T>
struct Received {
  Status status = Status::kClosed;
  std::optional<T> value;
  explicit operator bool() const { return status == Status::kOk; }
};

template <class T>
class Chan {
 public:
  // The nil channel.
  Chan() = default;
  explicit Chan(std::size_t capacity) : s_(std::make_shared<detail::State<T>>(capacity)) {}

  explicit operator bool() const { return s_ != nullptr; }
  std::size_t Cap() const { return s_ ? s_->cap : 0; }
  std::size_t Len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->count;
  }
  bool IsClosed() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Operations queued on the channel (diagnostics; a select waiting on
  // several channels counts on each).
  std::size_t WaitingSenders() const { return Waiting(true); }
  std::size_t WaitingReceivers() const { return Waiting(false); }

  // kOk or kClosed.
  Status Send(T v) { return SendImpl(v, {}, std::nullopt, true); }
  Status Send(T v, std::stop_token st, Deadline deadline = std::nullopt) {
    return SendImpl(v, std::move(st), deadline, true);
  }
  // kOk, kClosed or kWouldBlock; never waits.
  Status TrySend(T v) { return SendImpl(v, {}, std::nullopt, false); }

  // The next value; nothing once the channel is closed and drained.
  std::optional<T> Recv() { return RecvImpl({}, std::nullopt, true).value; }
  Received<T> Recv(std::stop_token st, Deadline deadline = std::nullopt) {
    return RecvImpl(std::move(st), deadline, true);
  }
  Received<T> TryRecv() { return RecvImpl({}, std::nullopt, false); }

  // True when this call closed the channel.
  bool Close() {
    if (!s_) base::Panic("close of a nil channel");
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    detail::CloseLocked(*s_);
    return true;
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  friend class Select;

  std::size_t Waiting(bool send) const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return (send ? s_->sendq : s_->recvq).Size();
  }

  Status SendImpl(T& v, std::stop_token st, const Deadline& deadline, bool block) {
    if (!s_) return WaitNil(st, deadline, block);
    detail::Waiter w;
    detail::Entry e{&w, 0, &v};
    {
      std::lock_guard lock(s_->mu);
      bool ok = false;
      if (s_->TrySendLocked(v, ok)) return ok ? Status::kOk : Status::kClosed;
      if (!block) return Status::kWouldBlock;
      if (deadline && Clock::now() >= *deadline) return Status::kTimedOut;
      s_->sendq.PushBack(&e);
    }
    const int fired = detail::Block(w, std::move(st), deadline);
    detail::Unlink(*s_, e, true);
    return Outcome(fired, w.ok);
  }

  Received<T> RecvImpl(std::stop_token st, const Deadline& deadline, bool block) {
    Received<T> r;
    if (!s_) {
      r.status = WaitNil(st, deadline, block);
      return r;
    }
    detail::Waiter w;
    detail::Entry e{&w, 0, &r.value};
    {
      std::lock_guard lock(s_->mu);
      bool ok = false;
      if (s_->TryRecvLocked(r.value, ok)) {
        r.status = ok ? Status::kOk : Status::kClosed;
        return r;
      }
      if (!block) {
        r.status = Status::kWouldBlock;
        return r;
      }
      if (deadline && Clock::now() >= *deadline) {
        r.status = Status::kTimedOut;
        return r;
      }
      s_->recvq.PushBack(&e);
    }
    const int fired = detail::Block(w, std::move(st), deadline);
    detail::Unlink(*s_, e, false);
    r.status = Outcome(fired, w.ok);
    return r;
  }

  static Status Outcome(int fired, bool ok) {
    if (fired == detail::kStoppedIndex) return Status::kStopped;
    if (fired == detail::kTimedOutIndex) return Status::kTimedOut;
    return ok ? Status::kOk : Status::kClosed;
  }

  static Status WaitNil(const std::stop_token& st, const Deadline& deadline, bool block) {
    if (!block) return Status::kWouldBlock;
    if (!st.stop_possible() && !deadline) base::Panic("blocking operation on a nil channel would never end");
    detail::Waiter w;
    return Outcome(detail::Block(w, st, deadline), false);
  }

  std::shared_ptr<detail::State<T>> s_;
};

// A select over send and receive cases. Register the cases once, then Wait
// (or Poll) as often as needed; the case variables are read and written by
// reference on every Wait. One thread uses a Select at a time.
class Select {
 public:
  static constexpr int kStopped = detail::kStoppedIndex;
  static constexpr int kTimedOut = detail::kTimedOutIndex;
  static constexpr int kNotReady = -4;

  struct Selected {
    // The case that completed, or kStopped, kTimedOut, kNotReady.
    int index;
    // For a case: false when its channel was closed (a receive got nothing,
    // a send did not deliver).
    bool ok;
  };

  // Case that receives into out (emptied when the channel is closed).
  template <class T>
  int Recv(const Chan<T>& ch, std::optional<T>& out) {
    return Add(ch.s_, &out, false, &detail::State<T>::TryRecvErased);
  }
  // Case that sends value, moving from it only when it is delivered.
  template <class T>
  int Send(const Chan<T>& ch, T& value) {
    return Add(ch.s_, &value, true, &detail::State<T>::TrySendErased);
  }

  Selected Wait(std::stop_token st = {}, Deadline deadline = std::nullopt);
  // Never waits.
  Selected Poll();

 private:
  using TryFn = bool (*)(detail::Core*, void*, bool&);
  struct Case {
    std::shared_ptr<detail::Core> core;  // null for a nil channel
    void* slot;
    bool send;
    TryFn try_op;
  };

  int Add(std::shared_ptr<detail::Core> core, void* slot, bool send, TryFn fn) {
    cases_.push_back(Case{std::move(core), slot, send, fn});
    return static_cast<int>(cases_.size() - 1);
  }
  Selected Run(std::stop_token st, const Deadline& deadline, bool block);

  std::vector<Case> cases_;
  // Reused by every Wait, so a warm select allocates nothing.
  std::vector<detail::Core*> cores_;
  std::vector<detail::Entry> entries_;
};

// A counter of running work with a wait until it is zero.
class WaitGroup {
 public:
  // A counter below zero is a programming error.
  void Add(std::int64_t n);
  void Done() { Add(-1); }
  void Wait();
  // False when st was raised or the deadline passed first.
  bool Wait(std::stop_token st, Deadline deadline = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace keelson::common::chan
