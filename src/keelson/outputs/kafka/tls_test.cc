// TLS to a broker: stunnel4 in front of one mock broker. The bootstrap
// connection's handshake and metadata succeed with the test CA; they fail
// without it and with a wrong pin. The brokers the metadata names speak
// plain TCP, so nothing is delivered over TLS.

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "keelson/logp/capture.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/kafka/kafka.h"
#include "keelson/outputs/kafka/kafkatest_test.h"
#include "platform/tls/testing.h"

namespace keelson::outputs::kafka {
namespace {

using namespace std::chrono_literals;

class stunnel {
 public:
  stunnel(const std::filesystem::path& certs, const std::string& target) {
    port_ = platform::tls::testing::FreePort();
    conf_ = certs / ("stunnel-" + std::to_string(port_) + ".conf");
    std::ofstream(conf_) << "foreground = yes\npid =\nsyslog = no\n[broker]\naccept = 127.0.0.1:" << port_
                         << "\nconnect = " << target << "\ncert = " << (certs / "chain.pem").string()
                         << "\nkey = " << (certs / "leaf.key").string() << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/stunnel4", "stunnel4", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_TRUE(eventually([&] { return listening(); }, 10s));
  }
  ~stunnel() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path conf_;
};

class KafkaTLSTest : public ::testing::Test {
 protected:
  // The library's lines about the bootstrap broker and about the brokers
  // the metadata named, after a few seconds of trying.
  struct seen {
    bool bootstrapFailed = false;
    bool learnedBrokers = false;
    std::string text;
  };
  seen run(const std::string& ssl) {
    const auto certs = platform::tls::testing::MakeCerts();
    const std::string first = mock.bootstraps().substr(0, mock.bootstraps().find(','));
    stunnel tunnel(certs, first);
    const std::string yaml = "{hosts: ['localhost:" + std::to_string(tunnel.port()) +
                             "'], topic: t, security_protocol: PLAINTEXT, ssl: " + ssl + "}";
    logp::Capture logs;
    auto g = makeKafkaWith(drift::Info{}, nullptr, common::MustNewConfigFrom(yaml), "task-1", {}, "/tmp");
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    seen out;
    if (!g) return out;
    auto c = std::dynamic_pointer_cast<client>(std::dynamic_pointer_cast<backoffClient>(g->Clients[0])->Client());
    EXPECT_TRUE(c->Connect());
    // A message makes the producer ask for the topic and go to its leader.
    publisher::Event e;
    e.content.fields = common::MapStr{{"message", "over tls"}};
    syncBatch batch({e});
    (void)c->Publish(batch);
    const std::string boot = "localhost:" + std::to_string(tunnel.port()) + "/bootstrap";
    eventually(
        [&] {
          for (const auto& l : logs.Messages()) {
            if (l.find(boot) != std::string::npos &&
                (l.find("handshake failed") != std::string::npos || l.find("verify") != std::string::npos)) {
              out.bootstrapFailed = true;
            }
            // The brokers of the metadata are named by address, not as localhost.
            if (l.find("ssl://127.0.0.1:") != std::string::npos) {
              out.learnedBrokers = true;
            }
          }
          return out.bootstrapFailed || out.learnedBrokers;
        },
        15s);
    for (const auto& l : logs.Messages()) out.text += l + "\n";
    EXPECT_TRUE(c->Close());
    // Never delivered: the purge on close hands it back.
    EXPECT_TRUE(batch.wait());
    EXPECT_EQ(batch.acks, 0);
    return out;
  }

  mockCluster mock;
};

TEST_F(KafkaTLSTest, BootstrapSucceedsWithTheTestCA) {
  const auto ca = (platform::tls::testing::MakeCerts() / "ca.pem").string();
  auto s = run("{certificate_authorities: ['" + ca + "']}");
  EXPECT_FALSE(s.bootstrapFailed) << s.text;
  EXPECT_TRUE(s.learnedBrokers) << s.text;
}

TEST_F(KafkaTLSTest, BootstrapFailsWithoutTheCA) {
  auto s = run("{enabled: true}");
  EXPECT_TRUE(s.bootstrapFailed) << s.text;
  EXPECT_FALSE(s.learnedBrokers) << s.text;
}

TEST_F(KafkaTLSTest, BootstrapFailsWithAWrongPin) {
  const auto ca = (platform::tls::testing::MakeCerts() / "ca.pem").string();
  auto s = run("{certificate_authorities: ['" + ca + "'], ca_sha256: ['AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=']}");
  EXPECT_TRUE(s.bootstrapFailed) << s.text;
  EXPECT_FALSE(s.learnedBrokers) << s.text;
}

}  // namespace
}  // namespace keelson::outputs::kafka
