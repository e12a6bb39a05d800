#include "keelson/common/transport/tlscommon/tlscommon.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/logp.h"
#include "platform/tls/testing.h"

namespace keelson::common::transport::tlscommon {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

CertificateConfig Cert(std::string c, std::string k) {
  CertificateConfig out;
  out.Certificate = std::move(c);
  out.Key = std::move(k);
  return out;
}

TEST(TLSNamesTest, ParsersAcceptTheTablesAndNameWhatTheyRefuse) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> version;
    std::string error;
  };
  const Case versions[] = {
      {"SSLv3", 0x0300, ""},  {"SSLv3.0", 0x0300, ""}, {"TLSv1", 0x0301, ""},
      {"TLSv1.0", 0x0301, ""}, {"TLSv1.1", 0x0302, ""}, {"TLSv1.2", 0x0303, ""},
      {"TLSv1.3", std::nullopt, "invalid tls version 'TLSv1.3'"},
      {"tlsv1.2", std::nullopt, "invalid tls version 'tlsv1.2'"},
  };
  for (const auto& c : versions) {
    auto v = ParseTLSVersion(c.text);
    if (c.version) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->value, *c.version) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
  EXPECT_EQ(TLSVersion{0x0301}.String(), "TLSv1.0");
  EXPECT_EQ(TLSVersion{0x0304}.String(), "unknown");

  EXPECT_EQ(ParseCipherSuite("ECDHE-RSA-CHACHA20-POLY1205")->value, 0xCCA8);
  EXPECT_EQ(ParseCipherSuite("ECDHE-RSA-CHACHA20-POLY1305").error().Text(),
            "invalid tls cipher suite 'ECDHE-RSA-CHACHA20-POLY1305'");
  EXPECT_EQ(ParseCipherSuite("RSA-RC4-128-SHA")->value, 0x0005);
  EXPECT_EQ(CipherSuite{0x009D}.String(), "RSA-AES-256-GCM-SHA384");
  EXPECT_EQ(ParseCurveType("X25519")->value, 29);
  EXPECT_EQ(ParseCurveType("p-256").error().Text(), "invalid tls curve type 'p-256'");
  EXPECT_EQ(ParseRenegotiation("once")->value, 1);
  EXPECT_EQ(ParseRenegotiation("always").error().Text(), "invalid tls renegotiation type 'always'");
  EXPECT_EQ(*RenegotiationSupport{2}.MarshalText(), "freely");
  EXPECT_EQ(RenegotiationSupport{7}.MarshalText().error().Text(), "could not marshal '+7' to text");
}

TEST(TLSNamesTest, ModesTakeRawValues) {
  EXPECT_EQ(*ParseVerificationMode(base::Value()), VerifyFull);
  EXPECT_EQ(*ParseVerificationMode(base::Value("")), VerifyFull);
  EXPECT_EQ(*ParseVerificationMode(base::Value("none")), VerifyNone);
  EXPECT_EQ(ParseVerificationMode(base::Value(3)).error().Text(), "verification mode must be an identifier");
  EXPECT_EQ(ParseVerificationMode(base::Value("strict")).error().Text(), "unknown verification mode 'strict'");
  EXPECT_EQ(VerifyNone.String(), "none");
  EXPECT_EQ(TLSVerificationMode{5}.MarshalText().error().Text(), "could not marshal '+5' to text");

  EXPECT_EQ(*ParseClientAuth(base::Value()), ClientAuthRequired);
  EXPECT_EQ(*ParseClientAuth(base::Value("optional")), ClientAuthOptional);
  EXPECT_EQ(ParseClientAuth(base::Value(true)).error().Text(), "client authentication must be an identifier");
  EXPECT_EQ(ParseClientAuth(base::Value("maybe")).error().Text(), "unknown client authentication mode'maybe'");

  TLSVersion v;
  EXPECT_FALSE(v.Unpack("SSLv2"));
  ASSERT_TRUE(v.Unpack("TLSv1.1"));
  EXPECT_EQ(v, TLSVersion11);
}

