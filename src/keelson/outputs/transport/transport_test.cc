#include "keelson/outputs/transport/transport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keelson/api/api.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/transport/socks5.h"
#include "platform/tls/testing.h"

namespace keelson::outputs::transport {
namespace {

namespace net = platform::net;
namespace tlscommon = keelson::common::transport::tlscommon;
using ::testing::HasSubstr;
using platform::tls::testing::MakeCerts;
using platform::tls::testing::SServer;

class CaptureSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    return {};
  }
  base::Status Sync() override { return {}; }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Records every report as "kind step: text".
class RecordingDriver final : public Driver {
 public:
  void Error(std::string_view f, const base::Error& e) override { Add("error", f, e.Text()); }
  void Fatal(std::string_view f, const base::Error& e) override { Add("fatal", f, e.Text()); }
  void Info(std::string_view f, std::string_view v) override { Add("info", f, v); }
  void Result(std::string_view) override {}
  void Run(std::string_view, const std::function<void(Driver&)>& step) override { step(*this); }
  void Warn(std::string_view f, std::string_view v) override { Add("warn", f, v); }
  std::vector<std::string> lines;

 private:
  void Add(std::string_view kind, std::string_view f, std::string_view v) {
    lines.push_back(std::string(kind) + " " + std::string(f) + ": " + std::string(v));
  }
};

struct CountingStats final : IOStatser {
  void ReadBytes(std::uint64_t n) override {
    read += n;
    events.push_back("ReadBytes " + std::to_string(n));
  }
  void ReadError(const base::Error&) override { events.push_back("ReadError"); }
  void WriteBytes(std::uint64_t n) override { written += n; }
  void WriteError(const base::Error&) override { events.push_back("WriteError"); }
  std::atomic<std::size_t> read{0}, written{0};
  std::vector<std::string> events;
};

// An echo server on loopback: every accepted connection gets its bytes back.
class EchoServer {
 public:
  explicit EchoServer(std::string address = "127.0.0.1:0") : listener_(std::move(*net::Listener::Listen(address))) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        workers_.emplace_back([conn = *c] {
          char buf[4096];
          for (;;) {
            auto r = conn->Read(buf);
            if (r.n) (void)conn->Write(std::string_view(buf, r.n));
            if (r.err) return;
          }
        });
      }
    });
  }
  ~EchoServer() {
    listener_->Close();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  std::string Address() const { return listener_->Address(); }
  int Port() const { return listener_->Port(); }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> workers_;
};

