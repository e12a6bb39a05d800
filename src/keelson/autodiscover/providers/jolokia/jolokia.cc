/*
 * Finds Jolokia agents by multicast query and turns their coming and going into bus events.
 * Discovery runs one probe thread per configured interface entry; each round queries from every
 * matching interface with an IPv4 address, decodes the replies and updates a table of agents that
 * all probe threads share under mu_. A new agent id sends a start event, and an agent silent for
 * longer than its grace period a stop event. The events pass through a channel to the Provider's
 * consumer thread, which adds a configuration, runs the appenders and publishes. The life of
 * threads and channel is guarded separately, by life_mu_.
 */
#include "keelson/autodiscover/providers/jolokia/jolokia.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>

#include "base/format.h"
#include "hostprobe/providers/shared/shared.h"
#include "keelson/autodiscover/event.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/common/schema/mapstriface/mapstriface.h"
#include "keelson/common/schema/schema.h"
#include "keelson/reader/readjson/jsonline.h"
#include "platform/net/net.h"
#include "platform/thread.h"

namespace keelson::autodiscover::providers::jolokia {
namespace {

namespace schema = common::schema;
namespace msi = common::schema::mapstriface;
using SteadyClock = std::chrono::steady_clock;

// Replies are flat objects; anything nested deeper is refused.
constexpr int kMaxReplyNesting = 16;

// Renames the flat reply fields into a nested message: agent_id becomes agent.id, server_vendor
// becomes server.vendor. Only agent_id is marked as required; url is checked later, in update. The
// schema is built on first use and never freed, so it outlives any thread still decoding at exit.
const schema::Schema& MessageSchema() {
  static const auto* s = new schema::Schema{
      {"agent", schema::NewObject({{"id", msi::Str("agent_id", {schema::Required})},
                                   {"version", msi::Str("agent_version")}})},
      {"secured", msi::Bool("secured")},
      {"server", schema::NewObject({{"product", msi::Str("server_product")},
                                    {"vendor", msi::Str("server_vendor")},
                                    {"version", msi::Str("server_version")}})},
      {"url", msi::Str("url")},
  };
  return *s;
}

// ---- the host's side ----

class HostNetwork final : public Network {
 public:
  base::Result<std::vector<std::string>> Interfaces() override {
    auto list = hostprobe::providers::shared::Interfaces();
    if (!list) return base::Unexpected(list.error());
    std::vector<std::string> out;
    for (const auto& i : *list) out.push_back(i.name);
    return out;
  }
  // Lists the interfaces afresh, so one that disappeared since Interfaces was called ends in the
  // error below. The probe logs that and goes on with the next name.
  base::Result<std::vector<std::string>> Addresses(const std::string& name) override {
    auto list = hostprobe::providers::shared::Interfaces();
    if (!list) return base::Unexpected(list.error());
    for (const auto& i : *list) {
      if (i.name == name) return i.ips;
    }
    return base::Unexpected(base::Sprintf("route ip+net: no such network interface %s", name));
  }
};

class HostSocket final : public ProbeSocket {
 public:
  explicit HostSocket(std::unique_ptr<platform::net::PacketConn> c) : conn_(std::move(c)) {}
  base::Status Send(std::span<const char> datagram) override {
    auto n = conn_->WriteTo(datagram, platform::net::JoinHostPort(kGroup, std::to_string(kPort)));
    if (!n) return base::Unexpected(n.error());
    return {};
  }
  base::Result<std::size_t> Read(std::span<char> buf, SteadyClock::time_point deadline) override {
    auto d = conn_->ReadFrom(buf, deadline);
    if (!d) return base::Unexpected(d.error());
    return d->n;
  }
  // Called from a stop callback, possibly while another thread waits in Read on the same
  // connection.
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<platform::net::PacketConn> conn_;
};

class HostClock final : public Clock {
 public:
  SteadyClock::time_point Now() override { return SteadyClock::now(); }
  // True means the full time has passed, false that a stop was requested. The predicate never
  // holds, so wait_for itself always gives false and the answer rests on the stop token, even for
  // a stop that comes just as the time runs out. Mutex and condition are local because nobody
  // notifies them; only the token can end the wait early.
  bool Wait(std::chrono::nanoseconds d, std::stop_token st) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
  }
};

// The first address of the list that reads as ip/prefix and is IPv4 (an
// IPv4-mapped IPv6 address counts), as its IPv4 text.
std::string FirstIPv4(const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    const auto slash = a.find('/');
    // An empty prefix has to be caught here, since all_of below is true for an empty string and
    // std::stoi would then throw.
    if (slash == std::string::npos || slash + 1 == a.size()) continue;
    const std::string prefix = a.substr(slash + 1);
    // Digits only, and three at most, keep std::stoi from throwing or overflowing further down.
    if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        prefix.size() > 3) {
      continue;
    }
    const std::string ip = a.substr(0, slash);
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
      if (std::stoi(prefix) > 32) continue;
      return ip;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
      if (std::stoi(prefix) > 128) continue;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
        return buf;
      }
    }
  }
  // Empty means no usable address, and the probe then leaves the interface out.
  return "";
}

}  // namespace

