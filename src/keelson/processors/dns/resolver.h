#pragma once

// Reverse look-ups for the dns processor: PTRLookupCache keeps answers for
// their TTL and failures for a fixed time in front of QuellinResolver, which
// asks the name servers in order and keeps per-server statistics.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "keelson/monitoring/adapter/adapter.h"
#include "keelson/monitoring/metrics/sample.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"

namespace keelson::processors::dns {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct PTR {
  std::string host;
  std::uint32_t ttl = 0;
};

class PTRResolver {
 public:
  virtual ~PTRResolver() = default;
  virtual base::Result<PTR> LookupPTR(std::string_view ip) = 0;
};

struct CacheSettings {
  std::chrono::nanoseconds ttl{0};
  std::int64_t initial_capacity = 1000;
  std::int64_t max_capacity = 10000;
};

struct CacheConfig {
  CacheSettings success_cache;
  CacheSettings failure_cache{std::chrono::seconds(60), 1000, 10000};
  // The first rule broken, in a fixed order.
  base::Status Validate() const;
};

// How a failure comes out of the failure cache: the inner text plus
// " (from failure cache)", recognised (Is) as the inner error.
base::Error CachedError(const base::Error& inner);

class PTRLookupCache final : public PTRResolver {
 public:
  static base::Result<std::unique_ptr<PTRLookupCache>> New(monitoring::Registry& reg, const CacheConfig& conf,
                                                           std::unique_ptr<PTRResolver> resolver, Clock clock = {});
  base::Result<PTR> LookupPTR(std::string_view ip) override;

 private:
  PTRLookupCache() = default;

  template <class Record>
  struct table {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Record> data;
    std::size_t max_size = 0;
    void set(std::string_view key, Record r);
  };
  struct ptrRecord {
    std::string host;
    std::chrono::steady_clock::time_point expires;
  };
  struct failureRecord {
    base::Error err;
    std::chrono::steady_clock::time_point expires;
  };

  table<ptrRecord> success_;
  table<failureRecord> failure_;
  std::chrono::nanoseconds failure_ttl_{0};
  std::unique_ptr<PTRResolver> resolver_;
  std::shared_ptr<monitoring::Int> hits_, misses_;
  Clock clock_;
};

// "dns: " + text.
base::Error DNSError(std::string_view text);
// The standard mnemonic, or "response code N".
std::string RcodeName(int rcode);

class QuellinResolver final : public PTRResolver {
 public:
  // Servers "host" or "host:port" (":53" is added, in place); none: those
  // of resolv_conf, else "no dns servers configured". A time-out of 0 is
  // 500 ms.
  static base::Result<std::unique_ptr<QuellinResolver>> New(std::shared_ptr<monitoring::Registry> reg,
                                                            std::chrono::nanoseconds timeout,
                                                            std::vector<std::string>& servers,
                                                            const std::string& resolv_conf = "/etc/resolv.conf");
  base::Result<PTR> LookupPTR(std::string_view ip) override;
  const std::vector<std::string>& Servers() const { return servers_; }

 private:
  struct nameserverStats {
    std::shared_ptr<monitoring::Int> success, failure;
    std::shared_ptr<monitoring::metrics::StandardHistogram> ptr_response;
    std::unique_ptr<monitoring::adapter::MetricsRegistryAdapter> response;
  };
  QuellinResolver() = default;
  nameserverStats& getOrCreateNameserverStats(const std::string& ns);

  std::chrono::nanoseconds timeout_{0};
  std::vector<std::string> servers_;
  std::shared_ptr<monitoring::Registry> registry_;
  std::shared_mutex ns_stats_mu_;
  std::unordered_map<std::string, std::unique_ptr<nameserverStats>> ns_stats_;
};

}  // namespace keelson::processors::dns
