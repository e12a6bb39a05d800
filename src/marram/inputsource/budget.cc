#include "marram/inputsource/budget.h"

#include <algorithm>

namespace marram::inputsource {

Budget::Budget(std::int64_t limit) : limit_(limit) {}

bool Budget::Take(std::int64_t bytes) {
  std::int64_t used = used_.load();
  do {
    if (used != 0 && used >= limit_.load(std::memory_order_relaxed)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool Budget::TryReserve(std::int64_t bytes) {
  // Those who wait go first.
  if (waiters_.load() > 0) return false;
  return Take(bytes);
}

bool Budget::Reserve(std::int64_t bytes, std::stop_token stop) {
  if (TryReserve(bytes)) return true;
  Waiter w;
  w.bytes = bytes;
  w.reserve = true;
  return Wait(w, std::move(stop));
}

bool Budget::WaitRoom(std::int64_t reading, std::stop_token stop) {
  if (waiters_.load() == 0 && Room(reading)) return true;
  Waiter w;
  w.bytes = reading;
  return Wait(w, std::move(stop));
}

bool Budget::Wait(Waiter& w, std::stop_token stop) {
  // What is held is acknowledged only once it is handed out.
  Flush();
  std::unique_lock lock(mu_);
  if (last_ != nullptr) {
    last_->next = &w;
  } else {
    first_ = &w;
  }
  last_ = &w;
  // Counted before used_ is read again (both sequentially consistent):
  // Unreserve either sees a waiter or this check sees what it gave back.
  waiters_.fetch_add(1);
  GrantLocked();
  if (w.cv.wait(lock, stop, [&] { return w.granted; })) return true;
  // Stopped before its turn came: out of the line, and whoever stood behind
  // may be served now.
  Waiter** at = &first_;
  Waiter* prev = nullptr;
  while (*at != &w) {
    prev = *at;
    at = &(*at)->next;
  }
  *at = w.next;
  if (last_ == &w) last_ = prev;
  waiters_.fetch_sub(1);
  GrantLocked();
  return false;
}

void Budget::GrantLocked() {
  while (first_ != nullptr) {
    Waiter* w = first_;
    if (w->reserve ? !Take(w->bytes) : !Room(w->bytes)) return;
    first_ = w->next;
    if (first_ == nullptr) last_ = nullptr;
    waiters_.fetch_sub(1);
    w->granted = true;
    w->cv.notify_one();
  }
}

void Budget::Unreserve(std::int64_t bytes) {
  if (bytes == 0) return;
  used_.fetch_sub(bytes);
  if (waiters_.load() == 0) return;
  std::lock_guard lock(mu_);
  GrantLocked();
}

void Budget::Handed(std::size_t events, std::int64_t bytes) {
  if (events == 0) return;
  auto n = static_cast<std::int64_t>(events);
  bool flush = false;
  {
    std::lock_guard lock(mu_);
    // Acknowledgements can overtake the report of what they acknowledge.
    if (early_ > 0) {
      const std::int64_t done = std::min(early_, n);
      early_ -= done;
      bytes -= bytes / n * done;
      n -= done;
      if (n == 0) return;
    }
    if (count_ == runs_.size()) {
      std::vector<Run> grown;
      grown.reserve(std::max<std::size_t>(16, runs_.size() * 2));
      for (std::size_t i = 0; i < count_; ++i) grown.push_back(runs_[(head_ + i) % runs_.size()]);
      grown.resize(grown.capacity());
      runs_ = std::move(grown);
      head_ = 0;
    }
    runs_[(head_ + count_) % runs_.size()] = Run{n, bytes};
    ++count_;
    const std::int64_t held = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    used_.fetch_add(bytes);
    held_var_->Add(bytes);
    // Past half the limit the output gets what is held while readers fill
    // the rest; a reader that waits needs all of it acknowledged.
    flush = first_ != nullptr || held >= limit_.load(std::memory_order_relaxed) / 2;
  }
  if (flush) Flush();
}

void Budget::Acked(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  std::int64_t freed = 0;
  while (n > 0 && count_ > 0) {
    Run& r = runs_[head_];
    if (n >= r.events) {
      n -= r.events;
      freed += r.bytes;
      head_ = (head_ + 1) % runs_.size();
      --count_;
      continue;
    }
    const std::int64_t part = r.bytes / r.events * n;
    r.events -= n;
    r.bytes -= part;
    freed += part;
    n = 0;
  }
  early_ += n;
  if (freed == 0) return;
  held_.fetch_sub(freed, std::memory_order_relaxed);
  used_.fetch_sub(freed);
  held_var_->Sub(freed);
  GrantLocked();
}

void Budget::AddMetrics(keelson::monitoring::Registry& reg) const {
  reg.Add("unacked_bytes", held_var_, keelson::monitoring::Mode::Full);
  reg.Add("unacked_dropped", dropped_, keelson::monitoring::Mode::Full);
}

}  // namespace marram::inputsource
