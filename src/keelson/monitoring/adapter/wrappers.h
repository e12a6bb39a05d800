/*
 * Gives each wrappable library metric a variable class that reads the live metric whenever it is
 * visited, so no value is cached here. The template holds the metric and hands it back; the final
 * classes add how it is reported. The histogram reports a group, the others a single number.
 */
#pragma once

// Monitoring variables over library metrics.

#include "keelson/monitoring/adapter/adapter.h"

namespace keelson::monitoring::adapter {

// The two bases serve two users: the registry stores the object as a Var, and the adapter's lookup
// casts that Var to AdaptedMetric to reach the metric inside.
template <class M>
class Adapted : public Var, public AdaptedMetric {
 public:
  explicit Adapted(std::shared_ptr<M> m) : m_(std::move(m)) {}
  metrics::MetricPtr Wrapped() const override { return m_; }

 protected:
  // Shared ownership keeps the metric alive while the registry holds the wrapper. It must not be
  // null, since visits use it unchecked.
  std::shared_ptr<M> m_;
};

class AdaptedCounter final : public Adapted<metrics::StandardCounter> {
 public:
  using Adapted::Adapted;
  std::int64_t Get() const { return m_->Count(); }
  void Visit(Mode, Visitor& v) override { v.OnInt(Get()); }
};

class AdaptedGauge final : public Adapted<metrics::StandardGauge> {
 public:
  using Adapted::Adapted;
  std::int64_t Get() const { return m_->Value(); }
  void Visit(Mode, Visitor& v) override { v.OnInt(Get()); }
};

class AdaptedGaugeFloat64 final : public Adapted<metrics::StandardGaugeFloat64> {
 public:
  using Adapted::Adapted;
  double Get() const { return m_->Value(); }
  void Visit(Mode, Visitor& v) override { v.OnFloat(Get()); }
};

class AdaptedFuncGauge final : public Adapted<metrics::FunctionalGauge> {
 public:
  using Adapted::Adapted;
  std::int64_t Get() const { return m_->Value(); }
  void Visit(Mode, Visitor& v) override { v.OnInt(Get()); }
};

class AdaptedFuncGaugeFloat final : public Adapted<metrics::FunctionalGaugeFloat64> {
 public:
  using Adapted::Adapted;
  double Get() const { return m_->Value(); }
  void Visit(Mode, Visitor& v) override { v.OnFloat(Get()); }
};

// A group: count, min, max, mean, stddev from the live histogram, and the
// median, p75, p95, p99 and p999 from one snapshot.
class AdaptedHistogram final : public Adapted<metrics::StandardHistogram> {
 public:
  using Adapted::Adapted;
  // The sum, which Visit does not report.
  std::int64_t Get() const { return m_->Sum(); }
  void Visit(Mode mode, Visitor& v) override;
};

class AdaptedMeter final : public Adapted<metrics::StandardMeter> {
 public:
  using Adapted::Adapted;
  // The total of all marks; rates are not reported.
  std::int64_t Get() const { return m_->Count(); }
  void Visit(Mode, Visitor& v) override { v.OnInt(Get()); }
};

}  // namespace keelson::monitoring::adapter
