#include "keelson/common/safemapstr/safemapstr.h"

#include <gtest/gtest.h>

#include <string>

namespace keelson::common::safemapstr {
namespace {

TEST(SafeMapStrPut, KeepsEveryValueInTheWay) {
  struct Case {
    std::string name;
    MapStr start;
    std::vector<std::pair<std::string, std::string>> puts;
    std::string want;
  } cases[] = {
      {"plain", {}, {{"a", "x"}}, R"({"a":"x"})"},
      {"nested", {}, {{"a.b.c", "x"}}, R"({"a":{"b":{"c":"x"}}})"},
      {"shorter first", {}, {{"a.b", "x"}, {"a.b.c", "y"}}, R"({"a":{"b":{"c":"y","value":"x"}}})"},
      {"longer first", {}, {{"a.b.c", "y"}, {"a.b", "x"}}, R"({"a":{"b":{"c":"y","value":"x"}}})"},
      {"replaced leaf", {{"a", "old"}}, {{"a", "new"}}, R"({"a":"new"})"},
      {"literal dotted key wins", {{"a.b", "old"}}, {{"a.b", "new"}}, R"({"a.b":"new"})"},
      {"number in the way", {{"io", 5}}, {{"io.k8s", "x"}}, R"({"io":{"k8s":"x","value":5}})"},
  };
  for (const Case& c : cases) {
    MapStr m = c.start.Clone();
    for (const auto& [k, v] : c.puts) EXPECT_TRUE(Put(m, k, base::Value(v)));
    EXPECT_EQ(m.String(), c.want) << c.name;
  }
}

std::string DottedKey(int segments) {
  std::string k = "k";
  for (int i = 1; i < segments; ++i) k += ".k";
  return k;
}

// The levels counted are those the value lands under, the map's own depth
// given by the caller and a "value" level where a map already sits at the
// whole key; a refused put creates nothing.
TEST(SafeMapStrPut, RefusesWhatWouldNestPastTheBound) {
  struct Case {
    std::string key;
    int depth;
    bool taken;
  } cases[] = {
      {DottedKey(512), 0, true},   {DottedKey(513), 0, false}, {DottedKey(2100), 0, false},
      {DottedKey(510), 2, true},   {DottedKey(511), 2, false},
      {"a", 511, true},            {"a", 512, false},
      {"m", 510, true},            {"m", 511, false},  // "m" holds a map: the value goes under "value"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size() + c.depth);
    MapStr m{{"m", base::Value::Map()}};
    auto st = Put(m, c.key, base::Value("x"), c.depth);
    EXPECT_EQ(st.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(m.String(), R"({"m":{}})");
      EXPECT_TRUE(st.error().Text().ends_with(": nesting deeper than 512 levels")) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace keelson::common::safemapstr