std::string ReadUntil(Client& c, std::string_view want) {
  std::string got;
  char buf[1024];
  (void)c.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  while (got.find(want) == std::string::npos) {
    auto r = c.Read(buf);
    got.append(buf, r.n);
    if (r.err) break;
  }
  return got;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeCerts();
    logp::Config cfg;
    cfg.ToStderr = true;
    cfg.ToFiles = false;
    cfg.Selectors = {"*"};
    logp::Options o;
    o.stderr_sink = sink_;
    ASSERT_TRUE(logp::Configure(cfg, o));
  }
  std::string P(std::string_view name) const { return (dir_ / name).string(); }
  std::vector<std::string> ServerCert() const {
    return {"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key")};
  }
  std::shared_ptr<const TLSConfig> Load(tlscommon::Config c) {
    auto r = tlscommon::LoadTLSConfig(&c);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  // The "ssl" section of an output as users write it, through the
  // configuration library.
  template <class T>
  static T Section(const std::string& ssl) {
    struct Output {
      std::optional<T> TLS;
      static constexpr auto Fields() { return std::tuple{base::Field("TLS", &Output::TLS).Config("ssl")}; }
    };
    auto cfg = common::NewConfigFrom("ssl: " + ssl);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    Output out;
    if (auto st = cfg->Unpack(&out); !st) ADD_FAILURE() << ssl << ": " << st.error().Text();
    return out.TLS.value_or(T{});
  }
  static tlscommon::Config ClientSection(const std::string& ssl) { return Section<tlscommon::Config>(ssl); }
  static tlscommon::ServerConfig ServerSection(const std::string& ssl) { return Section<tlscommon::ServerConfig>(ssl); }

  std::filesystem::path dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(TransportTest, TLSClientTalksToAServerItTrusts) {
  auto args = ServerCert();
  args.push_back("-rev");
  SServer server(args);
  tlscommon::Config c;
  c.CAs = {P("ca.pem")};
  Config cfg;
  cfg.TLS = Load(c);
  cfg.Timeout = std::chrono::seconds(5);
  auto client = Client::New(cfg, "tcp", "localhost:" + std::to_string(server.Port()), 0);
  ASSERT_TRUE(client) << client.error().Text();
  auto st = (*client)->Connect();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE((*client)->Write("skerry\n").err);
  EXPECT_THAT(ReadUntil(**client, "yrreks"), HasSubstr("yrreks"));
  EXPECT_TRUE((*client)->Close());
}

TEST_F(TransportTest, VerificationModesAgainstASelfSignedServer) {
  SServer server({"-cert", P("self.pem"), "-key", P("self.key")});
  const std::string addr = "localhost:" + std::to_string(server.Port());

  RecordingDriver full_driver;
  tlscommon::Config full;
  auto dial_full = TestTLSDialer(&full_driver, TestNetDialer(&full_driver, std::chrono::seconds(5)), Load(full),
                                 std::chrono::seconds(5));
  auto refused = (*dial_full)->Dial("tcp", addr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("certificate"));
  EXPECT_THAT(full_driver.lines, ::testing::Contains(HasSubstr("fatal handshake: ")));
  EXPECT_THAT(full_driver.lines, ::testing::Contains("info security: server's certificate chain verification is enabled"));

  RecordingDriver none_driver;
  tlscommon::Config none;
  none.VerificationMode = tlscommon::VerifyNone;
  auto dial_none = TestTLSDialer(&none_driver, TestNetDialer(&none_driver, std::chrono::seconds(5)), Load(none),
                                 std::chrono::seconds(5));
  auto accepted = (*dial_none)->Dial("tcp", addr);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  (void)(*accepted)->Close();
  EXPECT_THAT(none_driver.lines, ::testing::Contains("warn security: server's certificate chain verification is disabled"));
  EXPECT_THAT(none_driver.lines, ::testing::Contains("info TLS version: TLSv1.2"));
  EXPECT_THAT(sink_->Text(), HasSubstr("SSL/TLS verifications disabled."));
}

TEST_F(TransportTest, ConfiguredVersionsBoundTheHandshake) {
  auto args = ServerCert();
  args.push_back("-tls1_3");
  SServer tls13(args);
  tlscommon::Config c;
  c.CAs = {P("ca.pem")};
  c.Versions = {tlscommon::TLSVersion12};
  Config cfg;
  cfg.TLS = Load(c);
  auto client = Client::New(cfg, "tcp", "localhost", tls13.Port());
  ASSERT_TRUE(client);
  auto st = (*client)->Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("tls: handshake failure"));
  EXPECT_FALSE((*client)->IsConnected());

  // Without a list, TLS 1.2 passes the check after the handshake.
  auto args12 = ServerCert();
  args12.push_back("-tls1_2");
  SServer tls12(args12);
  tlscommon::Config any;
  any.CAs = {P("ca.pem")};
  cfg.TLS = Load(any);
  auto ok = Client::New(cfg, "tcp", "localhost", tls12.Port());
  auto st12 = (*ok)->Connect();
  EXPECT_TRUE(st12) << st12.error().Text();

  // Versions the library cannot offer still parse but fail in the handshake.
  tlscommon::Config ssl3;
  ssl3.Versions = {tlscommon::TLSVersionSSL30};
  cfg.TLS = Load(ssl3);
  auto old = Client::New(cfg, "tcp", "localhost", tls12.Port());
  auto st3 = (*old)->Connect();
  ASSERT_FALSE(st3);
  EXPECT_THAT(st3.error().Text(), HasSubstr("SSLv3 is not supported"));
}

