#pragma once

// A name-keyed registry of metrics.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "keelson/monitoring/metrics/metric.h"

namespace keelson::monitoring::metrics {

// A metric, or a constructor called only when the metric is filed.
class MetricOrFactory {
 public:
  MetricOrFactory(MetricPtr m) : v_(std::move(m)) {}
  template <class T>
    requires std::derived_from<T, Metric>
  MetricOrFactory(std::shared_ptr<T> m) : v_(MetricPtr(std::move(m))) {}
  MetricOrFactory(std::function<MetricPtr()> f) : v_(std::move(f)) {}

  bool IsFactory() const { return std::holds_alternative<std::function<MetricPtr()>>(v_); }
  // The metric, calling the constructor when there is one.
  MetricPtr Get() const;

 private:
  std::variant<MetricPtr, std::function<MetricPtr()>> v_;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Every metric, in ascending name order.
  virtual void Each(const std::function<void(const std::string&, const MetricPtr&)>& f) const = 0;
  virtual MetricPtr Get(std::string_view name) const = 0;
  // The metric filed under the name; otherwise files the given one.
  virtual MetricPtr GetOrRegister(std::string_view name, const MetricOrFactory& m) = 0;
  // Fails with "duplicate metric: <name>" when the name is taken.
  virtual base::Status Register(std::string_view name, const MetricOrFactory& m) = 0;
  virtual void RunHealthchecks() = 0;
  virtual void Unregister(std::string_view name) = 0;
  virtual void UnregisterAll() = 0;
};

class StandardRegistry final : public Registry {
 public:
  void Each(const std::function<void(const std::string&, const MetricPtr&)>& f) const override;
  MetricPtr Get(std::string_view name) const override;
  MetricPtr GetOrRegister(std::string_view name, const MetricOrFactory& m) override;
  base::Status Register(std::string_view name, const MetricOrFactory& m) override;
  void RunHealthchecks() override;
  void Unregister(std::string_view name) override;
  void UnregisterAll() override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MetricPtr, std::less<>> metrics_;
};

}  // namespace keelson::monitoring::metrics
