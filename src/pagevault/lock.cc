/*
 * Blocks and wakes threads on state kept under one mutex; each Unlock here signals the waiters its
 * change may release.
 */
#include "pagevault/lock.h"

namespace pagevault {

void lock::sharedLock::Lock() {
  l_.waitCond(l_.sharedCv_, [&] { return l_.pendingSet_; }, [&] { ++l_.sharedCount_; });
}

void lock::sharedLock::Unlock() {
  std::lock_guard g(l_.mu_);
  // Two readers leaving go 2, 1, 0; just the last step can satisfy the exclusive wait.
  if (--l_.sharedCount_ == 0) l_.exclusiveCv_.notify_one();
}

void lock::pendingLock::Lock() {
  std::lock_guard g(l_.mu_);
  l_.pendingSet_ = true;
}

void lock::pendingLock::Unlock() {
  // Signalled under the mutex, which the thread checkers expect.
  std::lock_guard g(l_.mu_);
  l_.pendingSet_ = false;
  l_.sharedCv_.notify_all();
}

void lock::exclusiveLock::Lock() {
  // Takes no state, so pending must stay held to keep readers out.
  l_.waitCond(l_.exclusiveCv_, [&] { return l_.sharedCount_ != 0; }, [] {});
}

std::uint64_t lock::SharedCount() const {
  std::lock_guard g(mu_);
  return sharedCount_;
}

bool lock::PendingSet() const {
  std::lock_guard g(mu_);
  return pendingSet_;
}

}  // namespace pagevault
