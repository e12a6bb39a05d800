/*
 * Checks the kafka output's settings from YAML text to either an error message or the library's
 * own values. Tests of refusals mostly build the whole output through makeKafkaWith and compare
 * the error text. Tests of accepted settings call readConfig and then newProducerConfig, and read
 * the result back with Get, so they see what the library stored and not just what was passed to
 * it. Where logging matters, a capture is opened before the build it observes.
 */
#include "keelson/outputs/kafka/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keelson/logp/capture.h"
#include "keelson/outputs/kafka/kafka.h"

namespace keelson::outputs::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// "s3cret-pass" encrypted under the key of the task ID "task-1".
constexpr const char* kEncrypted = "AAECAwQFBgcICQoLDA0ODxG2mNT5L4CZHDnfNY4MZ4k=";

// Takes the same road as a real output, with empty client options. The task and root defaults
// matter only to cases that decrypt a password or derive certificate paths.
base::Result<Group> build(const std::string& yaml, const std::string& task = "task-1",
                          const std::string& root = "/tmp/cfgroot") {
  return makeKafkaWith(drift::Info{}, nullptr, common::MustNewConfigFrom(yaml), task, clientOptions{}, root);
}

// A build that succeeds gives "", which contains none of the expected texts, so a missing refusal
// fails the test as well.
std::string errorOf(const std::string& yaml) {
  auto g = build(yaml);
  return g ? "" : g.error().Text();
}

TEST(KafkaSettingsTest, ErrorsNameWhatIsWrong) {
  // The valid part shared by most cases, so that each has a single mistake. Cases about the
  // protocol itself spell out the whole section instead.
  const std::string base = "security_protocol: PLAINTEXT\ntopic: t\n";
  struct Case {
    std::string yaml, want;
  };
  // Most texts come from the checks in the settings code. For max_retries only the field name is
  // expected, as the rule that refuses 0 is the field's own "nonzero" validation. Lower-case
  // sasl_ssl is listed because protocol names must match in case.
  const Case cases[] = {
      {base + "hosts: []", "no hosts configured"},
      {base + "hosts: [a:9092]\ncompression: zstd", "compression mode 'zstd' unknown"},
      {base + "hosts: [a:9092]\nversion: 0.10.2.2", "unknown/unsupported kafka version '0.10.2.2'"},
      {base + "hosts: [a:9092]\nusername: u", "password must be set when username is configured"},
      {base + "hosts: [a:9092]\nsasl: {mechanism: SCRAM-SHA-1}",
       "not valid SASL mechanism 'SCRAM-SHA-1', only supported with PLAIN|SCRAM-SHA-512|SCRAM-SHA-256"},
      {base + "hosts: [a:9092]\npartition: {roundrobin: {}}", "unknown kafka partition mode roundrobin"},
      {"security_protocol: sasl_ssl\nhosts: [a:9092]\ntopic: t", "get wrong security protocol: sasl_ssl"},
      {base + "hosts: [a:9092]\ncompression: gzip\ncompression_level: 12", "compression_level must be between 0 and 9"},
      {"security_protocol: SASL_SSL\nhosts: [a:9092]\ntopic: t\npassword: ''", "need password but get null"},
      {"security_protocol: SASL_PLAINTEXT\nhosts: [a:9092]\ntopic: t", "get password err"},
      {"security_protocol: SASL_PLAINTEXT\nhosts: [a:9092]\ntopic: t\npassword: AAAA", "decrypt password err"},
      {base + "hosts: [a:9092]\nmax_retries: 0", "max_retries"},
  };
  for (const auto& c : cases) EXPECT_THAT(errorOf(c.yaml), HasSubstr(c.want)) << c.yaml;
  // Opened after the loop, so the message found below can only come from the one build that
  // follows.
  logp::Capture logs;
  EXPECT_THAT(errorOf("hosts: [a:9092]\ntopic: t"), HasSubstr("security_protocol"));
  EXPECT_THAT(logs.Messages(), Contains("kafkaType not found, default set to 0"));
}

// The other required settings are valid here, which leaves the missing topic as the reason for the
// refusal.
TEST(KafkaSettingsTest, NoTopicIsRefused) {
  EXPECT_THAT(errorOf("security_protocol: PLAINTEXT\nhosts: [a:9092]"), HasSubstr("topic"));
}

