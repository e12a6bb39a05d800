/*
 * Checks the TLS settings at three depths: names handed straight to the parsers, whole "ssl"
 * sections unpacked from YAML, and settings loaded together with certificate files from disk.
 * FromYAML turns a text into a section struct, its Config goes to LoadTLSConfig, and the loaded
 * result builds the module settings or a libcurl context. The load tests share a fixture that
 * provides the certificate directory and points the logger at an in-memory sink, because some
 * outcomes show up in the log and not in the returned error. The last test follows the whole path,
 * from YAML to a transfer against a running server.
 */
#include "keelson/common/transport/tlscommon/tlscommon.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "platform/tls/curltls/testing.h"
#include "platform/tls/testing.h"

namespace keelson::common::transport::tlscommon {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Sets the two paths and leaves the rest at its defaults, so a test with an encrypted key has to
// set Passphrase afterwards.
CertificateConfig Cert(std::string c, std::string k) {
  CertificateConfig out;
  out.Certificate = std::move(c);
  out.Key = std::move(k);
  return out;
}

// Pins exact, case-sensitive matching: "TLSv1.2" is accepted and "tlsv1.2" refused, with the
// refused text quoted back in the error.
TEST(TLSNamesTest, ParsersAcceptTheTablesAndNameWhatTheyRefuse) {
  struct Case {
    std::string text;
    // Empty when the parser must refuse the text; error is compared only in that case.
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
      // A fatal assertion, because the next line dereferences the result.
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->value, *c.version) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
  // Two spellings share a number but only one comes back: "TLSv1" parses to 0x0301, which prints
  // as "TLSv1.0".
  EXPECT_EQ(TLSVersion{0x0301}.String(), "TLSv1.0");
  // 0x0304 is the protocol number of TLS 1.3, which has no entry in the name table, so String
  // falls back instead of failing.
  EXPECT_EQ(TLSVersion{0x0304}.String(), "unknown");

  EXPECT_EQ(ParseCipherSuite("ECDHE-RSA-CHACHA20-POLY1205")->value, 0xCCA8);
  // One digit away from the accepted name above, which shows that no prefix or near match is
  // taken.
  EXPECT_EQ(ParseCipherSuite("ECDHE-RSA-CHACHA20-POLY1305").error().Text(),
            "invalid tls cipher suite 'ECDHE-RSA-CHACHA20-POLY1305'");
  EXPECT_EQ(ParseCipherSuite("RSA-RC4-128-SHA")->value, 0x0005);
  EXPECT_EQ(CipherSuite{0x009D}.String(), "RSA-AES-256-GCM-SHA384");
  EXPECT_EQ(ParseCurveType("X25519")->value, 29);
  EXPECT_EQ(ParseCurveType("p-256").error().Text(), "invalid tls curve type 'p-256'");
  EXPECT_EQ(ParseRenegotiation("once")->value, 1);
  EXPECT_EQ(ParseRenegotiation("always").error().Text(), "invalid tls renegotiation type 'always'");
  EXPECT_EQ(*RenegotiationSupport{2}.MarshalText(), "freely");
  // Unlike String on a version, MarshalText reports a number without a name as an error, and
  // prints it with an explicit sign.
  EXPECT_EQ(RenegotiationSupport{7}.MarshalText().error().Text(), "could not marshal '+7' to text");
}

// These parsers take a base::Value and not a string, so they can tell an absent value, which
// selects the strict default, from one of the wrong type, which is an error.
TEST(TLSNamesTest, ModesTakeRawValues) {
  EXPECT_EQ(*ParseVerificationMode(base::Value()), VerifyFull);
  EXPECT_EQ(*ParseVerificationMode(base::Value("")), VerifyFull);
  EXPECT_EQ(*ParseVerificationMode(base::Value("none")), VerifyNone);
  EXPECT_EQ(ParseVerificationMode(base::Value(3)).error().Text(), "verification mode must be an identifier");
  EXPECT_EQ(ParseVerificationMode(base::Value("strict")).error().Text(), "unknown verification mode 'strict'");
  EXPECT_EQ(VerifyNone.String(), "none");
  EXPECT_EQ(TLSVerificationMode{5}.MarshalText().error().Text(), "could not marshal '+5' to text");

  // Absent means required here, but that covers a setting written without a value. A section that
  // lacks the setting altogether follows the rule in ServerSectionsDefaultClientAuthentication.
  EXPECT_EQ(*ParseClientAuth(base::Value()), ClientAuthRequired);
  EXPECT_EQ(*ParseClientAuth(base::Value("optional")), ClientAuthOptional);
  EXPECT_EQ(ParseClientAuth(base::Value(true)).error().Text(), "client authentication must be an identifier");
  EXPECT_EQ(ParseClientAuth(base::Value("maybe")).error().Text(), "unknown client authentication mode'maybe'");

  TLSVersion v;
  // A refused name is reported through the status, and the same object can be unpacked again
  // afterwards.
  EXPECT_FALSE(v.Unpack("SSLv2"));
  ASSERT_TRUE(v.Unpack("TLSv1.1"));
  EXPECT_EQ(v, TLSVersion11);
}

// An output section as outputs read it: the "ssl" section unpacked through
// the configuration library.
struct ClientSection {
  std::optional<Config> TLS;
  static constexpr auto Fields() { return std::tuple{base::Field("TLS", &ClientSection::TLS).Config("ssl")}; }
};
// Same shape over ServerConfig, whose unpacking also picks a client-authentication mode when the
// section names none.
struct ServerSection {
  std::optional<ServerConfig> TLS;
  static constexpr auto Fields() { return std::tuple{base::Field("TLS", &ServerSection::TLS).Config("ssl")}; }
};

// Parse errors and unpack errors come back through the same Result, so a caller that cares which
// step failed has to compare the text. Section must be default-constructible and declare its
// Fields.
template <class Section>
base::Result<Section> FromYAML(const std::string& yaml) {
  auto cfg = common::NewConfigFrom(yaml);
  if (!cfg) return base::Unexpected(cfg.error());
  Section s;
  if (auto st = cfg->Unpack(&s); !st) return base::Unexpected(st.error());
  return s;
}

TEST(TLSSectionTest, AWholeClientSectionUnpacksFromYAML) {
  auto s = FromYAML<ClientSection>(R"(
ssl:
  verification_mode: full
  supported_protocols: [TLSv1.1, TLSv1.2]
  cipher_suites: [ECDHE-ECDSA-AES-128-GCM-SHA256, ECDHE-RSA-CHACHA20-POLY1205]
  curve_types: [P-256, X25519]
  renegotiation: once
  certificate_authorities: [/etc/ca.pem]
  certificate: /etc/client.pem
  key: /etc/client.key
  key_passphrase: secret
)");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->TLS);
  const Config& c = *s->TLS;
  EXPECT_TRUE(IsEnabled(&c));
  EXPECT_EQ(c.VerificationMode, VerifyFull);
  // ElementsAre also fixes the order, so the lists must keep the order in which they were written.
  EXPECT_THAT(c.Versions, ::testing::ElementsAre(TLSVersion11, TLSVersion12));
  EXPECT_THAT(c.CipherSuites, ::testing::ElementsAre(CipherSuite{0xC02B}, CipherSuite{0xCCA8}));
  // 23 and 29 are the registered numbers of P-256 and X25519.
  EXPECT_THAT(c.CurveTypes, ::testing::ElementsAre(CurveType{23}, CurveType{29}));
  EXPECT_EQ(c.Renegotiation, RenegotiateOnce);
  EXPECT_THAT(c.CAs, ::testing::ElementsAre("/etc/ca.pem"));
  EXPECT_EQ(c.Certificate.Passphrase, "secret");

  auto plain = FromYAML<ClientSection>("ssl: {enabled: true, verification_mode: none, renegotiation: freely}");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->TLS->VerificationMode, VerifyNone);
  EXPECT_EQ(plain->TLS->Renegotiation, RenegotiateFreely);
  auto empty_mode = FromYAML<ClientSection>("ssl: {verification_mode: ''}");
  ASSERT_TRUE(empty_mode) << empty_mode.error().Text();
  EXPECT_EQ(empty_mode->TLS->VerificationMode, VerifyFull);
}

