/*
 * Checks version lookup through the table, the parser and the adaptation step, then the log line,
 * config unpacking and SASL names. Expected versions are compared as text, with an empty string
 * standing for a lookup that must fail.
 */
#include "keelson/common/kafka/kafka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/logp/capture.h"

namespace keelson::common::kafka {
namespace {

using ::testing::Contains;

TEST(KafkaVersionTest, TableParserAndAdaptation) {
  struct Case {
    std::string text;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"1", "1.1.1"},          {"0.10", "0.10.2.1"},    {"2.0", "2.0.1"},        {"2.5", "2.5.0"},
      {"2.7.2", "2.5.0"},      {"1.0.1", "1.0.1"},      {"1.0", "1.0.0"},        {"0.10.2.1", "0.10.2.1"},
      {"0.10.1.1", "0.10.1.1"}, {"2.4.1", "2.4.0"},     {"2.6.0", ""},           {"3.0.0", ""},
      {"0.10.2.2", ""},        {"0.9.0.7", ""},         {"abc", ""},             {"2.4.x", ""},
      {"0.10.1", "0.10.1.0"},  {"2.4.0.0", ""},
  };
  for (const auto& c : cases) {
    auto got = Version(c.text).Get();
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->String(), c.want) << c.text;
    }
  }
}

TEST(KafkaVersionTest, AdaptingLogsTheLine) {
  // The capture has to exist before Get runs, as the line is logged during the lookup.
  logp::Capture logs;
  ASSERT_TRUE(Version("2.4.1").Get());
  EXPECT_THAT(logs.Messages(),
              Contains("we don't support for Kafka version 2.4.1, automatically adapt to Kafka version : 2.4.0"));
}

TEST(KafkaVersionTest, UnpackRefusesUnknownVersions) {
  struct Holder {
    Version version{"1.0.0"};
    static constexpr auto Fields() { return std::tuple{base::Field("Version", &Holder::version).Config("version")}; }
  };
  Holder h;
  auto cfg = MustNewConfigFrom(std::string("version: 0.10.2.2"));
  auto st = cfg.Unpack(&h);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("unknown/unsupported kafka version '0.10.2.2'"));
  // The quotes keep 2.0 a YAML string; bare, it would read as a number.
  ASSERT_TRUE(MustNewConfigFrom(std::string("version: '2.0'")).Unpack(&h));
  // The setting keeps the text "2.0"; the patch number appears only when Get resolves it.
  EXPECT_EQ(h.version.Get()->String(), "2.0.1");
}

TEST(SaslConfigTest, Mechanisms) {
  EXPECT_TRUE((SaslConfig{"scram-sha-512"}.Validate()));
  EXPECT_EQ(SaslConfig{"scram-sha-512"}.Mechanism(), "SCRAM-SHA-512");
  EXPECT_EQ(SaslConfig{""}.Mechanism(), "PLAIN");
  auto st = SaslConfig{"SCRAM-SHA-1"}.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "not valid SASL mechanism 'SCRAM-SHA-1', only supported with PLAIN|SCRAM-SHA-512|SCRAM-SHA-256");
}

}  // namespace
}  // namespace keelson::common::kafka
