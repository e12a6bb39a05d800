#pragma once

// Retry back-off for clients that reconnect or resend. A back-off belongs to
// one client; only its done signal (a std::stop_token) is shared, and
// raising it ends a wait in progress with false.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace keelson::common::backoff {

using Duration = std::chrono::nanoseconds;

// Waits d unless st is raised first; false when it was. In a fiber the wait
// suspends it instead of blocking its thread. Tests inject their own.
using Sleeper = std::function<bool(Duration d, std::stop_token st)>;
bool SleepFor(Duration d, std::stop_token st);

// No wait is shorter than this: an init of 0 would spin a reconnect loop.
inline constexpr Duration kMinWait = std::chrono::milliseconds(1);

class Backoff {
 public:
  virtual ~Backoff() = default;
  virtual void Reset() = 0;
  // False when the done signal ended the wait.
  virtual bool Wait() = 0;
};

// Waits of [d, 2d) with d doubling from init up to max/2, so after Reset the
// waits lie in [init, 2 init), [2 init, 4 init), ... and then [max/2, max).
class EqualJitterBackoff final : public Backoff {
 public:
  EqualJitterBackoff(std::stop_token done, Duration init, Duration max, Sleeper sleeper = SleepFor);
  void Reset() override;
  bool Wait() override;
  std::optional<std::chrono::steady_clock::time_point> Last() const { return last_; }

 private:
  Duration duration_;
  std::stop_token done_;
  Duration init_;
  Duration max_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  Sleeper sleeper_;
};

// Waits of init, 2 init, 4 init, ... capped at max (the first wait after a
// reset is init even when max is smaller).
class ExpBackoff final : public Backoff {
 public:
  ExpBackoff(std::stop_token done, Duration init, Duration max, Sleeper sleeper = SleepFor);
  void Reset() override;
  bool Wait() override;
  std::optional<std::chrono::steady_clock::time_point> Last() const { return last_; }

 private:
  Duration duration_;
  std::stop_token done_;
  Duration init_;
  Duration max_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  Sleeper sleeper_;
};

inline EqualJitterBackoff NewEqualJitterBackoff(std::stop_token done, Duration init, Duration max) {
  return EqualJitterBackoff(std::move(done), init, max);
}
inline ExpBackoff NewExpBackoff(std::stop_token done, Duration init, Duration max) {
  return ExpBackoff(std::move(done), init, max);
}

// With an error: waits and gives Wait's result; without: resets and gives
// true.
bool WaitOnError(Backoff& b, const std::optional<base::Error>& err);
template <class T>
bool WaitOnError(Backoff& b, const base::Result<T>& r) {
  return WaitOnError(b, r ? std::nullopt : std::optional<base::Error>(r.error()));
}

}  // namespace keelson::common::backoff