TEST(KafkaSettingsTest, ProducerSettingsReadBack) {
  // Values differ from the defaults where possible, so a setting that is not carried over shows
  // up. Upper-case SNAPPY also covers the folding of names.
  auto cfg = readConfig(common::MustNewConfigFrom(std::string(
      "hosts: [a:9092]\nusername: u\npassword: p\ncompression: SNAPPY\nmax_retries: -1\nbulk_max_size: 100\n"
      "bulk_flush_frequency: 50ms\nclient_id: me\nchannel_buffer_size: 7\ntimeout: 5s\nbroker_timeout: 3s\n"
      "backoff: {init: 2s}\nmetadata: {refresh_frequency: 0, full: true}\nversion: 2.4.1")));
  // Stops the test here, since the next line dereferences the result.
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto pc = newProducerConfig(*cfg);
  ASSERT_TRUE(pc) << pc.error().Text();
  // Several values are derived, not copied: max_retries -1 becomes 1000, a refresh of 0 becomes
  // -1, full metadata turns sparse off, and acks is 1 because required_acks is absent.
  const std::pair<const char*, std::string> want[] = {
      {"acks", "1"},
      {"sasl.mechanisms", "PLAIN"},
      {"sasl.username", "u"},
      {"security.protocol", "sasl_plaintext"},
      {"compression.codec", "snappy"},
      {"message.send.max.retries", "1000"},
      {"batch.num.messages", "100"},
      {"linger.ms", "50"},
      {"client.id", "me"},
      {"socket.timeout.ms", "5000"},
      {"request.timeout.ms", "3000"},
      {"retry.backoff.ms", "2000"},
      {"topic.metadata.refresh.interval.ms", "-1"},
      {"topic.metadata.refresh.sparse", "false"},
      {"api.version.request", "true"},
      {"broker.version.fallback", "2.4.0"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(pc->Get(k), v) << k;
  // The message count limit stays the library's, far above the buffer size.
  EXPECT_NE(pc->Get("queue.buffering.max.messages"), "7");
  // There is no separate protocol version for 2.4.1; it is served by 2.4.0.
  EXPECT_EQ(pc->version.String(), "2.4.0");

  auto scram = readConfig(common::MustNewConfigFrom(
      std::string("hosts: [a:9092]\nusername: u\npassword: p\nsasl: {mechanism: scram-sha-512}\nversion: 0.9.0.1")));
  ASSERT_TRUE(scram);
  auto sc = newProducerConfig(*scram);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->Get("sasl.mechanisms"), "SCRAM-SHA-512");
  EXPECT_EQ(sc->Get("api.version.request"), "false");
  EXPECT_EQ(sc->Get("compression.codec"), "gzip");
  EXPECT_EQ(sc->Get("compression.level"), "4");
}

TEST(KafkaSettingsTest, RateLimitAndCompressionNames) {
  // The limit of 5 is there to be overwritten; without it the test could not tell an override from
  // a default.
  auto none = readConfig(common::MustNewConfigFrom(std::string("hosts: [a]\ncompression: none\nrate_limit: 5")));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->RateLimit, 10240);
  // The rate limit rule compares the exact text, so NONE keeps the configured 5 although it is a
  // valid name for no compression.
  auto upper = readConfig(common::MustNewConfigFrom(std::string("hosts: [a]\ncompression: NONE\nrate_limit: 5")));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->RateLimit, 5);
  // Unquoted, off and no are YAML's false: they mean none. Quoted they are
  // names of their own, which leave the rate limit.
  const std::pair<const char*, std::pair<const char*, int>> booleans[] = {
      {"off", {"none", 10240}}, {"no", {"none", 10240}}, {"'off'", {"off", 5}}, {"Off", {"none", 10240}}};
  // Every spelling must end as the codec "none", even the quoted 'off' whose stored name stays
  // "off", because the table maps it only when the producer settings are made.
  for (const auto& [written, want] : booleans) {
    auto c = readConfig(
        common::MustNewConfigFrom(std::string("hosts: [a]\nrate_limit: 5\ncompression: ") + written));
    ASSERT_TRUE(c) << written << ": " << c.error().Text();
    EXPECT_EQ(c->Compression.value, want.first) << written;
    EXPECT_EQ(c->RateLimit, want.second) << written;
    auto pc = newProducerConfig(*c);
    ASSERT_TRUE(pc) << written << ": " << pc.error().Text();
    EXPECT_EQ(pc->Get("compression.codec"), "none") << written;
  }
  // True has no meaning as a compression and is kept as the text "true", which the table lacks.
  EXPECT_THAT(errorOf("security_protocol: PLAINTEXT\ntopic: t\nhosts: [a:9092]\ncompression: true"),
              HasSubstr("compression mode 'true' unknown"));
  // The default compression is gzip, so the ordinary limit stays in place.
  auto dflt = readConfig(common::MustNewConfigFrom(std::string("hosts: [a]")));
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->RateLimit, 1024);
  // Upper-case GZIP passes the case-sensitive level check and is refused by
  // the producer settings.
  auto big = readConfig(common::MustNewConfigFrom(std::string("hosts: [a]\ncompression: GZIP\ncompression_level: 12")));
  ASSERT_TRUE(big);
  auto pc = newProducerConfig(*big);
  ASSERT_FALSE(pc);
  EXPECT_THAT(pc.error().Text(), HasSubstr("Invalid kafka configuration"));
  // -1000 passes the range check as "not chosen" and reaches the library as -1.
  auto dl = readConfig(common::MustNewConfigFrom(std::string("hosts: [a]\ncompression: gzip\ncompression_level: -1000")));
  ASSERT_TRUE(dl);
  auto dpc = newProducerConfig(*dl);
  ASSERT_TRUE(dpc);
  EXPECT_EQ(dpc->Get("compression.level"), "-1");
}

