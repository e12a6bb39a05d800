#pragma once

// The Jolokia discovery provider: from every selected network interface it
// sends the discovery query to the protocol's multicast group at a fixed
// interval, collects the agents' unicast replies until a deadline, announces
// each new agent with a start event and each agent silent for longer than
// its grace period with a stop event. Before an event is published it gets a
// configuration from the template, else from the builder, and the appenders
// run over it.
//
// The interface listing, the sockets and the clock are injected, so tests
// drive the protocol without the host's networks.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/autodiscover/tmpl/mapper.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/logline.h"

namespace keelson::autodiscover::providers::jolokia {

inline constexpr std::string_view kType = "jolokia";
inline constexpr std::string_view kGroup = "239.192.48.84";
inline constexpr int kPort = 24884;
inline constexpr std::string_view kQuery = R"({"type":"query"})";
inline constexpr std::size_t kReplyBufferSize = 1500;
// Replies are unauthenticated: the table of agents and their ids are bounded.
inline constexpr std::size_t kMaxAgents = 1024;
inline constexpr std::size_t kMaxAgentIDBytes = 256;

struct InterfaceConfig {
  std::string Name;
  std::chrono::nanoseconds Interval = std::chrono::seconds(10);
  std::chrono::nanoseconds ProbeTimeout = std::chrono::seconds(1);
  std::chrono::nanoseconds GracePeriod = std::chrono::seconds(30);

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Name", &InterfaceConfig::Name).Config("name").Validate("required"),
        base::Field("Interval", &InterfaceConfig::Interval).Config("interval").Validate("positive,nonzero"),
        base::Field("ProbeTimeout", &InterfaceConfig::ProbeTimeout).Config("probe_timeout").Validate("positive,nonzero"),
        base::Field("GracePeriod", &InterfaceConfig::GracePeriod).Config("grace_period").Validate("positive,nonzero"),
    };
  }
  // Whether this entry selects the interface named name: "any" and "*" take
  // every one, a trailing "*" makes the rest a prefix, else the exact name.
  bool Selects(std::string_view name) const;
};

struct Config {
  std::vector<InterfaceConfig> Interfaces{InterfaceConfig{.Name = "any"}};
  vine::ConfigPtr Builder;
  std::vector<vine::ConfigPtr> Appenders;
  vine::ConfigPtr Template;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Interfaces", &Config::Interfaces).Config("interfaces"),
                      base::Field("Builder", &Config::Builder).Config("builder"),
                      base::Field("Appenders", &Config::Appenders).Config("appenders"),
                      base::Field("Template", &Config::Template).Config("template")};
  }
  base::Status Validate() const;
};

// ---- what the provider asks of the host ----

class Network {
 public:
  virtual ~Network() = default;
  // The names of the host's interfaces in listing order.
  virtual base::Result<std::vector<std::string>> Interfaces() = 0;
  // The addresses of one interface as "ip/prefix" texts.
  virtual base::Result<std::vector<std::string>> Addresses(const std::string& name) = 0;
};
// Over the host facts' getifaddrs listing.
std::shared_ptr<Network> SystemNetwork();

// One exchange's socket, bound to an interface's address.
class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;
  // Sends the datagram to the discovery group.
  virtual base::Status Send(std::span<const char> datagram) = 0;
  // One datagram into buf; its length (cut to buf). Passing the deadline is
  // an error for which platform::net::IsTimeout holds.
  virtual base::Result<std::size_t> Read(std::span<char> buf, std::chrono::steady_clock::time_point deadline) = 0;
  // Ends a Read in progress and every later one; called from another thread.
  virtual void Close() = 0;
};
// (the local IPv4 address) -> a socket bound to it at a port the system
// picks, multicast leaving through that address's interface.
using SocketFactory = std::function<base::Result<std::unique_ptr<ProbeSocket>>(const std::string& ip)>;
SocketFactory SystemSockets();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits d; false when st asked to stop first.
  virtual bool Wait(std::chrono::nanoseconds d, std::stop_token st) = 0;
};
std::shared_ptr<Clock> SystemClock();

struct Platform {
  std::shared_ptr<Network> network;  // SystemNetwork() when null
  SocketFactory sockets;             // SystemSockets() when empty
  std::shared_ptr<Clock> clock;      // SystemClock() when null
};

