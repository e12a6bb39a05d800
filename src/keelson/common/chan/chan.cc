/*
 * Implements the parts of channels that do not depend on the value type: queues of blocked
 * operations, sleeping and waking, select, and the wait group. A blocking select queues its
 * entries under the channel locks, releases them, sleeps in Block on its own Waiter, and unlinks
 * what is left before returning.
 */
#include "keelson/common/chan/chan.h"

#include <algorithm>
#include <functional>

namespace keelson::common::chan {

namespace detail {

void WaitQueue::PushBack(Entry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->linked = true;
  ++size_;
}

void WaitQueue::Remove(Entry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  // Lets Unlink see that the entry was already popped, so it is not removed twice.
  e->linked = false;
  --size_;
}

Entry* WaitQueue::PopFront() {
  Entry* e = head_;
  if (e) Remove(e);
  return e;
}

// Needs core.mu held. A select that already completed through another channel keeps that result,
// because Fire refuses its stale entry.
void CloseLocked(Core& core) {
  core.closed = true;
  while (Entry* e = core.recvq.PopFront()) Fire(e, false, [] {});
  while (Entry* e = core.sendq.PopFront()) Fire(e, false, [] {});
}

namespace {
struct Wake {
  Waiter* w;
  void operator()() const noexcept {
    std::lock_guard lock(w->mu);
    w->stop = true;
    w->cv.notify_all();
  }
};
}  // namespace

int Block(Waiter& w, std::stop_token st, const Deadline& deadline) {
  // Registered after the entries are queued: a token raised before that
  // runs the callback right here and the loop below sees it.
  std::optional<std::stop_callback<Wake>> on_stop;
  if (st.stop_possible()) on_stop.emplace(st, Wake{&w});
  // Locked only after registration: a callback run inline locks w.mu itself and would deadlock.
  // Being declared after on_stop, the lock is also released before that destructor waits for a
  // running Wake.
  std::unique_lock lock(w.mu);
  while (w.fired == kWaiting) {
    if (w.stop) {
      // Once fired is set under w.mu, a later Fire on this waiter returns false and transfers
      // nothing.
      w.fired = kStoppedIndex;
      break;
    }
    if (deadline) {
      if (w.cv.wait_until(lock, *deadline) == std::cv_status::timeout && w.fired == kWaiting && !w.stop) {
        w.fired = kTimedOutIndex;
        break;
      }
    } else {
      w.cv.wait(lock);
    }
  }
  return w.fired;
}

void Unlink(Core& core, Entry& e, bool send) {
  // Needed even when the entry is already popped: the firing thread holds core.mu throughout Fire,
  // so getting it here means that thread has finished with the Waiter, which its owner may then
  // destroy.
  std::lock_guard lock(core.mu);
  if (!e.linked) return;
  (send ? core.sendq : core.recvq).Remove(&e);
}

// n must not be zero. The state is per thread, so it needs no lock.
std::size_t RandomBelow(std::size_t n) {
  thread_local std::uint64_t x =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ 0x9E3779B97F4A7C15ull;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<std::size_t>(x % n);
}

}  // namespace detail

Select::Selected Select::Wait(std::stop_token st, Deadline deadline) { return Run(std::move(st), deadline, true); }

Select::Selected Select::Poll() { return Run({}, std::nullopt, false); }

Select::Selected Select::Run(std::stop_token st, const Deadline& deadline, bool block) {
  const std::size_t n = cases_.size();
  // Every channel of the select is locked, in address order, while the
  // cases are tried and queued, so no case can fire half-way.
  std::vector<detail::Core*>& cores = cores_;
  cores.clear();
  for (const Case& c : cases_) {
    if (c.core) cores.push_back(c.core.get());
  }
  std::sort(cores.begin(), cores.end(), std::less<>());
  // A channel used by two cases must be locked once, since std::mutex is not recursive.
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  auto unlock_all = [&] {
    for (auto it = cores.rbegin(); it != cores.rend(); ++it) (*it)->mu.unlock();
  };
  for (detail::Core* c : cores) c->mu.lock();

  if (n > 0) {
    const std::size_t start = detail::RandomBelow(n);
    for (std::size_t k = 0; k < n; ++k) {
      // With n = 3 and start = 2, the cases are tried in the order 2, 0, 1.
      const std::size_t i = (start + k) % n;
      Case& c = cases_[i];
      if (!c.core) continue;
      bool ok = false;
      if (c.try_op(c.core.get(), c.slot, ok)) {
        unlock_all();
        return Selected{static_cast<int>(i), ok};
      }
    }
  }
  if (!block) {
    unlock_all();
    return Selected{kNotReady, false};
  }
  // Tested after the cases, so a ready case wins over a deadline already passed.
  if (deadline && Clock::now() >= *deadline) {
    unlock_all();
    return Selected{kTimedOut, false};
  }
  if (cores.empty() && !st.stop_possible() && !deadline) {
    unlock_all();
    base::Panic("select without ready channels, stop token or deadline would never end");
  }

  detail::Waiter w;
  std::vector<detail::Entry>& entries = entries_;
  // Sized before queueing because the channels keep pointers to these elements; the vector must
  // not reallocate while any is linked.
  entries.assign(n, detail::Entry{});
  for (std::size_t i = 0; i < n; ++i) {
    Case& c = cases_[i];
    if (!c.core) continue;
    entries[i] = detail::Entry{&w, static_cast<int>(i), c.slot};
    (c.send ? c.core->sendq : c.core->recvq).PushBack(&entries[i]);
  }
  unlock_all();

  const int fired = detail::Block(w, std::move(st), deadline);
  // The losing cases are still queued, pointing at w and at entries the next Run overwrites.
  for (std::size_t i = 0; i < n; ++i) {
    if (cases_[i].core) detail::Unlink(*cases_[i].core, entries[i], cases_[i].send);
  }
  return Selected{fired, fired >= 0 && w.ok};
}

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) base::Panic("negative wait group counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(std::stop_token st, Deadline deadline) {
  bool stopped = false;
  auto wake = [&]() noexcept {
    std::lock_guard lock(mu_);
    stopped = true;
    cv_.notify_all();
  };
  std::optional<std::stop_callback<decltype(wake)>> on_stop;
  if (st.stop_possible()) on_stop.emplace(st, wake);
  std::unique_lock lock(mu_);
  // The count is tested before the stop flag, so a group at zero gives true even with a raised
  // token.
  while (count_ != 0) {
    if (stopped) return false;
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && count_ != 0) return false;
    } else {
      cv_.wait(lock);
    }
  }
  return true;
}

}  // namespace keelson::common::chan