TEST(KafkaSettingsTest, BackoffFunction) {
  // Captured by reference, so changing r picks the draw for the next call.
  std::uint64_t r = 0;
  auto f = makeBackoffFunc(1s, 60s, [&] { return r; });
  // The base expected for each retry number. Between 1s and 60s there are six doubling steps, 0 to
  // 5, so 6 is the first to use 60s; 40 checks that a large number stays there.
  const std::pair<int, Duration> bases[] = {{0, 1s}, {1, 2s}, {5, 32s}, {6, 60s}, {40, 60s}};
  for (auto [retries, base] : bases) {
    r = 0;
    // A draw of 0 leaves exactly the fixed half.
    EXPECT_EQ(f(retries, 3), base / 2) << retries;
    // The largest draw is reduced by a modulus and need not land on the top of the range, so only
    // the bounds are checked.
    r = ~std::uint64_t{0};
    const auto hi = f(retries, 3);
    EXPECT_GE(hi, base / 2);
    EXPECT_LE(hi, base) << retries;
  }
  // No generator is passed: with init at or below zero the function returns before drawing, so the
  // result is exact.
  EXPECT_EQ(makeBackoffFunc(0s, 60s)(3, 3), 0s);
  EXPECT_EQ(makeBackoffFunc(-1s, 60s)(0, 3), 0s);
  // max ≤ init: every wait is based on max.
  r = 0;
  // Retry 0 would otherwise wait on 10s; the base is 5s, and a draw of 0 leaves half of it.
  EXPECT_EQ(makeBackoffFunc(10s, 5s, [&] { return r; })(0, 3), 2500ms);
}

TEST(KafkaSettingsTest, ManagedCertificatePaths) {
  auto p = GetKafkaCertPath("task-1", "/etc/skerry");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ca, "/etc/skerry/task-1/certs/ca.pem");
  EXPECT_EQ(p->cert, "/etc/skerry/task-1/certs/client.pem");
  EXPECT_EQ(p->key, "/etc/skerry/task-1/certs/client.key");
  // The task ID becomes one directory name under the root. An empty ID, one with a slash, or ".."
  // would name some other directory and is refused.
  for (const char* bad : {"..", "../x", "a/b", ""}) EXPECT_FALSE(GetKafkaCertPath(bad, "/etc/skerry")) << bad;
  // kafkaType -1 sets the three paths, whether the files exist or not; the
  // TLS loading then names the missing one.
  auto g = build("kafkaType: -1\nhosts: [a:9092]\ntopic: t", "task-1", "/nonexistent-root");
  ASSERT_FALSE(g);
  // The path in the error shows that both the root and the task ID passed to build were used.
  EXPECT_THAT(g.error().Text(), HasSubstr("/nonexistent-root/task-1/certs/"));
}

TEST(KafkaSettingsTest, SaslSslPasswordNeverLogged) {
  // Must exist before the build, or lines written while the password is handled would be missed.
  logp::Capture logs;
  auto g = build(std::string("security_protocol: SASL_SSL\nhosts: [a:9092]\ntopic: t\nusername: u\npassword: ") +
                     kEncrypted + "\ncustom_CA_path: /nonexistent/ca.pem",
                 "task-1");
  // The CA file is missing; the password was decrypted and never shown.
  ASSERT_FALSE(g);
  // These two messages prove that the build got as far as the password and TLS branch; without
  // them the search below could pass on an empty log.
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("use custom CA path: /nonexistent/ca.pem")));
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("need password and TLS config")));
  // Looks for the encrypted form too, so neither text may appear in a captured line.
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret-pass")));
    EXPECT_THAT(line, Not(HasSubstr(kEncrypted)));
  }
}

}  // namespace
}  // namespace keelson::outputs::kafka
