/*
 * Gathers facts about the host and the running program for start-up. InternalIP picks an address
 * from the network interfaces, and LogSystemInfo writes one log line per group of facts. The host
 * and process records come from a replaceable probe held in one process-wide slot, which the
 * application fills through SetHostProbe before the lines are logged.
 */
#include "keelson/cmd/instance/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/value.h"
#include "keelson/cmd/instance/instance.h"
#include "keelson/common/procs.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/vars.h"
#include "keelson/version/version.h"

namespace keelson::cmd::instance {

// Returns the first IPv4 address, in the order the system lists them, that is not a loopback one;
// the result is empty when there is none or the list cannot be read.
std::string InternalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    logp::Err("get internal ip failed: %+v", std::string(std::strerror(errno)));
    return {};
  }
  std::string ip;
  for (ifaddrs* a = list; a != nullptr && ip.empty(); a = a->ifa_next) {
    // An interface may be listed without an address, so the pointer is checked before its family
    // is read.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, buf, sizeof(buf)) != nullptr) ip = buf;
  }
  ::freeifaddrs(list);
  return ip;
}

namespace {

// The slot is created on first use and never destroyed, so it can still be read while static
// objects are torn down.
HostProbe& Probe() {
  // Empty until the application installs the host-information library.
  static auto* p = new HostProbe{};
  return *p;
}

}  // namespace

// Replaces the whole probe without a lock, so install it before other threads read it; references
// from GetHostProbe see the new content.
void SetHostProbe(HostProbe probe) { Probe() = std::move(probe); }
const HostProbe& GetHostProbe() { return Probe(); }

void Drift::LogSystemInfo() {
  logp::Recover("An unexpected error occurred while collecting information about the system.", [&] {
    const logp::Logger log = logp::NewLogger("drift").With(logp::Namespace("system_info"));
    const paths::Path& p = paths::Paths;
    log.Infow("Drift info", "drift",
              base::Value(base::ValueMap{
                  {"type", base::Value(info.drift)},
                  {"uuid", base::Value(info.id)},
                  {"path", base::Value(base::ValueMap{{"config", base::Value(p.Config)},
                                                      {"data", base::Value(p.Data)},
                                                      {"home", base::Value(p.Home)},
                                                      {"logs", base::Value(p.Logs)}})},
              }));
    log.Infow("Build info", "build",
              base::Value(base::ValueMap{{"commit", base::Value(std::string(version::Commit()))},
                                         {"time", base::Value(version::FormatBuildTime(version::BuildTime()))},
                                         {"version", base::Value(info.version)},
                                         {"keelson", base::Value(version::GetVersion())}}));
    const int procs = common::MaxProcs();
    log.Infow("Runtime info", "runtime",
              base::Value(base::ValueMap{{"os", base::Value(std::string("linux"))},
                                         {"arch", base::Value(std::string("amd64"))},
                                         {"max_procs", base::Value(static_cast<std::int64_t>(procs))},
                                         {"version", base::Value(std::string("g++ " __VERSION__))}}));
    const HostProbe& probe = GetHostProbe();
    // Calling an empty std::function would throw, so each member is tested first.
    if (probe.host) {
      if (auto host = probe.host()) log.Infow("Host info", "host", *host);
    }
    if (probe.self) {
      auto self = probe.self();
      // Stricter than the host line: the record must also be a map with at least one entry.
      if (self && self->IfMap() != nullptr && !self->AsMap().empty()) log.Infow("Process info", "process", *self);
    }
  });
}

}  // namespace keelson::cmd::instance
