/*
 * Sends snapshots of the process's monitoring registries to a sorvex server at fixed periods,
 * through a pipeline that belongs to the reporter alone. makeReporterWith builds two clients per
 * host entry: one for the pipeline's output, the other kept in out_ for probing. The init thread
 * probes until one Connect succeeds, and only then starts the two snapshot threads, which publish
 * into the shared client_. The stop source done_ ends all of these threads, and Stop joins them
 * before it closes what they use.
 */
#include "keelson/monitoring/report/sorvex/sorvex.h"

#include <condition_variable>
#include <random>

#include "base/format.h"
#include "keelson/common/url.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/registry.h"
#include "keelson/outputs/sorvex/sorvex.h"
#include "keelson/publisher/processing/processing.h"
#include "keelson/publisher/queue/memqueue/broker.h"
#include "platform/thread.h"

namespace keelson::monitoring::report::sorvex {
namespace {

constexpr std::string_view kSelector = "monitoring";
constexpr int kQueueEvents = 20;
using outputs::sorvex::Params;
using TLSConfig = common::transport::tlscommon::TLSConfig;

// Built once on first use; makeReporterWith copies it before merging the section's parameters, so
// the shared map stays unchanged.
const Params& defaultParams() {
  static const Params p{{"system_id", "drifts"}, {"system_api_version", "7"}};
  return p;
}

// Gives one fixed index name whatever the event holds, so the selection cannot fail.
class qsuiteIndex final : public outputs::IndexSelector {
 public:
  base::Result<std::string> Select(const drift::Event&) const override { return std::string("_qsuite"); }
};

// The host part of scheme://[user@]host[:port]/...
std::string URLHost(std::string_view url) {
  auto at = url.find("://");
  if (at != std::string_view::npos) url.remove_prefix(at + 3);
  // The path is cut off before the search for '@', or an '@' in a path or query would be taken for
  // the end of the user part.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto u = url.rfind('@'); u != std::string_view::npos) url.remove_prefix(u + 1);
  // An IPv6 address has colons of its own: "[::1]:9200" gives "::1" here, while the cut at the
  // first colon below would leave only "[".
  if (url.starts_with("[")) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// Compares text and resolves nothing, so another name that happens to point at this machine counts
// as remote.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

base::Timestamp WallNow() {
  // The cast fixes the unit, since the tick of system_clock differs between standard libraries.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return base::Timestamp{ns.count(), 0};
}

// Nothing ever notifies the condition variable: the predicate stays false, so the wait ends only
// when the time is up or the stop token fires. Spurious wake-ups go back to waiting. A stop that
// came before the call ends it at once, and a stop wins over a timeout that runs out at the same
// moment.
bool WaitStop(std::stop_token st, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

// Walks state, outputs, sorvex and gives an empty string as soon as a level or the key is missing.
// The caller then leaves the entry out of the event.
std::string ClusterUUID() {
  auto state = GetNamespace("state").GetRegistry();
  auto outputs = state ? state->GetRegistry("outputs") : nullptr;
  auto svx = outputs ? outputs->GetRegistry("sorvex") : nullptr;
  if (!svx) return {};
  const FlatSnapshot snap = CollectFlatSnapshot(svx.get(), Mode::Full, false);
  if (auto it = snap.Strings.find("cluster_uuid"); it != snap.Strings.end()) return it->second;
  return {};
}

}  // namespace

Hooks DefaultHooks() {
  Hooks h;
  h.now = &WallNow;
  h.wait = &WaitStop;
  h.pick = [](std::size_t n) {
    // One generator per thread, so concurrent picks need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap
    // round; makeReporterWith keeps to this by refusing an empty host list.
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
  };
  return h;
}

// Later sources win. With a default user "mon_user" and format 2, a section holding "_format: 1,
// username: me" ends with format 1 and user "me". An empty user name or FormatUnknown in the
// settings leaves the struct's own default in place.
base::Result<config> readConfig(const Settings& settings, const common::Config& section) {
  config cfg;
  if (!settings.DefaultUsername.empty()) cfg.Username = settings.DefaultUsername;
  if (settings.Format != report::Format::FormatUnknown) cfg.Format = static_cast<int>(settings.Format);
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  return cfg;
}

base::Result<std::shared_ptr<publishClient>> makeClient(const std::string& host, const Params& params,
                                                        const std::string& proxy, std::shared_ptr<const TLSConfig> tls,
                                                        const config& cfg, std::function<base::Timestamp()> now) {
  auto url = common::MakeURL(cfg.Protocol, "", host, 9200);
  if (!url) return base::Unexpected(url.error());
  outputs::sorvex::ClientSettings s;
  s.URL = *url;
  s.Proxy = proxy;
  s.TLS = std::move(tls);
  s.Username = cfg.Username;
  s.Password = cfg.Password;
  s.EscapeHTML = false;
  s.Parameters = params;
  s.Headers = cfg.Headers;
  s.Index = std::make_shared<qsuiteIndex>();
  s.Timeout = cfg.Timeout;
  s.CompressionLevel = cfg.CompressionLevel;
  auto c = outputs::sorvex::NewClient(std::move(s));
  if (!c) return base::Unexpected(c.error());
  // readConfig lets any integer through for the format, so it is checked here, before the cast to
  // the enum.
  if (cfg.Format != 1 && cfg.Format != 2) {
    return base::Unexpected(base::Sprintf("unknown reporting format: %v", cfg.Format));
  }
  return std::make_shared<publishClient>(std::move(*c), params, static_cast<report::Format>(cfg.Format),
                                         std::move(now));
}

// Each check that can fail comes before the reporter exists, so an error return leaves no thread
// running.
base::Result<std::unique_ptr<Reporter>> makeReporterWith(const drift::Info& info, const Settings& settings,
                                                         const common::Config& section, Hooks hooks) {
  logp::Logger logger = logp::NewLogger("monitoring");
  auto cfg = readConfig(settings, section);
  if (!cfg) return base::Unexpected(cfg.error());

  auto proxy = outputs::sorvex::parseProxyURL(cfg->ProxyURL);
  if (!proxy) return base::Unexpected(proxy.error());
  // The result wraps an optional, hence the double dereference. The URL may carry a password,
  // which must not reach the log.
  if (*proxy) logger.Infof("Using proxy URL: %s", common::MaskURLPassword(**proxy));

  auto tls = common::transport::tlscommon::LoadTLSConfig(cfg->TLS ? &*cfg->TLS : nullptr);
  if (!tls) return base::Unexpected(tls.error());

  Params params = defaultParams();
  // A parameter from the section replaces the default of the same name; the other default stays.
  for (const auto& [k, v] : cfg->Params) params[k] = v;

  // Reads the section and not cfg->Hosts because the list repeats a host for each of its workers:
  // two hosts with "worker: 2" give four entries.
  auto hosts = outputs::ReadHostList(section);
  if (!hosts) return base::Unexpected(hosts.error());
  if (hosts->empty()) return base::Unexpected("empty hosts list");

  std::vector<std::shared_ptr<publishClient>> out;
  std::vector<std::shared_ptr<outputs::NetworkClient>> clients;
  bool warned = false;
  for (const auto& host : *hosts) {
    auto c = makeClient(host, params, proxy->value_or(""), *tls, *cfg, hooks.now);
    if (!c) return base::Unexpected(c.error());
    const std::string& url = (*c)->svx().URL();
    // Looks at the client's finished URL, so what counts is the scheme in use and not how the host
    // entry was written. One warning serves for the whole list.
    if (!warned && !cfg->Password.empty() && url.starts_with("http://") && !IsLoopbackHost(URLHost(url))) {
      logger.Warnf("The monitoring password is sent in clear text over plain HTTP to %s; use https", url);
      warned = true;
    }
    clients.push_back(std::move(*c));
    // The init loop tests a client of its own: a sorvex client serves one
    // caller at a time, and the pipeline's worker may be using its client.
    auto probe = makeClient(host, params, proxy->value_or(""), *tls, *cfg, hooks.now);
    if (!probe) return base::Unexpected(probe.error());
    out.push_back(std::move(*probe));
  }
  // The list is not empty here, so front() is valid; a single client needs no fail-over around it.
  std::shared_ptr<outputs::NetworkClient> client =
      clients.size() == 1 ? clients.front() : outputs::NewFailoverClient(clients);
  auto wrapped = outputs::WithBackoff(client, cfg->Backoff.Init, cfg->Backoff.Max);

  auto processing = publisher::processing::MakeDefaultSupport(true)(info, logger, common::NewConfig());
  if (!processing) return base::Unexpected(processing.error());

  publisher::pipeline::Monitors monitors;
  monitors.Metrics = Default().GetRegistry("qsuite.monitoring");
  monitors.Logger = logger;
  const publisher::pipeline::QueueFactory queueFactory =
      [](publisher::queue::Eventer* eventer) -> base::Result<std::shared_ptr<publisher::queue::Queue>> {
    publisher::queue::memqueue::Settings s;
    s.eventer = eventer;
    s.Events = kQueueEvents;
    s.FlushMinEvents = 0;
    s.FlushTimeout = std::chrono::nanoseconds(0);
    return std::shared_ptr<publisher::queue::Queue>(publisher::queue::memqueue::NewBroker(nullptr, s));
  };
  outputs::Group group;
  group.Clients = {wrapped};
  group.BatchSize = batchSize(*cfg);
  group.Retry = 0;
  publisher::pipeline::Settings ps;
  ps.Processors = std::move(*processing);
  auto pipeline = publisher::pipeline::New(info, monitors, queueFactory, std::move(group), std::move(ps));
  if (!pipeline) return base::Unexpected(pipeline.error());
  auto pc = (*pipeline)->Connect();
  if (!pc) {
    // The pipeline already exists and has to be closed here. Its own status is dropped so that the
    // caller sees why Connect failed.
    static_cast<void>((*pipeline)->Close());
    return base::Unexpected(pc.error());
  }

  // The constructor is private and make_unique is no friend, so the object is created with new.
  std::unique_ptr<reporter> r(new reporter());
  r->logger_ = logger;
  r->hooks_ = std::move(hooks);
  // Filled before the init thread starts and only read afterwards, so the snapshot threads share
  // it without a lock.
  r->driftMeta_ = common::MapStr{{"type", base::Value(info.drift)},
                                 {"version", base::Value(info.version)},
                                 {"name", base::Value(info.name)},
                                 {"host", base::Value(info.hostname)},
                                 {"uuid", base::Value(info.id)}};
  r->tags_ = cfg->Tags;
  r->pipeline_ = std::move(*pipeline);
  r->client_ = std::move(*pc);
  r->out_ = std::move(out);
  // Must stay the last step, as the loop reads the members set above. The raw pointer holds
  // because moving the unique_ptr does not move the object, and the destructor joins the thread.
  // The configuration is copied since cfg ends with this function.
  r->init_ = std::thread([self = r.get(), c = *cfg] { self->initLoop(c); });
  return std::unique_ptr<Reporter>(std::move(r));
}

base::Result<std::unique_ptr<Reporter>> makeReporter(const drift::Info& info, const Settings& settings,
                                                     const common::Config& section) {
  return makeReporterWith(info, settings, section, DefaultHooks());
}

void Register() { RegisterReporterFactory("sorvex", &makeReporter); }

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// if Stop was not called before.
reporter::~reporter() { Stop(); }

void reporter::Stop() {
  // A second caller blocks until the first has finished, so any return from Stop means the threads
  // have ended. Stop must not be called from one of those threads, which would then join itself.
  std::call_once(stopOnce_, [this] {
    done_.request_stop();
    // The init loop may be waiting on a server that does not answer.
    for (const auto& c : out_) static_cast<void>(c->Close());
    // Only the init thread adds to loops_, so once it is joined the list is final and no snapshot
    // thread can be missed.
    if (init_.joinable()) init_.join();
    std::vector<std::thread> loops;
    {
      std::lock_guard lock(loopsMu_);
      loops.swap(loops_);
    }
    for (auto& t : loops) t.join();
    // Comes after the joins because the snapshot loops publish through client_.
    if (client_) static_cast<void>(client_->Close());
    if (pipeline_) static_cast<void>(pipeline_->Close());
  });
}

void reporter::initLoop(config cfg) {
  platform::SetThreadName("mon-init");
  logp::Debug(kSelector, "Start monitoring endpoint init loop.");
  const std::stop_token st = done_.get_token();
  bool logged = false;
  for (;;) {
    // Picks afresh for each try, so one host that is down does not hold up the start for good
    // while another answers.
    const auto& c = out_[hooks_.pick(out_.size())];
    auto connected = c->Connect();
    if (connected) {
      // The connection was only a probe; the documents go through the pipeline's own clients.
      if (auto closed = c->Close(); !closed) logger_.Warnf("Closed failed with: %v", closed.error());
      logger_.Infof("Successfully connected to Q-Suite Monitoring endpoint.");
      std::lock_guard lock(loopsMu_);
      // A stop may have come during Connect. Without this check two threads would be started just
      // to end at their first wait.
      if (st.stop_requested()) break;
      // The period is copied, as cfg is gone once this function returns. The second name is the
      // key the snapshot gets in the document: "stats" is filed under "metrics".
      loops_.emplace_back([this, p = cfg.State.Period] { snapshotLoop("state", "state", p); });
      loops_.emplace_back([this, p = cfg.Metrics.Period] { snapshotLoop("stats", "metrics", p); });
      break;
    }
    if (!logged) {
      logger_.Infof(
          "Failed to connect to Harrow Q-Suite Monitoring. Either Sorvex Q-Suite monitoring is not enabled or Sorvex "
          "is not available. Will keep retrying.");
      logged = true;
    }
    logp::Debug(kSelector, "Monitoring could not connect to sorvex, failed with %v", connected.error());
    // False means stopped, so the loop ends without another try.
    if (!hooks_.wait(st, checkRetry_)) break;
  }
  logp::Debug(kSelector, "Finish monitoring endpoint init loop.");
}

void reporter::snapshotLoop(const std::string& ns, const std::string& prefix, std::chrono::nanoseconds period) {
  platform::SetThreadName(ns == "state" ? "mon-state" : "mon-stats");
  const std::stop_token st = done_.get_token();
  logger_.Infof("Start monitoring %s metrics snapshot loop with period %s.", ns, base::FormatDuration(period));
  // Both casts round down: a period of 1500 ms gives interval_ms 1500 but the parameter "1s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  // The wait comes first, so the first document follows one full period after the connection.
  // Collecting and publishing add to the distance between two documents.
  while (hooks_.wait(st, period)) {
    auto reg = GetNamespace(ns).GetRegistry();
    auto snapshot = CollectStructSnapshot(reg.get(), Mode::Full, false);
    if (!snapshot) {
      logp::Debug(kSelector, "Empty snapshot.");
      continue;
    }
    drift::Event event;
    event.timestamp = hooks_.now();
    event.fields = common::MapStr{{"drift", driftMeta_.AsValue()}, {prefix, base::Value(std::move(*snapshot))}};
    if (!tags_.empty()) {
      base::ValueList tags;
      for (const auto& t : tags_) tags.emplace_back(t);
      event.fields.Map()["tags"] = base::Value(std::move(tags));
    }
    // The publishing client takes the document type and the request parameters from this metadata.
    // The type is formed from the namespace, giving "drifts_stats" or "drifts_state".
    event.meta = common::MapStr{{"type", base::Value("drifts_" + ns)},
                                {"interval_ms", base::Value(static_cast<std::int64_t>(ms))},
                                {"params", base::Value(base::ValueMap{
                                               {"interval", base::Value(base::Sprintf("%ds", secs))}})}};
    // Looked up for each event, so a uuid that becomes known later still gets into the documents
    // that follow.
    if (std::string uuid = ClusterUUID(); !uuid.empty()) event.meta.Map()["cluster_uuid"] = base::Value(uuid);
    client_->Publish(std::move(event));
  }
  logger_.Infof("Stop monitoring %s metrics snapshot loop.", ns);
}

}  // namespace keelson::monitoring::report::sorvex