// ---- discovery ----

struct Instance {
  std::chrono::steady_clock::time_point LastSeen;
  InterfaceConfig LastInterface;
  std::string AgentID;
  common::MapStr Message;
};

struct Event {
  std::string ProviderTyp;
  std::string Type;  // "start" or "stop"
  std::string AgentID;
  common::MapStr Message;

  common::bus::Event BusEvent() const;
};

class DiscoveryProber {
 public:
  virtual ~DiscoveryProber() = default;
  // The queue of the current run (valid after Start); closed after Stop.
  virtual common::chan::Chan<Event> Events() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class Discovery final : public DiscoveryProber {
 public:
  Discovery(std::string provider_type, std::vector<InterfaceConfig> interfaces, Platform platform = {});
  ~Discovery() override;

  common::chan::Chan<Event> Events() override;
  // An empty table and a new queue, then one probe thread per entry.
  void Start() override;
  // Raises stop, joins every probe thread (each joins its exchanges), then
  // closes the queue.
  void Stop() override;

  // One reply datagram heard through entry: decoded, mapped, recorded.
  void HandleReply(std::string_view datagram, const InterfaceConfig& entry, std::stop_token st);
  std::size_t InstanceCount() const;

 private:
  void probeLoop(const InterfaceConfig& entry, std::stop_token st);
  void probe(const InterfaceConfig& entry, std::stop_token st);
  void exchange(const std::string& ip, const InterfaceConfig& entry, std::stop_token st);
  void update(const InterfaceConfig& entry, const common::MapStr& message, std::stop_token st);
  void checkExpired(std::stop_token st);

  std::string providerType_;
  std::vector<InterfaceConfig> interfaces_;
  std::shared_ptr<Network> network_;
  SocketFactory sockets_;
  std::shared_ptr<Clock> clock_;
  logp::Logger logger_;
  // Lines about what agents answer, each kind at most ten a minute: any
  // number of agents may answer.
  reader::LogThrottle decode_log_;
  reader::LogThrottle id_log_;
  reader::LogThrottle url_log_;
  reader::LogThrottle full_log_;

  // Guards the agent table; held while an agent's event is handed over.
  mutable std::mutex mu_;
  std::map<std::string, Instance, std::less<>> instances_;
  // Guards the run's threads and queue handle; set by Start before the
  // probe threads exist, so they read events_ without it.
  mutable std::mutex life_mu_;
  common::chan::Chan<Event> events_;
  std::vector<std::jthread> probes_;
  bool running_ = false;
};

// Decodes one reply and maps it through the message schema; the error text
// is what the exchange logs.
base::Result<common::MapStr> DecodeReply(std::string_view datagram);

// ---- the provider ----

class Provider final : public autodiscover::Provider {
 public:
  Provider(std::shared_ptr<common::bus::Bus> bus, std::shared_ptr<Builder> builder, Appenders appenders,
           tmpl::Mapper templ, std::unique_ptr<DiscoveryProber> discovery);
  ~Provider() override;

  base::Status Reload(const common::Config&) override { return {}; }
  // Starts the discovery and the thread that publishes its events.
  void Start() override;
  // Stops the discovery, then joins the publishing thread.
  void Stop() override;
  std::string String() const override { return std::string(kType); }

 private:
  // Attaches the configuration, runs the appenders and publishes.
  void publish(common::bus::Event event);

  std::shared_ptr<common::bus::Bus> bus_;
  std::shared_ptr<Builder> builder_;
  Appenders appenders_;
  tmpl::Mapper template_;
  std::unique_ptr<DiscoveryProber> discovery_;
  std::jthread consumer_;
};

// The ProviderBuilder filed as "jolokia"; platform replaces the host's
// networks, sockets and clock.
base::Result<std::shared_ptr<autodiscover::Provider>> AutodiscoverBuilder(std::shared_ptr<common::bus::Bus> bus,
                                                                          const std::string& type,
                                                                          const common::Config& section,
                                                                          Platform platform = {});

// Files the provider in the global registry; a second call does nothing.
void Register();

}  // namespace keelson::autodiscover::providers::jolokia
