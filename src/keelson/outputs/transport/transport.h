#pragma once

// Stream connections of the network outputs: a reconnectable Client over a
// chain of dialers (TCP with random address order, SOCKS5 proxy, byte
// counting, TLS), each able to report its steps to a connection-test driver.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/outputs/transport/iostatser.h"
#include "keelson/testing/driver.h"
#include "platform/net/net.h"
#include "platform/tls/tls.h"

namespace keelson::outputs::transport {

using platform::net::Conn;
using platform::net::ConnPtr;
using platform::net::Dialer;
using platform::net::DialerFunc;
using platform::net::DialerPtr;
using platform::net::Resolver;
using Driver = keelson::testing::Driver;
using TLSConfig = keelson::common::transport::tlscommon::TLSConfig;

// "client is not connected".
const base::Error& ErrNotConnected();

struct ProxyConfig {
  std::string URL;
  bool LocalResolve = false;

  // An empty URL passes; a bad URL or scheme fails the section.
  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("URL", &ProxyConfig::URL).Config("proxy_url"),
        base::Field("LocalResolve", &ProxyConfig::LocalResolve).Config("proxy_use_local_resolver"),
    };
  }
};

struct Config {
  std::optional<ProxyConfig> Proxy;
  std::shared_ptr<const TLSConfig> TLS;
  std::chrono::nanoseconds Timeout{0};  // connect time-out and handshake deadline; 0: none
  // Counts the bytes on the wire below TLS and after the proxy exchange;
  // an output passes its observer.
  std::shared_ptr<IOStatser> Stats;
  // Name resolution of the dialers; empty: the system resolver.
  Resolver resolver;
};

base::Result<DialerPtr> MakeDialer(const Config& cfg);

// Plain TCP/UDP dials with the step reports of a connection test; the
// resolved addresses are tried in random order.
DialerPtr TestNetDialer(Driver* d, std::chrono::nanoseconds timeout, Resolver resolver = {});
// Dials host at one of addresses (random order when there are several).
base::Result<ConnPtr> DialWith(Dialer& dialer, std::string_view network, std::string_view host,
                               const std::vector<std::string>& addresses, std::string_view port);

// The forward dialer unchanged without a proxy URL.
base::Result<DialerPtr> ProxyDialer(const ProxyConfig* cfg, DialerPtr forward, Resolver resolver = {},
                                    std::chrono::nanoseconds timeout = {});

using ConnWrap = std::function<ConnPtr(ConnPtr)>;
DialerPtr ConnWrapper(DialerPtr forward, ConnWrap wrap);
DialerPtr StatsDialer(DialerPtr forward, std::shared_ptr<IOStatser> stats);

base::Result<DialerPtr> TestTLSDialer(Driver* d, DialerPtr forward, std::shared_ptr<const TLSConfig> tls,
                                      std::chrono::nanoseconds timeout);

// "host:port" from host with a default port; a bare IPv6 address is bracketed.
std::string FullAddress(std::string_view host, int default_port);

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(const Config& cfg, std::string_view network, std::string_view host,
                                                   int default_port);
  static base::Result<std::unique_ptr<Client>> NewWithDialer(DialerPtr d, const Config& cfg, std::string_view network,
                                                             std::string_view host, int default_port);
  ~Client();

  base::Status Connect();
  base::Status Close();
  bool IsConnected() const;
  base::IoResult Read(std::span<char> block);
  base::IoResult Write(std::string_view bytes);
  std::optional<platform::net::Addr> LocalAddr() const;
  std::optional<platform::net::Addr> RemoteAddr() const;
  base::Status SetDeadline(platform::net::Time t);
  base::Status SetReadDeadline(platform::net::Time t);
  base::Status SetWriteDeadline(platform::net::Time t);
  const std::string& Host() const { return host_; }
  std::string String() const { return network_ + "://" + host_; }
  // A connection self-test reported to d.
  void Test(Driver& d);

 private:
  Client(DialerPtr d, Config cfg, std::string network, std::string host)
      : dialer_(std::move(d)), config_(std::move(cfg)), network_(std::move(network)), host_(std::move(host)) {}
  ConnPtr Current() const;
  std::optional<base::Error> HandleError(const std::optional<base::Error>& err);

  DialerPtr dialer_;
  Config config_;
  std::string network_;
  std::string host_;
  mutable std::mutex mu_;
  ConnPtr conn_;
};

// The server side, for the TCP input: a listener whose connections speak
// TLS with loaded server settings (LoadTLSServerConfig).
class TLSListener {
 public:
  static base::Result<std::unique_ptr<TLSListener>> Listen(std::string_view address,
                                                           std::shared_ptr<const TLSConfig> cfg);
  // The next connection. Its handshake runs on its first Read or Write (or
  // an explicit Handshake), on the connection's own thread, so that a slow
  // client holds up no other; State() then tells the version, the cipher
  // suite and the client's certificates.
  base::Result<std::shared_ptr<platform::tls::TLSConn>> Accept();
  // Wakes a blocked Accept, which then fails.
  void Close() { listener_->Close(); }
  std::string Address() const { return listener_->Address(); }
  int Port() const { return listener_->Port(); }

 private:
  TLSListener(std::unique_ptr<platform::net::Listener> l, std::shared_ptr<const TLSConfig> cfg, platform::tls::Settings s)
      : listener_(std::move(l)), cfg_(std::move(cfg)), settings_(std::move(s)) {}

  std::unique_ptr<platform::net::Listener> listener_;
  std::shared_ptr<const TLSConfig> cfg_;
  platform::tls::Settings settings_;
};

// The free-function spelling of Client::New.
inline base::Result<std::unique_ptr<Client>> NewClient(const Config& cfg, std::string_view network,
                                                       std::string_view host, int default_port) {
  return Client::New(cfg, network, host, default_port);
}

}  // namespace keelson::outputs::transport