// Only stars at the end act as a wildcard: "eth*" selects "eth0" and also "eth", and "eth**" does
// the same. A star elsewhere is compared literally, so "e*h0" selects only an interface of exactly
// that name.
bool InterfaceConfig::Selects(std::string_view name) const {
  if (Name == "any" || Name == "*") return true;
  if (Name.ends_with('*')) {
    std::string_view prefix = Name;
    while (prefix.ends_with('*')) prefix.remove_suffix(1);
    return name.starts_with(prefix);
  }
  return name == Name;
}

base::Status Config::Validate() const {
  if (Interfaces.empty()) return base::Unexpected(base::Error("empty field accessing 'interfaces'"));
  return {};
}

std::shared_ptr<Network> SystemNetwork() { return std::make_shared<HostNetwork>(); }

SocketFactory SystemSockets() {
  return [](const std::string& ip) -> base::Result<std::unique_ptr<ProbeSocket>> {
    // Port 0 lets the system choose a free port, and the answers to the query come back to it.
    auto c = platform::net::PacketConn::Listen("udp4", platform::net::JoinHostPort(ip, "0"));
    if (!c) return base::Unexpected(c.error());
    // Sends the multicast query out through the interface that owns this address; otherwise the
    // system would choose one, and several probes could leave by the same way.
    if (auto st = (*c)->SetMulticastInterface(ip); !st) return base::Unexpected(st.error());
    return std::unique_ptr<ProbeSocket>(std::make_unique<HostSocket>(std::move(*c)));
  };
}

std::shared_ptr<Clock> SystemClock() { return std::make_shared<HostClock>(); }

// The type becomes a key of its own, as in {"start": true, "id": ...}, which is what a listener's
// filter looks for. The agent's message appears twice, under jolokia and under meta.jolokia.
common::bus::Event Event::BusEvent() const {
  return common::bus::Event{{Type, true},
                            {"provider", ProviderTyp},
                            {"id", AgentID},
                            {"jolokia", Message.AsValue()},
                            {"meta", common::MapStr{{"jolokia", Message.AsValue()}}.AsValue()}};
}

// Takes exactly one JSON object per datagram and returns it in the schema's nested form. White
// space after the object is accepted, while {"a":1} x is refused.
base::Result<common::MapStr> DecodeReply(std::string_view datagram) {
  std::size_t end = 0;
  auto v = reader::readjson::DecodeFirst(datagram, kMaxReplyNesting, &end);
  if (!v) return base::Unexpected(v.error());
  // The min keeps substr from throwing should end lie beyond the datagram.
  const std::string_view rest = datagram.substr(std::min(end, datagram.size()));
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return base::Unexpected(base::Error("invalid character after top-level value"));
  }
  if (!v->IsMap()) {
    return base::Unexpected(base::Error("Jolokia Discovery response is not a JSON object"));
  }
  auto m = common::toMapStr(*v);
  if (!m) return base::Unexpected(m.error());
  common::MapStr data = std::move(*m);
  common::jsontransform::TransformNumbers(data);
  auto [msg, err] = schema::Apply(MessageSchema(), data, {schema::FailOnRequired});
  if (err) return base::Unexpected(*err);
  return msg;
}

// ---- discovery ----

Discovery::Discovery(std::string provider_type, std::vector<InterfaceConfig> interfaces, Platform platform)
    : providerType_(std::move(provider_type)),
      interfaces_(std::move(interfaces)),
      network_(platform.network ? std::move(platform.network) : SystemNetwork()),
      sockets_(platform.sockets ? std::move(platform.sockets) : SystemSockets()),
      clock_(platform.clock ? std::move(platform.clock) : SystemClock()),
      logger_(logp::NewLogger("jolokia")) {}

