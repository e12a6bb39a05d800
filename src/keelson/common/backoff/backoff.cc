/*
 * Implements two growing waits that share one pattern: Wait takes the current duration, grows the
 * stored one, then sleeps through the injected sleeper unless the done signal is up. Reset returns
 * to the starting duration, and WaitOnError picks between the two from a call's outcome. The
 * objects hold no lock, so each belongs to one user at a time.
 */
#include "keelson/common/backoff/backoff.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "keelson/common/fiber/fiber.h"

namespace keelson::common::backoff {

namespace {

Duration AtLeastMin(Duration d) { return std::max(d, kMinWait); }

// Jitter in [0, half); 0 when the range is empty.
Duration Jitter(Duration half) {
  // The distribution needs a lower bound no greater than its upper one, and an empty range would
  // give 0 to -1.
  if (half <= Duration{0}) return Duration{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, half.count() - 1);
  return Duration{dist(rng)};
}

}  // namespace

bool SleepFor(Duration d, std::stop_token st) {
  return fiber::SleepUntil(fiber::Clock::now() + std::chrono::duration_cast<fiber::Clock::duration>(d), std::move(st));
}

EqualJitterBackoff::EqualJitterBackoff(std::stop_token done, Duration init, Duration max, Sleeper sleeper)
    : done_(std::move(done)), init_(AtLeastMin(init)), max_(AtLeastMin(max)), sleeper_(std::move(sleeper)) {
  Reset();
}

// Wait halves the base, so it starts at twice init: 1s gives a base of 2s and a first wait in [1s,
// 2s).
void EqualJitterBackoff::Reset() { duration_ = 2 * init_; }

bool EqualJitterBackoff::Wait() {
  const Duration half = duration_ / 2;
  const Duration wait = half + Jitter(half);
  // Grows before waiting, also when the wait is then cut short. Waits are at
  // least half the base, so the base stays at two minimum waits or more.
  duration_ = std::max(std::min(2 * duration_, max_), 2 * kMinWait);
  // Checked before the sleeper, so a raised signal means no sleep at all; last_ changes only after
  // a completed wait.
  if (done_.stop_requested()) return false;
  if (!sleeper_(wait, done_)) return false;
  last_ = std::chrono::steady_clock::now();
  return true;
}

ExpBackoff::ExpBackoff(std::stop_token done, Duration init, Duration max, Sleeper sleeper)
    : done_(std::move(done)), init_(AtLeastMin(init)), max_(AtLeastMin(max)), sleeper_(std::move(sleeper)) {
  Reset();
}

void ExpBackoff::Reset() { duration_ = init_; }

bool ExpBackoff::Wait() {
  const Duration wait = duration_;
  // With init 10s and max 3s the first wait is 10s, then min(20s, 3s) gives 3s.
  duration_ = std::max(std::min(2 * duration_, max_), kMinWait);
  if (done_.stop_requested()) return false;
  if (!sleeper_(wait, done_)) return false;
  last_ = std::chrono::steady_clock::now();
  return true;
}

bool WaitOnError(Backoff& b, const std::optional<base::Error>& err) {
  if (err) return b.Wait();
  b.Reset();
  return true;
}

}  // namespace keelson::common::backoff