TEST(TLSSettingsTest, ServerSectionWithAuthoritiesRequiresClientCertificates) {
  base::ValueMap with_cas{{"certificate_authorities", base::Value::List()}};
  PrepareServerSection(with_cas);
  EXPECT_EQ(with_cas["client_authentication"], base::Value("required"));
  base::ValueMap explicit_auth{{"certificate_authorities", base::Value::List({"ca.pem"})},
                               {"client_authentication", base::Value("optional")}};
  PrepareServerSection(explicit_auth);
  EXPECT_EQ(explicit_auth["client_authentication"], base::Value("optional"));
  base::ValueMap plain;
  PrepareServerSection(plain);
  EXPECT_FALSE(plain.contains("client_authentication"));
}

class CaptureSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    return {};
  }
  base::Status Sync() override { return {}; }
  std::mutex mu;
  std::string text;
};

class TLSLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::tls::testing::MakeCerts();
    logp::Config cfg;
    cfg.ToStderr = true;
    cfg.ToFiles = false;
    logp::Options o;
    o.stderr_sink = sink_;
    ASSERT_TRUE(logp::Configure(cfg, o));
  }
  std::string P(std::string_view name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(TLSLoadTest, AbsentOrDisabledSectionsLoadNothing) {
  auto none = LoadTLSConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  Config off;
  off.Enabled = false;
  off.Certificate.Certificate = "/does/not/exist.pem";
  off.Certificate.Key = "/does/not/exist.key";
  auto disabled = LoadTLSConfig(&off);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, nullptr);

  Config on;
  auto loaded = LoadTLSConfig(&on);
  ASSERT_TRUE(loaded);
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->Verification, VerifyFull);
  EXPECT_EQ((*loaded)->RootCAs, nullptr);
  EXPECT_FALSE((*loaded)->Certificates);
}

TEST_F(TLSLoadTest, CertificateAndKeyPairing) {
  EXPECT_EQ(Cert("c.pem", "").Validate().error().Text(), "key file not configured");
  EXPECT_EQ(Cert("", "k.pem").Validate().error().Text(), "certificate file not configured");
  EXPECT_TRUE(Cert("", "").Validate());
  auto cert = LoadCertificate(Cert(P("chain.pem"), P("leaf.key")));
  ASSERT_TRUE(cert) << cert.error().Text();
  ASSERT_TRUE(*cert);
  EXPECT_EQ((*cert)->chain.size(), 2u);
  auto mismatch = LoadCertificate(Cert(P("leaf.pem"), P("other.key")));
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Text(), HasSubstr("private key does not match"));
}

TEST_F(TLSLoadTest, EncryptedKeyNeedsItsPassphrase) {
  Config c;
  c.Certificate = Cert(P("leaf.pem"), P("enc.key"));
  auto without = LoadTLSConfig(&c);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Text(), "1 error: no PEM blocks " + P("enc.key"));
  EXPECT_THAT(sink_->text, HasSubstr("Dropping encrypted pem 'EC PRIVATE KEY' block read from " + P("enc.key") +
                                     ". No passphrase available"));

  c.Certificate.Passphrase = "wrong";
  EXPECT_FALSE(LoadTLSConfig(&c));
  c.Certificate.Passphrase = "secret";
  auto with = LoadTLSConfig(&c);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_TRUE((*with)->Certificates);
}

TEST_F(TLSLoadTest, AllFailedFilesAreReportedTogetherInOrder) {
  Config c;
  c.Certificate = Cert(P("missing.pem"), P("leaf.key"));
  c.CAs = {P("leaf.key"), P("ca.pem"), P("ca.ext")};
  auto r = LoadTLSConfig(&c);
  ASSERT_FALSE(r);
  const std::string text = r.error().Text();
  EXPECT_THAT(text, ::testing::StartsWith("3 errors: "));
  const auto cert_at = text.find(P("missing.pem"));
  const auto key_ca_at = text.find("file is not a certificate adding " + P("leaf.key"));
  const auto ext_ca_at = text.find("file is not a certificate adding " + P("ca.ext"));
  ASSERT_NE(cert_at, std::string::npos) << text;
  ASSERT_NE(key_ca_at, std::string::npos) << text;
  ASSERT_NE(ext_ca_at, std::string::npos) << text;
  EXPECT_LT(cert_at, key_ca_at);
  EXPECT_LT(key_ca_at, ext_ca_at);
  EXPECT_NE(text.find("; "), std::string::npos);

  auto cas = LoadCertificateAuthorities({P("nope.pem"), P("ca.pem")});
  ASSERT_EQ(cas.errors.size(), 1u);
  EXPECT_THAT(cas.errors[0].Text(), ::testing::EndsWith(" reading " + P("nope.pem")));
  ASSERT_NE(cas.pool, nullptr);
  EXPECT_EQ(cas.pool->Size(), 1u);
}