// The probe threads work on this object, so they must be joined before its members are destroyed.
// Without a Start this does nothing.
Discovery::~Discovery() { Stop(); }

// Gives the channel of the current run. Start replaces it, so a channel fetched before Start
// belongs to an earlier run and receives nothing from the new one.
common::chan::Chan<Event> Discovery::Events() {
  std::lock_guard lock(life_mu_);
  return events_;
}

void Discovery::Start() {
  std::lock_guard life(life_mu_);
  if (running_) return;
  running_ = true;
  {
    // Agents of an earlier run are forgotten, so after a restart they are announced again with a
    // start event.
    std::lock_guard lock(mu_);
    instances_.clear();
  }
  // Stop closed the previous channel, so every run needs a new one. With capacity 0 a sender waits
  // until the consumer takes the event.
  events_ = common::chan::Chan<Event>(0);
  for (const InterfaceConfig& entry : interfaces_) {
    // Each thread keeps its own copy of the entry; the references in probeLoop, probe and exchange
    // point to that copy.
    probes_.emplace_back([this, entry](std::stop_token st) { probeLoop(entry, std::move(st)); });
  }
}

void Discovery::Stop() {
  std::vector<std::jthread> probes;
  common::chan::Chan<Event> events;
  {
    // Not the table's lock: a probe may hold it while it waits to hand an
    // event over, until its stop token rises.
    std::lock_guard lock(life_mu_);
    if (!running_) return;
    running_ = false;
    probes.swap(probes_);
    events = events_;
  }
  // All threads are asked to stop before the first join, so their endings overlap instead of
  // adding up.
  for (auto& t : probes) t.request_stop();
  for (auto& t : probes) t.join();
  // No thread can put into the queue any more.
  events.Close();
}

// Can block for a while, since a probe keeps this lock while it waits to hand over an event.
std::size_t Discovery::InstanceCount() const {
  std::lock_guard lock(mu_);
  return instances_.size();
}

// The first query goes out at once. The wait starts only after the probe has ended, so the rounds
// lie further apart than Interval: with an interval of 10 s and a probe time-out of 1 s, about 11
// s. Every loop checks the whole table for expiry, including agents that another entry found.
void Discovery::probeLoop(const InterfaceConfig& entry, std::stop_token st) {
  platform::SetThreadName("jolokia-probe");
  while (!st.stop_requested()) {
    probe(entry, st);
    checkExpired(st);
    if (!clock_->Wait(entry.Interval, st)) return;
  }
}

void Discovery::probe(const InterfaceConfig& entry, std::stop_token st) {
  // Listed anew each round, so interfaces that come up later are found. A failure here costs the
  // round; a failure to get addresses costs only that one interface.
  auto names = network_->Interfaces();
  if (!names) {
    logger_.Errorf("failed to get interfaces: %+v", names.error());
    return;
  }
  std::vector<std::string> ips;
  for (const std::string& name : *names) {
    if (!entry.Selects(name)) continue;
    auto addrs = network_->Addresses(name);
    if (!addrs) {
      logger_.Errorf("failed to get addresses for %s: %s", name, addrs.error().Text());
      continue;
    }
    if (std::string ip = FirstIPv4(*addrs); !ip.empty()) ips.push_back(std::move(ip));
  }
  std::vector<std::jthread> exchanges;
  exchanges.reserve(ips.size());
  for (const std::string& ip : ips) {
    // Capturing entry by reference is sound only because all exchanges are joined before this
    // function returns.
    exchanges.emplace_back([this, ip, &entry, st] { exchange(ip, entry, st); });
  }
  for (auto& t : exchanges) t.join();
}

