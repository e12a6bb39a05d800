/*
 * Guards a wait group with a closed flag: Add reads it under a shared lock, Close sets it under
 * the exclusive one.
 */
#include "keelson/common/unison/safe_wait_group.h"

#include <mutex>

namespace keelson::common::unison {

const base::Error& ErrGroupClosed() {
  static const base::Error e("group closed");
  return e;
}

base::Status SafeWaitGroup::Add(std::int64_t n) {
  if (n < 0) {
    wg_.Add(n);
    return {};
  }
  // Held across the count's change, so no Add can slip in after Close returns.
  std::shared_lock lock(mu_);
  if (closed_) return base::Unexpected(ErrGroupClosed());
  wg_.Add(n);
  return {};
}

void SafeWaitGroup::Close() {
  bool was_closed;
  {
    std::unique_lock lock(mu_);
    was_closed = std::exchange(closed_, true);
  }
  // Runs outside the lock, so cancel may itself call Add or Close.
  if (!was_closed && cancel_) cancel_();
}

void SafeWaitGroup::Wait() {
  Close();
  wg_.Wait();
}

}  // namespace keelson::common::unison
