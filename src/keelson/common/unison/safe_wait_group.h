#pragma once

// SafeWaitGroup: a wait group that refuses new work once closed, so a
// component can stop accepting operations and then wait for the running
// ones.

#include <functional>
#include <shared_mutex>

#include "base/error.h"
#include "keelson/common/chan/chan.h"

namespace keelson::common::unison {

// "group closed"
const base::Error& ErrGroupClosed();

class SafeWaitGroup {
 public:
  SafeWaitGroup() = default;
  // cancel runs once, at the first Close.
  explicit SafeWaitGroup(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

  // n < 0 is applied at once; otherwise ErrGroupClosed once closed, leaving
  // the count unchanged.
  base::Status Add(std::int64_t n);
  void Done() { wg_.Done(); }
  void Close();
  // Close, then wait until the count is zero.
  void Wait();

 private:
  std::shared_mutex mu_;
  chan::WaitGroup wg_;
  std::function<void()> cancel_;
  bool closed_ = false;
};

}  // namespace keelson::common::unison