TEST_F(TransportTest, ProxyCarriesTheBytesAndOnlyTheyAreCounted) {
  EchoServer echo;
  const int proxy_port = platform::tls::testing::FreePort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string port = std::to_string(proxy_port);
    ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), "-u", "u", "-P", "p", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !net::DialSocket("tcp", "127.0.0.1:" + std::to_string(proxy_port), {}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto stats = std::make_shared<CountingStats>();
  Config cfg;
  cfg.Proxy = ProxyConfig{.URL = "socks5://u:p@127.0.0.1:" + std::to_string(proxy_port), .LocalResolve = false};
  cfg.Stats = stats;
  cfg.Timeout = std::chrono::seconds(5);
  auto client = Client::New(cfg, "tcp", echo.Address(), 0);
  ASSERT_TRUE(client) << client.error().Text();
  auto st = (*client)->Connect();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE((*client)->Write("through the proxy").err);
  EXPECT_EQ(ReadUntil(**client, "through the proxy"), "through the proxy");
  EXPECT_EQ(stats->written.load(), 17u);
  EXPECT_EQ(stats->read.load(), 17u);

  cfg.Proxy->URL = "socks5://u:wrong@127.0.0.1:" + std::to_string(proxy_port);
  auto bad = Client::New(cfg, "tcp", echo.Address(), 0);
  auto refused = (*bad)->Connect();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("authentication failed"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_THAT(sink_->Text(), HasSubstr("proxy host: '127.0.0.1:" + std::to_string(proxy_port) + "'"));
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr("u:p@")));
}

TEST_F(TransportTest, ProxyURLs) {
  const ProxyConfig http{.URL = "http://proxy:3128", .LocalResolve = false};
  EXPECT_EQ(http.Validate().error().Text(), "proxy: unknown scheme: http");
  EXPECT_TRUE(ProxyConfig{}.Validate());
  auto u = ParseProxyURL("socks5h://us%40er:pa:ss@proxy.example");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "proxy.example:1080");
  EXPECT_EQ(*u->user, "us@er");
  EXPECT_EQ(*u->password, "pa:ss");
  EXPECT_EQ(ParseProxyURL("socks5://[::1]:9050")->host, "[::1]:9050");
  EXPECT_EQ(ProxyDialer(&http, TestNetDialer(&keelson::testing::NullDriver(), {})).error().Text(),
            "proxy: unknown scheme: http");
}

TEST_F(TransportTest, LocalResolutionFailsBeforeTheProxyIsContacted) {
  int proxy_dials = 0;
  std::string dialed;
  auto forward = DialerFunc([&](std::string_view, std::string_view a) -> base::Result<ConnPtr> {
    ++proxy_dials;
    dialed = std::string(a);
    return base::Unexpected("refused");
  });
  Resolver resolver = [](std::string_view host) -> base::Result<std::vector<std::string>> {
    return base::Unexpected(base::Sprintf("lookup %s: no such host", host));
  };
  ProxyConfig local{.URL = "socks5://proxy.example", .LocalResolve = true};
  auto d = ProxyDialer(&local, forward, resolver);
  ASSERT_TRUE(d);
  auto c = (*d)->Dial("tcp", "nowhere.example:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(proxy_dials, 0);
  EXPECT_THAT(sink_->Text(), HasSubstr("DNS lookup failure \"nowhere.example\": lookup nowhere.example: no such host"));

  ProxyConfig remote{.URL = "socks5://proxy.example", .LocalResolve = false};
  auto r = ProxyDialer(&remote, forward, resolver);
  EXPECT_FALSE((*r)->Dial("tcp", "nowhere.example:80"));
  EXPECT_EQ(proxy_dials, 1);
  EXPECT_EQ(dialed, "proxy.example:1080");
}

TEST_F(TransportTest, AddressesAndNetworks) {
  const struct {
    std::string host, want;
  } cases[] = {{"10.0.0.1", "10.0.0.1:5044"}, {"::1", "[::1]:5044"}, {"10.0.0.1:6379", "10.0.0.1:6379"},
               {"example.com", "example.com:5044"}, {"[::1]:80", "[::1]:80"}};
  for (const auto& c : cases) EXPECT_EQ(FullAddress(c.host, 5044), c.want) << c.host;

  Config plain;
  auto udp = Client::New(plain, "udp", "127.0.0.1", 5044);
  ASSERT_TRUE(udp);
  EXPECT_EQ((*udp)->String(), "udp://127.0.0.1:5044");
  Config proxied;
  proxied.Proxy = ProxyConfig{.URL = "socks5://127.0.0.1", .LocalResolve = false};
  EXPECT_EQ(Client::New(proxied, "udp", "127.0.0.1", 5044).error().Text(), "unsupported network type udp");
  Config tls;
  tls.TLS = Load(tlscommon::Config{});
  EXPECT_EQ(Client::New(tls, "udp", "127.0.0.1", 5044).error().Text(), "unsupported network type udp");
  EXPECT_EQ(Client::New(plain, "unix", "/tmp/x", 0).error().Text(), "unsupported network type unix");

  auto w = (*udp)->Write("x");
  EXPECT_EQ(w.n, 0u);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Text(), "client is not connected");

  RecordingDriver d;
  EXPECT_FALSE(TestNetDialer(&d, {})->Dial("sctp", "127.0.0.1:1"));
  EXPECT_FALSE(TestNetDialer(&d, {})->Dial("tcp", "127.0.0.1"));
  EXPECT_THAT(d.lines, ::testing::ElementsAre("fatal network type: unsupported network type sctp",
                                              "fatal parse host: address 127.0.0.1: missing port in address"));
  EXPECT_EQ(DialWith(*TestNetDialer(&d, {}), "tcp", "h", {}, "1").error().Text(), "no route to host h");
}

