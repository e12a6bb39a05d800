/*
 * Sends each lookup and each registration through the filter chain, and lets the resulting verdict
 * choose between the monitoring registry and the shadow registry. Both operations build their
 * State in StateWith, so a renaming filter acts on them alike. Register and Get take the mutex;
 * Find, Lookup and DoRegister do not lock and rely on their caller holding it. WrapMetric turns an
 * accepted metric into a variable, and Lookup undoes that for the owner.
 */
#include "keelson/monitoring/adapter/adapter.h"

#include "base/format.h"
#include "base/unicase.h"
#include "keelson/monitoring/adapter/wrappers.h"
#include "keelson/monitoring/vars.h"

namespace keelson::monitoring::adapter {

namespace {

namespace m = metrics;

// The option keeps its own filter and copies it into each list, so one shared option, such as the
// static in Accept, can serve many adapters.
MetricFilter WithVarFilter(VarFilter f) {
  return [f = std::move(f)](MetricFilters& list) { list.filters.push_back(f); };
}

// Replaces only the pointer it is given; the original object is untouched and its other owners
// keep it. The result tells the chain in Nilify to stop.
template <class Standard, class Nil>
bool SwapFor(m::MetricPtr& metric) {
  if (!std::dynamic_pointer_cast<Standard>(metric)) return false;
  metric = std::make_shared<Nil>();
  return true;
}

// Judges the action as it stands at this point of the chain, so after Accept it changes nothing.
// Lookups carry no metric and pass through. Kinds not listed, such as functional gauges, stay as
// they are.
State Nilify(State st) {
  if (st.action != Action::actIgnore || !st.metric) return st;
  (void)(SwapFor<m::StandardGaugeFloat64, m::NilGaugeFloat64>(st.metric) ||
         SwapFor<m::StandardTimer, m::NilTimer>(st.metric) || SwapFor<m::StandardMeter, m::NilMeter>(st.metric) ||
         SwapFor<m::StandardHealthcheck, m::NilHealthcheck>(st.metric) ||
         SwapFor<m::StandardHistogram, m::NilHistogram>(st.metric) ||
         SwapFor<m::StandardCounter, m::NilCounter>(st.metric) || SwapFor<m::StandardEWMA, m::NilEWMA>(st.metric) ||
         SwapFor<m::StandardGauge, m::NilGauge>(st.metric));
  return st;
}

// Ends the group however the visit leaves.
struct GroupGuard {
  Visitor& v;
  ~GroupGuard() { v.OnRegistryFinished(); }
};

}  // namespace

const MetricFilter& Accept() {
  static const MetricFilter f = WithVarFilter([](State st) {
    st.action = Action::actAccept;
    return st;
  });
  return f;
}

// The function sees the name as left by earlier filters. It runs for lookups as well as additions,
// so it must give the same result for the same name, or a registered metric is not found again.
MetricFilter ModifyName(std::function<std::string(std::string_view)> fn) {
  return WithVarFilter([fn = std::move(fn)](State st) {
    st.name = fn(st.name);
    return st;
  });
}

const MetricFilter& ToLowerName() {
  static const MetricFilter f = ModifyName([](std::string_view s) { return base::UnicodeLower(s); });
  return f;
}

const MetricFilter& ToUpperName() {
  static const MetricFilter f = ModifyName([](std::string_view s) { return base::UnicodeUpper(s); });
  return f;
}

const MetricFilter& MetricsNilify() {
  static const MetricFilter f = WithVarFilter(Nilify);
  return f;
}

// With no list, StateWith leaves the action at ignore and every metric goes to the shadow
// registry.
std::optional<MetricFilters> MakeFilters(std::initializer_list<MetricFilter> filters) {
  if (filters.size() == 0) return std::nullopt;
  MetricFilters list;
  for (const auto& f : filters) f(list);
  return list;
}

void AdaptedHistogram::Visit(Mode, Visitor& v) {
  v.OnRegistryStart();
  GroupGuard guard{v};
  // The order fixes the indexes used below: 0.5 is ps[0], reported as median, and 0.999 is ps[4].
  static constexpr double kPercentiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};
  const auto ps = m_->Snapshot().Percentiles(kPercentiles);
  ReportInt(v, "count", m_->Count());
  ReportInt(v, "min", m_->Min());
  ReportInt(v, "max", m_->Max());
  ReportFloat(v, "mean", m_->Mean());
  ReportFloat(v, "stddev", m_->StdDev());
  ReportFloat(v, "median", ps[0]);
  ReportFloat(v, "p75", ps[1]);
  ReportFloat(v, "p95", ps[2]);
  ReportFloat(v, "p99", ps[3]);
  ReportFloat(v, "p999", ps[4]);
}

