/*
 * Exercises dotted look-up and writing, deep merging, flattening and log masking of the
 * string-keyed map M. The tests build small maps and mostly compare exact text, so key order and
 * nesting count as well as values.
 */
#include "agentkit/mapstr/mapstr.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentkit::mapstr {
namespace {

using base::Value;
using base::ValueMap;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(AgentkitMap, DottedLookUp) {
  // A literal "a.b" and a nested b under a coexist here; the look-up prefers the whole key and
  // gives 1, not 2.
  M m{{"a.b", 1}, {"a", Value(ValueMap{{"b", 2}})}, {"n", 5}};
  struct Case {
    const char* key;
    const char* want;  // %v of the value, or the error text
  } cases[] = {
      {"a.b", "1"}, {"a", "map[b:2]"}, {"x", "key not found"}, {"x.y", "key not found"},
      {"n.y", "expected map but type is int64"},
  };
  for (const auto& c : cases) {
    auto v = m.GetValue(c.key);
    EXPECT_EQ(v ? base::ToText(*v) : v.error().Text(), c.want) << c.key;
  }
  EXPECT_TRUE(m.GetValue("x").error().Is(ErrKeyNotFound()));
  // A missing last segment is a plain false, but a missing parent is an error, so the result needs
  // checking before its value is used.
  EXPECT_EQ(m.HasKey("x").value(), false);
  EXPECT_TRUE(m.HasKey("x.y").error().Is(ErrKeyNotFound()));

  // Only the literal key goes; the same look-up then descends into a and finds 2.
  ASSERT_TRUE(m.Delete("a.b"));
  EXPECT_EQ(base::ToText(m.GetValue("a.b").value()), "2");

  M e;
  EXPECT_TRUE(e.Put("a.b.c", 1).value().IsNull());
  EXPECT_EQ(base::ToText(e.Put("a.b.c", 2).value()), "1");
  EXPECT_EQ(e.String(), R"({"a":{"b":{"c":2}}})");
  M five{{"a", 5}};
  EXPECT_FALSE(five.Put("a.b", 1));
  EXPECT_EQ(five.String(), R"({"a":5})");
}

TEST(AgentkitMap, MergesFlattenAndKeys) {
  struct Case {
    bool overwrite;
    const char* want;
  } cases[] = {{false, R"({"a":0,"b":{"c":2},"d":{"e":1,"f":3}})"},
               {true, R"({"a":1,"b":{"c":2},"d":{"e":4,"f":3}})"}};
  for (const auto& c : cases) {
    // b is 7 here but a map in other, and the map replaces it in both modes. Without overwrite a
    // stays 0 and d.e stays 1, while the absent d.f is still added.
    M into{{"a", 0}, {"b", 7}, {"d", Value(ValueMap{{"e", 1}})}};
    const M other{{"a", 1}, {"b", Value(ValueMap{{"c", 2}})}, {"d", Value(ValueMap{{"e", 4}, {"f", 3}})}};
    if (c.overwrite) {
      into.DeepUpdate(other);
    } else {
      into.DeepUpdateNoOverwrite(other);
    }
    EXPECT_EQ(into.String(), c.want) << c.overwrite;
  }

  const M nested{{"a", Value(ValueMap{{"b", 1}, {"c", Value(ValueMap{{"d", 2}})}})}, {"z", 3}};
  // Children come before their parent, and inner maps are listed too; Flatten keeps only leaves,
  // so a.c is missing there.
  EXPECT_THAT(nested.FlattenKeys(), ElementsAre("a.b", "a.c.d", "a.c", "a", "z"));
  EXPECT_EQ(nested.Flatten().String(), R"({"a.b":1,"a.c.d":2,"z":3})");
}

class RecordingEncoder final : public keelson::common::ObjectEncoder {
 public:
  void AddAny(std::string_view key, const Value& v) override { out += std::string(key) + "=" + base::ToText(v) + " "; }
  void OpenObject(std::string_view key) override { out += std::string(key) + "{ "; }
  void CloseObject() override { out += "} "; }
  std::string out;
};

TEST(AgentkitMap, LogFormsAreMaskedAndLeaveTheMapAlone) {
  const M m{{"Password", "s3cret"},
            {"hosts", Value::List({"a", "b"})},
            {"out", Value(ValueMap{{"url", "http://x"}, {"topic", "t"}})}};
  RecordingEncoder enc;
  ASSERT_TRUE(m.MarshalLogObject(enc));
  EXPECT_EQ(enc.out, "Password=xxxxx hosts=[xxxxx xxxxx] out{ topic=t url=xxxxx } ");
  EXPECT_EQ(base::ToText(m), R"({"Password":"xxxxx","hosts":["xxxxx","xxxxx"],"out":{"topic":"t","url":"xxxxx"}})");
  // Checked after both masked forms, which shows that masking left m's own values alone.
  EXPECT_EQ(m.String(), R"({"Password":"s3cret","hosts":["a","b"],"out":{"topic":"t","url":"http://x"}})");

  // JSON cannot express NaN, so String carries the failure in its text.
  const M nan{{"x", std::nan("")}};
  EXPECT_THAT(nan.String(), StartsWith("Not valid json: "));
}

}  // namespace
}  // namespace agentkit::mapstr