void Discovery::exchange(const std::string& ip, const InterfaceConfig& entry, std::stop_token st) {
  platform::SetThreadName("jolokia-xchg");
  auto sock = sockets_(ip);
  if (!sock) {
    logger_.Errorf("%s", sock.error().Text());
    return;
  }
  ProbeSocket& s = **sock;
  // A stop ends the read in progress at once.
  std::stop_callback on_stop(st, [&s] { s.Close(); });
  // One deadline covers the whole exchange and is not renewed by replies, so a steady stream of
  // them cannot prolong the round. An interval of 10 s with a time-out of 1 s gives 1 s.
  const auto deadline = clock_->Now() + std::min(entry.Interval, entry.ProbeTimeout);
  if (auto sent = s.Send(std::span<const char>(kQuery.data(), kQuery.size())); !sent) {
    logger_.Errorf("%s", sent.error().Text());
    return;
  }
  std::array<char, kReplyBufferSize> buf;
  // Any number of agents may answer a single query, so reading goes on until the deadline.
  for (;;) {
    auto n = s.Read(buf, deadline);
    if (!n) {
      // Running into the deadline is the normal end, and after a stop the error stems from our own
      // Close. Only other errors are worth a log line.
      if (!platform::net::IsTimeout(n.error()) && !st.stop_requested()) logger_.Errorf("%s", n.error().Text());
      return;
    }
    HandleReply(std::string_view(buf.data(), *n), entry, st);
  }
}

void Discovery::HandleReply(std::string_view datagram, const InterfaceConfig& entry, std::stop_token st) {
  auto msg = DecodeReply(datagram);
  if (!msg) {
    // Admit decides whether this line is written at all and supplies its ending, while Clip is
    // applied to text that may stem from the reply.
    if (auto suffix = decode_log_.Admit()) logger_.Errorf("%s%s", reader::Clip(msg.error().Text()), *suffix);
    return;
  }
  update(entry, *msg, std::move(st));
}

void Discovery::update(const InterfaceConfig& entry, const common::MapStr& message, std::stop_token st) {
  auto id_value = message.GetValue("agent.id");
  if (!id_value) {
    if (auto suffix = id_log_.Admit()) {
      logger_.Errorf("failed to update agent without id: %s%s", reader::Clip(id_value.error().Text()), *suffix);
    }
    return;
  }
  if (!id_value->IsString() || id_value->AsString().empty()) {
    if (auto suffix = id_log_.Admit()) logger_.Errorf("incorrect or empty agent id in Jolokia Discovery response%s", *suffix);
    return;
  }
  const std::string id(id_value->AsString());
  // Together with kMaxAgents this bounds what replies from the network can make the table hold in
  // ids.
  if (id.size() > kMaxAgentIDBytes) {
    if (auto suffix = id_log_.Admit()) {
      logger_.Errorf("Jolokia agent id of %d bytes is longer than %d bytes, ignoring it%s", id.size(), kMaxAgentIDBytes,
                     *suffix);
    }
    return;
  }
  auto url = message.Find("url");
  // Returns before the table is touched: an unknown agent can still be announced by a later reply
  // that has a url, and a known one does not count as seen through this reply.
  if (!url || *url == nullptr || (*url)->IsNull()) {
    if (auto suffix = url_log_.Admit()) logger_.Infof("agent %s without url, ignoring by now%s", reader::Clip(id), *suffix);
    return;
  }
  std::lock_guard lock(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) {
    // Only new ids are turned away when the table is full; known agents are still refreshed below.
    if (instances_.size() >= kMaxAgents) {
      if (auto suffix = full_log_.Admit()) {
        logger_.Errorf("ignoring Jolokia agent %s: %d agents are known already%s", reader::Clip(id), kMaxAgents,
                       *suffix);
      }
      return;
    }
    // The first message is the one kept. Later replies renew only the time and the interface
    // entry, so the stop event repeats the message of the start event.
    it = instances_.emplace(id, Instance{.AgentID = id, .Message = message}).first;
    // Handed over before any other thread changes the table.
    (void)events_.Send(Event{providerType_, "start", id, message}, st);
  }
  // Read after the hand-over, so time spent waiting for the consumer does not count as the agent's
  // silence.
  it->second.LastSeen = clock_->Now();
  // The entry that heard the agent last decides its grace period, which matters when several
  // entries reach the same agent.
  it->second.LastInterface = entry;
}