TEST(TLSSectionTest, BadNamesFailWithTheirTextNamingTheSetting) {
  // The parser's own message is followed by the path of the setting, with list entries counted
  // from zero: TLSv1.3 in second place is reported at 'ssl.supported_protocols.1'. The certificate
  // without a key names just 'ssl', since that rule concerns the section as a whole and no single
  // setting.
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"ssl: {supported_protocols: [TLSv1.2, TLSv1.3]}",
       "invalid tls version 'TLSv1.3' accessing 'ssl.supported_protocols.1'"},
      {"ssl: {supported_protocols: [tlsv1.2]}", "invalid tls version 'tlsv1.2' accessing 'ssl.supported_protocols.0'"},
      {"ssl: {cipher_suites: [ECDHE-RSA-CHACHA20-POLY1305]}",
       "invalid tls cipher suite 'ECDHE-RSA-CHACHA20-POLY1305' accessing 'ssl.cipher_suites.0'"},
      {"ssl: {curve_types: [P-256, p-384]}", "invalid tls curve type 'p-384' accessing 'ssl.curve_types.1'"},
      {"ssl: {renegotiation: always}", "invalid tls renegotiation type 'always' accessing 'ssl.renegotiation'"},
      {"ssl: {verification_mode: strict}", "unknown verification mode 'strict' accessing 'ssl.verification_mode'"},
      {"ssl: {verification_mode: 1}", "verification mode must be an identifier accessing 'ssl.verification_mode'"},
      {"ssl: {certificate: c.pem}", "key file not configured accessing 'ssl'"},
  };
  for (const auto& c : cases) {
    auto s = FromYAML<ClientSection>(c.yaml);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().Text(), c.error) << c.yaml;
  }
}

