/*
 * Turns an address into its host name by asking name servers for the PTR record, and remembers
 * both answers and failures. A cache look-up tries the success table, then the failure table, and
 * on a miss asks the resolver it owns and stores the outcome. The resolver goes through its
 * servers in order until one replies; only a query that fails outright moves it on to the next.
 * The cache tables and the per-server statistics are guarded by shared mutexes, none of them held
 * while a query runs.
 */
#include "keelson/processors/dns/resolver.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "platform/net/dns/dns.h"
#include "platform/net/net.h"

namespace keelson::processors::dns {

namespace {

namespace wire = platform::net::dns;

constexpr std::chrono::milliseconds kDefaultTimeout{500};

// Monotonic, so a change of the system's wall clock neither extends nor cuts short an entry.
Clock steadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

base::Status CacheConfig::Validate() const {
  const char* err = nullptr;
  if (failure_cache.ttl <= std::chrono::nanoseconds::zero()) {
    err = "failure_cache.ttl must be > 0";
  } else if (success_cache.max_capacity <= 0) {
    err = "success_cache.capacity.max must be > 0";
  } else if (failure_cache.max_capacity <= 0) {
    err = "failure_cache.capacity.max must be > 0";
  } else if (success_cache.max_capacity < success_cache.initial_capacity) {
    err = "success_cache.capacity.max must be >= success_cache.capacity.initial";
  } else if (failure_cache.max_capacity < failure_cache.initial_capacity) {
    err = "failure_cache.capacity.max must be >= failure_cache.capacity.initial";
  }
  if (err) return base::Unexpected(base::Error(err));
  return {};
}

base::Error CachedError(const base::Error& inner) {
  return base::Error::WithReason(inner.Text() + " (from failure cache)", inner);
}

// Takes the mutex exclusively, so the caller must not hold it in shared mode. The entry that goes
// is the first in the map's own order, not necessarily the oldest: with max_size 1, storing b puts
// out a.
template <class Record>
void PTRLookupCache::table<Record>::set(std::string_view key, Record r) {
  std::unique_lock lock(mu);
  // One entry goes, whichever comes first, so the table never outgrows
  // max_size and no store searches for expired ones.
  if (data.size() >= max_size && !data.empty()) data.erase(data.begin());
  data.insert_or_assign(std::string(key), std::move(r));
}

base::Result<std::unique_ptr<PTRLookupCache>> PTRLookupCache::New(monitoring::Registry& reg, const CacheConfig& conf,
                                                                  std::unique_ptr<PTRResolver> resolver,
                                                                  Clock clock) {
  // Checked before the maximum capacities are cast to std::size_t below, as a negative one would
  // become huge.
  if (auto st = conf.Validate(); !st) return base::Unexpected(st.error());
  auto c = std::unique_ptr<PTRLookupCache>(new PTRLookupCache());
  c->success_.data.reserve(static_cast<std::size_t>(conf.success_cache.initial_capacity));
  c->failure_.data.reserve(static_cast<std::size_t>(conf.failure_cache.initial_capacity));
  c->hits_ = monitoring::NewInt(&reg, "hits");
  c->misses_ = monitoring::NewInt(&reg, "misses");
  c->success_.max_size = static_cast<std::size_t>(conf.success_cache.max_capacity);
  c->failure_.max_size = static_cast<std::size_t>(conf.failure_cache.max_capacity);
  c->failure_ttl_ = conf.failure_cache.ttl;
  c->resolver_ = std::move(resolver);
  c->clock_ = clock ? std::move(clock) : steadyNow();
  return c;
}

base::Result<PTR> PTRLookupCache::LookupPTR(std::string_view ip) {
  // One reading serves the whole call, so both tables are judged at the same instant and a new
  // entry's lifetime counts from before the query, not after it.
  const auto now = clock_();
  {
    // The block ends the shared lock before set() asks for the same mutex exclusively; holding on
    // to it would deadlock.
    std::shared_lock lock(success_.mu);
    // Valid up to and including the expiry instant, which lets a TTL of 0 hit at the very time it
    // was stored. Stale entries are not removed here: a new answer overwrites them or a full table
    // pushes them out.
    if (auto it = success_.data.find(std::string(ip)); it != success_.data.end() && !(now > it->second.expires)) {
      hits_->Inc();
      // Rounded down: 300 s stored and 1.5 s gone gives 298. The expiry check above keeps it from
      // being negative, which the unsigned cast relies on.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now);
      return PTR{it->second.host, static_cast<std::uint32_t>(left.count())};
    }
  }
  {
    std::shared_lock lock(failure_.mu);
    if (auto it = failure_.data.find(std::string(ip)); it != failure_.data.end() && !(now > it->second.expires)) {
      hits_->Inc();
      return base::Unexpected(it->second.err);
    }
  }
  misses_->Inc();
  auto r = resolver_->LookupPTR(ip);
  if (!r) {
    // The stored copy carries the suffix, while this caller gets the plain error. A malformed
    // address is cached as a failure too.
    failure_.set(ip, failureRecord{CachedError(r.error()),
                                   now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(failure_ttl_)});
    return r;
  }
  success_.set(ip, ptrRecord{r->host, now + std::chrono::seconds(r->ttl)});
  return r;
}

base::Error DNSError(std::string_view text) { return base::Error("dns: " + std::string(text)); }

std::string RcodeName(int rcode) {
  switch (rcode) {
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    case 6: return "YXDOMAIN";
    case 7: return "YXRRSET";
    case 8: return "NXRRSET";
    case 9: return "NOTAUTH";
    case 10: return "NOTZONE";
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 19: return "BADMODE";
    case 20: return "BADNAME";
    case 21: return "BADALG";
    case 22: return "BADTRUNC";
    case 23: return "BADCOOKIE";
    // Codes without a case, such as 12 in the gap between 10 and 16, come out as a number.
    default: return base::Sprintf("response code %d", rcode);
  }
}

base::Result<std::unique_ptr<QuellinResolver>> QuellinResolver::New(std::shared_ptr<monitoring::Registry> reg,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::vector<std::string>& servers,
                                                                    const std::string& resolv_conf) {
  if (servers.empty()) {
    auto fromFile = wire::ReadResolvConf(resolv_conf);
    if (!fromFile || fromFile->empty()) return base::Unexpected(base::Error("no dns servers configured"));
    servers = std::move(*fromFile);
  }
  for (std::string& s : servers) {
    auto first = platform::net::SplitHostPort(s);
    if (first) continue;
    const std::string withPort = s + ":53";
    if (!platform::net::SplitHostPort(withPort)) return base::Unexpected(first.error());
    s = withPort;
  }
  auto r = std::unique_ptr<QuellinResolver>(new QuellinResolver());
  r->timeout_ = timeout == std::chrono::nanoseconds::zero() ? kDefaultTimeout : timeout;
  r->servers_ = servers;
  r->registry_ = std::move(reg);
  return r;
}

QuellinResolver::nameserverStats& QuellinResolver::getOrCreateNameserverStats(const std::string& ns) {
  const std::string key = ns.substr(0, ns.rfind(':'));
  {
    std::shared_lock lock(ns_stats_mu_);
    if (auto it = ns_stats_.find(key); it != ns_stats_.end()) return *it->second;
  }
  std::unique_lock lock(ns_stats_mu_);
  // Looked up again because another thread may have added the entry between the two locks; without
  // this the registry would be asked for the same name twice.
  if (auto it = ns_stats_.find(key); it != ns_stats_.end()) return *it->second;
  std::string name = key;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  auto reg = registry_->NewRegistry(name);
  auto s = std::make_unique<nameserverStats>();
  s->success = monitoring::NewInt(reg.get(), "success");
  s->failure = monitoring::NewInt(reg.get(), "failure");
  s->ptr_response = monitoring::metrics::NewUniformHistogram(1028);
  s->response = monitoring::adapter::NewMetricsAdapter(*reg, "response", {monitoring::adapter::Accept()});
  (void)s->response->Register("ptr", s->ptr_response);
  // The reference stays valid after the lock is gone: entries are never erased, and the unique_ptr
  // keeps the object in place when the map rehashes.
  return *ns_stats_.emplace(key, std::move(s)).first->second;
}

base::Result<PTR> QuellinResolver::LookupPTR(std::string_view ip) {
  if (servers_.empty()) return base::Unexpected(base::Error("no dns servers configured"));
  auto name = wire::ReverseAddr(ip);
  if (!name) return base::Unexpected(name.error());
  std::optional<base::Error> last;
  for (const std::string& server : servers_) {
    nameserverStats& stats = getOrCreateNameserverStats(server);
    auto ex = wire::Query(server, *name, wire::kTypePTR, timeout_);
    if (!ex) {
      stats.failure->Inc();
      last = ex.error();
      continue;
    }
    stats.success->Inc();
    stats.ptr_response->Update(ex->rtt.count());
    // An error code is a final answer: the servers after this one are not asked.
    if (ex->reply.rcode != 0) {
      return base::Unexpected(DNSError("nameserver " + server + " returned " + RcodeName(ex->reply.rcode)));
    }
    // Records of other types may come ahead of the PTR record; the first PTR wins, and its TTL
    // goes with it.
    for (const wire::Record& a : ex->reply.answers) {
      if (a.type != wire::kTypePTR) continue;
      std::string host = a.target;
      if (!host.empty() && host.back() == '.') host.pop_back();
      return PTR{std::move(host), a.ttl};
    }
    return base::Unexpected(DNSError("no PTR record was found in the response"));
  }
  // last is set by now: servers_ is not empty, and the loop runs out only when every server has
  // failed.
  return base::Unexpected(*last);
}

}  // namespace keelson::processors::dns
