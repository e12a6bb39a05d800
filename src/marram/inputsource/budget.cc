#include "marram/inputsource/budget.h"

#include <algorithm>

namespace marram::inputsource {

Budget::Budget(std::int64_t limit) : limit_(limit) {}

bool Budget::WaitRoom(std::int64_t reading, std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool room = room_.wait(lock, stop, [&] { return Room(reading); });
  --waiting_;
  return room;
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
  runs_.push_back(Run{events, bytes});
  held_.fetch_add(bytes, std::memory_order_relaxed);
  held_var_->Add(bytes);
}

void Budget::Acked(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  std::int64_t freed = 0;
  while (n > 0 && !runs_.empty()) {
    Run& r = runs_.front();
    if (n >= r.events) {
      n -= r.events;
      freed += r.bytes;
      runs_.pop_front();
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
  held_var_->Sub(freed);
  if (waiting_ > 0) room_.notify_all();
}

void Budget::AddMetrics(keelson::monitoring::Registry& reg) const {
  reg.Add("unacked_bytes", held_var_, keelson::monitoring::Mode::Full);
  reg.Add("unacked_dropped", dropped_, keelson::monitoring::Mode::Full);
}

}  // namespace marram::inputsource