// An explicit mode wins. Without one, the presence of certificate_authorities decides: a section
// lacking it gets none, while one that has it gets required, even when the list is empty. A
// client_authentication key with no value counts as required too, with or without authorities.
TEST(TLSSectionTest, ServerSectionsDefaultClientAuthentication) {
  const struct {
    const char* yaml;
    ClientAuth want;
  } cases[] = {
      {"ssl: {enabled: true}", ClientAuthNone},
      {"ssl: {certificate_authorities: [ca.pem]}", ClientAuthRequired},
      {"ssl: {certificate_authorities: []}", ClientAuthRequired},
      {"ssl: {certificate_authorities: [ca.pem], client_authentication: optional}", ClientAuthOptional},
      {"ssl: {certificate_authorities: [ca.pem], client_authentication: none}", ClientAuthNone},
      {"ssl.client_authentication:", ClientAuthRequired},
      {"ssl: {certificate_authorities: [ca.pem], client_authentication: }", ClientAuthRequired},
  };
  for (const auto& c : cases) {
    auto s = FromYAML<ServerSection>(c.yaml);
    ASSERT_TRUE(s) << c.yaml << ": " << s.error().Text();
    ASSERT_TRUE(s->TLS) << c.yaml;
    EXPECT_EQ(s->TLS->ClientAuth, c.want) << c.yaml;
  }
  // Unpacked by hand and not through FromYAML, because the configuration object must still be
  // there afterwards to show that the derived mode was not written back into it.
  auto cfg = common::NewConfigFrom(std::string("ssl: {certificate_authorities: [ca.pem]}"));
  ServerSection unpacked;
  ASSERT_TRUE(cfg->Unpack(&unpacked));
  auto ssl = cfg->Child("ssl", -1);
  ASSERT_TRUE(ssl);
  EXPECT_FALSE(ssl->HasField("client_authentication")) << "the section itself stays as written";

  auto bad = FromYAML<ServerSection>("ssl: {client_authentication: maybe}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown client authentication mode'maybe' accessing 'ssl.client_authentication'");
  auto number = FromYAML<ServerSection>("ssl: {client_authentication: 4}");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Text(), "client authentication must be an identifier accessing 'ssl.client_authentication'");
  auto version = FromYAML<ServerSection>("ssl: {supported_protocols: [TLSv1.3]}");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Text(), "invalid tls version 'TLSv1.3' accessing 'ssl.supported_protocols.0'");
}

