/*
 * Turns event counts into per-second rates, and timed calls into durations with a rate. Mark adds
 * to a total and to three averages, whose pending counts TickIfDue folds into the rates; Mark and
 * the windowed rate readers call it first. A timer sends each duration to its histogram and one
 * event to its meter.
 */
#include "keelson/monitoring/metrics/meter.h"

#include <algorithm>
#include <cmath>

namespace keelson::monitoring::metrics {

namespace {

constexpr double kTickSeconds = 5.0;
// After this many idle ticks every average is indistinguishable from zero.
constexpr std::int64_t kMaxCatchUpTicks = 4096;

// Weight of one tick: for one minute 1 - e^(-1/12), about 0.08, so twelve idle ticks divide the
// rate by e.
double Alpha(double minutes) { return 1 - std::exp(-kTickSeconds / 60.0 / minutes); }

std::int64_t Nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock OrSteady(Clock c) {
  if (c) return c;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

double StandardEWMA::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void StandardEWMA::Tick() {
  // Taking and zeroing in one step loses no event that Update adds meanwhile; it goes into the
  // next tick.
  const auto count = uncounted_.exchange(0);
  const double instant = static_cast<double>(count) / kTickSeconds;
  std::lock_guard lock(mu_);
  if (init_) {
    rate_ += alpha_ * (instant - rate_);
  } else {
    init_ = true;
    rate_ = instant;
  }
}

std::shared_ptr<StandardEWMA> NewEWMA1() { return std::make_shared<StandardEWMA>(Alpha(1)); }
std::shared_ptr<StandardEWMA> NewEWMA5() { return std::make_shared<StandardEWMA>(Alpha(5)); }
std::shared_ptr<StandardEWMA> NewEWMA15() { return std::make_shared<StandardEWMA>(Alpha(15)); }

// Members are initialised in declaration order: clock_ has to come before start_, and start_
// before last_tick_ns_.
StandardMeter::StandardMeter(Clock clock)
    : clock_(OrSteady(std::move(clock))),
      start_(clock_()),
      last_tick_ns_(Nanos(start_)),
      a1_(NewEWMA1()),
      a5_(NewEWMA5()),
      a15_(NewEWMA15()) {}

void StandardMeter::Mark(std::int64_t n) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  // Ticks already due belong to earlier events, so they run before n is added.
  TickIfDue();
  count_.fetch_add(n);
  a1_->Update(n);
  a5_->Update(n);
  a15_->Update(n);
}

void StandardMeter::TickIfDue() const {
  if (stopped_.load(std::memory_order_relaxed)) return;
  constexpr std::int64_t tick = std::chrono::nanoseconds(kTickInterval).count();
  const std::int64_t now = Nanos(clock_());
  if (now - last_tick_ns_.load() < tick) return;
  std::lock_guard lock(tick_mu_);
  // Read again under the lock, as another thread may have ticked since the check above; due is
  // then 0 or less.
  const std::int64_t last = last_tick_ns_.load();
  const std::int64_t due = (now - last) / tick;
  if (due <= 0) return;
  // Advances by whole ticks to keep the remainder: with last at 0 s and now at 12 s, due is 2 and
  // last becomes 10 s.
  last_tick_ns_.store(last + due * tick);
  for (std::int64_t i = 0; i < std::min(due, kMaxCatchUpTicks); ++i) {
    a1_->Tick();
    a5_->Tick();
    a15_->Tick();
  }
}

double StandardMeter::Rate1() const {
  TickIfDue();
  return a1_->Rate();
}

double StandardMeter::Rate5() const {
  TickIfDue();
  return a5_->Rate();
}

double StandardMeter::Rate15() const {
  TickIfDue();
  return a15_->Rate();
}

double StandardMeter::RateMean() const {
  const double secs = std::chrono::duration<double>(clock_() - start_).count();
  return secs > 0 ? static_cast<double>(Count()) / secs : 0;
}

StandardTimer::StandardTimer(Clock clock)
    : StandardTimer(NewUniformHistogram(1028), std::make_shared<StandardMeter>(clock), clock) {}

StandardTimer::StandardTimer(std::shared_ptr<Histogram> histogram, std::shared_ptr<Meter> meter, Clock clock)
    : clock_(OrSteady(std::move(clock))), histogram_(std::move(histogram)), meter_(std::move(meter)) {}

void StandardTimer::Time(const std::function<void()>& f) {
  const auto start = clock_();
  f();
  // A call to f that throws is not recorded.
  UpdateSince(start);
}

void StandardTimer::Update(std::chrono::nanoseconds d) {
  histogram_->Update(d.count());
  meter_->Mark(1);
}

void StandardTimer::UpdateSince(std::chrono::steady_clock::time_point start) {
  Update(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start));
}

}  // namespace keelson::monitoring::metrics
