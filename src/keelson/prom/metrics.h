#pragma once

// The agent's own Prometheus metrics: the durations of calls to outside
// services and four per-task gauges, in the process registry that the stats
// endpoint serves at "/metrics".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/prom/client.h"

namespace keelson::prom {

inline constexpr std::string_view kNamespace = "skerry";

// The process registry; the five metrics below are in it from start-up.
Registry& DefaultRegistry();
// The exposition of DefaultRegistry().
std::string DefaultText();

// Labels task_id, service, func, status; the default buckets.
HistogramVec& ExternalAPIDurationSeconds();
// Label task_id.
GaugeVec& KroRouterRequestBatchGauge();
GaugeVec& KroRouterRequestBatchSizeGauge();
// Labels task_id, name.
GaugeVec& HarvesterStatGauge();
// Label task_id.
GaugeVec& MemQueueCurrentSizeGauge();

// Records one call that started at st: status "500" when the call failed,
// "200" otherwise. Callers take st just before the call and report right
// after it.
void ReportExternalAPIDuration(std::chrono::steady_clock::time_point st, std::string_view task_id,
                               std::string_view service, std::string_view function,
                               const std::optional<base::Error>& err,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace keelson::prom