TEST_F(TransportTest, DialTriesEveryResolvedAddress) {
  EchoServer echo("127.0.0.3:0");
  Resolver three = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  };
  RecordingDriver d;
  auto dialer = TestNetDialer(&d, std::chrono::seconds(2), three);
  for (int i = 0; i < 5; ++i) {
    auto c = dialer->Dial("tcp", "multi.example:" + std::to_string(echo.Port()));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->RemoteAddr()->address, "127.0.0.3:" + std::to_string(echo.Port()));
    (void)(*c)->Close();
  }
  EXPECT_THAT(d.lines, ::testing::Contains("info addresses: 127.0.0.1, 127.0.0.2, 127.0.0.3"));

  Resolver refusing = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  };
  const int closed = platform::tls::testing::FreePort();
  auto none = TestNetDialer(&d, std::chrono::seconds(2), refusing)->Dial("tcp", "multi.example:" + std::to_string(closed));
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("Connection refused"));
}

TEST_F(TransportTest, ReadTimeoutKeepsTheClientAndPeerCloseEndsIt) {
  EchoServer echo;
  Config cfg;
  auto client = Client::New(cfg, "tcp", echo.Address(), 0);
  ASSERT_TRUE((*client)->Connect());
  ASSERT_TRUE((*client)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(30)));
  char buf[16];
  auto r = (*client)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(net::IsTimeout(*r.err));
  EXPECT_TRUE((*client)->IsConnected());

  ASSERT_TRUE((*client)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5)));
  echo.CloseAll();
  auto eof = (*client)->Read(buf);
  ASSERT_TRUE(eof.err);
  EXPECT_FALSE((*client)->IsConnected());
  EXPECT_EQ((*client)->Read(buf).err->Text(), "client is not connected");
  // Reconnecting works after the failure.
  EXPECT_TRUE((*client)->Connect());
}

TEST_F(TransportTest, CloseWakesAConcurrentReader) {
  EchoServer echo;
  auto client = Client::New(Config{}, "tcp", echo.Address(), 0);
  ASSERT_TRUE((*client)->Connect());
  std::thread reader([&] {
    char buf[16];
    auto r = (*client)->Read(buf);
    EXPECT_TRUE(r.err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE((*client)->Close());
  reader.join();
  EXPECT_FALSE((*client)->IsConnected());
}

TEST(StatsDialerTest, FailedReadReportsErrorThenCount) {
  struct Partial final : net::Conn {
    base::IoResult Read(std::span<char>) override { return {3, base::ErrEOF()}; }
    base::IoResult Write(std::string_view b) override { return {b.size() / 2, base::Error("broken pipe")}; }
    base::Status Close() override { return {}; }
    std::optional<net::Addr> LocalAddr() const override { return std::nullopt; }
    std::optional<net::Addr> RemoteAddr() const override { return std::nullopt; }
    base::Status SetDeadline(net::Time) override { return {}; }
    base::Status SetReadDeadline(net::Time) override { return {}; }
    base::Status SetWriteDeadline(net::Time) override { return {}; }
  };
  auto stats = std::make_shared<CountingStats>();
  auto d = StatsDialer(DialerFunc([](std::string_view, std::string_view) -> base::Result<ConnPtr> {
                         return ConnPtr(std::make_shared<Partial>());
                       }),
                       stats);
  auto c = d->Dial("tcp", "x:1");
  char buf[8];
  auto r = (*c)->Read(buf);
  EXPECT_EQ(r.n, 3u);
  auto w = (*c)->Write("abcd");
  EXPECT_EQ(w.n, 2u);
  EXPECT_THAT(stats->events, ::testing::ElementsAre("ReadError", "ReadBytes 3", "WriteError"));
  EXPECT_EQ(stats->written.load(), 2u);
}

}  // namespace
}  // namespace keelson::outputs::transport

namespace keelson::outputs::transport {
namespace {

// A TLS echo server on the transport's listener, on loopback.
class TLSEchoServer {
 public:
  explicit TLSEchoServer(std::shared_ptr<const TLSConfig> cfg)
      : listener_(std::move(*TLSListener::Listen("127.0.0.1:0", std::move(cfg)))) {
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(5));
        if (!(*conn)->Handshake()) {
          (void)(*conn)->Close();
          continue;
        }
        (void)(*conn)->SetDeadline(net::Time{});
        std::lock_guard lock(mu_);
        conns_.push_back(*conn);
        workers_.emplace_back([c = *conn] {
          char buf[4096];
          for (;;) {
            auto r = c->Read(buf);
            if (r.n) (void)c->Write(std::string_view(buf, r.n));
            if (r.err) return;
          }
        });
      }
    });
  }
  ~TLSEchoServer() {
    listener_->Close();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  int Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<TLSListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::tls::TLSConn>> conns_;
  std::vector<std::thread> workers_;
};

