/*
 * Checks that number literals get the right kind at the edges of the integer and float ranges, and
 * that merging a decoded object respects the overwrite flag. The merge test runs one set of keys
 * against two events, once per flag value, then a refused value against an event without fields.
 */
#include "keelson/common/jsontransform/jsontransform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::common::jsontransform {
namespace {

TEST(TransformNumbers, KindsNestedToo) {
  // The large literals sit on the borders: 2^63 is the first that needs an unsigned integer, 2^64
  // - 1 the last that fits one, and 2^64 the first to become a float.
  MapStr m{{"i", MakeNumber("3")},
           {"f", MakeNumber("1.5")},
           {"big", MakeNumber("18446744073709551615")},
           {"first_unsigned", MakeNumber("9223372036854775808")},
           {"above int64", MakeNumber("9223372036854775813")},
           {"beyond", MakeNumber("18446744073709551616")},
           {"tiny", MakeNumber("-1e-400")},
           {"neg", MakeNumber("-9223372036854775808")},
           {"exp", MakeNumber("1e3")},
           {"huge", MakeNumber("1e400")},
           {"s", "7"},
           {"nested", base::Value(base::ValueMap{{"n", MakeNumber("2")}})},
           {"list", base::Value::List({MakeNumber("4"), base::Value::List({MakeNumber("0.25")})})}};
  TransformNumbers(m);
  EXPECT_EQ(*m.GetValue("i"), base::Value(3));
  EXPECT_EQ(*m.GetValue("f"), base::Value(1.5));
  EXPECT_EQ(*m.GetValue("big"), base::Value(std::uint64_t{18446744073709551615ULL}));  // unsigned, exact
  EXPECT_EQ(*m.GetValue("first_unsigned"), base::Value(std::uint64_t{9223372036854775808ULL}));
  EXPECT_EQ(*m.GetValue("above int64"), base::Value(std::uint64_t{9223372036854775813ULL}));
  // 2^64 is a power of two, so the float is exact and can be compared for equality.
  EXPECT_EQ(*m.GetValue("beyond"), base::Value(18446744073709551616.0));
  EXPECT_EQ(*m.GetValue("tiny"), base::Value(-0.0));
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign would be applied only afterwards.
  EXPECT_EQ(*m.GetValue("neg"), base::Value(std::int64_t{-9223372036854775807 - 1}));
  EXPECT_EQ(*m.GetValue("exp"), base::Value(1000.0));
  EXPECT_EQ(*m.GetValue("huge"), base::Value("1e400"));  // no float: kept as its text
  EXPECT_EQ(*m.GetValue("s"), base::Value("7"));         // texts stay texts
  EXPECT_EQ(*m.GetValue("nested.n"), base::Value(2));
  EXPECT_EQ(*m.GetValue("list"), base::Value::List({base::Value(4), base::Value::List({base::Value(0.25)})}));
}

TEST(WriteJSONKeys, KeepOrOverwrite) {
  const base::ValueMap keys{{"a", base::Value(2)},
                            {"a.b", base::Value(3)},
                            {"@timestamp", base::Value("2024-01-02T03:04:05Z")},
                            {"@metadata", base::Value(base::ValueMap{{"m", base::Value(1)}})},
                            {"type", base::Value("t")}};
  drift::Event keep;
  keep.fields = MapStr{{"a", base::Value(1)}};
  WriteJSONKeys(keep, keys, false);
  // "a" keeps its old value and the missing keys are added. "a.b" stays one literal key beside "a"
  // instead of being nested under it.
  EXPECT_EQ(keep.fields.String(), R"({"a":1,"a.b":3,"type":"t"})");
  EXPECT_EQ(keep.timestamp.unix_nanos, 0);
  EXPECT_TRUE(keep.meta.IsNull());

  drift::Event over;
  over.fields = MapStr{{"a", base::Value(1)}, {"type", base::Value("x")}};
  WriteJSONKeys(over, keys, true);
  EXPECT_EQ(over.fields.String(), R"({"a":2,"a.b":3,"type":"t"})");
  // 1704164645 seconds after the epoch, in nanoseconds.
  EXPECT_EQ(over.timestamp.unix_nanos, 1704164645000000000);
  EXPECT_EQ(over.meta.String(), R"({"m":1})");

  // Has to exist before the write below for its log line to be captured.
  logp::Capture logs;
  drift::Event bad;
  WriteJSONKeys(bad, {{"type", base::Value("")}}, true);
  // The raw string needs the x delimiter because the message itself contains a parenthesis
  // followed by a quote, which would end a plain one. The brackets are empty because the refused
  // type is.
  EXPECT_EQ(bad.fields.String(), R"x({"error":{"message":"type not overwritten (invalid value [])","type":"json"}})x");
  EXPECT_THAT(logs.Messages(),
              ::testing::Contains("JSON: Won't overwrite type because value is empty or starts with an underscore"));
}

}  // namespace
}  // namespace keelson::common::jsontransform