// Collects log output in one string for substring checks. Write locks mu, but the tests read and
// clear text without it, so they may do so only while nothing else is logging.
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

// SetUp runs before each test body, and a fatal failure in it skips that body. It replaces the
// logger configuration, so lines logged to stderr reach this test's sink and no log files are
// written.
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
  // Returns a string because the settings hold paths as strings and the expected error texts are
  // built by concatenation. Usable only once SetUp has filled dir_.
  std::string P(std::string_view name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// A null pointer and a disabled section both succeed with a null result, so callers must check the
// pointer as well as the Result.
TEST_F(TLSLoadTest, AbsentOrDisabledSectionsLoadNothing) {
  auto none = LoadTLSConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  Config off;
  off.Enabled = false;
  // Neither path exists, so an attempt to read them would turn the expected success into an error.
  off.Certificate.Certificate = "/does/not/exist.pem";
  off.Certificate.Key = "/does/not/exist.key";
  auto disabled = LoadTLSConfig(&off);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, nullptr);

  // A default Config counts as enabled. With no authorities listed RootCAs stays null, yet
  // verification is still full.
  Config on;
  auto loaded = LoadTLSConfig(&on);
  ASSERT_TRUE(loaded);
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->Verification, VerifyFull);
  EXPECT_EQ((*loaded)->RootCAs, nullptr);
  EXPECT_FALSE((*loaded)->Certificates);
}

// Validate looks only at whether the two paths come as a pair: both or neither pass, one alone
// fails. Whether the key belongs to the certificate is found out when the files are loaded.
TEST_F(TLSLoadTest, CertificateAndKeyPairing) {
  EXPECT_EQ(Cert("c.pem", "").Validate().error().Text(), "key file not configured");
  EXPECT_EQ(Cert("", "k.pem").Validate().error().Text(), "certificate file not configured");
  EXPECT_TRUE(Cert("", "").Validate());
  auto cert = LoadCertificate(Cert(P("chain.pem"), P("leaf.key")));
  ASSERT_TRUE(cert) << cert.error().Text();
  ASSERT_TRUE(*cert);
  // The file holds two certificates, and both must be kept for the peer to be able to build a path
  // to its root.
  EXPECT_EQ((*cert)->chain.size(), 2u);
  auto mismatch = LoadCertificate(Cert(P("leaf.pem"), P("other.key")));
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Text(), HasSubstr("private key does not match"));
}

// A missing and a wrong passphrase give the same returned error, because an undecryptable block is
// dropped and leaves nothing to use in the file. Only the log tells the two apart, so both are
// checked.
TEST_F(TLSLoadTest, EncryptedKeysNeedTheirPassphrase) {
  // Legacy PEM encryption, and the encrypted PKCS#8 that current openssl writes.
  const struct {
    const char* file;
    const char* type;
  } keys[] = {{"enc.key", "EC PRIVATE KEY"}, {"enc8.key", "ENCRYPTED PRIVATE KEY"}};
  for (const auto& k : keys) {
    // The sink keeps growing. Without clearing it, the "password incorrect" line from the first
    // key would satisfy the check for the second.
    sink_->text.clear();
    Config c;
    c.Certificate = Cert(P("leaf.pem"), P(k.file));
    auto without = LoadTLSConfig(&c);
    ASSERT_FALSE(without) << k.file;
    EXPECT_EQ(without.error().Text(), "1 error: no PEM blocks " + P(k.file));
    EXPECT_THAT(sink_->text, HasSubstr(std::string("Dropping encrypted pem '") + k.type + "' block read from " +
                                       P(k.file) + ". No passphrase available"));

    c.Certificate.Passphrase = "wrong";
    auto wrong = LoadTLSConfig(&c);
    ASSERT_FALSE(wrong) << k.file;
    EXPECT_EQ(wrong.error().Text(), "1 error: no PEM blocks " + P(k.file));
    EXPECT_THAT(sink_->text, HasSubstr("x509: decryption password incorrect"));

    c.Certificate.Passphrase = "secret";
    auto with = LoadTLSConfig(&c);
    ASSERT_TRUE(with) << k.file << ": " << with.error().Text();
    EXPECT_TRUE((*with)->Certificates);
  }
}

