/*
 * Runs real HTTPS transfers through libcurl against a local openssl s_server and checks that the
 * settings in a ContextFunction decide the result. A test builds settings with Verifying, changes
 * the field under test, wraps them in a ContextFunction and calls testing::Get. It then looks at
 * the curl code and, where the reason matters, at LastError. Certificates come from one directory
 * that MakeCerts creates for the whole process.
 */
#include "platform/tls/curltls/curltls.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tls/curltls/testing.h"
#include "platform/tls/testing.h"

namespace platform::tls::curltls {
namespace {

using ::testing::HasSubstr;
using tls::testing::SServer;

class CurlTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tls::testing::MakeCerts(); }
  std::string P(std::string_view n) const { return (dir_ / n).string(); }
  // Reads the files from the certificate directory into a new pool. A missing file yields no
  // certificates and no error here, so it would show up later as a failed verification.
  std::shared_ptr<CertPool> Pool(std::initializer_list<const char*> files) const {
    auto pool = std::make_shared<CertPool>();
    for (const char* f : files) {
      std::ifstream in(dir_ / f);
      std::stringstream ss;
      ss << in.rdbuf();
      for (const auto& c : ParseCertificatesPEM(ss.str())) pool->Add(c);
    }
    return pool;
  }
  // Client settings as our own connections get them: the engine verifies
  // the chain against roots and the name.
  static ContextSettings Verifying(std::shared_ptr<CertPool> roots, std::string host) {
    ContextSettings s;
    s.options.verify = PeerVerify::kEngine;
    s.options.roots = std::move(roots);
    s.server_name = std::move(host);
    s.check_host = true;
    return s;
  }
  // The server sends the intermediate along with the leaf, so a client that holds only ca.pem can
  // build the path leaf, intermediate, root. Extra arguments go last.
  SServer ChainServer(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key"), "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    return SServer(args);
  }
  static std::string URL(const SServer& s) { return "https://localhost:" + std::to_string(s.Port()) + "/"; }

  std::filesystem::path dir_;
};

TEST_F(CurlTLSTest, TheTrustStoreIsExactlyThePool) {
  SServer server = ChainServer();
  ContextFunction trusted(Verifying(Pool({"ca.pem"}), "localhost"), nullptr);
  auto ok = testing::Get(URL(server), trusted);
  EXPECT_EQ(ok.code, CURLE_OK) << ok.message;
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr("<HTML>"));

  // An empty pool trusts nothing.
  ContextFunction empty(Verifying(std::make_shared<CertPool>(), "localhost"), nullptr);
  // The server still sends the leaf and the intermediate, but the issuer of the intermediate is
  // not in the pool, hence the "local issuer" reason below.
  auto refused = testing::Get(URL(server), empty);
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << refused.message;
  ASSERT_TRUE(empty.LastError());
  EXPECT_EQ(empty.LastError()->Text(), "tls: failed to verify certificate: unable to get local issuer certificate");

  // The chain is good here and only the name differs: the leaf is issued for localhost and the
  // loopback addresses.
  ContextFunction other_name(Verifying(Pool({"ca.pem"}), "other.example"), nullptr);
  EXPECT_NE(testing::Get(URL(server), other_name).code, CURLE_OK);
  EXPECT_EQ(other_name.LastError()->Text(), "tls: failed to verify certificate: hostname mismatch");
  // The URL still says localhost, so this shows that the name checked is server_name from the
  // settings and not the host of the URL. It passes because the leaf also lists the address
  // 127.0.0.1.
  ContextFunction by_address(Verifying(Pool({"ca.pem"}), "127.0.0.1"), nullptr);
  EXPECT_EQ(testing::Get(URL(server), by_address).code, CURLE_OK);

  // A failure is cleared by the next verification that passes.
  EXPECT_EQ(testing::Get(URL(server), trusted).code, CURLE_OK);
  EXPECT_FALSE(trusted.LastError());
}

