#include "agentkit/transport/tlscommon/tlscommon.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/tls/curltls/testing.h"
#include "platform/tls/testing.h"
#include "vine/unpack.h"
#include "vine/yaml/yaml.h"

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
  // No server name, no pass.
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

// The Kafka output's section, read as users write it.
struct KafkaSection {
  std::optional<Config> TLS;
  static constexpr auto Fields() { return std::tuple{base::Field("TLS", &KafkaSection::TLS).Config("ssl")}; }
};

base::Result<KafkaSection> FromYAML(const std::string& yaml) {
  auto tree = vine::yaml::NewConfig(yaml, {vine::PathSep(".")});
  if (!tree) return base::Unexpected(tree.error());
  KafkaSection s;
  if (auto st = (*tree)->Unpack(&s, {vine::PathSep(".")}); !st) return base::Unexpected(st.error());
  return s;
}

TEST_F(AgentkitTLSTest, ASectionFromYAMLConnects) {
  SServer other({"-cert", P("other.pem"), "-key", P("other.key")});
  const std::string ca_pin = Fingerprint(Cert("ca.pem").get());
  auto s = FromYAML("ssl:\n"
                    "  verification_mode: certificate\n"
                    "  supported_protocols: [TLSv1.2, TLSv1.3]\n"
                    "  cipher_suites: [ECDHE-ECDSA-AES-128-GCM-SHA256, TLS-AES-128-GCM-SHA256]\n"
                    "  curve_types: [P-256, X25519]\n"
                    "  renegotiation: never\n"
                    "  certificate_authorities: [" + P("ca.pem") + "]\n"
                    "  ca_sha256: [" + ca_pin + "]\n");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->TLS);
  EXPECT_EQ(s->TLS->VerificationMode, VerifyCertificate);
  EXPECT_THAT(s->TLS->Versions, ::testing::ElementsAre(TLSVersion12, TLSVersion13));
  EXPECT_THAT(s->TLS->CipherSuites, ::testing::ElementsAre(CipherSuite{0xC02B}, CipherSuite{0x1301}));
  EXPECT_THAT(s->TLS->CurveTypes, ::testing::ElementsAre(TLSCurveType{23}, TLSCurveType{29}));
  EXPECT_THAT(s->TLS->CASha256, ::testing::ElementsAre(ca_pin));
  auto cfg = Load(*s->TLS);
  // Mode certificate: the chain and the pin count, the name does not.
  EXPECT_TRUE(Handshake(cfg->BuildModuleClientConfig("localhost"), other.Address()));

  auto wrong_pin = FromYAML("ssl: {verification_mode: certificate, certificate_authorities: [" + P("ca.pem") +
                            "], ca_sha256: [" + Fingerprint(Cert("self.pem").get()) + "]}");
  ASSERT_TRUE(wrong_pin) << wrong_pin.error().Text();
  auto refused = Handshake(Load(*wrong_pin->TLS)->BuildModuleClientConfig("localhost"), other.Address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), ErrCAPinMissmatch().Text());

  const struct {
    const char* yaml;
    const char* error;
  } bad[] = {
      {"ssl: {supported_protocols: [SSLv3]}", "invalid tls version 'SSLv3' accessing 'ssl.supported_protocols.0'"},
      {"ssl: {verification_mode: sometimes}", "unknown verification mode 'sometimes' accessing 'ssl.verification_mode'"},
      {"ssl: {verification_mode: [full]}", "verification mode must be an identifier accessing 'ssl.verification_mode'"},
      {"ssl: {cipher_suites: [TLS-AES-128-CCM-SHA256]}",
       "invalid tls cipher suite 'TLS-AES-128-CCM-SHA256' accessing 'ssl.cipher_suites.0'"},
      {"ssl: {curve_types: [P-224]}", "invalid tls curve type 'P-224' accessing 'ssl.curve_types.0'"},
      {"ssl: {renegotiation: twice}", "invalid tls renegotiation type 'twice' accessing 'ssl.renegotiation'"},
  };
  for (const auto& c : bad) {
    auto r = FromYAML(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Text(), c.error) << c.yaml;
  }
}

