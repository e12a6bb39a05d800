/*
 * Checks how settings unpack over the defaults and how date layouts are parsed, without opening a
 * log file. The settings test feeds YAML through a helper that reports failure as a result, so
 * good and bad input use the same path. The layout test runs tables of accepted and refused pairs.
 */
#include "marram/input/log/config.h"

#include <gtest/gtest.h>

#include "keelson/common/config.h"

namespace marram::input::log {
namespace {

using namespace std::chrono_literals;

// Unpacks into a copy of the defaults, so the shared default record stays untouched and the tests
// do not affect each other.
base::Result<config> UnpackYAML(const std::string& yaml) {
  auto cfg = keelson::common::NewConfigFrom(yaml);
  if (!cfg) return base::Unexpected(cfg.error());
  config c = defaultConfig();
  if (auto st = cfg->Unpack(&c); !st) return base::Unexpected(st.error());
  return c;
}

TEST(LogConfigTest, UnpacksOverTheDefaults) {
  auto c = UnpackYAML(R"(
type: log
paths: ["/var/log/.*\\.log"]
backoff: 2s
close_renamed: true
out_type: KRO
exclude_lines: ["^DBG"]
line_terminator: line_feed
multiline: {pattern: "^\\s"}
json: {parse_type: json}
docker-json: {stream: stdout}
meta_container: [pod_name]
scan.sort: filename
)");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->LogSettings.Backoff, 2s);
  EXPECT_EQ(c->LogSettings.MaxBackoff, 10s);
  EXPECT_EQ(c->LogSettings.CloseInactive, 5min);
  EXPECT_TRUE(c->LogSettings.CloseRenamed);
  EXPECT_TRUE(c->LogSettings.CloseRemoved);
  EXPECT_EQ(c->LogSettings.OutType, "KRO");
  ASSERT_EQ(c->ExcludeLines.size(), 1u);
  EXPECT_TRUE(c->ExcludeLines[0].matcher.MatchString("DBG x"));
  EXPECT_EQ(c->LineTerminator.value, keelson::reader::readfile::LineTerminator::LineFeed);
  // The YAML gives only a pattern, so this value comes from the multiline defaults.
  EXPECT_TRUE(c->Multiline.Negate);
  EXPECT_FALSE(c->Multiline.Pattern.Empty());
  ASSERT_TRUE(c->JSON);
  EXPECT_EQ(c->JSON->ParseType, "json");
  EXPECT_FALSE(c->Filter);
  ASSERT_TRUE(c->DockerJSON);
  EXPECT_EQ(c->DockerJSON->Stream, "stdout");
  EXPECT_EQ(*c->MetaContainer, std::vector<std::string>{"pod_name"});
  EXPECT_EQ(c->Scan.Sort, "filename");
  EXPECT_EQ(c->Scan.Order, "asc");
  EXPECT_EQ(c->BufferSize, 16384);
  EXPECT_EQ(c->MaxBytes, 10485760);
  EXPECT_EQ(c->HarvesterLimit, 10u);

  // With a single key given, the optional sections must stay unset and not merely empty, because
  // the harvester acts on their presence.
  auto unset = UnpackYAML("paths: [/a]\n");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->MetaContainer);
  EXPECT_FALSE(unset->JSON);
  EXPECT_FALSE(unset->DockerJSON);
  EXPECT_TRUE(unset->Multiline.Pattern.Empty());

  // The first two break validation rules on zero; the third fails while its text is converted.
  EXPECT_FALSE(UnpackYAML("backoff: 0s\n"));
  EXPECT_FALSE(UnpackYAML("backoff_factor: 0\n"));
  EXPECT_FALSE(UnpackYAML("line_terminator: nope\n"));
}

TEST(LogConfigTest, DateLayouts) {
  struct Case {
    const char* layout;
    const char* text;
    std::int64_t unix;
  };
  // 3723 is 1 * 3600 + 2 * 60 + 3, the seconds in 01:02:03.
  const Case ok[] = {
      {"yyyy-MM-dd", "2024-03-05", 1709596800},
      {"yyyy_MM_dd_HH", "2024_03_05_13", 1709596800 + 13 * 3600},
      {"yyyyMMddHH", "2024030513", 1709596800 + 13 * 3600},
      {"yyyy-MM-dd HH:mm:ss", "2024-03-05 01:02:03", 1709596800 + 3723},
  };
  for (const auto& c : ok) {
    auto t = ParseDateLayout(c.layout, c.text);
    ASSERT_TRUE(t) << c.layout << ": " << t.error().Text();
    EXPECT_EQ(t->unix_nanos, c.unix * 1000000000LL) << c.layout;
    EXPECT_EQ(t->offset_seconds, 0);
  }
  // In order: month above 12, a day February lacks, a dash where a digit is due, a digit left
  // over, and text left over after an empty layout.
  for (const auto& [layout, text] : {std::pair{"yyyy-MM-dd", "2024-13-05"}, std::pair{"yyyy-MM-dd", "2024-02-30"},
                                     std::pair{"yyyyMMdd", "2024-03-05"}, std::pair{"yyyyMMdd", "202403051"},
                                     std::pair{"", "2024"}}) {
    EXPECT_FALSE(ParseDateLayout(layout, text)) << layout << " " << text;
  }
  EXPECT_EQ(layoutMap().at("yyyy-MM-dd_HH"), "yyyy-MM-dd_HH");
}

}  // namespace
}  // namespace marram::input::log
