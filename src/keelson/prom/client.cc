/*
 * Keeps labelled gauges and histograms and gathers them into sorted metric families. A vector maps
 * each set of label values to one child, created on first use and then shared by later callers
 * with the same values. Updates to a histogram touch only its atomics, while the vector's lock
 * guards the child map alone. Gather copies the collector list, asks each collector for its family
 * and drops the empty ones. Invalid names, labels or bucket bounds panic during construction,
 * whereas lookups and registration have both a variant that returns an error and one that panics.
 */
#include "keelson/prom/client.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/format.h"

namespace keelson::prom {

namespace {

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // Prometheus reserves label names that start with two underscores for internal use.
  if (n.empty() || n.starts_with("__")) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Length-prefixed, so no choice of values can make two sets collide.
void AppendKey(std::string& key, std::span<const std::string_view> values) {
  key.clear();
  for (auto v : values) {
    // Without the lengths, {"ab", "c"} and {"a", "bc"} would both give "abc"; with them the keys
    // start with 2 and 1 and differ.
    const auto n = static_cast<std::uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
  }
}

}  // namespace

// Empty parts leave no stray underscore: "a", "" and "b" give "a_b". An empty name gives an empty
// result whatever the prefixes are, which the vector's constructor then rejects as a metric name.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (auto part : {ns, subsystem}) {
    if (part.empty()) continue;
    out += part;
    out += '_';
  }
  out += name;
  return out;
}

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_->size() + 1]) {
  // The loop runs through size() inclusive, because the last slot counts values above every bound.
  for (std::size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Picks the first bucket whose bound is not below v, so bounds are inclusive. With bounds {1, 5},
// a 1 goes to slot 0, a 3 to slot 1 and a 9 to slot 2. The scan and the binary search agree on the
// slot; only the cost differs. Each observation raises one slot, and the running totals are left
// to Read.
void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  std::size_t i = 0;
  if (b.size() < 32) {
    while (i < b.size() && v > b[i]) ++i;
  } else {
    i = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Slots hold separate counts and the output needs running totals: slots 1, 1, 1 become buckets 1
// and 2 and a count of 3. The loads are relaxed and independent, so an observation made meanwhile
// may show in the count but not yet in the sum.
void Histogram::Read(Metric& out) const {
  const auto& b = *bounds_;
  out.buckets.clear();
  out.buckets.reserve(b.size());
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets.push_back({b[i], cumulative});
  }
  // The count is the +Inf bucket, so the two always agree.
  out.count = cumulative + counts_[b.size()].load(std::memory_order_relaxed);
  out.sum = sum_.load(std::memory_order_relaxed);
}

template <class Child>
MetricVec<Child>::MetricVec(const Opts& opts, std::vector<std::string> label_names, bool histogram)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(opts.Help),
      label_names_(std::move(label_names)) {
  if (!ValidMetricName(name_)) base::Panic(base::Sprintf("%q is not a valid metric name", name_));
  std::set<std::string_view> seen;
  for (const auto& l : label_names_) {
    // A histogram's exposed buckets carry their bound in the label "le", so a user label of that
    // name would clash with it.
    if (!ValidLabelName(l) || (histogram && l == "le")) {
      base::Panic(base::Sprintf("%q is not a valid label name for metric %v", l, name_));
    }
    if (!seen.insert(l).second) base::Panic(base::Sprintf("duplicate label name %q in metric %v", l, name_));
  }
}

template <class Child>
Child& MetricVec<Child>::GetOrCreate(std::span<const std::string_view> values) {
  // One buffer per thread keeps its capacity between calls, so a lookup that finds its child
  // normally allocates nothing. The map gets its own copy of the key on insertion.
  thread_local std::string key;
  AppendKey(key, values);
  {
    std::shared_lock lock(mu_);
    if (auto it = children_.find(std::string_view(key)); it != children_.end()) return *it->second.child;
  }
  std::unique_lock lock(mu_);
  // Looks again under the exclusive lock, since another thread may have added the same child after
  // the shared lock was released. Without this, a second child would be built for nothing.
  auto it = children_.find(std::string_view(key));
  if (it == children_.end()) {
    Entry e{std::vector<std::string>(values.begin(), values.end()), NewChild()};
    it = children_.emplace(key, std::move(e)).first;
  }
  return *it->second.child;
}

template <class Child>
base::Result<Child*> MetricVec<Child>::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  // GetOrCreate does not check the count itself, and CollectInto later indexes the stored values
  // by label name, so a short set must be stopped here.
  if (values.size() != label_names_.size()) {
    return base::Unexpected(base::Sprintf("inconsistent label cardinality for %v: expected %d label values but got %d",
                                          name_, label_names_.size(), values.size()));
  }
  return &GetOrCreate(values);
}

template <class Child>
Child& MetricVec<Child>::WithLabelValues(std::span<const std::string_view> values) {
  auto r = GetMetricWithLabelValues(values);
  if (!r) base::Panic(r.error().Text());
  return **r;
}

template <class Child>
base::Result<Child*> MetricVec<Child>::GetMetricWith(const Labels& labels) {
  if (labels.size() != label_names_.size()) {
    return base::Unexpected(base::Sprintf("inconsistent label cardinality for %v: expected %d labels but got %d",
                                          name_, label_names_.size(), labels.size()));
  }
  std::vector<std::string_view> values;
  values.reserve(label_names_.size());
  // With equal sizes, finding every declared name also proves there is no extra one: for names {a,
  // b}, labels {a, c} fail on b. Values are taken in declared order, so this lookup and the
  // positional one reach the same child.
  for (const auto& n : label_names_) {
    auto it = labels.find(n);
    if (it == labels.end()) return base::Unexpected(base::Sprintf("label %q missing for metric %v", n, name_));
    values.push_back(it->second);
  }
  return &GetOrCreate(values);
}

template <class Child>
Child& MetricVec<Child>::With(const Labels& labels) {
  auto r = GetMetricWith(labels);
  if (!r) base::Panic(r.error().Text());
  return **r;
}

template <class Child>
void MetricVec<Child>::CollectInto(MetricFamily& family, void (*read)(const Child&, Metric&)) const {
  family.name = name_;
  family.help = help_;
  std::vector<const Entry*> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(children_.size());
    for (const auto& [k, e] : children_) entries.push_back(&e);
    // Children are never removed, so the entries stay valid after unlocking.
  }
  // Sorted by label values so that the output does not depend on creation or map order, and done
  // after unlocking so that lookups are not held up.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->values < b->values; });
  for (const Entry* e : entries) {
    Metric m;
    for (std::size_t i = 0; i < label_names_.size(); ++i) m.labels.emplace_back(label_names_[i], e->values[i]);
    read(*e->child, m);
    family.metrics.push_back(std::move(m));
  }
}

