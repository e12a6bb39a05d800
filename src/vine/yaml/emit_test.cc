#include "vine/yaml/emit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vine/yaml/written_cases_test.h"
#include "vine/yaml/yaml.h"

namespace vine::yaml {
namespace {

TEST(ToYAML, ScalarsAndNesting) {
  base::ValueMap m = {
      {"plain", base::Value("a/b-c.d")},
      {"ref", base::Value("${path.home}/x")},
      {"looks_bool", base::Value("true")},
      {"looks_num", base::Value("123")},
      {"blank", base::Value("a b: c")},
      {"empty", base::Value("")},
      {"n", base::Value(std::int64_t{-4})},
      {"f", base::Value(1.5)},
      {"b", base::Value(false)},
      {"null", base::Value()},
      {"list", base::Value(base::ValueList{base::Value("x"),
                                           base::Value(base::ValueMap{{"k", base::Value("v")}, {"l", base::Value(1)}})})},
      {"none", base::Value(base::ValueList{})},
      {"sub", base::Value(base::ValueMap{{"z", base::Value(base::ValueMap{})}})},
  };
  EXPECT_EQ(ToYAML(base::Value(std::move(m))),
            "b: false\n"
            "blank: \"a b: c\"\n"
            "empty: \"\"\n"
            "f: 1.5\n"
            "list:\n"
            "  - x\n"
            "  - k: v\n"
            "    l: 1\n"
            "looks_bool: \"true\"\n"
            "looks_num: \"123\"\n"
            "\"n\": -4\n"
            "none: []\n"
            "\"null\": null\n"
            "plain: a/b-c.d\n"
            "ref: ${path.home}/x\n"
            "sub:\n"
            "  z: {}\n");
}

// What the writer writes, the reader reads back unchanged: keys holding
// separators and quotes, texts that look like references or other types.
TEST(ToYAML, ReadsBackTheSameValue) {
  base::ValueMap inner = {
      {"paths", base::Value(base::ValueList{base::Value("/h/var/log/.*\\.log$"), base::Value("${SECRET}")})},
      {"meta", base::Value(base::ValueMap{{"n", base::Value(std::int64_t{7})}, {"t", base::Value("yes")},
                                          {"q", base::Value("a \"b\"\n")}})},
  };
  base::ValueMap m = {
      {"jolokia:10.0.0.1-8778", base::Value(inner)},
      {"docker:ns_web.1", base::Value(inner)},
      {"odd: key #1", base::Value(base::ValueMap{})},
  };
  const base::Value v(std::move(m));
  auto back = Parse(ToYAML(v));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, v) << ToYAML(v);
}

// Each text as a value, as a key and as a list item; each number as a
// value: read back as the same value of the same type.
TEST(ToYAML, HostileTextsAndNumbersReadBack) {
  base::ValueList items;
  for (const std::string& t : HostileTexts()) {
    SCOPED_TRACE(t);
    const base::Value v(base::ValueMap{{"v", base::Value(t)}, {t + "!", base::Value("k")}});
    const std::string text = ToYAML(v);
    auto back = Parse(text);
    ASSERT_TRUE(back) << text << back.error().Text();
    EXPECT_EQ(*back, v) << text;
    items.emplace_back(t);
  }
  const base::Value list(base::ValueMap{{"list", base::Value(items)}});
  auto back = Parse(ToYAML(list));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, list);

  for (const base::Value& n : WrittenNumbers()) {
    const base::Value v(base::ValueMap{{"v", n}});
    const std::string text = ToYAML(v);
    auto got = Parse(text);
    ASSERT_TRUE(got) << text << got.error().Text();
    EXPECT_EQ(*got, v) << text;
  }
  auto nan = Parse(ToYAML(base::Value(base::ValueMap{{"v", base::Value(std::numeric_limits<double>::quiet_NaN())}})));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->AsMap().at("v").AsFloat()));
}

// Bytes that are not UTF-8 cannot stand in a YAML document: the writer puts
// U+FFFD in their place, so the document still reads.
TEST(ToYAML, BytesThatAreNotUTF8BecomeReplacementCharacters) {
  auto back = Parse(ToYAML(base::Value(base::ValueMap{{"v", base::Value(std::string("a\xff" "b"))}})));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->AsMap().at("v").AsString(), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace vine::yaml