TEST_F(TransportTest, ServerClientAuthentication) {
  // The section holds certificate_authorities: without client_authentication it means required.
  auto server_cfg = [&](const std::string& auth) {
    auto section = ServerSection("{certificate: " + P("chain.pem") + ", key: " + P("leaf.key") +
                                 ", certificate_authorities: [" + P("ca.pem") + "]" + auth + "}");
    auto r = tlscommon::LoadTLSServerConfig(&section);
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  };
  tlscommon::Config anonymous;
  anonymous.CAs = {P("ca.pem")};
  tlscommon::Config with_cert = anonymous;
  with_cert.Certificate.Certificate = P("client.pem");
  with_cert.Certificate.Key = P("client.key");
  tlscommon::Config foreign_cert = anonymous;
  foreign_cert.Certificate.Certificate = P("self.pem");
  foreign_cert.Certificate.Key = P("self.key");

  auto talk = [&](int port, const tlscommon::Config& client) {
    Config cfg;
    cfg.TLS = Load(client);
    cfg.Timeout = std::chrono::seconds(5);
    auto c = Client::New(cfg, "tcp", "localhost", port);
    if (auto st = (*c)->Connect(); !st) return false;
    // TLS 1.3 reports a refused client certificate only on the first read.
    if ((*c)->Write("ping").err) return false;
    return ReadUntil(**c, "ping") == "ping";
  };

  TLSEchoServer required(server_cfg(""));
  EXPECT_FALSE(talk(required.Port(), anonymous));
  EXPECT_TRUE(talk(required.Port(), with_cert));
  EXPECT_FALSE(talk(required.Port(), foreign_cert));

  TLSEchoServer optional(server_cfg(", client_authentication: optional"));
  EXPECT_TRUE(talk(optional.Port(), anonymous));
  EXPECT_TRUE(talk(optional.Port(), with_cert));
  EXPECT_FALSE(talk(optional.Port(), foreign_cert));
}

TEST_F(TransportTest, TLSReadsAndWritesRunConcurrently) {
  tlscommon::ServerConfig s;
  s.Certificate.Certificate = P("chain.pem");
  s.Certificate.Key = P("leaf.key");
  TLSEchoServer server(*tlscommon::LoadTLSServerConfig(&s));
  tlscommon::Config c;
  c.CAs = {P("ca.pem")};
  Config cfg;
  cfg.TLS = Load(c);
  auto client = Client::New(cfg, "tcp", "localhost", server.Port());
  ASSERT_TRUE((*client)->Connect());
  constexpr std::size_t kTotal = 256 * 1024;
  std::thread writer([&] {
    const std::string chunk(4096, 'x');
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) ASSERT_FALSE((*client)->Write(chunk).err);
  });
  std::size_t got = 0;
  char buf[8192];
  (void)(*client)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
  while (got < kTotal) {
    auto r = (*client)->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
}

