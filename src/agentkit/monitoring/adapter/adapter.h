#pragma once

// A metrics-library registry that exposes chosen metrics in agentkit's
// monitoring tree. Every name passes an ordered filter list: an accepted
// metric (possibly renamed) becomes a variable of the adapter's agentkit
// registry; any other stays in a private shadow registry, where a nilify
// filter may have swapped it for the no-op metric of its kind.
//
// The Kafka client's registry is KafkaMetricsAdapter(): its byte totals
// become keelson.outputs.kafka.bytes_read and bytes_write in agentkit's
// Default tree, and every other metric of the client is a no-op.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/logp/logp.h"
#include "agentkit/monitoring/monitoring.h"
#include "base/error.h"
#include "keelson/monitoring/metrics/metrics.h"

namespace agentkit::monitoring::adapter {

namespace metrics = keelson::monitoring::metrics;

enum class Kind : std::uint8_t { kndFind = 0, kndAdd = 1, kndRemove = 2 };
enum class Action : std::uint8_t { actIgnore = 0, actAccept = 1 };

struct State {
  Kind kind = Kind::kndFind;
  Action action = Action::actIgnore;
  Mode mode = Mode::Full;
  std::shared_ptr<Registry> reg;
  std::string name;
  metrics::MetricPtr metric;  // null for look-ups and removals
};

using VarFilter = std::function<State(State)>;

struct MetricFilters {
  std::vector<VarFilter> filters;
};
using MetricFilter = std::function<void(MetricFilters&)>;

const MetricFilter& Accept();
const MetricFilter& ToLowerName();
const MetricFilter& ToUpperName();
// Swaps an ignored standard counter, gauge, float gauge, histogram, meter,
// timer, EWMA or health check for the no-op metric of its kind.
const MetricFilter& MetricsNilify();
MetricFilter ModifyName(std::function<std::string(std::string_view)> f);
// Accepts exactly the name from, exposed as to.
MetricFilter Rename(std::string from, std::string to);

// The variables over library metrics; Wrapped gives the metric back.
class MetricsWrapper {
 public:
  virtual ~MetricsWrapper() = default;
  virtual metrics::MetricPtr Wrapped() const = 0;
};

class MetricsRegistryAdapter final : public metrics::Registry {
 public:
  MetricsRegistryAdapter(std::shared_ptr<monitoring::Registry> reg, std::optional<MetricFilters> filters);

  // The shadow registry only.
  void Each(const std::function<void(const std::string&, const metrics::MetricPtr&)>& f) const override;
  std::map<std::string, metrics::MetricPtr> GetAll() const;
  // The accepted metric under the filtered name, else the shadow registry's.
  metrics::MetricPtr Get(std::string_view name) const override;
  metrics::MetricPtr GetOrRegister(std::string_view name, const metrics::MetricOrFactory& m) override;
  // "metric '<name>' already registered" when Get finds the name.
  base::Status Register(std::string_view name, const metrics::MetricOrFactory& m) override;
  void RunHealthchecks() override {}
  // Removes the filtered name from the agentkit registry and the name from
  // the shadow registry.
  void Unregister(std::string_view name) override;
  void UnregisterAll() override;

  const std::shared_ptr<monitoring::Registry>& GetRegistry() const { return reg_; }

 private:
  State stateWith(Kind kind, std::string_view name, metrics::MetricPtr metric) const;
  metrics::MetricPtr get(std::string_view name) const;
  metrics::MetricPtr doRegister(std::string_view name, const metrics::MetricOrFactory& m);

  mutable std::mutex mu_;
  logp::Logger log_;
  const std::shared_ptr<monitoring::Registry> reg_;
  const std::optional<MetricFilters> filters_;
  metrics::StandardRegistry shadow_;
};

// None for no filters; otherwise each filter appended in order.
std::optional<MetricFilters> MakeFilters(std::initializer_list<MetricFilter> filters);

// The variable wrapping a standard counter, gauge, float gauge, functional
// gauge, functional float gauge, histogram or meter; null for other kinds.
std::shared_ptr<Var> WrapMetric(const metrics::MetricPtr& m);

// A child registry name of parent (publishing off) and an adapter over it.
std::shared_ptr<MetricsRegistryAdapter> NewMetricsAdapter(monitoring::Registry& parent, std::string_view name,
                                                          std::initializer_list<MetricFilter> filters = {});

// An adapter over the registry at name in parent, made when missing. Adapters
// over one registry share what they expose. Lookup and creation are one step
// for all adapters of the process; a variable that is not a registry under
// the name is a programming error.
std::shared_ptr<MetricsRegistryAdapter> GetMetricsAdapter(monitoring::Registry& parent, std::string_view name,
                                                          std::initializer_list<MetricFilter> filters = {});

// GetMetricsAdapter(Default(), "keelson.outputs.kafka") with the filters
// Rename("incoming-byte-rate", "bytes_read"), Rename("outgoing-byte-rate",
// "bytes_write") and MetricsNilify(), in that order.
std::shared_ptr<MetricsRegistryAdapter> KafkaMetricsAdapter();

}  // namespace agentkit::monitoring::adapter
