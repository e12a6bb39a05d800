/*
 * Holds the process-wide registry and its five metrics in one lazily built static object, and
 * serves them through accessor functions. The first call of M() constructs the metrics and
 * registers them; an accessor then returns a reference into that object. ReportExternalAPIDuration
 * turns a pair of time points into one histogram observation, and DefaultText gathers the registry
 * and formats the result.
 */
#include "keelson/prom/metrics.h"

namespace keelson::prom {

namespace {

// The registry and the members here share ownership of the collectors, so references from the
// accessors stay valid while the static object lives.
struct SkerryMetrics {
  Registry registry;
  std::shared_ptr<HistogramVec> external_api_duration = std::make_shared<HistogramVec>(
      HistogramOpts{{.Namespace = std::string(kNamespace),
                     .Name = "external_api_duration_seconds",
                     .Help = "external api duration"}},
      std::vector<std::string>{"task_id", "service", "func", "status"});
  std::shared_ptr<GaugeVec> kro_batch = std::make_shared<GaugeVec>(
      Opts{.Namespace = std::string(kNamespace), .Name = "kro_router_request_batch", .Help = "kro router request batch"},
      std::vector<std::string>{"task_id"});
  std::shared_ptr<GaugeVec> kro_batch_size = std::make_shared<GaugeVec>(
      Opts{.Namespace = std::string(kNamespace),
           .Name = "kro_router_request_batch_size",
           .Help = "kro router request batch size"},
      std::vector<std::string>{"task_id"});
  std::shared_ptr<GaugeVec> harvester_stat = std::make_shared<GaugeVec>(
      Opts{.Namespace = std::string(kNamespace), .Name = "harvester_stat", .Help = "harvester stat info"},
      std::vector<std::string>{"task_id", "name"});
  std::shared_ptr<GaugeVec> mem_queue_size = std::make_shared<GaugeVec>(
      Opts{.Namespace = std::string(kNamespace), .Name = "mem_queue_current_size", .Help = "mem queue current size"},
      std::vector<std::string>{"task_id"});

  SkerryMetrics() {
    registry.MustRegister(external_api_duration);
    registry.MustRegister(kro_batch);
    registry.MustRegister(kro_batch_size);
    registry.MustRegister(harvester_stat);
    registry.MustRegister(mem_queue_size);
  }
};

// A function-local static is initialised once even when several threads arrive together, and it is
// ready for static initialisers elsewhere that run before kRegistered.
SkerryMetrics& M() {
  static SkerryMetrics m;
  return m;
}

// Registered when the program starts, whoever touches them first.
[[maybe_unused]] const bool kRegistered = (M(), true);

}  // namespace

Registry& DefaultRegistry() { return M().registry; }

std::string DefaultText() {
  const auto families = DefaultRegistry().Gather();
  return WriteText(families);
}

HistogramVec& ExternalAPIDurationSeconds() { return *M().external_api_duration; }
GaugeVec& KroRouterRequestBatchGauge() { return *M().kro_batch; }
GaugeVec& KroRouterRequestBatchSizeGauge() { return *M().kro_batch_size; }
GaugeVec& HarvesterStatGauge() { return *M().harvester_stat; }
GaugeVec& MemQueueCurrentSizeGauge() { return *M().mem_queue_size; }

void ReportExternalAPIDuration(std::chrono::steady_clock::time_point st, std::string_view task_id,
                               std::string_view service, std::string_view function,
                               const std::optional<base::Error>& err, std::chrono::steady_clock::time_point now) {
  const std::string_view status = err ? "500" : "200";
  // The values follow the label order of the vector: task_id, service, func, status. Success and
  // failure land in separate children.
  auto& child = ExternalAPIDurationSeconds().WithLabelValues({task_id, service, function, status});
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - st).count();
  // Whole seconds and the remainder are converted apart: 12.5 s is 12 plus 500,000,000 / 1e9, and
  // 30 ms is 0 plus 0.03.
  const auto whole = ns / 1'000'000'000;
  const auto rest = ns % 1'000'000'000;
  child.Observe(static_cast<double>(whole) + static_cast<double>(rest) / 1e9);
}

}  // namespace keelson::prom
