#include "keelson/common/safemapstr/safemapstr.h"

#include <gtest/gtest.h>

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
    for (const auto& [k, v] : c.puts) Put(m, k, base::Value(v));
    EXPECT_EQ(m.String(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace keelson::common::safemapstr
