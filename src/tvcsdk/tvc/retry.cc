/*
 * Decides from an error's details and the retries made so far whether to send again, and computes
 * the pause before that. ShouldRetry tests the retry limit first, then the kind of error, then the
 * status. GetDelayBeforeNextRetry looks only at the attempt number, so the error plays no part in
 * the pause.
 */
#include "tvcsdk/tvc/retry.h"

#include "base/format.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/tvc/errors.h"
#include "tvcsdk/util/log/log.h"

namespace tvcsdk::tvc {

namespace log = util::log;

std::chrono::milliseconds BackOffRetryPolicy::GetDelayBeforeNextRetry(const base::Error*, int attempt) const {
  if (attempt < 0) return std::chrono::milliseconds(0);
  // 2^attempt x base, capped: past the cap's doubling the product would
  // overflow, and the cap is the answer anyway.
  std::int64_t d = baseIntervalInMillis_;
  // With base 300 and cap 20000, attempt 7 doubles up to 38400 and returns 20000; attempt 200
  // stops at the same point.
  for (int i = 0; i < attempt && d < maxDelayInMillis_; ++i) d *= 2;
  return std::chrono::milliseconds(std::min(d, maxDelayInMillis_));
}

bool BackOffRetryPolicy::ShouldRetry(const base::Error* err, int attempt) const {
  // Tested before the error, so a limit of 0 refuses even a null error.
  if (attempt >= maxErrorRetry_) return false;
  if (!err) return true;
  if (err->Detail<http::TransportError>()) return true;
  const auto* se = err->Detail<TvcServiceError>();
  if (!se || se->StatusCode < 400) return false;  // redirects are answers, not failures to retry
  switch (se->StatusCode) {
    case 400:
      if (se->Code != "Http400") return false;
      log::Warnf("retry for bad request(400)");
      return true;
    case 500:
      log::Warnf("retry for internal server error(500)");
      return true;
    case 502:
      log::Warnf("retry for bad gateway(502)");
      return true;
    case 503:
      log::Warnf("retry for service unavailable(503)");
      return true;
    default:
      if (se->Code != "RequestExpired") return false;
      log::Warnf("retry for request expired");
      return true;
  }
}

std::string BackOffRetryPolicy::String() const {
  return base::Sprintf("BackOffRetryPolicy [maxErrorRetry=%d; maxDelayInMillis=%d; baseIntervalInMillis=%d]",
                       maxErrorRetry_, maxDelayInMillis_, baseIntervalInMillis_);
}

const std::shared_ptr<const RetryPolicy>& DefaultRetryPolicy() {
  // Built once, on the first call, even when threads race for it.
  static const std::shared_ptr<const RetryPolicy> p = std::make_shared<BackOffRetryPolicy>(3, 20000, 300);
  return p;
}

}  // namespace tvcsdk::tvc
