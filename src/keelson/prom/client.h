#pragma once

// A small Prometheus client: gauges and histograms with label vectors, a
// registry of collectors, and the text exposition format 0.0.4.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace keelson::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds in seconds of the default histogram buckets.
inline constexpr double kDefBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

using Labels = std::map<std::string, std::string, std::less<>>;

// What a scrape sees: families of samples.
enum class MetricType { Gauge, Histogram };

struct Bucket {
  double upper_bound;
  std::uint64_t cumulative_count;
};

struct Metric {
  // In the order of the vector's label names.
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;              // gauges
  std::vector<Bucket> buckets;   // histograms, without the +Inf bucket
  std::uint64_t count = 0;       // histograms
  double sum = 0;                // histograms
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Metric> metrics;
};

struct Opts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
};

struct HistogramOpts : Opts {
  std::vector<double> Buckets = {std::begin(kDefBuckets), std::end(kDefBuckets)};
};

// namespace_subsystem_name, leaving out empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

class Gauge {
 public:
  void Set(double v) { v_.store(v); }
  void Inc() { v_.fetch_add(1); }
  void Dec() { v_.fetch_sub(1); }
  void Add(double d) { v_.fetch_add(d); }
  void Sub(double d) { v_.fetch_sub(d); }
  double Value() const { return v_.load(); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  void Observe(double v);
  // Cumulative counts per bound, the total count and the sum.
  void Read(Metric& out) const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  // One slot per bound plus the +Inf bucket; not cumulative.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// What a registry gathers from.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& FullName() const = 0;
  virtual MetricType Type() const = 0;
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// Children by label values, created on first use and never removed.
template <class Child>
class MetricVec : public Collector {
 public:
  const std::string& FullName() const override { return name_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // The child for the values, in the order of the label names; a wrong
  // number of values is a programming error.
  Child& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Child& WithLabelValues(std::span<const std::string_view> values);
  base::Result<Child*> GetMetricWithLabelValues(std::span<const std::string_view> values);
  // The child for a label set that names every label exactly; any other set
  // is a programming error.
  Child& With(const Labels& labels);
  base::Result<Child*> GetMetricWith(const Labels& labels);

 protected:
  MetricVec(const Opts& opts, std::vector<std::string> label_names, bool histogram);
  virtual std::unique_ptr<Child> NewChild() const = 0;
  void CollectInto(MetricFamily& family, void (*read)(const Child&, Metric&)) const;

  std::string name_;
  std::string help_;

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Child> child;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Child& GetOrCreate(std::span<const std::string_view> values);

  std::vector<std::string> label_names_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> children_;
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);
  MetricType Type() const override { return MetricType::Gauge; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::unique_ptr<Gauge> NewChild() const override { return std::make_unique<Gauge>(); }
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);
  MetricType Type() const override { return MetricType::Histogram; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::unique_ptr<Histogram> NewChild() const override { return std::make_unique<Histogram>(bounds_); }
  std::shared_ptr<const std::vector<double>> bounds_;
};

class Registry {
 public:
  // Fails when a name the collector exposes is already exposed.
  base::Status Register(std::shared_ptr<Collector> c);
  // Register, a failure being a programming error.
  void MustRegister(std::shared_ptr<Collector> c);
  // Families in name order, each with its metrics in label order; families
  // without metrics are left out.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, std::string, std::less<>> names_;  // exposed name -> family
};

// The text exposition format 0.0.4.
std::string WriteText(std::span<const MetricFamily> families);

}  // namespace keelson::prom
