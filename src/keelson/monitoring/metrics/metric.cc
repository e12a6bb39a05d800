/*
 * Refuses updates to gauges whose value comes from a function, and guards a health check's last
 * result with a mutex, where an empty err_ means healthy or not yet checked.
 */
#include "keelson/monitoring/metrics/metric.h"

namespace keelson::monitoring::metrics {

void FunctionalGauge::Update(std::int64_t) { base::Panic("Update called on a functional gauge"); }

void FunctionalGaugeFloat64::Update(double) { base::Panic("Update called on a functional float gauge"); }

std::optional<base::Error> StandardHealthcheck::Error() const {
  std::lock_guard lock(mu_);
  return err_;
}

void StandardHealthcheck::Healthy() {
  std::lock_guard lock(mu_);
  err_.reset();
}

void StandardHealthcheck::Unhealthy(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

}  // namespace keelson::monitoring::metrics
