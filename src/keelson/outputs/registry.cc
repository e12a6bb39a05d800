/*
 * Keeps a process-wide table from output name to factory and builds client groups with it. Names
 * enter the table through RegisterType, either directly or by way of LoadPlugin, and Load looks a
 * name up and calls the factory it finds. Since the table has no lock, registration must be over
 * before other threads call Load. ReadHostList and SuccessNet stand at the two ends of a network
 * factory's work: one yields the hosts, the other wraps the finished clients in a Group.
 */
#include "keelson/outputs/registry.h"

#include <any>
#include <map>

#include "base/format.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/outputs/clients.h"
#include "keelson/plugin/plugin.h"

namespace keelson::outputs {

const base::Error& ErrNoConnectionConfigured() {
  static const base::Error e("No connection configured");
  return e;
}
const base::Error& errNoActiveConnection() {
  static const base::Error e("No active connection");
  return e;
}
const base::Error& ErrNotACertificate() { return common::transport::tlscommon::ErrNotACertificate(); }
const base::Error& ErrCertificateNoKey() { return common::transport::tlscommon::ErrCertificateNoKey(); }
const base::Error& ErrKeyNoCertificate() { return common::transport::tlscommon::ErrKeyNoCertificate(); }

namespace {

// Filled while the program starts, read-only afterwards: no lock.
std::map<std::string, Factory, std::less<>>& Types() {
  // Allocated once and not deleted, so the table stays usable while other static objects are built
  // or destroyed. std::less<> allows a lookup by string_view without making a string.
  static auto* m = new std::map<std::string, Factory, std::less<>>();
  return *m;
}

base::Status LoadPlugin(const std::any& p) {
  const auto* op = std::any_cast<outputPlugin>(&p);
  if (op == nullptr) return base::Unexpected("plugin does not match output plugin type");
  // Tested here because RegisterType panics on a used name; a plug-in whose name clashes gets an
  // error instead.
  if (FindFactory(op->name) != nullptr) {
    return base::Unexpected(base::Sprintf("output type %v already registered", op->name));
  }
  RegisterType(op->name, op->factory);
  return {};
}

// The initialiser does the registration; the comma expression only supplies a value for the
// constant.
[[maybe_unused]] const bool kLoaderRegistered = (plugin::MustRegisterLoader("keelson.out", LoadPlugin), true);

struct hostList {
  std::vector<std::string> Hosts;
  int Worker = 1;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Hosts", &hostList::Hosts).Config("hosts").Validate("required"),
        base::Field("Worker", &hostList::Worker).Config("worker").Validate("min=1"),
    };
  }
};

}  // namespace

void RegisterType(std::string_view name, Factory factory) {
  auto& types = Types();
  if (types.contains(name)) base::Panic(base::Sprintf("output type  '%v' exists already", name));
  types.emplace(std::string(name), std::move(factory));
}

const Factory* FindFactory(std::string_view name) {
  auto& types = Types();
  auto it = types.find(name);
  // std::map does not move its nodes, so the pointer stays good when further types are added.
  return it == types.end() ? nullptr : &it->second;
}

base::Result<Group> Load(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                         std::shared_ptr<Observer> observer, std::string_view name, const common::Config& section,
                         const std::string& taskID) {
  const Factory* f = FindFactory(name);
  if (f == nullptr) return base::Unexpected(base::Sprintf("output type %v undefined", name));
  if (!observer) observer = nilObserver();
  return (*f)(indexManager, info, observer, section, taskID);
}

Group SuccessNet(bool loadbalance, int batchSize, int retry, std::vector<std::shared_ptr<NetworkClient>> netClients) {
  Group g;
  g.BatchSize = batchSize;
  g.Retry = retry;
  if (loadbalance) {
    for (auto& c : netClients) g.Clients.push_back(std::move(c));
  } else if (netClients.size() == 1) {
    g.Clients.push_back(std::move(netClients.front()));
  } else {
    g.Clients.push_back(NewFailoverClient(std::move(netClients)));
  }
  return g;
}

base::Result<std::vector<std::string>> ReadHostList(const common::Config& section) {
  hostList cfg;
  if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  if (cfg.Worker <= 1 || cfg.Hosts.empty()) return cfg.Hosts;
  std::vector<std::string> out;
  // Hosts {a, b} with worker 2 reserve 2 * 2 = 4 places and give a, a, b, b.
  out.reserve(cfg.Hosts.size() * static_cast<std::size_t>(cfg.Worker));
  for (const auto& h : cfg.Hosts) {
    for (int i = 0; i < cfg.Worker; ++i) out.push_back(h);
  }
  return out;
}

}  // namespace keelson::outputs
