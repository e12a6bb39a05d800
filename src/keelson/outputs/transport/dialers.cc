#include <algorithm>
#include <mutex>
#include <random>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/transport/socks5.h"
#include "keelson/outputs/transport/transport.h"
#include "platform/tls/tls.h"

namespace keelson::outputs::transport {

namespace net = platform::net;
namespace tls = platform::tls;
namespace tlscommon = keelson::common::transport::tlscommon;

namespace {

bool IsStreamNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsKnownNetwork(std::string_view n) { return IsStreamNetwork(n) || n == "udp" || n == "udp4" || n == "udp6"; }

// Shuffles with one process-wide source; safe from several threads.
void Shuffle(std::vector<std::string>& v) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::shuffle(v.begin(), v.end(), rng);
}

Resolver OrSystem(Resolver r) { return r ? std::move(r) : net::SystemResolver(); }

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

class StatsConn final : public net::ConnProxy {
 public:
  StatsConn(ConnPtr inner, std::shared_ptr<IOStatser> stats) : ConnProxy(std::move(inner)), stats_(std::move(stats)) {}
  base::IoResult Read(std::span<char> block) override {
    auto r = inner_->Read(block);
    if (r.err) stats_->ReadError(*r.err);
    stats_->ReadBytes(r.n);
    return r;
  }
  base::IoResult Write(std::string_view bytes) override {
    auto r = inner_->Write(bytes);
    if (r.err) stats_->WriteError(*r.err);
    stats_->WriteBytes(r.n);
    return r;
  }

 private:
  std::shared_ptr<IOStatser> stats_;
};

base::Status PostVerifyTLSConnection(Driver& d, const tls::TLSConn& conn, const TLSConfig* cfg) {
  const tls::ConnectionState st = conn.State();
  if (!st.handshake_complete) {
    base::Error e("incomplete handshake");
    d.Fatal("incomplete handshake", e);
    return base::Unexpected(e);
  }
  const tlscommon::TLSVersion got{st.version};
  d.Info("TLS version", got.String());
  if (!cfg) return {};
  const auto& allowed = cfg->Versions.empty() ? tlscommon::TLSDefaultVersions() : cfg->Versions;
  if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
    base::Error e = base::Errorf("tls version %v not configured", got.String());
    d.Fatal("TLS version", e);
    return base::Unexpected(e);
  }
  return {};
}

base::Result<ConnPtr> TLSDialWith(Driver& d, Dialer& forward, std::string_view network, std::string_view address,
                                  std::chrono::nanoseconds timeout, const tls::Settings& settings, const TLSConfig* cfg) {
  auto raw = forward.Dial(network, address);
  if (!raw) return base::Unexpected(raw.error());
  ConnPtr socket = *raw;
  auto conn = tls::TLSConn::Client(socket, settings);
  if (!conn) {
    (void)socket->Close();
    return base::Unexpected(conn.error());
  }
  std::shared_ptr<tls::TLSConn> c = *conn;
  if (timeout.count() > 0) {
    if (auto st = c->SetDeadline(net::Clock::now() + timeout); !st) {
      d.Fatal("timeout", st.error());
      (void)socket->Close();
      return base::Unexpected(st.error());
    }
  }
  if (!settings.verifies) {
    d.Warn("security", "server's certificate chain verification is disabled");
  } else {
    d.Info("security", "server's certificate chain verification is enabled");
  }
  if (auto st = c->Handshake(); !st) {
    d.Fatal("handshake", st.error());
    (void)socket->Close();
    return base::Unexpected(st.error());
  }
  if (timeout.count() > 0) (void)c->SetDeadline(net::Time{});
  if (auto st = PostVerifyTLSConnection(d, *c, cfg); !st) {
    (void)c->Close();
    return base::Unexpected(st.error());
  }
  return ConnPtr(c);
}

class TLSDialer final : public Dialer {
 public:
  TLSDialer(Driver* d, DialerPtr forward, std::shared_ptr<const TLSConfig> cfg, std::chrono::nanoseconds timeout)
      : d_(d), forward_(std::move(forward)), cfg_(std::move(cfg)), timeout_(timeout) {}

  base::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override {
    if (!IsStreamNetwork(network)) return base::Unexpected(base::Errorf("unsupported network type %v", network));
    auto hp = net::SplitHostPort(address);
    if (!hp) return base::Unexpected(hp.error());
    std::shared_ptr<const tls::Settings> settings;
    {
      std::lock_guard lock(mu_);
      if (!settings_ || network != last_network_ || address != last_address_) {
        settings_ = std::make_shared<tls::Settings>(tlscommon::BuildModuleConfig(cfg_.get(), hp->first));
        last_network_ = network;
        last_address_ = address;
      }
      settings = settings_;
    }
    return TLSDialWith(*d_, *forward_, network, address, timeout_, *settings, cfg_.get());
  }

 private:
  Driver* d_;
  DialerPtr forward_;
  std::shared_ptr<const TLSConfig> cfg_;
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  std::string last_network_;
  std::string last_address_;
  std::shared_ptr<const tls::Settings> settings_;
};

}  // namespace

