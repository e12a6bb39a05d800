/*
 * Routes metrics registered through the metrics library either into an agentkit registry or into a
 * private shadow registry. A registration runs the filters over a State; an accepted metric is
 * wrapped as a Var and added under the filtered name, and an ignored one goes to the shadow under
 * its original name. Look-ups and removals run the same filters, so they arrive at the same name.
 * Public methods that look up or change entries take the adapter's mutex, and registration then
 * takes a process-wide one as well, because several adapters may share one agentkit registry.
 */
#include "agentkit/monitoring/adapter/adapter.h"

#include "base/format.h"
#include "base/unicase.h"

namespace agentkit::monitoring::adapter {
namespace {

namespace m = metrics;

// Serialises registry creation and look-up-with-insertion across adapters.
std::mutex& sharedLock() {
  static std::mutex mu;
  return mu;
}

// Returns a function that appends a copy of f to a list, so one MetricFilter, such as the static
// ones below, can be put into many lists.
MetricFilter withVarFilter(VarFilter f) {
  return [f = std::move(f)](MetricFilters& list) { list.filters.push_back(f); };
}

// Replaces metric only when its concrete type is Standard; the result tells the caller's chain
// whether to go on trying.
template <class Standard, class Nil>
bool swapFor(m::MetricPtr& metric) {
  if (!std::dynamic_pointer_cast<Standard>(metric)) return false;
  metric = std::make_shared<Nil>();
  return true;
}

// Acts on the action decided so far, so it belongs after the filters that accept. The null check
// covers look-ups and removals, which carry no metric. The || chain stops at the first swap, and a
// kind not listed, such as a functional gauge, passes unchanged.
State nilify(State st) {
  if (st.action != Action::actIgnore || !st.metric) return st;
  (void)(swapFor<m::StandardCounter, m::NilCounter>(st.metric) || swapFor<m::StandardGauge, m::NilGauge>(st.metric) ||
         swapFor<m::StandardGaugeFloat64, m::NilGaugeFloat64>(st.metric) ||
         swapFor<m::StandardHistogram, m::NilHistogram>(st.metric) ||
         swapFor<m::StandardMeter, m::NilMeter>(st.metric) || swapFor<m::StandardTimer, m::NilTimer>(st.metric) ||
         swapFor<m::StandardEWMA, m::NilEWMA>(st.metric) ||
         swapFor<m::StandardHealthcheck, m::NilHealthcheck>(st.metric));
  return st;
}

// Holds the metric by shared pointer, so the exposed variable and the library's user work on one
// live object. Wrapped lets get find that object again through the agentkit registry.
template <class M>
class Wrapper : public Var, public MetricsWrapper {
 public:
  explicit Wrapper(std::shared_ptr<M> metric) : m_(std::move(metric)) {}
  m::MetricPtr Wrapped() const override { return m_; }

 protected:
  std::shared_ptr<M> m_;
};

// Read chooses which number stands for the metric: Count for counters and meters, Value for
// gauges. A meter marked with 1500 thus reports the total 1500 and not a rate.
template <class M, class Read>
class IntWrapper final : public Wrapper<M> {
 public:
  using Wrapper<M>::Wrapper;
  void Visit(Mode, Visitor& v) override { v.OnInt(Read{}(*this->m_)); }
};

template <class M>
class FloatWrapper final : public Wrapper<M> {
 public:
  using Wrapper<M>::Wrapper;
  void Visit(Mode, Visitor& v) override { v.OnFloat(this->m_->Value()); }
};

struct ReadCount {
  template <class M>
  std::int64_t operator()(const M& m) const {
    return m.Count();
  }
};
struct ReadValue {
  template <class M>
  std::int64_t operator()(const M& m) const {
    return m.Value();
  }
};

// A group: count, min, max, mean and stddev read from the histogram, the
// percentiles from one snapshot.
class HistogramWrapper final : public Wrapper<m::StandardHistogram> {
 public:
  using Wrapper::Wrapper;
  void Visit(Mode, Visitor& v) override {
    static constexpr double kPercentiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};
    // The start and finish calls must enclose the members: KeyValueVisitor drops the group's own
    // key on finish, and until then members are named below it, as in "lat.count".
    v.OnRegistryStart();
    // The results come in the order of kPercentiles, so ps[0] is the median and ps[4] is p999; a
    // change to the array must be matched in the reads below.
    const auto ps = m_->Snapshot().Percentiles(kPercentiles);
    auto i = [&](std::string_view k, std::int64_t x) {
      v.OnKey(k);
      v.OnInt(x);
    };
    auto f = [&](std::string_view k, double x) {
      v.OnKey(k);
      v.OnFloat(x);
    };
    i("count", m_->Count());
    i("min", m_->Min());
    i("max", m_->Max());
    f("mean", m_->Mean());
    f("stddev", m_->StdDev());
    f("median", ps[0]);
    f("p75", ps[1]);
    f("p95", ps[2]);
    f("p99", ps[3]);
    f("p999", ps[4]);
    v.OnRegistryFinished();
  }
};

}  // namespace

