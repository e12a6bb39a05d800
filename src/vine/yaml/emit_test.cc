#include "vine/yaml/emit.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vine::yaml
