/*
 * Summarises a stream of integers from a bounded random sample. Update fills the reservoir and
 * then replaces kept values at random; Snapshot copies the count and the values under the lock,
 * and the statistics are computed on that copy without it. The count covers the values seen since
 * the last Clear, while the sum, mean, extremes and percentiles describe only those kept.
 */
#include "keelson/monitoring/metrics/sample.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace keelson::monitoring::metrics {

SampleSnapshot::SampleSnapshot(std::int64_t count, std::vector<std::int64_t> values)
    : count_(count), values_(std::move(values)) {}

std::int64_t SampleSnapshot::Max() const {
  return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
}

std::int64_t SampleSnapshot::Min() const {
  return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
}

std::int64_t SampleSnapshot::Sum() const {
  std::uint64_t sum = 0;  // wraps instead of overflowing
  for (auto v : values_) sum += static_cast<std::uint64_t>(v);
  return static_cast<std::int64_t>(sum);
}

double SampleSnapshot::Mean() const {
  if (values_.empty()) return 0;
  // Summed as double, so large values lose precision here rather than wrap as in Sum.
  double sum = 0;
  for (auto v : values_) sum += static_cast<double>(v);
  return sum / static_cast<double>(values_.size());
}

double SampleSnapshot::Variance() const {
  if (values_.empty()) return 0;
  const double m = Mean();
  double sum = 0;
  for (auto v : values_) {
    const double d = static_cast<double>(v) - m;
    sum += d * d;
  }
  // Divides by n, not n - 1: the values 1 to 100 give 833.25.
  return sum / static_cast<double>(values_.size());
}

double SampleSnapshot::StdDev() const { return std::sqrt(Variance()); }

double SampleSnapshot::Percentile(double p) const {
  const double ps[] = {p};
  return Percentiles(ps).front();
}

// Linear interpolation between the two kept values around rank p*(n+1).
std::vector<double> SampleSnapshot::Percentiles(std::span<const double> ps) const {
  std::vector<double> out(ps.size(), 0.0);
  if (values_.empty()) return out;
  std::vector<std::int64_t> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<double>(sorted.size());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const double pos = ps[i] * (n + 1);
    // Below rank 1 there is no lower neighbour and k - 1 would underflow; the next case likewise
    // keeps sorted[k] in bounds.
    if (pos < 1) {
      out[i] = static_cast<double>(sorted.front());
    } else if (pos >= n) {
      out[i] = static_cast<double>(sorted.back());
    } else {
      // For the values 1 to 100 and p 0.75, pos is 75.75 and k is 75: lower is 75, upper 76, the
      // result 75.75.
      const auto k = static_cast<std::size_t>(pos);
      const auto lower = static_cast<double>(sorted[k - 1]);
      const auto upper = static_cast<double>(sorted[k]);
      out[i] = lower + (pos - std::floor(pos)) * (upper - lower);
    }
  }
  return out;
}

UniformSample::UniformSample(std::size_t reservoir_size)
    : UniformSample(reservoir_size, (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()) {}

UniformSample::UniformSample(std::size_t reservoir_size, std::uint64_t seed)
    : size_(reservoir_size), rng_(seed) {
  values_.reserve(reservoir_size);
}

// splitmix64: the sample needs speed and spread, not secrecy.
std::uint64_t UniformSample::Next() {
  // Advances rng_ without locking, so the caller must hold mu_, as Update does.
  std::uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void UniformSample::Clear() {
  std::lock_guard lock(mu_);
  count_ = 0;
  values_.clear();
}

std::int64_t UniformSample::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

SampleSnapshot UniformSample::Snapshot() const {
  std::lock_guard lock(mu_);
  return SampleSnapshot(count_, values_);
}

void UniformSample::Update(std::int64_t v) {
  std::lock_guard lock(mu_);
  // Counted before the draw, since the range of r must include this value.
  ++count_;
  if (values_.size() < size_) {
    values_.push_back(v);
    return;
  }
  if (size_ == 0) return;
  // Keep the new value with probability size/count, in a random slot.
  const auto r = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(Next()) * static_cast<std::uint64_t>(count_)) >> 64);
  // With size 2 and count 4, r is 0 to 3: 0 and 1 overwrite that slot, 2 and 3 drop v.
  if (r < size_) values_[r] = v;
}

std::shared_ptr<StandardHistogram> NewUniformHistogram(std::size_t reservoir_size) {
  return std::make_shared<StandardHistogram>(std::make_shared<UniformSample>(reservoir_size));
}

}  // namespace keelson::monitoring::metrics
