#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/transport/transport.h"

namespace keelson::outputs::transport {

namespace net = platform::net;

std::string FullAddress(std::string_view host, int default_port) {
  if (net::SplitHostPort(host)) return std::string(host);
  if (host.find(':') == std::string_view::npos) return base::Sprintf("%v:%v", host, default_port);
  return base::Sprintf("[%v]:%v", host, default_port);
}

base::Result<std::unique_ptr<Client>> Client::New(const Config& cfg, std::string_view network, std::string_view host,
                                                  int default_port) {
  const bool stream = network == "tcp" || network == "tcp4" || network == "tcp6";
  const bool datagram = network == "udp" || network == "udp4" || network == "udp6";
  const bool has_proxy = cfg.Proxy && !cfg.Proxy->URL.empty();
  if (!stream && !(datagram && !cfg.TLS && !has_proxy)) {
    return base::Unexpected(base::Errorf("unsupported network type %v", network));
  }
  auto d = MakeDialer(cfg);
  if (!d) return base::Unexpected(d.error());
  return NewWithDialer(*d, cfg, network, host, default_port);
}

base::Result<std::unique_ptr<Client>> Client::NewWithDialer(DialerPtr d, const Config& cfg, std::string_view network,
                                                            std::string_view host, int default_port) {
  std::string full = FullAddress(host, default_port);
  if (auto hp = net::SplitHostPort(full); !hp) return base::Unexpected(hp.error());
  return std::unique_ptr<Client>(new Client(std::move(d), cfg, std::string(network), std::move(full)));
}

Client::~Client() {
  std::lock_guard lock(mu_);
  if (conn_) (void)conn_->Close();
}

base::Status Client::Connect() {
  std::lock_guard lock(mu_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
  }
  auto c = dialer_->Dial(network_, host_);
  if (!c) return base::Unexpected(c.error());
  conn_ = *c;
  return {};
}

base::Status Client::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  logp::Debug("transport", "closing");
  auto st = conn_->Close();
  conn_.reset();
  return st;
}

bool Client::IsConnected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

ConnPtr Client::Current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::optional<base::Error> Client::HandleError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  logp::Debug("transport", "handle error: %v", *err);
  if (net::IsTimeout(*err) || net::IsTemporary(*err)) return err;
  (void)Close();
  return err;
}

base::IoResult Client::Read(std::span<char> block) {
  ConnPtr c = Current();
  if (!c) return {0, ErrNotConnected()};
  auto r = c->Read(block);
  return {r.n, HandleError(r.err)};
}

base::IoResult Client::Write(std::string_view bytes) {
  ConnPtr c = Current();
  if (!c) return {0, ErrNotConnected()};
  auto r = c->Write(bytes);
  return {r.n, HandleError(r.err)};
}

std::optional<net::Addr> Client::LocalAddr() const {
  ConnPtr c = Current();
  return c ? c->LocalAddr() : std::nullopt;
}

std::optional<net::Addr> Client::RemoteAddr() const {
  ConnPtr c = Current();
  return c ? c->RemoteAddr() : std::nullopt;
}

#define SKERRY_DEADLINE_OP(Name)                                 \
  base::Status Client::Name(net::Time t) {                       \
    ConnPtr c = Current();                                       \
    if (!c) return base::Unexpected(ErrNotConnected());          \
    auto st = c->Name(t);                                        \
    if (st) return st;                                           \
    return base::Unexpected(*HandleError(st.error()));           \
  }
SKERRY_DEADLINE_OP(SetDeadline)
SKERRY_DEADLINE_OP(SetReadDeadline)
SKERRY_DEADLINE_OP(SetWriteDeadline)
#undef SKERRY_DEADLINE_OP

void Client::Test(Driver& d) {
  d.Run("trevisa: " + host_, [&](Driver& d) {
    d.Run("connection", [&](Driver& d) {
      auto c = TestNetDialer(&d, config_.Timeout, config_.resolver)->Dial(network_, host_);
      if (!c) {
        d.Fatal("dial up", c.error());
        return;
      }
      (void)(*c)->Close();
    });
    if (!config_.TLS) {
      d.Warn("TLS", "secure connection disabled");
    } else {
      d.Run("TLS", [&](Driver& d) {
        auto tls = TestTLSDialer(&d, TestNetDialer(&d, config_.Timeout, config_.resolver), config_.TLS, config_.Timeout);
        auto c = tls ? (*tls)->Dial(network_, host_) : base::Result<ConnPtr>(base::Unexpected(tls.error()));
        if (!c) {
          d.Fatal("dial up", c.error());
          return;
        }
        (void)(*c)->Close();
      });
    }
    if (auto st = Connect(); !st) {
      d.Fatal("talk to server", st.error());
    }
  });
}

base::Result<std::unique_ptr<TLSListener>> TLSListener::Listen(std::string_view address,
                                                               std::shared_ptr<const TLSConfig> cfg) {
  if (!cfg || !cfg->server) return base::Unexpected("tls: listening needs loaded server settings");
  platform::tls::Settings settings = cfg->BuildModuleConfig(address);
  if (settings.error) return base::Unexpected(*settings.error);
  auto l = net::Listener::Listen(address);
  if (!l) return base::Unexpected(l.error());
  return std::unique_ptr<TLSListener>(new TLSListener(std::move(*l), std::move(cfg), std::move(settings)));
}

base::Result<std::shared_ptr<platform::tls::TLSConn>> TLSListener::Accept() {
  auto raw = listener_->Accept();
  if (!raw) return base::Unexpected(raw.error());
  auto conn = platform::tls::TLSConn::Server(*raw, settings_);
  if (!conn) (void)(*raw)->Close();
  return conn;
}

}  // namespace keelson::outputs::transport
