#pragma once

// Which failures the client tries again, and after what pause. A policy has
// no state of its own, so one serves every client at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tvcsdk::tvc {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // err: null for "no error"; attempt: the retries made so far.
  virtual std::chrono::milliseconds GetDelayBeforeNextRetry(const base::Error* err, int attempt) const = 0;
  virtual bool ShouldRetry(const base::Error* err, int attempt) const = 0;
  virtual std::string String() const = 0;
};

// Up to maxErrorRetry retries of transport failures and of the answers 500,
// 502, 503, a 400 coded "Http400" and any other coded "RequestExpired",
// after pauses of base, 2 base, 4 base, ... capped at maxDelay.
class BackOffRetryPolicy final : public RetryPolicy {
 public:
  BackOffRetryPolicy(int maxErrorRetry, std::int64_t maxDelayInMillis, std::int64_t baseIntervalInMillis)
      : maxErrorRetry_(maxErrorRetry), maxDelayInMillis_(maxDelayInMillis), baseIntervalInMillis_(baseIntervalInMillis) {}
  std::chrono::milliseconds GetDelayBeforeNextRetry(const base::Error* err, int attempt) const override;
  bool ShouldRetry(const base::Error* err, int attempt) const override;
  std::string String() const override;

 private:
  int maxErrorRetry_;
  std::int64_t maxDelayInMillis_;
  std::int64_t baseIntervalInMillis_;
};

// BackOffRetryPolicy(3, 20000, 300): at most 4 tries, pauses of 0.3, 0.6
// and 1.2 s.
const std::shared_ptr<const RetryPolicy>& DefaultRetryPolicy();

}  // namespace tvcsdk::tvc
