#pragma once

// A thin client of the Docker Engine API over libcurl: version negotiation
// by ping, container listing and inspection, and the event stream. Hosts are
// "unix:///path" (the socket through CURLOPT_UNIX_SOCKET_PATH), "tcp://h:p",
// "http://h:p" or "https://h:p"; TLS settings make a TCP host https.
//
// Every call runs on its caller's thread and ends early when its stop token
// is raised.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::tls::curltls {
class ContextFunction;
}

namespace keelson::common::docker {

// The reason of an error answered 404 by the daemon (a container that went
// away between listing and inspection).
const base::Error& ErrNotFound();
bool IsNotFound(const base::Error& err);

struct MountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;

  std::string String() const;
  bool operator==(const MountPoint&) const = default;
};

struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::vector<MountPoint> Mounts;
};

struct ContainerDetails {
  std::string LogPath;
  std::string MergedDir;          // GraphDriver.Data.MergedDir, empty when absent
  std::vector<std::string> Env;   // "name=value" as configured
};

struct EventMessage {
  std::string Type;
  std::string Action;
  std::string ActorID;
  std::int64_t Time = 0;  // Unix seconds

  std::string String() const;
};

// Filter name to its values ("type", "event", "label", "id").
using Filters = std::map<std::string, std::vector<std::string>>;

struct ListOptions {
  bool All = false;  // false: running containers only
  Filters filters;
};

// One event subscription; destroying it ends the subscription.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next message, or none when wait passed without one (or the stop
  // token rose). An error ends the stream: the daemon closed it, it timed
  // out, or it could not be read.
  virtual base::Result<std::optional<EventMessage>> Next(std::chrono::milliseconds wait) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The API version requests use.
  virtual std::string Version() const = 0;
  // The API version the daemon reports; empty when it reports none.
  virtual base::Result<std::string> Ping(std::chrono::milliseconds timeout, std::stop_token stop) = 0;
  virtual base::Result<std::vector<ContainerSummary>> ContainerList(const ListOptions& opts,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token stop) = 0;
  virtual base::Result<ContainerDetails> ContainerInspect(std::string_view id, std::chrono::milliseconds timeout,
                                                          std::stop_token stop) = 0;
  // since: decimal Unix seconds. The subscription ends after timeout or
  // when stop rises.
  virtual base::Result<std::unique_ptr<EventStream>> Events(std::string since, const Filters& filters,
                                                            std::chrono::milliseconds timeout,
                                                            std::stop_token stop) = 0;
};

// What an HTTP client adds to the connections: the TLS settings applied to
// every handle (null: plain).
struct HTTPClient {
  std::shared_ptr<const platform::tls::curltls::ContextFunction> tls;
};

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultAPIVersion = "1.26";
inline constexpr std::string_view kFallbackAPIVersion = "1.22";

// A client for host ("" is the default socket) speaking DOCKER_API_VERSION,
// or, when that is unset or empty, the lower of "1.26" and what a ping
// reports ("1.22" when it reports nothing or fails). Headers are not sent.
base::Result<std::shared_ptr<Client>> NewClient(std::string_view host, const HTTPClient* http,
                                                const std::map<std::string, std::string>& headers);

// Compares dotted version texts number by number ("1.9" < "1.26").
int CompareVersions(std::string_view a, std::string_view b);

namespace detail {
// Cuts complete JSON objects off the front of buf (whitespace between them
// skipped); what is left is an unfinished object. Fails on text that is not
// an object or an object over max bytes.
base::Status SplitObjects(std::string& buf, std::size_t max, std::vector<std::string>& out);
}  // namespace detail

}  // namespace keelson::common::docker