TEST_F(TLSLoadTest, ServerSettingsKeepAuthoritiesForClients) {
  ServerConfig s;
  s.Certificate = Cert(P("chain.pem"), P("leaf.key"));
  s.CAs = {P("ca.pem")};
  s.ClientAuth = ClientAuthRequired;
  auto r = LoadTLSServerConfig(&s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RootCAs, nullptr);
  ASSERT_NE((*r)->ClientCAs, nullptr);
  EXPECT_EQ((*r)->ClientAuth, ClientAuthRequired);
  EXPECT_EQ((*r)->Renegotiation, RenegotiateNever);
}

TEST_F(TLSLoadTest, ModeNoneWarnsAtEveryBuild) {
  Config c;
  c.VerificationMode = VerifyNone;
  auto r = LoadTLSConfig(&c);
  ASSERT_TRUE(r);
  auto s = (*r)->BuildModuleConfig("localhost");
  (void)(*r)->BuildModuleConfig("localhost");
  EXPECT_FALSE(s.verifies);
  std::size_t count = 0;
  for (auto at = sink_->text.find("SSL/TLS verifications disabled."); at != std::string::npos;
       at = sink_->text.find("SSL/TLS verifications disabled.", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

TEST_F(TLSLoadTest, FullVerificationNeedsAServerName) {
  Config c;
  auto r = LoadTLSConfig(&c);
  ASSERT_TRUE(r);
  auto named = (*r)->BuildModuleConfig("localhost");
  EXPECT_FALSE(named.error);
  EXPECT_TRUE(named.check_host);
  auto unnamed = (*r)->BuildModuleConfig("");
  ASSERT_TRUE(unnamed.error);
  EXPECT_THAT(unnamed.error->Text(), HasSubstr("needs a server name"));
  EXPECT_TRUE(BuildModuleConfig(nullptr, "").error);
  EXPECT_FALSE(BuildModuleConfig(nullptr, "localhost").error);
  Config none;
  none.VerificationMode = VerifyNone;
  EXPECT_FALSE((*LoadTLSConfig(&none))->BuildModuleConfig("").error);
}

TEST_F(TLSLoadTest, SuitesTheLibraryDroppedStillParseButCannotConnect) {
  Config rc4;
  rc4.CipherSuites = {*ParseCipherSuite("RSA-RC4-128-SHA"), *ParseCipherSuite("ECDHE-RSA-RC4-128-SHA")};
  auto only_rc4 = (*LoadTLSConfig(&rc4))->BuildModuleConfig("localhost");
  ASSERT_TRUE(only_rc4.error);
  EXPECT_THAT(only_rc4.error->Text(), HasSubstr("none of the configured cipher suites is supported"));
  rc4.CipherSuites.push_back(*ParseCipherSuite("ECDHE-ECDSA-AES-128-GCM-SHA256"));
  EXPECT_FALSE((*LoadTLSConfig(&rc4))->BuildModuleConfig("localhost").error);
}

TEST(CombineErrorsTest, CountsAndJoins) {
  EXPECT_EQ(CombineErrors({base::Error("a")}).Text(), "1 error: a");
  EXPECT_EQ(CombineErrors({base::Error("a"), base::Error("b")}).Text(), "2 errors: a; b");
}

}  // namespace
}  // namespace keelson::common::transport::tlscommon