std::shared_ptr<Var> WrapMetric(const m::MetricPtr& metric) {
  // Exact kinds only: every class named here is final.
  if (auto c = std::dynamic_pointer_cast<m::StandardCounter>(metric)) return std::make_shared<AdaptedCounter>(c);
  if (auto g = std::dynamic_pointer_cast<m::StandardGauge>(metric)) return std::make_shared<AdaptedGauge>(g);
  if (auto g = std::dynamic_pointer_cast<m::StandardGaugeFloat64>(metric)) {
    return std::make_shared<AdaptedGaugeFloat64>(g);
  }
  if (auto g = std::dynamic_pointer_cast<m::FunctionalGauge>(metric)) return std::make_shared<AdaptedFuncGauge>(g);
  if (auto g = std::dynamic_pointer_cast<m::FunctionalGaugeFloat64>(metric)) {
    return std::make_shared<AdaptedFuncGaugeFloat>(g);
  }
  if (auto h = std::dynamic_pointer_cast<m::StandardHistogram>(metric)) return std::make_shared<AdaptedHistogram>(h);
  if (auto mt = std::dynamic_pointer_cast<m::StandardMeter>(metric)) return std::make_shared<AdaptedMeter>(mt);
  // Timers, no-op metrics and a null pointer end here.
  return nullptr;
}

MetricsRegistryAdapter::MetricsRegistryAdapter(std::shared_ptr<Registry> reg, std::optional<MetricFilters> filters)
    : reg_(std::move(reg)), filters_(std::move(filters)) {}

// Starts from ignore, so a metric is accepted only if some filter says so. Each filter receives
// the state the previous one returned.
State MetricsRegistryAdapter::StateWith(Kind kind, std::string_view name, m::MetricPtr metric) const {
  State st{.kind = kind,
           .action = Action::actIgnore,
           .mode = Mode::Full,
           .reg = reg_,
           .name = std::string(name),
           .metric = std::move(metric)};
  if (filters_) {
    for (const auto& f : filters_->filters) st = f(std::move(st));
  }
  return st;
}

std::shared_ptr<Var> MetricsRegistryAdapter::Find(std::string_view name) const {
  const State st = StateWith(Kind::kndFind, name, nullptr);
  if (st.action == Action::actIgnore) return nullptr;
  // Searches under the filtered name: with a lower-casing filter, "HITS" finds "hits".
  return reg_->Get(st.name);
}

MetricsRegistryAdapter::Found MetricsRegistryAdapter::Lookup(std::string_view name) const {
  auto v = Find(name);
  // The shadow registry is keyed by the caller's own name, not the filtered one, as in DoRegister.
  if (!v) return {shadow_.Get(name), nullptr};
  if (auto* a = dynamic_cast<AdaptedMetric*>(v.get())) return {a->Wrapped(), nullptr};
  // A variable that wraps no library metric blocks registration under its name, yet Get returns
  // null for it.
  return {nullptr, std::move(v)};
}

m::MetricPtr MetricsRegistryAdapter::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  return Lookup(name).metric;
}

base::Status MetricsRegistryAdapter::Register(std::string_view name, const m::MetricOrFactory& metric) {
  // Held over both the lookup and the addition; otherwise two threads could find the same name
  // free and both add it.
  std::lock_guard lock(mu_);
  if (auto found = Lookup(name); found.metric || found.var) {
    return base::Unexpected(base::Sprintf("metric '%v' already registered", name));
  }
  DoRegister(name, metric);
  return {};
}

m::MetricPtr MetricsRegistryAdapter::DoRegister(std::string_view name, const m::MetricOrFactory& metric) {
  const State st = StateWith(Kind::kndAdd, name, metric.Get());
  if (st.action == Action::actIgnore) return shadow_.GetOrRegister(name, st.metric);
  // An accepted metric without a wrapper is stored in neither registry, so its name stays free and
  // Register still succeeds.
  if (auto wrapped = WrapMetric(st.metric)) reg_->Add(st.name, std::move(wrapped), st.mode);
  return st.metric;
}

std::unique_ptr<MetricsRegistryAdapter> NewMetricsAdapter(Registry& parent, std::string_view name,
                                                          std::initializer_list<MetricFilter> filters) {
  auto reg = parent.NewRegistry(name, {IgnorePublishExpvar});
  return std::make_unique<MetricsRegistryAdapter>(std::move(reg), MakeFilters(filters));
}

}  // namespace keelson::monitoring::adapter
