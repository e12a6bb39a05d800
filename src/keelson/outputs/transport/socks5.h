#pragma once

// A SOCKS5 client (RFC 1928) with user name and password (RFC 1929).

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/net/net.h"

namespace keelson::outputs::transport {

struct ProxyURL {
  std::string scheme;
  std::string host;  // host:port of the proxy, port 1080 by default
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Parses a proxy URL; schemes other than socks5 and socks5h fail with
// "proxy: unknown scheme: <scheme>".
base::Result<ProxyURL> ParseProxyURL(std::string_view url);

// Connects to address through the proxy reached by forward.
base::Result<platform::net::ConnPtr> DialSOCKS5(platform::net::Dialer& forward, const ProxyURL& proxy,
                                                std::string_view network, std::string_view address,
                                                std::chrono::nanoseconds timeout);

}  // namespace keelson::outputs::transport
