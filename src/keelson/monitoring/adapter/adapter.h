#pragma once

// Makes metrics kept in the objects of the metrics library visible in a
// monitoring registry. Every metric registered through an adapter passes a
// chain of filters: an accepted one is wrapped as a monitoring variable and
// added to the adapter's registry, possibly under a changed name; an ignored
// one is kept only in a private shadow registry of the library, so the owner
// still finds it there.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/monitoring/metrics/metrics.h"
#include "keelson/monitoring/registry.h"

namespace keelson::monitoring::adapter {

// The operation a filter is asked about.
enum class Kind : std::uint8_t { kndFind = 0, kndAdd = 1, kndRemove = 2 };
// A filter's verdict.
enum class Action : std::uint8_t { actIgnore = 0, actAccept = 1 };

struct State {
  Kind kind = Kind::kndFind;
  Action action = Action::actIgnore;
  Mode mode = Mode::Full;
  std::shared_ptr<Registry> reg;
  std::string name;
  metrics::MetricPtr metric;  // null for lookups
};

using VarFilter = std::function<State(State)>;

struct MetricFilters {
  std::vector<VarFilter> filters;
};

// An option that amends a filter list.
using MetricFilter = std::function<void(MetricFilters&)>;

// Appends the accepting filter.
const MetricFilter& Accept();
// Name filters that lower-case or upper-case the name, letters of every script.
const MetricFilter& ToLowerName();
const MetricFilter& ToUpperName();
// Appends the filter that swaps an ignored metric of a standard kind for the
// no-op metric of the same kind, so that its updates cost nothing.
const MetricFilter& MetricsNilify();
// Appends a filter that replaces the name by f(name).
MetricFilter ModifyName(std::function<std::string(std::string_view)> f);

// The wrapped metrics: monitoring variables over a library metric.
class AdaptedMetric {
 public:
  virtual ~AdaptedMetric() = default;
  virtual metrics::MetricPtr Wrapped() const = 0;
};

class MetricsRegistryAdapter {
 public:
  MetricsRegistryAdapter(std::shared_ptr<Registry> reg, std::optional<MetricFilters> filters);

  // Fails with "metric '<name>' already registered" when the name is found
  // in the adapter's registry (after the filters) or in the shadow registry.
  // A metric given as a constructor is built once here.
  base::Status Register(std::string_view name, const metrics::MetricOrFactory& metric);

  // The library metric under the name: the one inside an accepted wrapper,
  // or the one in the shadow registry; null when there is none.
  metrics::MetricPtr Get(std::string_view name) const;

  const std::shared_ptr<Registry>& GetRegistry() const { return reg_; }

 private:
  struct Found {
    metrics::MetricPtr metric;
    std::shared_ptr<Var> var;  // a plain variable under an accepted name
  };

  State StateWith(Kind kind, std::string_view name, metrics::MetricPtr metric) const;
  std::shared_ptr<Var> Find(std::string_view name) const;
  Found Lookup(std::string_view name) const;
  metrics::MetricPtr DoRegister(std::string_view name, const metrics::MetricOrFactory& metric);

  mutable std::mutex mu_;
  const std::shared_ptr<Registry> reg_;
  const std::optional<MetricFilters> filters_;
  metrics::StandardRegistry shadow_;
};

// Creates the child registry name of parent (a used name is a programming
// error) and an adapter over it with an empty shadow registry.
std::unique_ptr<MetricsRegistryAdapter> NewMetricsAdapter(Registry& parent, std::string_view name,
                                                          std::initializer_list<MetricFilter> filters = {});

// No list for no options; otherwise a new list with each option applied.
std::optional<MetricFilters> MakeFilters(std::initializer_list<MetricFilter> filters);

// The wrapper of a standard counter, gauge, float gauge, functional gauge,
// functional float gauge, histogram or meter; null for any other metric.
std::shared_ptr<Var> WrapMetric(const metrics::MetricPtr& m);

}  // namespace keelson::monitoring::adapter