TEST_F(TransportTest, LegacyVersionsOnlyWhenConfigured) {
  auto args = ServerCert();
  args.insert(args.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  SServer tls11(args);
  tlscommon::Config legacy;
  legacy.CAs = {P("ca.pem")};
  legacy.Versions = {tlscommon::TLSVersion11};
  Config cfg;
  cfg.TLS = Load(legacy);
  auto ok = Client::New(cfg, "tcp", "localhost", tls11.Port());
  auto st = (*ok)->Connect();
  EXPECT_TRUE(st) << st.error().Text();
  // The default list names TLS 1.1 too, but never lowers the security level.
  tlscommon::Config def;
  def.CAs = {P("ca.pem")};
  cfg.TLS = Load(def);
  auto refused = Client::New(cfg, "tcp", "localhost", tls11.Port());
  EXPECT_FALSE((*refused)->Connect());
}

}  // namespace
}  // namespace keelson::outputs::transport

namespace keelson::outputs::transport {
namespace {

TEST_F(TransportTest, SelfTestReportsItsSteps) {
  EchoServer echo;
  auto client = Client::New(Config{}, "tcp", echo.Address(), 0);
  RecordingDriver d;
  (*client)->Test(d);
  EXPECT_THAT(d.lines, ::testing::ElementsAre("info addresses: 127.0.0.1", "warn TLS: secure connection disabled"));
  EXPECT_TRUE((*client)->IsConnected());

  const int closed = platform::tls::testing::FreePort();
  auto down = Client::New(Config{}, "tcp", "127.0.0.1", closed);
  RecordingDriver failing;
  (*down)->Test(failing);
  EXPECT_THAT(failing.lines, ::testing::Contains(HasSubstr("fatal dial up: ")));
  EXPECT_THAT(failing.lines, ::testing::Contains(HasSubstr("fatal talk to server: ")));
}

}  // namespace
}  // namespace keelson::outputs::transport

