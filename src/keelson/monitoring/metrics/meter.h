#pragma once

// Exponentially weighted moving averages, meters and timers. Rates move in
// ticks of 5 seconds; a meter ticks its averages itself when it is marked or
// read after a tick came due, so no thread runs behind it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "keelson/monitoring/metrics/metric.h"
#include "keelson/monitoring/metrics/sample.h"

namespace keelson::monitoring::metrics {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
inline constexpr std::chrono::seconds kTickInterval{5};

class EWMA : public Metric {
 public:
  // Events per second.
  virtual double Rate() const = 0;
  // Folds the events since the last tick into the average.
  virtual void Tick() = 0;
  virtual void Update(std::int64_t n) = 0;
};

class StandardEWMA final : public EWMA {
 public:
  explicit StandardEWMA(double alpha) : alpha_(alpha) {}
  double Rate() const override;
  void Tick() override;
  void Update(std::int64_t n) override { uncounted_.fetch_add(n); }

 private:
  const double alpha_;
  std::atomic<std::int64_t> uncounted_{0};
  mutable std::mutex mu_;
  bool init_ = false;
  double rate_ = 0;
};

class NilEWMA final : public EWMA {
 public:
  double Rate() const override { return 0; }
  void Tick() override {}
  void Update(std::int64_t) override {}
};

// Averages over one, five and fifteen minutes.
std::shared_ptr<StandardEWMA> NewEWMA1();
std::shared_ptr<StandardEWMA> NewEWMA5();
std::shared_ptr<StandardEWMA> NewEWMA15();

class Meter : public Metric {
 public:
  virtual std::int64_t Count() const = 0;
  virtual void Mark(std::int64_t n) = 0;
  virtual double Rate1() const = 0;
  virtual double Rate5() const = 0;
  virtual double Rate15() const = 0;
  // Events per second since the meter was made.
  virtual double RateMean() const = 0;
  // Stops ticking; the count stays readable.
  virtual void Stop() = 0;
};

class StandardMeter final : public Meter {
 public:
  explicit StandardMeter(Clock clock = {});

  std::int64_t Count() const override { return count_.load(); }
  void Mark(std::int64_t n) override;
  double Rate1() const override;
  double Rate5() const override;
  double Rate15() const override;
  double RateMean() const override;
  void Stop() override { stopped_.store(true); }

 private:
  void TickIfDue() const;

  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<bool> stopped_{false};
  // Ticking happens on whichever thread notices that a tick is due.
  mutable std::mutex tick_mu_;
  mutable std::atomic<std::int64_t> last_tick_ns_;
  const std::shared_ptr<StandardEWMA> a1_, a5_, a15_;
};

class NilMeter final : public Meter {
 public:
  std::int64_t Count() const override { return 0; }
  void Mark(std::int64_t) override {}
  double Rate1() const override { return 0; }
  double Rate5() const override { return 0; }
  double Rate15() const override { return 0; }
  double RateMean() const override { return 0; }
  void Stop() override {}
};

// Durations, in nanoseconds, in a histogram, and their rate in a meter.
class Timer : public Metric {
 public:
  virtual std::int64_t Count() const = 0;
  virtual std::int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual std::int64_t Min() const = 0;
  virtual std::vector<double> Percentiles(std::span<const double> ps) const = 0;
  virtual double Rate1() const = 0;
  virtual double RateMean() const = 0;
  virtual double StdDev() const = 0;
  virtual std::int64_t Sum() const = 0;
  virtual void Time(const std::function<void()>& f) = 0;
  virtual void Update(std::chrono::nanoseconds d) = 0;
  virtual void UpdateSince(std::chrono::steady_clock::time_point start) = 0;
  virtual void Stop() = 0;
};

class StandardTimer final : public Timer {
 public:
  // A histogram over a uniform sample of 1028 durations by default.
  explicit StandardTimer(Clock clock = {});
  StandardTimer(std::shared_ptr<Histogram> histogram, std::shared_ptr<Meter> meter, Clock clock = {});

  std::int64_t Count() const override { return histogram_->Count(); }
  std::int64_t Max() const override { return histogram_->Max(); }
  double Mean() const override { return histogram_->Mean(); }
  std::int64_t Min() const override { return histogram_->Min(); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return histogram_->Percentiles(ps);
  }
  double Rate1() const override { return meter_->Rate1(); }
  double RateMean() const override { return meter_->RateMean(); }
  double StdDev() const override { return histogram_->StdDev(); }
  std::int64_t Sum() const override { return histogram_->Sum(); }
  void Time(const std::function<void()>& f) override;
  void Update(std::chrono::nanoseconds d) override;
  void UpdateSince(std::chrono::steady_clock::time_point start) override;
  void Stop() override { meter_->Stop(); }

 private:
  const Clock clock_;
  const std::shared_ptr<Histogram> histogram_;
  const std::shared_ptr<Meter> meter_;
};

class NilTimer final : public Timer {
 public:
  std::int64_t Count() const override { return 0; }
  std::int64_t Max() const override { return 0; }
  double Mean() const override { return 0; }
  std::int64_t Min() const override { return 0; }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return std::vector<double>(ps.size(), 0.0);
  }
  double Rate1() const override { return 0; }
  double RateMean() const override { return 0; }
  double StdDev() const override { return 0; }
  std::int64_t Sum() const override { return 0; }
  void Time(const std::function<void()>& f) override { f(); }
  void Update(std::chrono::nanoseconds) override {}
  void UpdateSince(std::chrono::steady_clock::time_point) override {}
  void Stop() override {}
};

}  // namespace keelson::monitoring::metrics