const MetricFilter& Accept() {
  static const MetricFilter f = withVarFilter([](State st) {
    st.action = Action::actAccept;
    return st;
  });
  return f;
}

// Changes only the name and leaves the action alone, so on its own it exposes nothing. Ignored
// metrics keep their original name in the shadow registry.
MetricFilter ModifyName(std::function<std::string(std::string_view)> fn) {
  return withVarFilter([fn = std::move(fn)](State st) {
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
  static const MetricFilter f = withVarFilter(nilify);
  return f;
}

// Compares with the name as earlier filters left it: after ToLowerName, from must be lower case.
// The match is exact, so a longer name that starts with from is not accepted.
MetricFilter Rename(std::string from, std::string to) {
  return withVarFilter([from = std::move(from), to = std::move(to)](State st) {
    if (st.name == from) {
      st.name = to;
      st.action = Action::actAccept;
    }
    return st;
  });
}

// With no filters stateWith leaves the action at actIgnore, and so everything lands in the shadow
// registry.
std::optional<MetricFilters> MakeFilters(std::initializer_list<MetricFilter> filters) {
  if (filters.size() == 0) return std::nullopt;
  MetricFilters list;
  for (const auto& f : filters) f(list);
  return list;
}

// Tests concrete types one by one. Null, for instance for a timer or a no-op metric, means that
// the metric cannot be exposed; doRegister then adds nothing.
std::shared_ptr<Var> WrapMetric(const m::MetricPtr& metric) {
  if (auto c = std::dynamic_pointer_cast<m::StandardCounter>(metric)) {
    return std::make_shared<IntWrapper<m::StandardCounter, ReadCount>>(c);
  }
  if (auto g = std::dynamic_pointer_cast<m::StandardGauge>(metric)) {
    return std::make_shared<IntWrapper<m::StandardGauge, ReadValue>>(g);
  }
  if (auto g = std::dynamic_pointer_cast<m::StandardGaugeFloat64>(metric)) {
    return std::make_shared<FloatWrapper<m::StandardGaugeFloat64>>(g);
  }
  if (auto g = std::dynamic_pointer_cast<m::FunctionalGauge>(metric)) {
    return std::make_shared<IntWrapper<m::FunctionalGauge, ReadValue>>(g);
  }
  if (auto g = std::dynamic_pointer_cast<m::FunctionalGaugeFloat64>(metric)) {
    return std::make_shared<FloatWrapper<m::FunctionalGaugeFloat64>>(g);
  }
  if (auto h = std::dynamic_pointer_cast<m::StandardHistogram>(metric)) return std::make_shared<HistogramWrapper>(h);
  if (auto mt = std::dynamic_pointer_cast<m::StandardMeter>(metric)) {
    return std::make_shared<IntWrapper<m::StandardMeter, ReadCount>>(mt);
  }
  return nullptr;
}

MetricsRegistryAdapter::MetricsRegistryAdapter(std::shared_ptr<monitoring::Registry> reg,
                                               std::optional<MetricFilters> filters)
    : log_(logp::NewLogger("monitoring")), reg_(std::move(reg)), filters_(std::move(filters)) {}

// Starts from actIgnore, so a metric is exposed only if a filter accepts it. Each filter gets the
// state the previous one returned. In the Kafka adapter "incoming-byte-rate" comes out accepted as
// "bytes_read", while "request-rate" keeps its name and stays ignored.
State MetricsRegistryAdapter::stateWith(Kind kind, std::string_view name, m::MetricPtr metric) const {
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

// Expects mu_ to be held by the caller and must not lock it, since std::mutex is not recursive.
m::MetricPtr MetricsRegistryAdapter::get(std::string_view name) const {
  const State st = stateWith(Kind::kndFind, name, nullptr);
  if (st.action == Action::actAccept) {
    auto found = reg_->Find(st.name);
    // Find can fail, or succeed with a null variable; both fall through to the shadow registry, as
    // does a variable that is not one of the wrappers here.
    if (found && *found) {
      if (auto* w = dynamic_cast<MetricsWrapper*>(found->get())) return w->Wrapped();
    }
  }
  return shadow_.Get(name);
}

void MetricsRegistryAdapter::Each(const std::function<void(const std::string&, const m::MetricPtr&)>& f) const {
  shadow_.Each(f);
}

std::map<std::string, m::MetricPtr> MetricsRegistryAdapter::GetAll() const {
  std::map<std::string, m::MetricPtr> out;
  shadow_.Each([&](const std::string& n, const m::MetricPtr& metric) { out.emplace(n, metric); });
  return out;
}

m::MetricPtr MetricsRegistryAdapter::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  return get(name);
}

m::MetricPtr MetricsRegistryAdapter::GetOrRegister(std::string_view name, const m::MetricOrFactory& metric) {
  std::lock_guard lock(mu_);
  // Look-up and insertion must be one step across adapters: two of them over one registry could
  // otherwise both miss the name, and the second Add would stop the process. Taken after mu_, in
  // the same order as in Register.
  std::lock_guard shared(sharedLock());
  if (auto found = get(name)) return found;
  return doRegister(name, metric);
}

base::Status MetricsRegistryAdapter::Register(std::string_view name, const m::MetricOrFactory& metric) {
  std::lock_guard lock(mu_);
  std::lock_guard shared(sharedLock());
  if (get(name)) return base::Unexpected(base::Sprintf("metric '%v' already registered", name));
  doRegister(name, metric);
  return {};
}

m::MetricPtr MetricsRegistryAdapter::doRegister(std::string_view name, const m::MetricOrFactory& metric) {
  // The metric is obtained before the filters run because they may replace it. Callers look the
  // name up first, so a factory is not run for a name already present.
  const State st = stateWith(Kind::kndAdd, name, metric.Get());
  if (st.action == Action::actIgnore) return shadow_.GetOrRegister(name, st.metric);
  // An accepted metric without a wrapper is returned but kept in neither registry, so a later
  // look-up does not find it.
  if (auto wrapped = WrapMetric(st.metric)) reg_->Add(st.name, std::move(wrapped), st.mode);
  return st.metric;
}

void MetricsRegistryAdapter::Unregister(std::string_view name) {
  std::lock_guard lock(mu_);
  // The filters translate the name as they did on registration: removing "incoming-byte-rate"
  // takes out "bytes_read".
  const State st = stateWith(Kind::kndRemove, name, nullptr);
  reg_->Remove(st.name);
  shadow_.Unregister(name);
}

void MetricsRegistryAdapter::UnregisterAll() {
  std::lock_guard lock(mu_);
  shadow_.UnregisterAll();
  // Clear drops what other adapters over the same registry exposed too, but not their shadows. A
  // refusal, as for a publishing registry, is only logged.
  if (auto st = reg_->Clear(); !st) log_.Errorf("Failed to clear registry: %+v", st.error());
}

std::shared_ptr<MetricsRegistryAdapter> NewMetricsAdapter(monitoring::Registry& parent, std::string_view name,
                                                          std::initializer_list<MetricFilter> filters) {
  auto reg = parent.NewRegistry(name, {IgnorePublishExpvar});
  return std::make_shared<MetricsRegistryAdapter>(std::move(reg), MakeFilters(filters));
}

std::shared_ptr<MetricsRegistryAdapter> GetMetricsAdapter(monitoring::Registry& parent, std::string_view name,
                                                          std::initializer_list<MetricFilter> filters) {
  // Held across Find and creation so that two callers cannot both create the registry.
  // NewMetricsAdapter must therefore not take this lock itself.
  std::lock_guard shared(sharedLock());
  auto found = parent.Find(name);
  // A failed Find counts as missing too, since an absent earlier segment of a dotted name is
  // reported as an error.
  if (!found || !*found) return NewMetricsAdapter(parent, name, filters);
  auto reg = std::dynamic_pointer_cast<monitoring::Registry>(*found);
  if (!reg) base::Panic(base::Sprintf("variable %v is no registry", name));
  return std::make_shared<MetricsRegistryAdapter>(std::move(reg), MakeFilters(filters));
}

std::shared_ptr<MetricsRegistryAdapter> KafkaMetricsAdapter() {
  // MetricsNilify has to come last: placed first, it would turn the byte meters into no-ops before
  // Rename could accept them.
  return GetMetricsAdapter(Default(), "keelson.outputs.kafka",
                           {Rename("incoming-byte-rate", "bytes_read"), Rename("outgoing-byte-rate", "bytes_write"),
                            MetricsNilify()});
}

}  // namespace agentkit::monitoring::adapter