namespace keelson::outputs::transport {
namespace {

namespace tls = platform::tls;

TEST_F(TransportTest, ASectionFromYAMLConnectsThroughTheDialerChain) {
  auto args = ServerCert();
  args.push_back("-tls1_2");
  SServer server(args);
  auto section = ClientSection(
      "{verification_mode: full, supported_protocols: [TLSv1.2],"
      " cipher_suites: [ECDHE-ECDSA-AES-256-GCM-SHA384, ECDHE-ECDSA-CHACHA20-POLY1305],"
      " curve_types: [X25519, P-256], renegotiation: once, certificate_authorities: [" + P("ca.pem") + "]}");
  Config cfg;
  cfg.TLS = Load(section);
  cfg.Timeout = std::chrono::seconds(5);
  auto dialer = MakeDialer(cfg);
  ASSERT_TRUE(dialer) << dialer.error().Text();
  auto conn = (*dialer)->Dial("tcp", "localhost:" + std::to_string(server.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto tls_conn = std::dynamic_pointer_cast<tls::TLSConn>(*conn);
  ASSERT_NE(tls_conn, nullptr);
  const tls::ConnectionState st = tls_conn->State();
  EXPECT_EQ(st.version, tlscommon::TLSVersion12.value);
  EXPECT_EQ(st.cipher_suite, 0xC02C) << tlscommon::CipherSuite{st.cipher_suite}.String();
  EXPECT_EQ(st.handshakes, 1);
  (void)tls_conn->Close();

  // Full verification refuses a server that is not the one named.
  auto wrong = (*dialer)->Dial("tcp", "127.0.0.2:" + std::to_string(server.Port()));
  EXPECT_FALSE(wrong);
}

// The client reads until the connection has completed `handshakes`
// handshakes, or fails; false when it failed or never got there.
bool ReadUntilHandshakes(tls::TLSConn& c, int handshakes) {
  char buf[256];
  const auto give_up = net::Clock::now() + std::chrono::seconds(10);
  while (net::Clock::now() < give_up) {
    if (c.State().handshakes >= handshakes) return true;
    (void)c.SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    auto r = c.Read(buf);
    if (r.err && !net::IsTimeout(*r.err)) return false;
  }
  return false;
}

TEST_F(TransportTest, RenegotiationFollowsTheSetting) {
  const struct {
    const char* setting;
    int allowed;  // of three requests
  } cases[] = {{"never", 0}, {"once", 1}, {"freely", 3}};
  for (const auto& c : cases) {
    auto args = ServerCert();
    args.push_back("-tls1_2");
    SServer server(args, /*commands=*/true);
    Config cfg;
    cfg.TLS = Load(ClientSection(std::string("{renegotiation: ") + c.setting + ", certificate_authorities: [" +
                                 P("ca.pem") + "]}"));
    cfg.Timeout = std::chrono::seconds(5);
    auto conn = (*MakeDialer(cfg))->Dial("tcp", "localhost:" + std::to_string(server.Port()));
    ASSERT_TRUE(conn) << c.setting << ": " << conn.error().Text();
    auto tls_conn = std::dynamic_pointer_cast<tls::TLSConn>(*conn);
    int done = 0;
    for (int i = 1; i <= 3; ++i) {
      server.Send("r");  // the server asks for a renegotiation
      const bool ok = ReadUntilHandshakes(*tls_conn, i + 1);
      EXPECT_EQ(ok, i <= c.allowed) << c.setting << ", request " << i;
      if (!ok) break;
      ++done;
    }
    EXPECT_EQ(done, c.allowed) << c.setting;
    (void)tls_conn->Close();
  }
}

// A TCP relay that counts the bytes it carries each way.
class CountingRelay {
 public:
  explicit CountingRelay(std::string target)
      : target_(std::move(target)), listener_(std::move(*net::Listener::Listen("127.0.0.1:0"))) {
    accept_ = std::thread([this] {
      for (;;) {
        auto in = listener_->Accept();
        if (!in) return;
        auto out = net::DialSocket("tcp", target_, std::chrono::seconds(5));
        if (!out) {
          (void)(*in)->Close();
          continue;
        }
        std::lock_guard lock(mu_);
        conns_.push_back(*in);
        conns_.push_back(*out);
        pumps_.emplace_back([from = *in, to = *out, this] { Pump(from, to, up); });
        pumps_.emplace_back([from = *out, to = *in, this] { Pump(from, to, down); });
      }
    });
  }
  ~CountingRelay() {
    listener_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& p : pumps_) p.join();
  }
  int Port() const { return listener_->Port(); }
  std::atomic<std::uint64_t> up{0}, down{0};  // client to server, server to client

 private:
  static void Pump(const ConnPtr& from, const ConnPtr& to, std::atomic<std::uint64_t>& count) {
    char buf[16384];
    for (;;) {
      auto r = from->Read(buf);
      if (r.n) {
        count += r.n;
        if (to->Write(std::string_view(buf, r.n)).err) break;
      }
      if (r.err) break;
    }
    (void)to->Close();
  }

  std::string target_;
  std::unique_ptr<net::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> pumps_;
};

// The counters of output.<task> as the stats endpoint shows them.
std::pair<std::uint64_t, std::uint64_t> StatsBytes(const std::string& task) {
  const auto body = nlohmann::json::parse(api::Handle("/stats", false).body);
  const auto& out = body.at("output").at(task);
  return {out.at("write").at("bytes").get<std::uint64_t>(), out.at("read").at("bytes").get<std::uint64_t>()};
}

TEST_F(TransportTest, ByteCountsReachTheStatsAsOnTheWire) {
  auto args = ServerCert();
  args.insert(args.end(), {"-tls1_2", "-rev"});
  SServer server(args);
  CountingRelay relay(server.Address());
  const int proxy_port = platform::tls::testing::FreePort();
  const pid_t proxy = ::fork();
  if (proxy == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string port = std::to_string(proxy_port);
    ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !net::DialSocket("tcp", "127.0.0.1:" + std::to_string(proxy_port), {}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto stats = outputs::NewStats("wire", "trevisa", monitoring::GetNamespace("stats").GetRegistry());
  ASSERT_TRUE(stats) << stats.error().Text();
  Config cfg;
  cfg.Proxy = ProxyConfig{.URL = "socks5://127.0.0.1:" + std::to_string(proxy_port), .LocalResolve = true};
  cfg.TLS = Load(ClientSection("{supported_protocols: [TLSv1.2], certificate_authorities: [" + P("ca.pem") + "]}"));
  cfg.Stats = *stats;  // the output's observer counts the connection's bytes
  cfg.Timeout = std::chrono::seconds(5);
  cfg.resolver = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto client = Client::New(cfg, "tcp", "localhost", relay.Port());
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Connect());
  ASSERT_FALSE((*client)->Write("skerry\n").err);
  EXPECT_THAT(ReadUntil(**client, "yrreks"), HasSubstr("yrreks"));

  // What the relay carried after the proxy exchange is what the statistics
  // count: TLS records and handshake, not the SOCKS5 bytes.
  auto settle = [&](auto same) {
    const auto give_up = net::Clock::now() + std::chrono::seconds(5);
    while (!same() && net::Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  settle([&] { return StatsBytes("wire") == std::pair<std::uint64_t, std::uint64_t>(relay.up, relay.down); });
  auto [written, read] = StatsBytes("wire");
  EXPECT_EQ(written, relay.up.load());
  EXPECT_EQ(read, relay.down.load());
  EXPECT_GT(written, 7u + 200u) << "the handshake is counted";
  EXPECT_GT(read, 7u + 200u);

  // The close_notify alert is a write on the wire too.
  ASSERT_TRUE((*client)->Close());
  settle([&] { return StatsBytes("wire").first == relay.up.load(); });
  EXPECT_EQ(StatsBytes("wire").first, relay.up.load());
  EXPECT_GT(StatsBytes("wire").first, written);

  ::kill(proxy, SIGTERM);
  ::waitpid(proxy, nullptr, 0);
  (*stats)->Cleanup();
}

// Runs `openssl s_client` with args and input on its standard input; its
// exit status, or -1 when it had to be stopped.
int RunSClient(std::vector<std::string> args, const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> argv{"openssl", "s_client"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  // Spawned, not forked: a child forked from this many-threaded process may
  // hang on a lock some other thread held before it reaches exec.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "openssl", &fa, nullptr, a.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(TransportTest, TheListenerServesTLSToOpenSSLClients) {
  const auto section = ServerSection("{certificate: " + P("chain.pem") + ", key: " + P("leaf.key") +
                                     ", certificate_authorities: [" + P("ca.pem") +
                                     "], supported_protocols: [TLSv1.2], cipher_suites: [ECDHE-ECDSA-AES-128-GCM-SHA256]}");
  auto server_cfg = tlscommon::LoadTLSServerConfig(&section);
  ASSERT_TRUE(server_cfg) << server_cfg.error().Text();
  auto listener = TLSListener::Listen("127.0.0.1:0", *server_cfg);
  ASSERT_TRUE(listener) << listener.error().Text();

  struct Seen {
    std::string line;
    tls::ConnectionState state;
    std::optional<base::Error> error;
  };
  auto serve_one = [&](Seen& seen) {
    auto conn = (*listener)->Accept();
    if (!conn) {
      seen.error = conn.error();
      return;
    }
    (void)(*conn)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
    char buf[64];
    while (seen.line.find('\n') == std::string::npos) {  // the handshake runs in the first read
      auto r = (*conn)->Read(buf);
      seen.line.append(buf, r.n);
      if (r.err) {
        seen.error = *r.err;
        break;
      }
    }
    seen.state = (*conn)->State();
    (void)(*conn)->Close();
  };
  const std::vector<std::string> base_args{"-connect", (*listener)->Address(), "-CAfile", P("ca.pem"),
                                           "-servername", "localhost", "-quiet"};

  Seen with_cert;
  std::thread served([&] { serve_one(with_cert); });
  auto args = base_args;
  args.insert(args.end(), {"-cert", P("client.pem"), "-key", P("client.key")});
  const int with_cert_status = RunSClient(args, "hello\n");
  // A client that never came leaves the server in Accept.
  if (with_cert_status != 0) (*listener)->Close();
  served.join();
  ASSERT_EQ(with_cert_status, 0);
  EXPECT_FALSE(with_cert.error) << with_cert.error->Text();
  EXPECT_EQ(with_cert.line, "hello\n");
  EXPECT_EQ(with_cert.state.version, tlscommon::TLSVersion12.value);
  EXPECT_EQ(tlscommon::CipherSuite{with_cert.state.cipher_suite}.String(), "ECDHE-ECDSA-AES-128-GCM-SHA256");
  ASSERT_FALSE(with_cert.state.peer_certificates.empty());
  EXPECT_EQ(tls::CommonName(with_cert.state.peer_certificates[0].get()), "client");

  // The section has authorities and no client_authentication: certificates are required.
  Seen without_cert;
  std::thread refused([&] { serve_one(without_cert); });
  if (RunSClient(base_args, "hello\n") < 0) (*listener)->Close();
  refused.join();
  ASSERT_TRUE(without_cert.error);
  EXPECT_THAT(without_cert.error->Text(), HasSubstr("peer did not return a certificate"));
  EXPECT_TRUE(without_cert.line.empty());
}

}  // namespace
}  // namespace keelson::outputs::transport
