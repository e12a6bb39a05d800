#include "agentkit/transport/transport.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "agentkit/logp/logp.h"
#include "base/format.h"

namespace agentkit::transport {

namespace net = platform::net;

namespace {

class Null final : public Driver {
 public:
  void Error(std::string_view, const base::Error&) override {}
  void Fatal(std::string_view, const base::Error&) override {}
  void Info(std::string_view, std::string_view) override {}
  void Result(std::string_view) override {}
  void Run(std::string_view, const std::function<void(Driver&)>& step) override { step(*this); }
  void Warn(std::string_view, std::string_view) override {}
};

bool IsKnownNetwork(std::string_view n) {
  return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "udp" || n == "udp4" || n == "udp6";
}

}  // namespace

Driver& NullDriver() {
  static Null d;
  return d;
}

const base::Error& ErrNotConnected() {
  static const base::Error e("client is not connected");
  return e;
}
const base::Error& ErrListenerClosed() {
  static const base::Error e("listener is closed");
  return e;
}

base::Result<ConnPtr> DialWith(Dialer& dialer, std::string_view network, std::string_view host,
                               const std::vector<std::string>& addresses, std::string_view port) {
  if (addresses.empty()) return base::Unexpected(base::Errorf("no route to host %v", host));
  if (addresses.size() == 1) return dialer.Dial(network, net::JoinHostPort(addresses[0], port));
  std::vector<std::string> order = addresses;
  {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    std::shuffle(order.begin(), order.end(), rng);
  }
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
  if (!resolver) resolver = net::SystemResolver();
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
      logp::NewLogger("transport").Warnf("DNS lookup failure \"%s\": %+v", hp->first, addrs.error());
      return base::Unexpected(addrs.error());
    }
    std::string joined;
    for (const auto& a : *addrs) joined += (joined.empty() ? "" : ", ") + a;
    d->Info("addresses", joined);
    auto plain = DialerFunc([timeout](std::string_view n, std::string_view a) { return net::DialSocket(n, a, timeout); });
    return DialWith(*plain, network, hp->first, *addrs, hp->second);
  });
}

}  // namespace agentkit::transport
