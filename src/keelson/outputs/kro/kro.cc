/*
 * Turns a configuration section into a group of publishing clients and registers that factory
 * under "kro" while static data is initialized. The endpoint is checked first, then one offset
 * handler is chosen, and only then are clients built, so a bad address or offset file fails before
 * any client exists. The clients share the handler and the observer, while settings and options
 * are copied into each.
 */
#include "keelson/outputs/kro/kro.h"

#include "base/format.h"
#include "keelson/outputs/clients.h"
#include "platform/net/net.h"

namespace keelson::outputs::kro {

namespace {

constexpr std::string_view kSelector = "kro";

const bool kRegistered = (RegisterType("kro", makeKRO), true);

}  // namespace

bool Registered() { return kRegistered; }

base::Result<std::string> checkEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return base::Unexpected(base::Error("kro output: no endpoint configured"));
  const auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return "https://" + std::string(endpoint);
  const std::string_view scheme = endpoint.substr(0, sep);
  const std::string_view rest = endpoint.substr(sep + 3);
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (scheme == "https") return std::string(endpoint);
  if (scheme == "http") {
    if (!platform::net::IsLoopbackHost(host.starts_with('[') ? host.substr(0, host.find(']') + 1)
                                                             : host.substr(0, host.find(':')))) {
      return base::Unexpected(base::Error(base::Sprintf(
          "kro output: endpoint %q: plain http is allowed only for a loopback host", endpoint)));
    }
    logp::Warn("the kro service %s is reached over plain http", endpoint);
    return std::string(endpoint);
  }
  return base::Unexpected(
      base::Error(base::Sprintf("kro output: endpoint %q: the scheme must be https", endpoint)));
}

base::Result<Group> makeKROWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                const common::Config& section, const std::string& taskID, Options opts) {
  logp::Debug(kSelector, "initialize kro output");
  Config cfg = defaultConfig();
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  // A router address, when set, wins over the plain endpoint and passes the same check.
  auto endpoint = checkEndpoint(!cfg.KroRouterAddress.empty() ? cfg.KroRouterAddress : cfg.Endpoint);
  if (!endpoint) return base::Unexpected(endpoint.error());

  std::shared_ptr<offsetHandler> offsets;
  if (cfg.OffsetEnable) {
    if (!opts.offsetPath.empty()) {
      auto h = openFileOffsetHandler(opts.offsetPath);
      if (!h) return base::Unexpected(h.error());
      offsets = std::move(*h);
    } else {
      auto h = newFileOffsetHandler(taskID);
      if (!h) return base::Unexpected(h.error());
      offsets = std::move(*h);
    }
  } else {
    offsets = std::make_shared<emptyOffsetHandler>();
  }

  std::string logStream = info.hostname;
  if (!cfg.TaskName.empty() && info.system == management::SystemType::SystemDaemonSet) {
    logStream = std::string(kHostnamePlaceholder);
  }

  // Zero, one and negative counts all give a single client.
  const int n = cfg.ClientCount >= 2 ? cfg.ClientCount : 1;
  Group g;
  g.BatchSize = cfg.MaxBatchSize;
  g.Retry = -1;
  for (int i = 0; i < n; ++i) {
    ClientSettings s;
    s.cfg = cfg;
    s.taskID = taskID;
    s.endpoint = *endpoint;
    s.logStream = logStream;
    s.info = info;
    s.observer = observer ? observer : nilObserver();
    s.offsets = offsets;
    s.opts = opts;
    // Only the first client polls for credentials.
    auto c = client::NewKroClient(i == 0, std::move(s));
    if (!c) {
      // The group is abandoned, so clients already built are closed here; the first of them may
      // have a poller thread to join.
      for (auto& made : g.Clients) (void)made->Close();
      return base::Unexpected(c.error());
    }
    g.Clients.push_back(WithBackoff(std::move(*c), std::chrono::seconds(1), std::chrono::seconds(60),
                                    opts.backoffSleeper ? opts.backoffSleeper : common::backoff::SleepFor));
  }
  return g;
}

base::Result<Group> makeKRO(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                            const std::shared_ptr<Observer>& observer, const common::Config& section,
                            const std::string& taskID) {
  return makeKROWith(info, observer, section, taskID, {});
}

}  // namespace keelson::outputs::kro