// Loading does not stop at the first bad file. The certificate pair comes first and the
// authorities follow in list order; ca.pem is readable and adds no error, so four inputs that
// could fail yield three errors.
TEST_F(TLSLoadTest, AllFailedFilesAreReportedTogetherInOrder) {
  Config c;
  c.Certificate = Cert(P("missing.pem"), P("leaf.key"));
  // leaf.key exists but holds a key, which separates "not a certificate" from a file that cannot
  // be read.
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
  // The positions in the joined text stand for the order of the errors, which is why each one was
  // first checked to be present.
  EXPECT_LT(cert_at, key_ca_at);
  EXPECT_LT(key_ca_at, ext_ca_at);
  EXPECT_NE(text.find("; "), std::string::npos);

  // Errors do not discard the good files: one entry fails, and the pool still comes back with the
  // one certificate from ca.pem.
  auto cas = LoadCertificateAuthorities({P("nope.pem"), P("ca.pem")});
  ASSERT_EQ(cas.errors.size(), 1u);
  EXPECT_THAT(cas.errors[0].Text(), ::testing::EndsWith(" reading " + P("nope.pem")));
  ASSERT_NE(cas.pool, nullptr);
  EXPECT_EQ(cas.pool->Size(), 1u);
}

// On the server side the configured authorities judge client certificates, so they land in
// ClientCAs and RootCAs stays null.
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

