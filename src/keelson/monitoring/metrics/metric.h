#pragma once

// A small metrics library: counters, gauges, functional gauges, health
// checks (here), samples and histograms (sample.h), moving averages, meters
// and timers (meter.h), and a name-keyed registry (registry.h). Every kind has
// a no-op form whose updates cost nothing.
//
// The Standard* and Nil* classes are final: code that must tell kinds apart
// (the monitoring adapter) asks for the exact class.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace keelson::monitoring::metrics {

class Metric {
 public:
  virtual ~Metric() = default;
};
using MetricPtr = std::shared_ptr<Metric>;

class Counter : public Metric {
 public:
  virtual void Clear() = 0;
  virtual std::int64_t Count() const = 0;
  virtual void Dec(std::int64_t n) = 0;
  virtual void Inc(std::int64_t n) = 0;
};

class StandardCounter final : public Counter {
 public:
  void Clear() override { count_.store(0); }
  std::int64_t Count() const override { return count_.load(); }
  void Dec(std::int64_t n) override { count_.fetch_sub(n); }
  void Inc(std::int64_t n) override { count_.fetch_add(n); }

 private:
  std::atomic<std::int64_t> count_{0};
};

class NilCounter final : public Counter {
 public:
  void Clear() override {}
  std::int64_t Count() const override { return 0; }
  void Dec(std::int64_t) override {}
  void Inc(std::int64_t) override {}
};

class Gauge : public Metric {
 public:
  virtual void Update(std::int64_t v) = 0;
  virtual std::int64_t Value() const = 0;
};

class StandardGauge final : public Gauge {
 public:
  void Update(std::int64_t v) override { value_.store(v); }
  std::int64_t Value() const override { return value_.load(); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class NilGauge final : public Gauge {
 public:
  void Update(std::int64_t) override {}
  std::int64_t Value() const override { return 0; }
};

// Its value is the function's result; updating it is a programming error.
class FunctionalGauge final : public Gauge {
 public:
  explicit FunctionalGauge(std::function<std::int64_t()> f) : f_(std::move(f)) {}
  void Update(std::int64_t) override;
  std::int64_t Value() const override { return f_(); }

 private:
  std::function<std::int64_t()> f_;
};

class GaugeFloat64 : public Metric {
 public:
  virtual void Update(double v) = 0;
  virtual double Value() const = 0;
};

class StandardGaugeFloat64 final : public GaugeFloat64 {
 public:
  void Update(double v) override { value_.store(v); }
  double Value() const override { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class NilGaugeFloat64 final : public GaugeFloat64 {
 public:
  void Update(double) override {}
  double Value() const override { return 0; }
};

class FunctionalGaugeFloat64 final : public GaugeFloat64 {
 public:
  explicit FunctionalGaugeFloat64(std::function<double()> f) : f_(std::move(f)) {}
  void Update(double) override;
  double Value() const override { return f_(); }

 private:
  std::function<double()> f_;
};

class Healthcheck : public Metric {
 public:
  virtual void Check() = 0;
  virtual std::optional<base::Error> Error() const = 0;
  virtual void Healthy() = 0;
  virtual void Unhealthy(base::Error err) = 0;
};

// Check runs the function, which reports through Healthy or Unhealthy.
class StandardHealthcheck final : public Healthcheck {
 public:
  explicit StandardHealthcheck(std::function<void(Healthcheck&)> f) : f_(std::move(f)) {}
  void Check() override { f_(*this); }
  std::optional<base::Error> Error() const override;
  void Healthy() override;
  void Unhealthy(base::Error err) override;

 private:
  std::function<void(Healthcheck&)> f_;
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
};

class NilHealthcheck final : public Healthcheck {
 public:
  void Check() override {}
  std::optional<base::Error> Error() const override { return std::nullopt; }
  void Healthy() override {}
  void Unhealthy(base::Error) override {}
};

}  // namespace keelson::monitoring::metrics
