#pragma once

// The client through which the agent talks to the maker's cloud services:
// SendRequest completes a request (id, endpoint, time limit, the standard
// headers), signs it once, sends it through the HTTP layer and tries again
// by the retry policy, resending the same bytes, id, date and signature.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "keelson/common/backoff/backoff.h"
#include "tvcsdk/auth/auth.h"
#include "tvcsdk/tvc/request.h"
#include "tvcsdk/tvc/retry.h"

namespace tvcsdk::tvc {

inline constexpr std::int64_t kDefaultConnectionTimeoutInMillis = 1200000;

// "tvc-sdk/0.9.6/<compiler and version>/linux/amd64".
const std::string& DefaultUserAgent();

// Credentials that their owner replaces whole from any thread while
// requests are signed: a request reads them once, so it is signed with one
// complete old or new set.
// (A short lock, once per request: GCC 12's atomic shared_ptr is not
// race-free under ThreadSanitizer.)
class SharedCredentials {
 public:
  SharedCredentials() = default;
  SharedCredentials(std::shared_ptr<const auth::TvcCredentials> c) : v_(std::move(c)) {}  // NOLINT: implicit
  SharedCredentials(const SharedCredentials& o) : v_(o.Load()) {}
  SharedCredentials& operator=(const SharedCredentials& o) {
    Store(o.Load());
    return *this;
  }
  std::shared_ptr<const auth::TvcCredentials> Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(std::shared_ptr<const auth::TvcCredentials> c) {
    std::lock_guard lock(mu_);
    v_.swap(c);  // the old set is released outside the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const auth::TvcCredentials> v_;
};

// A time limit set and restored by its owner while requests read it.
class SharedMillis {
 public:
  SharedMillis(std::int64_t v = 0) : v_(v) {}  // NOLINT: implicit
  SharedMillis(const SharedMillis& o) : v_(o.Load()) {}
  SharedMillis& operator=(const SharedMillis& o) {
    Store(o.Load());
    return *this;
  }
  std::int64_t Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_;
};

struct TvcClientConfiguration {
  std::string Endpoint;  // for requests without a host of their own
  std::string ProxyUrl;  // empty: none
  std::string Region;
  std::string UserAgent;
  SharedCredentials Credentials;  // none: requests go out unsigned
  auth::SignOptions SignOption = auth::DefaultSignOptions();
  std::shared_ptr<const RetryPolicy> Retry = DefaultRetryPolicy();
  // Each attempt's limit, applied in whole seconds (999 gives none).
  SharedMillis ConnectionTimeoutInMillis = kDefaultConnectionTimeoutInMillis;
  bool CnameEnabled = false;   // read by the object-storage client
  std::string BackupEndpoint;  // read by the object-storage client
  // The pause before a retry; it ends early, and the retries with it, when
  // the request's stop token is raised. Tests inject their own.
  keelson::common::backoff::Sleeper Sleeper = keelson::common::backoff::SleepFor;

  std::string String() const;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual TvcClientConfiguration& GetTvcClientConfig() = 0;
  virtual base::Status SendRequest(TvcRequest& request, TvcResponse& response) = 0;
};

class TvcClient final : public Client {
 public:
  TvcClient(TvcClientConfiguration config, std::shared_ptr<const auth::Signer> signer);

  // The configuration itself: its owner replaces the credentials or the
  // time limit there at any time; other fields only while no request of
  // the client is being prepared.
  TvcClientConfiguration& GetTvcClientConfig() override { return config_; }

  // A client error noted on the request is returned at once, nothing sent.
  // Otherwise the request is prepared and signed once and tried by the
  // policy. Transport failures end in the client error "execute http request
  // failed! Retried <n> times, error: <failure>"; an answer of 400 or above,
  // or a redirect (never followed), in its service error (the body then
  // read and closed); below 300 in success, the response body open for the
  // caller. The request's body is
  // closed on every way out once it is used. Safe for concurrent calls.
  base::Status SendRequest(TvcRequest& request, TvcResponse& response) override;

  const auth::Signer& Signer() const { return *signer_; }

 private:
  base::Status Prepare(TvcRequest& request);

  TvcClientConfiguration config_;
  std::shared_ptr<const auth::Signer> signer_;
};

std::unique_ptr<TvcClient> NewTvcClient(TvcClientConfiguration config,
                                        std::shared_ptr<const auth::Signer> signer = nullptr);

}  // namespace tvcsdk::tvc
