#include "keelson/outputs/codec/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "keelson/outputs/codec/format/format.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/plugin/plugin.h"

namespace keelson::outputs::codec {
namespace {

using ::testing::HasSubstr;

drift::Event Ev(common::MapStr fields, base::Timestamp t = {}) {
  drift::Event e;
  e.timestamp = t;
  e.fields = std::move(fields);
  return e;
}

Config Section(const std::string& yaml) {
  Config c;
  auto cfg = common::NewConfigFrom(yaml);
  if (!cfg) ADD_FAILURE() << cfg.error().Text();
  if (auto st = c.Unpack(cfg->Tree()); !st) ADD_FAILURE() << st.error().Text();
  return c;
}

std::string Encode(Codec& c, const drift::Event& e) {
  auto r = c.Encode("agent", e);
  if (!r) return "error: " + r.error().Text();
  return std::string(*r);
}

TEST(JSONCodec, TimeInUTCThenFields) {
  ASSERT_TRUE(json::Registered());
  auto c = CreateEncoder(Config{}, drift::Info{});
  ASSERT_TRUE(c) << c.error().Text();
  // 2024-03-04T23:08:09.123456789 UTC observed at +08:00.
  const base::Timestamp t{1709593689123456789, 8 * 3600};
  common::MapStr nested{{"list", base::Value::List({1.5, nullptr, true})}};
  drift::Event e = Ev({{"message", "a <b> & c"}, {"host", nested.AsValue()}, {"n", std::uint64_t{1} << 63}}, t);
  e.meta = common::MapStr{{"secret", "meta is not written"}};
  EXPECT_EQ(Encode(**c, e), R"({"@timestamp":"2024-03-04T23:08:09.123Z","host":{"list":[1.5,null,true]},)"
                            R"("message":"a <b> & c","n":9223372036854775808})");
  // A time stamp inside the fields is written the same way; no fields at all
  // leaves the time alone.
  EXPECT_EQ(Encode(**c, Ev({{"at", base::Timestamp{0, -3600}}})),
            R"({"@timestamp":"1970-01-01T00:00:00.000Z","at":"1970-01-01T00:00:00.000Z"})");
  EXPECT_EQ(Encode(**c, drift::Event{}), R"({"@timestamp":"1970-01-01T00:00:00.000Z"})");
}

TEST(JSONCodec, Settings) {
  const drift::Event e = Ev({{"m", "<x>"}, {"o", common::MapStr{{"k", 1}}.AsValue()}, {"e", base::Value::Map()}});
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"json: {}", R"({"@timestamp":"1970-01-01T00:00:00.000Z","e":{},"m":"<x>","o":{"k":1}})"},
      {"json: {escapehtml: true}",
       R"({"@timestamp":"1970-01-01T00:00:00.000Z","e":{},"m":"\u003cx\u003e","o":{"k":1}})"},
      {"json: {pretty: true}",
       "{\n  \"@timestamp\": \"1970-01-01T00:00:00.000Z\",\n  \"e\": {},\n  \"m\": \"<x>\",\n  \"o\": {\n    \"k\": "
       "1\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto enc = CreateEncoder(Section(c.yaml), drift::Info{});
    ASSERT_TRUE(enc) << c.yaml;
    EXPECT_EQ(Encode(**enc, e), c.want) << c.yaml;
  }
  auto bad = CreateEncoder(Section("json: {pretty: maybe}"), drift::Info{});
  EXPECT_FALSE(bad);
}

TEST(JSONCodec, FailedEventLeavesTheEncoderUsable) {
  auto c = json::New("1.0", json::Config{});
  auto r = c->Encode("", Ev({{"a", 1}, {"bad", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_FALSE(r);
  EXPECT_EQ(Encode(*c, Ev({{"a", 1}})), R"({"@timestamp":"1970-01-01T00:00:00.000Z","a":1})");
}

TEST(Indent, Text) {
  std::string out;
  ASSERT_TRUE(json::Indent(out, R"({"a":[1,{"b":"x,:{"}],"c":[]})"));
  EXPECT_EQ(out, "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:{\"\n    }\n  ],\n  \"c\": []\n}");
  out.clear();
  EXPECT_FALSE(json::Indent(out, R"({"a":1)"));
}

TEST(FormatCodec, RendersTheFormatString) {
  ASSERT_TRUE(format::Registered());
  auto c = CreateEncoder(Section("format: {string: '%{[@raw]}'}"), drift::Info{});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Encode(**c, Ev({{"@raw", "the line"}})), "the line");
  auto missing = (*c)->Encode("", Ev({{"other", 1}}));
  EXPECT_FALSE(missing);

  for (const std::string yaml : {"format: {}", "format: {other: 1}"}) {
    auto bad = CreateEncoder(Section(yaml), drift::Info{});
    ASSERT_FALSE(bad) << yaml;
    EXPECT_THAT(bad.error().Text(), HasSubstr("string")) << yaml;
  }
  auto invalid = CreateEncoder(Section("format: {string: '%{[a'}"), drift::Info{});
  EXPECT_FALSE(invalid);
}

TEST(Registry, NamesAndLoader) {
  auto missing = CreateEncoder(Section("x: {}"), drift::Info{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'x' output codec is not available");
  try {
    RegisterType("json", nullptr);
    FAIL() << "no stop";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "output codec 'json' already registered ");
  }
  const plugin::PluginLoader* loader = plugin::Loaders().Loader("keelson.output.codec");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ((*loader)(std::any(1)).error().Text(), "plugin does not match output codec plugin type");
  EXPECT_EQ((*loader)(std::any(codecPlugin{"format", nullptr})).error().Text(),
            "output codec 'format' already registered ");
}

}  // namespace
}  // namespace keelson::outputs::codec
