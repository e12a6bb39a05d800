/*
 * Files metrics under unique names in a sorted map guarded by one mutex. Lookups and changes hold
 * the lock throughout, whereas Each calls out on a copy after releasing it, so its callback, and
 * the health checks that RunHealthchecks runs through it, can use the registry themselves.
 */
#include "keelson/monitoring/metrics/registry.h"

#include <vector>

#include "base/format.h"

namespace keelson::monitoring::metrics {

MetricPtr MetricOrFactory::Get() const {
  if (const auto* f = std::get_if<std::function<MetricPtr()>>(&v_)) return (*f)();
  return std::get<MetricPtr>(v_);
}

void StandardRegistry::Each(const std::function<void(const std::string&, const MetricPtr&)>& f) const {
  std::vector<std::pair<std::string, MetricPtr>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(metrics_.begin(), metrics_.end());
  }
  for (const auto& [name, m] : copy) f(name, m);
}

MetricPtr StandardRegistry::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = metrics_.find(name);
  return it == metrics_.end() ? nullptr : it->second;
}

MetricPtr StandardRegistry::GetOrRegister(std::string_view name, const MetricOrFactory& m) {
  std::lock_guard lock(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) return it->second;
  // A factory runs here with mu_ held, so it must not call back into this registry.
  MetricPtr metric = m.Get();
  metrics_.emplace(std::string(name), metric);
  return metric;
}

base::Status StandardRegistry::Register(std::string_view name, const MetricOrFactory& m) {
  std::lock_guard lock(mu_);
  // Tested before Get, so a refused name never runs the factory.
  if (metrics_.contains(name)) return base::Unexpected(base::Sprintf("duplicate metric: %v", name));
  metrics_.emplace(std::string(name), m.Get());
  return {};
}

void StandardRegistry::RunHealthchecks() {
  Each([](const std::string&, const MetricPtr& m) {
    // Metrics of other kinds give a null pointer and are skipped.
    if (auto* h = dynamic_cast<Healthcheck*>(m.get())) h->Check();
  });
}

void StandardRegistry::Unregister(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) metrics_.erase(it);
}

void StandardRegistry::UnregisterAll() {
  std::lock_guard lock(mu_);
  metrics_.clear();
}

}  // namespace keelson::monitoring::metrics