const base::Error& ErrNotConnected() {
  static const base::Error e("client is not connected");
  return e;
}

base::Result<ConnPtr> DialWith(Dialer& dialer, std::string_view network, std::string_view host,
                               const std::vector<std::string>& addresses, std::string_view port) {
  if (addresses.empty()) return base::Unexpected(base::Errorf("no route to host %v", host));
  if (addresses.size() == 1) return dialer.Dial(network, net::JoinHostPort(addresses[0], port));
  std::vector<std::string> order = addresses;
  Shuffle(order);
  std::optional<base::Error> last;
  for (const auto& a : order) {
    auto c = dialer.Dial(network, net::JoinHostPort(a, port));
    if (c && *c) return c;
    last = c ? std::nullopt : std::optional<base::Error>(c.error());
  }
  if (last) return base::Unexpected(*last);
  return base::Unexpected(base::Errorf("unable to connect to '%v'", host));
}

DialerPtr TestNetDialer(Driver* d, std::chrono::nanoseconds timeout, Resolver resolver) {
  resolver = OrSystem(std::move(resolver));
  return DialerFunc([d, timeout, resolver](std::string_view network, std::string_view address) -> base::Result<ConnPtr> {
    if (!IsKnownNetwork(network)) {
      base::Error e = base::Errorf("unsupported network type %v", network);
      d->Fatal("network type", e);
      return base::Unexpected(e);
    }
    auto hp = net::SplitHostPort(address);
    if (!hp) {
      d->Fatal("parse host", hp.error());
      return base::Unexpected(hp.error());
    }
    auto addrs = resolver(hp->first);
    if (!addrs) {
      d->Fatal("dns lookup", addrs.error());
      d->Info("addresses", "");
      logp::Warn("DNS lookup failure \"%s\": %v", hp->first, addrs.error());
      return base::Unexpected(addrs.error());
    }
    d->Info("addresses", Join(*addrs, ", "));
    auto plain = DialerFunc([timeout](std::string_view n, std::string_view a) { return net::DialSocket(n, a, timeout); });
    return DialWith(*plain, network, hp->first, *addrs, hp->second);
  });
}

base::Status ProxyConfig::Validate() const {
  if (URL.empty()) return {};
  auto u = ParseProxyURL(URL);
  if (!u) return base::Unexpected(u.error());
  return {};
}

base::Result<DialerPtr> ProxyDialer(const ProxyConfig* cfg, DialerPtr forward, Resolver resolver,
                                    std::chrono::nanoseconds timeout) {
  if (!cfg || cfg->URL.empty()) return forward;
  auto url = ParseProxyURL(cfg->URL);
  if (!url) return base::Unexpected(url.error());
  logp::Info("proxy host: '%s'", url->host);
  resolver = OrSystem(std::move(resolver));
  const bool local = cfg->LocalResolve;
  ProxyURL proxy = *url;
  return DialerFunc([=](std::string_view network, std::string_view address) -> base::Result<ConnPtr> {
    auto hp = net::SplitHostPort(address);
    if (!hp) return base::Unexpected(hp.error());
    std::vector<std::string> addrs{hp->first};
    if (local) {
      auto r = resolver(hp->first);
      if (!r) {
        logp::Warn("DNS lookup failure \"%s\": %v", hp->first, r.error());
        return base::Unexpected(r.error());
      }
      addrs = *r;
    }
    auto socks = DialerFunc([&](std::string_view n, std::string_view a) { return DialSOCKS5(*forward, proxy, n, a, timeout); });
    return DialWith(*socks, network, hp->first, addrs, hp->second);
  });
}

DialerPtr ConnWrapper(DialerPtr forward, ConnWrap wrap) {
  return DialerFunc([forward, wrap](std::string_view network, std::string_view address) -> base::Result<ConnPtr> {
    auto c = forward->Dial(network, address);
    if (!c) return c;
    return wrap(*c);
  });
}

DialerPtr StatsDialer(DialerPtr forward, std::shared_ptr<IOStatser> stats) {
  return ConnWrapper(std::move(forward), [stats](ConnPtr c) -> ConnPtr { return std::make_shared<StatsConn>(std::move(c), stats); });
}

base::Result<DialerPtr> TestTLSDialer(Driver* d, DialerPtr forward, std::shared_ptr<const TLSConfig> cfg,
                                      std::chrono::nanoseconds timeout) {
  return DialerPtr(std::make_shared<TLSDialer>(d, std::move(forward), std::move(cfg), timeout));
}

base::Result<DialerPtr> MakeDialer(const Config& cfg) {
  Driver* null = &keelson::testing::NullDriver();
  DialerPtr d = TestNetDialer(null, cfg.Timeout, cfg.resolver);
  auto proxied = ProxyDialer(cfg.Proxy ? &*cfg.Proxy : nullptr, d, cfg.resolver, cfg.Timeout);
  if (!proxied) return proxied;
  d = *proxied;
  if (cfg.Stats) d = StatsDialer(d, cfg.Stats);
  if (cfg.TLS) return TestTLSDialer(null, d, cfg.TLS, cfg.Timeout);
  return d;
}

}  // namespace keelson::outputs::transport