void Discovery::checkExpired(std::stop_token st) {
  std::lock_guard lock(mu_);
  // Read under the lock, so no other thread can store a newer LastSeen between this reading and
  // the comparisons.
  const auto now = clock_->Now();
  for (auto it = instances_.begin(); it != instances_.end();) {
    // The comparison is strict: with a grace period of 30 s, an agent silent for exactly 30 s
    // stays and goes at the first check after that.
    if (now - it->second.LastSeen > it->second.LastInterface.GracePeriod) {
      (void)events_.Send(Event{providerType_, "stop", it->first, it->second.Message}, st);
      // Erasing comes after the send, which still reads id and message through the iterator; erase
      // then returns the next entry to look at.
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- the provider ----

Provider::Provider(std::shared_ptr<common::bus::Bus> bus, std::shared_ptr<Builder> builder, Appenders appenders,
                   tmpl::Mapper templ, std::unique_ptr<DiscoveryProber> discovery)
    : bus_(std::move(bus)),
      builder_(std::move(builder)),
      appenders_(std::move(appenders)),
      template_(std::move(templ)),
      discovery_(std::move(discovery)) {}

Provider::~Provider() { Stop(); }

void Provider::Start() {
  // A joinable consumer means a run is in progress, and a second Start changes nothing. Stop joins
  // it, after which Start works again.
  if (consumer_.joinable()) return;
  // Has to come before Events is called below, because Start creates the channel that the consumer
  // reads.
  discovery_->Start();
  consumer_ = std::jthread([this, events = discovery_->Events()]() mutable {
    platform::SetThreadName("jolokia-pub");
    while (auto e = events.Recv()) publish(e->BusEvent());
  });
}

void Provider::Stop() {
  // Comes before the join: stopping discovery closes the channel, and only that ends the
  // consumer's loop. In the opposite order the join would wait forever.
  discovery_->Stop();
  if (consumer_.joinable()) consumer_.join();
}

void Provider::publish(common::bus::Event event) {
  common::Config cfg = template_.GetConfig(event);
  // The builder is asked only when no template gave a configuration. An event for which neither
  // has one is still published, just without "config".
  if (!cfg && builder_) cfg = builder_->CreateConfig(event);
  if (cfg) event.Map().insert_or_assign("config", ConfigValue(std::move(cfg)));
  // Runs after "config" is set, so the appenders see the event with its configuration.
  appenders_.Append(event);
  bus_->Publish(std::move(event));
}

base::Result<std::shared_ptr<autodiscover::Provider>> AutodiscoverBuilder(std::shared_ptr<common::bus::Bus> bus,
                                                                          const std::string& type,
                                                                          const common::Config& section,
                                                                          Platform platform) {
  Config c;
  // An empty section skips unpacking and validation and leaves the defaults of Config in force.
  if (section) {
    if (auto st = section.Unpack(&c); !st) return base::Unexpected(st.error());
    // A given list replaces the default one, so an empty one leaves none.
    if (section.HasField("interfaces")) {
      auto n = section.CountField("interfaces");
      if (n && *n == 0) c.Interfaces.clear();
    }
    if (auto st = c.Validate(); !st) return base::Unexpected(st.error());
  }
  // Only constructed here, without any thread, so the error returns below can simply drop it. The
  // type as given becomes the "provider" of its events.
  auto discovery = std::make_unique<Discovery>(type, c.Interfaces, std::move(platform));
  auto templ = tmpl::Mapper::OfProvider(section, c.Template);
  if (!templ) return base::Unexpected(templ.error());
  auto builder = NewBuilder(common::Config(c.Builder), common::Config());
  if (!builder) return base::Unexpected(builder.error());
  std::vector<common::Config> sections(c.Appenders.begin(), c.Appenders.end());
  auto appenders = NewAppenders(sections);
  if (!appenders) return base::Unexpected(appenders.error());
  return std::shared_ptr<autodiscover::Provider>(std::make_shared<Provider>(
      std::move(bus), std::move(*builder), std::move(*appenders), std::move(*templ), std::move(discovery)));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The wrapper passes no Platform, so Discovery falls back to the system's network, sockets and
    // clock.
    auto st = GlobalRegistry().AddProvider(
        kType, [](std::shared_ptr<common::bus::Bus> bus, const std::string& type, const common::Config& section) {
          return AutodiscoverBuilder(std::move(bus), type, section);
        });
    if (!st) base::Panic(st.error().Text());
    // Building opens no socket (that waits for Start), so the check builds
    // one on a bus of its own and drops it.
    st = GlobalRegistry().AddProviderCheck(kType, [](const common::Config& section) -> base::Status {
      auto p = AutodiscoverBuilder(common::bus::New("check"), std::string(kType), section);
      if (!p) return base::Unexpected(p.error());
      return {};
    });
    if (!st) base::Panic(st.error().Text());
  });
}

}  // namespace keelson::autodiscover::providers::jolokia
