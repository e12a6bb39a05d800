#include "agentkit/transport/tlscommon/tlscommon.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/tls/testing.h"

namespace agentkit::transport::tlscommon {
namespace {

namespace net = platform::net;
namespace tls = platform::tls;
using ::testing::HasSubstr;
using tls::testing::SServer;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentkitTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tls::testing::MakeCerts(); }
  std::string P(std::string_view n) const { return (dir_ / n).string(); }
  tls::X509Ptr Cert(std::string_view n) const { return tls::ParseCertificatesPEM(Slurp(dir_ / n)).at(0); }

  std::shared_ptr<const TLSConfig> Load(const Config& c) {
    auto r = LoadTLSConfig(&c);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  static base::Status Handshake(const tls::Settings& s, const std::string& addr) {
    auto raw = net::DialSocket("tcp", addr, std::chrono::seconds(5));
    if (!raw) return base::Unexpected(raw.error());
    auto c = tls::TLSConn::Client(*raw, s);
    if (!c) return base::Unexpected(c.error());
    (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto st = (*c)->Handshake();
    (void)(*c)->Close();
    return st;
  }
  // A server presenting the leaf (localhost, 127.0.0.1, ::1) with its intermediate.
  SServer ChainServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key")};
    args.insert(args.end(), extra.begin(), extra.end());
    return SServer(args);
  }

  std::filesystem::path dir_;
};

TEST_F(AgentkitTLSTest, NameTables) {
  EXPECT_EQ(ParseTLSVersion("TLSv1.3")->value, 0x0304);
  EXPECT_EQ(ParseTLSVersion("SSLv3").error().Text(), "invalid tls version 'SSLv3'");
  EXPECT_EQ(TLSVersion13.Details()->Version, "1.3");
  EXPECT_EQ(TLSVersion{0x0300}.String(), "unknown");
  EXPECT_FALSE(TLSVersion{0x0300}.Details());
  const std::pair<const char*, TLSVerificationMode> modes[] = {
      {"", VerifyFull}, {"full", VerifyFull}, {"none", VerifyNone}, {"certificate", VerifyCertificate}, {"strict", VerifyStrict}};
  for (const auto& [name, mode] : modes) EXPECT_EQ(*ParseVerificationMode(base::Value(name)), mode) << name;
  EXPECT_EQ(VerifyStrict.String(), "strict");
  EXPECT_EQ(ParseVerificationMode(base::Value(1)).error().Text(), "verification mode must be an identifier");
  EXPECT_EQ(ParseCipherSuite("TLS-CHACHA20-POLY1305-SHA256")->value, 0x1303);
  EXPECT_EQ(ParseCipherSuite("ECDHE-RSA-CHACHA20-POLY1205")->value, 0xCCA8);
  EXPECT_EQ(TLSRenegotiationSupport{9}.String(), "<unknown>");
  EXPECT_EQ(TLSRenegotiationSupport{9}.MarshalYAML().error().Text(), "could not marshal '+9' to text");
  EXPECT_EQ(*TLSRenegotiationSupport{1}.MarshalYAML(), "once");
}

TEST_F(AgentkitTLSTest, HostNameMatching) {
  const struct {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {{"*.b.c", "a.b.c", true},     {"*.b.c", "a.x.b.c", false}, {"*.b.c", "b.c", false},
               {"a.b.c", "A.B.C.", true},    {"a.b.c", "a.b.c..", false}, {"", "a", false},
               {"a*.b.c", "ab.b.c", false}};
  for (const auto& c : cases) EXPECT_EQ(matchHostnames(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
  EXPECT_TRUE(validHostname("*.example.com", true));
  EXPECT_FALSE(validHostname("-a.example.com", true));
  EXPECT_FALSE(validHostname("a..b", true));

  auto leaf = Cert("leaf.pem");
  for (const char* ok : {"localhost", "LOCALHOST.", "127.0.0.1", "[::1]", "::1"}) {
    EXPECT_TRUE(verifyHostname(leaf.get(), ok)) << ok;
  }
  EXPECT_EQ(verifyHostname(leaf.get(), "other.example").error().Text(),
            "x509: certificate is valid for localhost, not other.example");
  EXPECT_EQ(verifyHostname(leaf.get(), "10.0.0.1").error().Text(), "x509: certificate is valid for 127.0.0.1, ::1, not 10.0.0.1");
  EXPECT_FALSE(verifyHostname(leaf.get(), ""));  // an empty name never passes
}

TEST_F(AgentkitTLSTest, ModesAgainstRealServers) {
  SServer chain = ChainServer();
  Config full;
  full.CAs = {P("ca.pem")};
  auto cfg = Load(full);
  EXPECT_TRUE(Handshake(cfg->BuildModuleClientConfig("localhost"), chain.Address()));
  // S5: no server name, no pass.
  auto empty = Handshake(cfg->BuildModuleClientConfig(""), chain.Address());
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Text(), HasSubstr("no server name"));

  Config strict = full;
  strict.VerificationMode = VerifyStrict;
  EXPECT_TRUE(Handshake(Load(strict)->BuildModuleClientConfig("localhost"), chain.Address()));
  EXPECT_FALSE(Handshake(Load(strict)->BuildModuleClientConfig("other.example"), chain.Address()));
  EXPECT_FALSE(Handshake(Load(strict)->BuildModuleClientConfig(""), chain.Address()));

  SServer other({"-cert", P("other.pem"), "-key", P("other.key")});
  auto mismatch = Handshake(cfg->BuildModuleClientConfig("localhost"), other.Address());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "x509: certificate is valid for other.example, not localhost");
  Config certificate = full;
  certificate.VerificationMode = VerifyCertificate;
  EXPECT_TRUE(Handshake(Load(certificate)->BuildModuleClientConfig("localhost"), other.Address()));

  SServer self({"-cert", P("self.pem"), "-key", P("self.key")});
  EXPECT_FALSE(Handshake(Load(certificate)->BuildModuleClientConfig("localhost"), self.Address()));
  Config none;
  none.VerificationMode = VerifyNone;
  auto none_settings = Load(none)->BuildModuleClientConfig("localhost");
  EXPECT_FALSE(none_settings.verifies);
  EXPECT_TRUE(Handshake(none_settings, self.Address()));
}

TEST_F(AgentkitTLSTest, CommonNameStandsInOnlyWithoutAlternativeNames) {
  EXPECT_TRUE(verifyHostname(Cert("cn.pem").get(), "localhost"));
  EXPECT_FALSE(verifyHostname(Cert("cnmix.pem").get(), "localhost"));

  SServer cn_only({"-cert", P("cn.pem"), "-key", P("cn.key")});
  Config c;
  c.CAs = {P("ca.pem")};
  EXPECT_TRUE(Handshake(Load(c)->BuildModuleClientConfig("localhost"), cn_only.Address()));
  c.VerificationMode = VerifyStrict;  // the engine's own check has no such fallback
  EXPECT_FALSE(Handshake(Load(c)->BuildModuleClientConfig("localhost"), cn_only.Address()));
}

TEST_F(AgentkitTLSTest, CAPins) {
  SServer chain = ChainServer();
  const std::string int_pin = Fingerprint(Cert("int.pem").get());
  EXPECT_EQ(int_pin.size(), 44u);
  for (auto mode : {VerifyFull, VerifyStrict}) {
    Config c;
    c.CAs = {P("ca.pem")};
    c.VerificationMode = mode;
    c.CASha256 = {int_pin};
    EXPECT_TRUE(Handshake(Load(c)->BuildModuleClientConfig("localhost"), chain.Address())) << mode.String();
    c.CASha256 = {Fingerprint(Cert("other.pem").get())};
    auto wrong = Handshake(Load(c)->BuildModuleClientConfig("localhost"), chain.Address());
    ASSERT_FALSE(wrong) << mode.String();
    EXPECT_EQ(wrong.error().Text(),
              "provided CA certificate pins doesn't match any of the certificate authorities used to validate the "
              "certificate");
  }
}

TEST_F(AgentkitTLSTest, TrustedFingerprint) {
  std::ofstream(dir_ / "int_ca.pem") << Slurp(dir_ / "int.pem") << Slurp(dir_ / "ca.pem");
  SServer full_chain({"-cert", P("leaf.pem"), "-cert_chain", P("int_ca.pem"), "-key", P("leaf.key")});
  const std::string ca_der = tls::DER(Cert("ca.pem").get());
  std::string hex;
  for (unsigned char ch : tls::SHA256(ca_der)) hex += base::Sprintf("%02X", static_cast<int>(ch));

  Config c;  // no authorities: only the fingerprint makes the CA trusted
  c.CATrustedFingerprint = hex;
  EXPECT_TRUE(Handshake(Load(c)->BuildModuleClientConfig("localhost"), full_chain.Address()));

  std::string leaf_hex;
  for (unsigned char ch : tls::SHA256(tls::DER(Cert("leaf.pem").get()))) leaf_hex += base::Sprintf("%02x", static_cast<int>(ch));
  c.CATrustedFingerprint = leaf_hex;  // not a CA: only a warning, then the chain fails
  EXPECT_FALSE(Handshake(Load(c)->BuildModuleClientConfig("localhost"), full_chain.Address()));

  c.CATrustedFingerprint = hex.substr(0, 2) + ":" + hex.substr(2);
  auto bad = Handshake(Load(c)->BuildModuleClientConfig("localhost"), full_chain.Address());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("decode 'ca_trusted_fingerprint': encoding/hex: invalid byte"));
}

TEST_F(AgentkitTLSTest, InlinePEMAndDefaults) {
  Config c;
  c.CAs = {Slurp(dir_ / "ca.pem")};
  c.Certificate.Certificate = Slurp(dir_ / "client.pem");
  c.Certificate.Key = "\n  \n" + Slurp(dir_ / "client.key");
  auto loaded = LoadTLSConfig(&c);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE((*loaded)->Certificates);
  EXPECT_EQ((*loaded)->RootCAs->Size(), 1u);

  Config bad;
  bad.Certificate.Certificate = P("leaf.pem");
  bad.Certificate.Key = "-----BEGIN EC PRIVATE KEY-----\nsecretmaterial\n-----END EC PRIVATE KEY-----\n";
  auto r = LoadTLSConfig(&bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::EndsWith(" inline"));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("secretmaterial")));

  Config cas;
  cas.CAs = {P("missing.pem"), P("ca.ext")};
  auto two = LoadTLSConfig(&cas);
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().Text(), ::testing::StartsWith("2 errors: "));
  EXPECT_THAT(two.error().Text(), HasSubstr(" reading " + P("missing.pem")));
  EXPECT_THAT(two.error().Text(), HasSubstr("file is not a certificate adding " + P("ca.ext") + " to the list of known CAs"));

  // The default list reaches TLS 1.3.
  SServer tls13 = ChainServer({"-tls1_3"});
  Config def;
  def.CAs = {P("ca.pem")};
  EXPECT_TRUE(Handshake(Load(def)->BuildModuleClientConfig("localhost"), tls13.Address()));
  const CertificateConfig key_only{.Certificate = "", .Key = "k", .Passphrase = ""};
  EXPECT_EQ(key_only.Validate().error().Text(), "certificate file not configured");
  EXPECT_TRUE(def.Validate());
}

}  // namespace
}  // namespace agentkit::transport::tlscommon
