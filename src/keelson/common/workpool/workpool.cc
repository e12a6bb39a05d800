#include "keelson/common/workpool/workpool.h"

#include <algorithm>

#include "platform/thread.h"

namespace keelson::common::workpool {

Pool::Pool(int helpers, std::string name) : name_(std::move(name)) {
  threads_.reserve(static_cast<std::size_t>(helpers > 0 ? helpers : 0));
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { helper(i); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::Run(int parts, const std::function<void(int)>& part) {
  if (parts <= 0) return;
  if (threads_.empty() || parts == 1) {
    for (int i = 0; i < parts; ++i) part(i);
    return;
  }
  std::lock_guard run(runMu_);
  {
    std::lock_guard lock(mu_);
    part_ = &part;
    parts_ = parts;
    next_ = 0;
    running_ = 0;
    ++generation_;
    // As many helpers as there are parts beside this thread's (the others
    // would wake only to find nothing left); each woken helper wakes the
    // next, so the caller makes one wake-up, not one per helper.
    toWake_ = std::min(parts - 1, static_cast<int>(threads_.size())) - 1;
  }
  start_.notify_one();
  drain();
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return next_ >= parts_ && running_ == 0; });
  part_ = nullptr;
}

void Pool::drain() {
  std::unique_lock lock(mu_);
  while (part_ != nullptr && next_ < parts_) {
    const int i = next_++;
    ++running_;
    const std::function<void(int)>* part = part_;
    lock.unlock();
    (*part)(i);
    lock.lock();
    --running_;
  }
  if (next_ >= parts_ && running_ == 0) finished_.notify_all();
}

void Pool::helper(int index) {
  platform::SetThreadName((name_ + "-" + std::to_string(index)).c_str());
  std::uint64_t seen = 0;
  bool wake = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      start_.wait(lock, [&] { return stop_ || (generation_ != seen && part_ != nullptr); });
      if (stop_) return;
      seen = generation_;
      wake = toWake_ > 0 && next_ < parts_;
      if (wake) --toWake_;
    }
    if (wake) start_.notify_one();
    drain();
  }
}

bool SpreadChooser::Spread() {
  if (tries_ > 0) {
    --tries_;
    return !best_;
  }
  if (++jobs_ >= kTryEvery) {
    // The way not taken is measured again.
    jobs_ = 0;
    tries_ = kTries - 1;
    return !best_;
  }
  return best_;
}

void SpreadChooser::Took(bool spread, std::int64_t items, std::int64_t ns) {
  if (items <= 0) return;
  const double t = static_cast<double>(ns) / static_cast<double>(items);
  double& avg = perItem_[spread ? 1 : 0];
  avg = avg == 0 ? t : avg + (t - avg) / 4;
  // Spread until both ways are measured.
  best_ = perItem_[0] == 0 || perItem_[1] == 0 || perItem_[1] < perItem_[0] * kMargin;
}

}  // namespace keelson::common::workpool