// The warning belongs to BuildModuleConfig and not to loading: one load and two builds must log it
// twice, where a warning at load as well would make three.
TEST_F(TLSLoadTest, ModeNoneWarnsAtEveryBuild) {
  Config c;
  c.VerificationMode = VerifyNone;
  auto r = LoadTLSConfig(&c);
  ASSERT_TRUE(r);
  auto s = (*r)->BuildModuleConfig("localhost");
  (void)(*r)->BuildModuleConfig("localhost");
  EXPECT_FALSE(s.verifies);
  std::size_t count = 0;
  // Counts occurrences by resuming one character after the last hit until find returns npos.
  for (auto at = sink_->text.find("SSL/TLS verifications disabled."); at != std::string::npos;
       at = sink_->text.find("SSL/TLS verifications disabled.", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

// Without a name there is nothing to compare the certificate with, so full verification reports an
// error inside the returned settings, not through a Result. Mode none accepts an empty name.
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
  // A null configuration behaves like the default one: full verification, and therefore a name is
  // required.
  EXPECT_TRUE(BuildModuleConfig(nullptr, "").error);
  EXPECT_FALSE(BuildModuleConfig(nullptr, "localhost").error);
  Config none;
  none.VerificationMode = VerifyNone;
  EXPECT_FALSE((*LoadTLSConfig(&none))->BuildModuleConfig("").error);
}

// Parsing checks a name against the table, while building checks it against what the TLS library
// offers. A list with no usable suite is an error; one usable suite is enough, whatever else is
// listed.
TEST_F(TLSLoadTest, SuitesTheLibraryDroppedStillParseButCannotConnect) {
  Config rc4;
  rc4.CipherSuites = {*ParseCipherSuite("RSA-RC4-128-SHA"), *ParseCipherSuite("ECDHE-RSA-RC4-128-SHA")};
  auto only_rc4 = (*LoadTLSConfig(&rc4))->BuildModuleConfig("localhost");
  ASSERT_TRUE(only_rc4.error);
  EXPECT_THAT(only_rc4.error->Text(), HasSubstr("none of the configured cipher suites is supported"));
  // Appended behind the two unusable entries, so these must be passed over and not end the build.
  rc4.CipherSuites.push_back(*ParseCipherSuite("ECDHE-ECDSA-AES-128-GCM-SHA256"));
  EXPECT_FALSE((*LoadTLSConfig(&rc4))->BuildModuleConfig("localhost").error);
}

// Runs real transfers, so the verification result is seen through libcurl as well as through the
// context function. The failing cases with a text expect the verification message from LastError,
// not libcurl's own wording.
TEST_F(TLSLoadTest, LibcurlConnectionsAreVerifiedAsOurOwn) {
  namespace curltls = platform::tls::curltls;
  using platform::tls::testing::SServer;
  const struct {
    const char* name;
    std::vector<std::string> server;
    // The value placed behind "ssl: " to form the YAML.
    const char* ssl;
    std::string error;  // empty: the transfer passes
  } cases[] = {
      {"good", {"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key")}, "{certificate_authorities: [ca.pem]}", ""},
      {"expired", {"-cert", P("expired.pem"), "-key", P("expired.key")}, "{certificate_authorities: [ca.pem]}",
       "tls: failed to verify certificate: certificate has expired"},
      {"wrong host", {"-cert", P("other.pem"), "-key", P("other.key")}, "{certificate_authorities: [ca.pem]}",
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong CA", {"-cert", P("self.pem"), "-key", P("self.key")}, "{certificate_authorities: [ca.pem]}",
       "tls: failed to verify certificate: self-signed certificate"},
      {"mode none", {"-cert", P("self.pem"), "-key", P("self.key")}, "{verification_mode: none}", ""},
      {"versions", {"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key"), "-tls1_3"},
       "{certificate_authorities: [ca.pem], supported_protocols: [TLSv1.2]}", "-"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.server;
    // Makes the openssl test server answer with an HTTP status page, which is where the expected
    // status 200 comes from.
    args.push_back("-www");
    SServer server(args);
    std::string yaml = std::string("ssl: ") + c.ssl;
    // Puts the full path in place of the bare name. The result still contains "ca.pem", now behind
    // a slash, and the check on the preceding character ends the loop there; without it the loop
    // would not end. As the search restarts at the front, one occurrence per case is rewritten.
    // The "ssl: " prefix keeps at - 1 within the string.
    for (std::string::size_type at; (at = yaml.find("ca.pem")) != std::string::npos && yaml[at - 1] != '/';) {
      yaml.replace(at, 6, P("ca.pem"));
    }
    auto section = FromYAML<ClientSection>(yaml);
    ASSERT_TRUE(section) << c.name << ": " << section.error().Text();
    auto loaded = LoadTLSConfig(&*section->TLS);
    ASSERT_TRUE(loaded) << c.name;
    // The name given here is the one the certificate is checked against, and it matches the host
    // in the URL below.
    curltls::ContextFunction f((*loaded)->ClientContext("localhost"), *loaded);
    auto t = curltls::testing::Get("https://localhost:" + std::to_string(server.Port()) + "/", f);
    if (c.error.empty()) {
      EXPECT_EQ(t.code, CURLE_OK) << c.name << ": " << t.message;
      EXPECT_EQ(t.status, 200) << c.name;
      EXPECT_FALSE(f.LastError()) << c.name;
    } else {
      EXPECT_NE(t.code, CURLE_OK) << c.name;
      // "-" asks only for a failed transfer: the server offers TLS 1.3 alone and the client TLS
      // 1.2 alone, so the handshake breaks off without a certificate verdict to compare.
      if (c.error != "-") {
        ASSERT_TRUE(f.LastError()) << c.name << ": " << t.message;
        EXPECT_EQ(f.LastError()->Text(), c.error) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace keelson::common::transport::tlscommon
