#pragma once

// Samples of integer observations and the histograms built on them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "keelson/monitoring/metrics/metric.h"

namespace keelson::monitoring::metrics {

// A frozen copy of a sample: the number of observations ever made and the
// values kept. Statistics are over the kept values; an empty one reads 0.
class SampleSnapshot {
 public:
  SampleSnapshot() = default;
  SampleSnapshot(std::int64_t count, std::vector<std::int64_t> values);

  std::int64_t Count() const { return count_; }
  std::int64_t Max() const;
  double Mean() const;
  std::int64_t Min() const;
  double Percentile(double p) const;
  // All at once, over one sorted copy; p in [0, 1].
  std::vector<double> Percentiles(std::span<const double> ps) const;
  std::size_t Size() const { return values_.size(); }
  double StdDev() const;
  std::int64_t Sum() const;
  const std::vector<std::int64_t>& Values() const { return values_; }
  double Variance() const;

 private:
  std::int64_t count_ = 0;
  std::vector<std::int64_t> values_;
};

class Sample {
 public:
  virtual ~Sample() = default;
  virtual void Clear() = 0;
  virtual std::int64_t Count() const = 0;
  virtual SampleSnapshot Snapshot() const = 0;
  virtual void Update(std::int64_t v) = 0;
};

// A uniform random sample of at most reservoir_size values of the whole
// stream (reservoir sampling), so older and newer values are equally likely
// to be kept.
class UniformSample final : public Sample {
 public:
  explicit UniformSample(std::size_t reservoir_size);
  // A fixed seed makes the choice of kept values repeatable.
  UniformSample(std::size_t reservoir_size, std::uint64_t seed);

  void Clear() override;
  std::int64_t Count() const override;
  SampleSnapshot Snapshot() const override;
  void Update(std::int64_t v) override;

 private:
  std::uint64_t Next();

  mutable std::mutex mu_;
  const std::size_t size_;
  std::int64_t count_ = 0;
  std::vector<std::int64_t> values_;
  std::uint64_t rng_;
};

class Histogram : public Metric {
 public:
  virtual void Clear() = 0;
  virtual std::int64_t Count() const = 0;
  virtual std::int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual std::int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  virtual std::vector<double> Percentiles(std::span<const double> ps) const = 0;
  virtual SampleSnapshot Snapshot() const = 0;
  virtual double StdDev() const = 0;
  virtual std::int64_t Sum() const = 0;
  virtual void Update(std::int64_t v) = 0;
  virtual double Variance() const = 0;
};

class StandardHistogram final : public Histogram {
 public:
  explicit StandardHistogram(std::shared_ptr<Sample> sample) : sample_(std::move(sample)) {}

  void Clear() override { sample_->Clear(); }
  std::int64_t Count() const override { return sample_->Count(); }
  std::int64_t Max() const override { return sample_->Snapshot().Max(); }
  double Mean() const override { return sample_->Snapshot().Mean(); }
  std::int64_t Min() const override { return sample_->Snapshot().Min(); }
  double Percentile(double p) const override { return sample_->Snapshot().Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return sample_->Snapshot().Percentiles(ps);
  }
  SampleSnapshot Snapshot() const override { return sample_->Snapshot(); }
  double StdDev() const override { return sample_->Snapshot().StdDev(); }
  std::int64_t Sum() const override { return sample_->Snapshot().Sum(); }
  void Update(std::int64_t v) override { sample_->Update(v); }
  double Variance() const override { return sample_->Snapshot().Variance(); }

  const std::shared_ptr<Sample>& GetSample() const { return sample_; }

 private:
  std::shared_ptr<Sample> sample_;
};

class NilHistogram final : public Histogram {
 public:
  void Clear() override {}
  std::int64_t Count() const override { return 0; }
  std::int64_t Max() const override { return 0; }
  double Mean() const override { return 0; }
  std::int64_t Min() const override { return 0; }
  double Percentile(double) const override { return 0; }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return std::vector<double>(ps.size(), 0.0);
  }
  SampleSnapshot Snapshot() const override { return {}; }
  double StdDev() const override { return 0; }
  std::int64_t Sum() const override { return 0; }
  void Update(std::int64_t) override {}
  double Variance() const override { return 0; }
};

// A histogram over a uniform sample of reservoir_size values.
std::shared_ptr<StandardHistogram> NewUniformHistogram(std::size_t reservoir_size);

}  // namespace keelson::monitoring::metrics
