#include "marram/inputsource/budget.h"

#include <algorithm>

namespace marram::inputsource {

Budget::Budget(std::int64_t limit) : limit_(limit) {}

bool Budget::WaitRoom(std::int64_t reading, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Counted before the check, and used_ read after it (both sequentially
  // consistent): Unreserve either sees a waiter or the wait sees its room.
  ++waiting_;
  const bool room = room_.wait(lock, stop, [&] { return Room(reading); });
  --waiting_;
  return room;
}

bool Budget::TryReserve(std::int64_t bytes) {
  std::int64_t used = used_.load();
  do {
    if (used != 0 && used >= limit_.load(std::memory_order_relaxed)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool Budget::Reserve(std::int64_t bytes, std::stop_token stop) {
  if (TryReserve(bytes)) return true;
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool room = room_.wait(lock, stop, [&] { return TryReserve(bytes); });
  --waiting_;
  return room;
}

void Budget::Unreserve(std::int64_t bytes) {
  if (bytes == 0) return;
  const std::int64_t used = used_.fetch_sub(bytes) - bytes;
  // No wait ends while the limit is reached; the decrease that ends below
  // it wakes them.
  if (used < limit_.load(std::memory_order_relaxed) && waiting_.load() > 0) Wake();
}

void Budget::Wake() {
  // Under the lock a waiter is either before its check, and sees the room,
  // or asleep, and is woken.
  std::lock_guard lock(mu_);
  room_.notify_all();
}

void Budget::Handed(std::size_t taken, std::size_t burst, std::int64_t bytes) {
  if (taken == 0) return;
  auto events = static_cast<std::int64_t>(taken);
  if (taken < burst) bytes = bytes / static_cast<std::int64_t>(burst) * events;
  std::lock_guard lock(mu_);
  // Acknowledgements can overtake the report of what they acknowledge.
  if (early_ > 0) {
    const std::int64_t done = std::min(early_, events);
    early_ -= done;
    bytes -= bytes / events * done;
    events -= done;
    if (events == 0) return;
  }
  if (count_ == runs_.size()) {
    std::vector<Run> grown;
    grown.reserve(std::max<std::size_t>(16, runs_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) grown.push_back(runs_[(head_ + i) % runs_.size()]);
    grown.resize(grown.capacity());
    runs_ = std::move(grown);
    head_ = 0;
  }
  runs_[(head_ + count_) % runs_.size()] = Run{events, bytes};
  ++count_;
  held_.fetch_add(bytes, std::memory_order_relaxed);
  used_.fetch_add(bytes);
  held_var_->Add(bytes);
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
  const std::int64_t used = used_.fetch_sub(freed) - freed;
  held_var_->Sub(freed);
  if (used < limit_.load(std::memory_order_relaxed) && waiting_.load() > 0) room_.notify_all();
}

void Budget::AddMetrics(keelson::monitoring::Registry& reg) const {
  reg.Add("unacked_bytes", held_var_, keelson::monitoring::Mode::Full);
  reg.Add("unacked_dropped", dropped_, keelson::monitoring::Mode::Full);
}

}  // namespace marram::inputsource