// The member templates are defined in this source file, so other files can link only against the
// child types instantiated here.
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(opts, std::move(label_names), false) {}

void GaugeVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f;
  f.type = MetricType::Gauge;
  CollectInto(f, [](const Gauge& g, Metric& m) { m.value = g.Value(); });
  out.push_back(std::move(f));
}

HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : MetricVec(opts, std::move(label_names), true) {
  std::vector<double> b = opts.Buckets;
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();  // +Inf is always there
  for (std::size_t i = 0; i < b.size(); ++i) {
    // NaN needs its own test because every ordered comparison with it is false. The <= also
    // refuses equal bounds, such as {1, 1}.
    if (std::isnan(b[i]) || (i > 0 && b[i] <= b[i - 1])) {
      base::Panic(base::Sprintf("histogram buckets of %v must be in increasing order", name_));
    }
  }
  bounds_ = std::make_shared<const std::vector<double>>(std::move(b));
}

void HistogramVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f;
  f.type = MetricType::Histogram;
  CollectInto(f, [](const Histogram& h, Metric& m) { h.Read(m); });
  out.push_back(std::move(f));
}

// A histogram also claims its derived series: "rpc" takes "rpc_bucket", "rpc_sum" and "rpc_count",
// so a later gauge "rpc_sum" is refused. All names are checked before the first is stored, so a
// refused collector leaves the registry unchanged.
base::Status Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<std::string> exposed = {c->FullName()};
  if (c->Type() == MetricType::Histogram) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) exposed.push_back(c->FullName() + suffix);
  }
  std::lock_guard lock(mu_);
  for (const auto& n : exposed) {
    if (auto it = names_.find(n); it != names_.end()) {
      return base::Unexpected(base::Sprintf(
          "duplicate metrics collector registration attempted: %v collides with metric %v", n, it->second));
    }
  }
  for (const auto& n : exposed) names_.emplace(n, c->FullName());
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (auto st = Register(std::move(c)); !st) base::Panic(st.error().Text());
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointers lets collection run without the registry's lock and keeps each
    // collector alive meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors) c->Collect(out);
  // A vector without children still adds a family, with no metrics in it.
  std::erase_if(out, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

}  // namespace keelson::prom