TEST_F(CurlTLSTest, VersionsSuitesAndTheClientCertificateApply) {
  // With -Verify the server demands a client certificate, so the anonymous transfer has to fail
  // and the identified one has to pass.
  SServer needs_cert = ChainServer({"-Verify", "1", "-CAfile", P("ca.pem")});
  ContextFunction anonymous(Verifying(Pool({"ca.pem"}), "localhost"), nullptr);
  EXPECT_NE(testing::Get(URL(needs_cert), anonymous).code, CURLE_OK);

  auto key_pair = [&](const char* cert, const char* key) {
    std::ifstream c(dir_ / cert), k(dir_ / key);
    std::stringstream cs, ks;
    cs << c.rdbuf();
    ks << k.rdbuf();
    return std::make_shared<Certificate>(*X509KeyPair(cs.str(), ks.str()));
  };
  auto client = key_pair("client.pem", "client.key");
  ContextSettings with_cert = Verifying(Pool({"ca.pem"}), "localhost");
  with_cert.options.certificate = client.get();
  // options.certificate is a bare pointer, so client is also passed as the owner, which keeps the
  // certificate alive as long as the ContextFunction.
  ContextFunction identified(with_cert, client);
  auto t = testing::Get(URL(needs_cert), identified);
  EXPECT_EQ(t.code, CURLE_OK) << t.message;

  SServer tls13 = ChainServer({"-tls1_3"});
  ContextSettings only12 = Verifying(Pool({"ca.pem"}), "localhost");
  // The server speaks only TLS 1.3 and the client stops at 1.2, which leaves no common version.
  only12.options.max_version = TLS1_2_VERSION;
  ContextFunction old(only12, nullptr);
  EXPECT_NE(testing::Get(URL(tls13), old).code, CURLE_OK);

  // The server accepts a single suite, with AES256. The first client list holds only the AES128
  // one and shares nothing with it; adding 0xC02C gives the two sides a match.
  SServer tls12 = ChainServer({"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"});
  ContextSettings suites = Verifying(Pool({"ca.pem"}), "localhost");
  suites.options.cipher_suites = {0xC02B};  // only ECDHE-ECDSA-AES128-GCM-SHA256
  ContextFunction mismatch(suites, nullptr);
  EXPECT_NE(testing::Get(URL(tls12), mismatch).code, CURLE_OK);
  suites.options.cipher_suites.push_back(0xC02C);
  ContextFunction match(suites, nullptr);
  EXPECT_EQ(testing::Get(URL(tls12), match).code, CURLE_OK);
}

TEST_F(CurlTLSTest, SettingsThatCannotWorkFailTheTransferWithTheirReason) {
  SServer server = ChainServer();
  // The name check is on but there is no name to check, so applying the settings fails before any
  // handshake.
  ContextSettings unnamed = Verifying(Pool({"ca.pem"}), "");
  ContextFunction f(unnamed, nullptr);
  auto t = testing::Get(URL(server), f);
  EXPECT_EQ(t.code, CURLE_SSL_CERTPROBLEM);
  ASSERT_TRUE(f.LastError());
  EXPECT_THAT(f.LastError()->Text(), HasSubstr("needs a server name"));

  ContextSettings noted = Verifying(Pool({"ca.pem"}), "localhost");
  // An error carried in the settings themselves must come back unchanged as the reason.
  noted.error = base::Error("tls: settings refused");
  ContextFunction g(noted, nullptr);
  EXPECT_EQ(testing::Get(URL(server), g).code, CURLE_SSL_CERTPROBLEM);
  EXPECT_EQ(g.LastError()->Text(), "tls: settings refused");
}

TEST_F(CurlTLSTest, OneFunctionServesTransfersOnSeveralThreads) {
  SServer a = ChainServer();
  SServer b = ChainServer();
  ContextFunction f(Verifying(Pool({"ca.pem"}), "localhost"), nullptr);
  // The initial value is a failure, so a thread that stores no result is noticed. Each thread
  // writes its own element, which needs no lock: 0 and 2 go to server b, 1 and 3 to server a.
  std::vector<CURLcode> codes(4, CURLE_FAILED_INIT);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    threads.emplace_back([&, i] { codes[i] = testing::Get(URL(i % 2 ? a : b), f).code; });
  }
  for (auto& t : threads) t.join();
  for (auto c : codes) EXPECT_EQ(c, CURLE_OK);
}

}  // namespace
}  // namespace platform::tls::curltls
