#pragma once

// The transaction lock record of an open file: one mutex and two condition
// variables seen through four views. Read-only transactions hold shared; the
// one writable transaction holds reserved; a commit, a close or the
// initialisation transaction raises pending (new readers wait) and takes
// exclusive (waits until no reader is left).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pagevault {

// Something a transaction holds: one of the views.
class locker {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 protected:
  ~locker() = default;
};

class lock {
 public:
  lock() = default;
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;

  locker& Shared() { return shared_; }
  locker& Reserved() { return reserved_; }
  locker& Pending() { return pending_; }
  locker& Exclusive() { return exclusive_; }
  // Shared for a read-only transaction, reserved for a writable one.
  locker& TxLock(bool readonly) { return readonly ? Shared() : Reserved(); }

  // For tests and statistics.
  std::uint64_t SharedCount() const;
  bool PendingSet() const;

 private:
  // The views derive from locker, whose lock() hides this class's name.
  class sharedLock final : public locker {
   public:
    explicit sharedLock(pagevault::lock& l) : l_(l) {}
    void Lock() override;
    void Unlock() override;

   private:
    pagevault::lock& l_;
  };
  class reservedLock final : public locker {
   public:
    explicit reservedLock(pagevault::lock& l) : l_(l) {}
    void Lock() override { l_.reservedMu_.lock(); }
    void Unlock() override { l_.reservedMu_.unlock(); }

   private:
    pagevault::lock& l_;
  };
  class pendingLock final : public locker {
   public:
    explicit pendingLock(pagevault::lock& l) : l_(l) {}
    void Lock() override;
    void Unlock() override;

   private:
    pagevault::lock& l_;
  };
  class exclusiveLock final : public locker {
   public:
    explicit exclusiveLock(pagevault::lock& l) : l_(l) {}
    void Lock() override;
    void Unlock() override {}

   private:
    pagevault::lock& l_;
  };

  // Under mu_, waits on cv while check() holds, then runs update().
  template <class Check, class Update>
  void waitCond(std::condition_variable& cv, Check check, Update update) {
    std::unique_lock g(mu_);
    cv.wait(g, [&] { return !check(); });
    update();
  }

  mutable std::mutex mu_;  // guards sharedCount_ and pendingSet_
  std::condition_variable sharedCv_;
  std::condition_variable exclusiveCv_;
  std::mutex reservedMu_;
  std::uint64_t sharedCount_ = 0;
  bool pendingSet_ = false;

  sharedLock shared_{*this};
  reservedLock reserved_{*this};
  pendingLock pending_{*this};
  exclusiveLock exclusive_{*this};
};

// Runs fn holding l, releasing it on every exit.
template <class F>
decltype(auto) withLocker(locker& l, F&& fn) {
  std::lock_guard g(l);
  return fn();
}

}  // namespace pagevault