TEST_F(AgentkitTLSTest, LibcurlTransfersFollowTheVerificationTable) {
  namespace curltls = tls::curltls;
  const std::vector<std::string> chain{"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key")};
  const std::vector<std::string> expired{"-cert", P("expired.pem"), "-key", P("expired.key")};
  const std::vector<std::string> other{"-cert", P("other.pem"), "-key", P("other.key")};
  const std::vector<std::string> self{"-cert", P("self.pem"), "-key", P("self.key")};
  const std::string int_pin = Fingerprint(Cert("int.pem").get());
  const std::string self_pin = Fingerprint(Cert("self.pem").get());
  const std::string pin_error = ErrCAPinMissmatch().Text();
  const struct {
    const char* name;
    std::vector<std::string> server;
    TLSVerificationMode mode;
    std::vector<std::string> pins;
    std::string error;  // empty: passes
  } cases[] = {
      {"full, good", chain, VerifyFull, {}, ""},
      {"full, expired", expired, VerifyFull, {}, "x509: certificate verification failed: certificate has expired"},
      {"full, wrong host", other, VerifyFull, {}, "x509: certificate is valid for other.example, not localhost"},
      {"full, wrong CA", self, VerifyFull, {}, "x509: certificate verification failed: self-signed certificate"},
      {"full, pin of the intermediate", chain, VerifyFull, {int_pin}, ""},
      {"full, pin mismatch", chain, VerifyFull, {self_pin}, pin_error},
      {"certificate, wrong host", other, VerifyCertificate, {}, ""},
      {"certificate, expired", expired, VerifyCertificate, {},
       "x509: certificate verification failed: certificate has expired"},
      {"strict, good", chain, VerifyStrict, {}, ""},
      {"strict, wrong host", other, VerifyStrict, {}, "tls: failed to verify certificate: hostname mismatch"},
      {"strict, pin mismatch", chain, VerifyStrict, {self_pin}, pin_error},
      {"none, wrong CA", self, VerifyNone, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.server;
    args.push_back("-www");
    SServer server(args);
    Config cfg;
    cfg.CAs = {P("ca.pem")};
    cfg.VerificationMode = c.mode;
    cfg.CASha256 = c.pins;
    auto loaded = Load(cfg);
    curltls::ContextFunction f(loaded->ClientContext("localhost"), loaded);
    auto t = curltls::testing::Get("https://localhost:" + std::to_string(server.Port()) + "/", f);
    if (c.error.empty()) {
      EXPECT_EQ(t.code, CURLE_OK) << c.name << ": " << t.message;
      EXPECT_EQ(t.status, 200) << c.name;
    } else {
      EXPECT_NE(t.code, CURLE_OK) << c.name;
      ASSERT_TRUE(f.LastError()) << c.name << ": " << t.message;
      EXPECT_EQ(f.LastError()->Text(), c.error) << c.name;
    }
  }
  // Modes that check the name refuse to start without one.
  Config strict;
  strict.VerificationMode = VerifyStrict;
  auto loaded = Load(strict);
  SServer server(std::vector<std::string>{"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key"), "-www"});
  curltls::ContextFunction unnamed(loaded->ClientContext(""), loaded);
  auto t = curltls::testing::Get("https://localhost:" + std::to_string(server.Port()) + "/", unnamed);
  EXPECT_NE(t.code, CURLE_OK);
  ASSERT_TRUE(unnamed.LastError());
  EXPECT_THAT(unnamed.LastError()->Text(), HasSubstr("no server name"));
}

TEST_F(AgentkitTLSTest, PiecesForTheKafkaClient) {
  Config c;
  c.CAs = {P("ca.pem")};
  c.Certificate.Certificate = P("chain.pem");
  c.Certificate.Key = P("enc8.key");
  c.Certificate.Passphrase = "secret";
  auto cfg = Load(c);
  ASSERT_TRUE(cfg);

  // PEM text a client library can take as it is.
  const auto cas = tls::ParseCertificatesPEM(cfg->CAsPEM());
  ASSERT_EQ(cas.size(), 1u);
  EXPECT_EQ(tls::DER(cas[0].get()), tls::DER(Cert("ca.pem").get()));
  const std::string chain_pem = cfg->CertificatePEM();
  EXPECT_EQ(tls::ParseCertificatesPEM(chain_pem).size(), 2u);
  auto key = cfg->KeyPEM();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_THAT(*key, HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(tls::X509KeyPair(chain_pem, *key));
  Config bare;
  EXPECT_EQ(Load(bare)->CAsPEM(), "");
  EXPECT_EQ(*Load(bare)->KeyPEM(), "");

  // Curve names the engine's group lists take.
  std::string groups;
  for (std::uint16_t n : {23, 24, 25, 29}) {
    ASSERT_FALSE(tls::EngineCurveName(n).empty()) << n;
    groups += (groups.empty() ? "" : ":") + std::string(tls::EngineCurveName(n));
  }
  EXPECT_EQ(groups, "prime256v1:secp384r1:secp521r1:X25519");
  EXPECT_TRUE(tls::EngineCurveName(22).empty());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()), 1);

  // The verification entry of a chain that another library received.
  const std::vector<std::string> sent{tls::DER(Cert("leaf.pem").get()), tls::DER(Cert("int.pem").get())};
  EXPECT_TRUE(cfg->VerifyPeer("localhost", sent));
  EXPECT_EQ(cfg->VerifyPeer("broker.example", sent).error().Text(),
            "x509: certificate is valid for localhost, not broker.example");
  auto no_name = cfg->VerifyPeer("", sent);
  ASSERT_FALSE(no_name);
  EXPECT_THAT(no_name.error().Text(), HasSubstr("no server name"));
  EXPECT_EQ(cfg->VerifyPeer("localhost", {sent[0]}).error().Text(),
            "x509: certificate verification failed: unable to get local issuer certificate");
  EXPECT_EQ(cfg->VerifyPeer("localhost", {}).error().Text(), ErrMissingPeerCertificate().Text());
  EXPECT_FALSE(cfg->VerifyPeer("localhost", {"not DER"}));
  const struct {
    TLSVerificationMode mode;
    std::vector<std::string> pins;
    const char* name;
    bool pass;
  } modes[] = {
      {VerifyCertificate, {}, "broker.example", true},
      {VerifyStrict, {}, "localhost", true},
      {VerifyStrict, {}, "broker.example", false},
      {VerifyStrict, {Fingerprint(Cert("int.pem").get())}, "localhost", true},
      {VerifyFull, {Fingerprint(Cert("self.pem").get())}, "localhost", false},
      {VerifyNone, {}, "", true},
  };
  for (const auto& m : modes) {
    Config mc = c;
    mc.VerificationMode = m.mode;
    mc.CASha256 = m.pins;
    EXPECT_EQ(static_cast<bool>(Load(mc)->VerifyPeer(m.name, sent)), m.pass) << m.mode.String() << " " << m.name;
  }
}

}  // namespace
}  // namespace agentkit::transport::tlscommon
