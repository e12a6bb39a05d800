/*
 * Tests the YAML front end by parsing small documents and comparing results or exact error texts.
 * Show renders a whole document and Kind a single scalar together with its type, and both turn a
 * failure into text, so one comparison covers success and error. The other cases look into the
 * tree or the Config directly, for what a rendering would not show: key kinds, entry order and the
 * source path of a node.
 */
#include "vine/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "base/testpaths.h"

namespace vine::yaml {
namespace {

std::string Show(std::string_view doc) {
  auto v = Parse(doc);
  if (!v) return "error:" + v.error().Text();
  return base::ToText(*v);
}

// Wraps the scalar as the value of v and puts the kind in front, so that "010" gives int:8 while
// its quoted form gives string:010.
std::string Kind(std::string_view scalar) {
  auto v = Parse("v: " + std::string(scalar));
  if (!v) return "error:" + v.error().Text();
  const base::Value& x = v->AsMap().at("v");
  return std::string(base::KindName(x.kind())) + ":" + base::ToText(x);
}

TEST(Yaml, PlainScalarTyping) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"yes", "bool:true"},   {"On", "bool:true"},     {"Yes", "bool:true"},  {"y", "bool:true"},
      {"N", "bool:false"},    {"off", "bool:false"},   {"0x1F", "int:31"},    {"010", "int:8"},
      {"0o17", "int:15"},     {"0b11", "int:3"},       {"1_000", "int:1000"}, {"-5", "int:-5"},
      {"~", "null:<nil>"},    {"null", "null:<nil>"},  {"", "null:<nil>"},    {"1.5", "float:1.5"},
      {".inf", "float:+Inf"}, {"-.Inf", "float:-Inf"}, {"'yes'", "string:yes"}, {"\"010\"", "string:010"},
      {"1:30", "string:1:30"}, {"abc", "string:abc"}, {"!!str 5", "string:5"}, {"18446744073709551615", "uint:18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Kind(c.in), c.want) << c.in;
  // Tested apart from the table because NaN is unequal even to itself, so it takes isnan to
  // recognise the value.
  EXPECT_TRUE(std::isnan(Parse("v: .nan")->AsMap().at("v").AsFloat()));
}

TEST(Yaml, DocumentsAndErrors) {
  auto empty = NewConfig("");
  ASSERT_TRUE(empty);
  // An empty document parses to null, which still makes a Config, though not a dictionary.
  EXPECT_FALSE((*empty)->IsDict());
  auto scalar = NewConfig("just text");
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().Text(),
            "type 'string' is not supported on top level of config, only dictionary or list");
  auto key = NewConfig("1: a");
  ASSERT_FALSE(key);
  // Only the start is compared, since the rest of the message goes on to describe the place.
  EXPECT_TRUE(key.error().Text().starts_with("(assert) string key required when merging into 'map[interface {}]interface {}'"));
  EXPECT_EQ(Show("a: [1, 2\nb: 3"),
            "error:yaml: line 2, column 2: did not find expected ',' or ']' (while parsing a flow sequence at line 1, column 4)");
  EXPECT_EQ(Show("a: *nope"), "error:yaml: line 1, column 4: unknown anchor 'nope' referenced");
}

TEST(Yaml, AnchorsAliasesMerge) {
  // The alias gives an equal map, and in over the written w: 3 beats the merged w: 2 while x is
  // taken from the base.
  EXPECT_EQ(Show("base: &b {x: 1, w: 2}\nuse: *b\nover:\n  <<: *b\n  w: 3\n"),
            "map[base:map[w:2 x:1] over:map[w:3 x:1] use:map[w:2 x:1]]");
  // "y" is a boolean in YAML 1.1, so it can not be a key.
  EXPECT_TRUE(Show("y: 1").starts_with("error:(assert) string key required"));
  // Both merged maps have an x; the one listed first wins, so x is 1, and z comes from the second.
  EXPECT_EQ(Show("a: &a {x: 1}\nb: &b {x: 2, z: 2}\nc:\n  <<: [*a, *b]\n"),
            "map[a:map[x:1] b:map[x:2 z:2] c:map[x:1 z:2]]");
}

TEST(Yaml, BoundsRefuseBombs) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each level holds ten aliases to the one before, so the sizes run 11, 111, 1111, 11111 and
  // 111111 for a to e. The tenth alias in f would bring the count to 1111111, above the limit of
  // 1048576, so the levels after it are not composed.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += base::Sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c, prev, prev, prev,
                          prev, prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  auto v = Parse(bomb);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("document expands to more than"), std::string::npos);

  // Node recurses for each nested sequence, so deep nesting has to come back as an error and not
  // exhaust the stack.
  std::string deep(1000, '[');
  auto d = Parse(deep);
  ASSERT_FALSE(d);
}

TEST(Yaml, FileSourceOnEveryNode) {
  const std::string path = std::string(base::testpaths::PackageBuildDir()) + "/vine_yaml_test_x.yml";
  {
    // The inner block closes the stream, so the content is on disk before it is read back.
    std::ofstream f(path);
    f << "output:\n  port: abc\n  hosts: [a, {x: 1}]\n";
  }
  auto c = NewConfigWithFile(path, {PathSep(".")});
  ASSERT_TRUE(c) << c.error().Text();
  auto port = (*c)->Int("output.port", -1, {PathSep(".")});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Text(), "can not convert 'string' into 'int' accessing 'output.port' (source:'" + path + "')");
  // The second host is the map {x: 1}, so the path resolves up to its last step and fails at y.
  auto deep = (*c)->Int("output.hosts.1.y", -1, {PathSep(".")});
  // A missing entry is reported against the tree searched, the root, which
  // carries no source of its own.
  EXPECT_EQ(deep.error().Text(), "missing field accessing 'output.hosts.1.y'");
  // Removed before the next call, which needs the path to be absent for its open error.
  std::remove(path.c_str());
  auto missing = NewConfigWithFile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": No such file or directory");
}


// Keys of other types survive ParseAnyKeys in their own kind and order;
// mappings keyed by texts alone stay plain maps, and Parse still refuses.
TEST(Yaml, AnyKeysKeepsKeyKinds) {
  // The key true and the value yes are both typed as booleans, so the last entry is the pair true,
  // true.
  const std::string text = "outer:\n  plain: {a: 1}\n  mixed:\n    b: x\n    1: one\n    true: yes\n";
  auto v = ParseAnyKeys(text);
  ASSERT_TRUE(v) << v.error().Text();
  const base::Value& outer = v->AsMap().at("outer");
  ASSERT_TRUE(outer.IsMap());
  EXPECT_TRUE(outer.AsMap().at("plain").IsMap());
  // The cast gives null if the value is some other object, and the assertion below stops the test
  // before it is used.
  const auto* mixed = dynamic_cast<const AnyKeyMap*>(outer.AsMap().at("mixed").IfObject());
  ASSERT_NE(mixed, nullptr);
  ASSERT_EQ(mixed->entries.size(), 3u);
  EXPECT_EQ(mixed->entries[0].first, base::Value("b"));
  EXPECT_EQ(mixed->entries[1].first, base::Value(std::int64_t{1}));
  EXPECT_EQ(mixed->entries[2].first, base::Value(true));
  EXPECT_EQ(mixed->entries[2].second, base::Value(true));
  // Parse gives up at the integer key 1, the first key in the text that is not a text.
  EXPECT_FALSE(Parse(text));
}

}  // namespace
}  // namespace vine::yaml
