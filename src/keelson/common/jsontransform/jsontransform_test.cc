#include "keelson/common/jsontransform/jsontransform.h"

#include <gtest/gtest.h>

namespace keelson::common::jsontransform {
namespace {

TEST(TransformNumbers, KindsNestedToo) {
  MapStr m{{"i", MakeNumber("3")},
           {"f", MakeNumber("1.5")},
           {"big", MakeNumber("18446744073709551615")},
           {"above int64", MakeNumber("9223372036854775813")},
           {"above uint64", MakeNumber("18446744073709551616")},
           {"neg", MakeNumber("-9223372036854775808")},
           {"exp", MakeNumber("1e3")},
           {"huge", MakeNumber("1e400")},
           {"s", "7"},
           {"nested", base::Value(base::ValueMap{{"n", MakeNumber("2")}})},
           {"list", base::Value::List({MakeNumber("4"), base::Value::List({MakeNumber("0.25")})})}};
  TransformNumbers(m);
  EXPECT_EQ(*m.GetValue("i"), base::Value(3));
  EXPECT_EQ(*m.GetValue("f"), base::Value(1.5));
  // Integers above the signed range stay whole as unsigned; beyond that a
  // float is all there is.
  EXPECT_EQ(*m.GetValue("big"), base::Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(*m.GetValue("above int64"), base::Value(std::uint64_t{9223372036854775813u}));
  EXPECT_EQ(*m.GetValue("above uint64"), base::Value(18446744073709551616.0));
  EXPECT_EQ(*m.GetValue("neg"), base::Value(std::int64_t{-9223372036854775807 - 1}));
  EXPECT_EQ(*m.GetValue("exp"), base::Value(1000.0));
  EXPECT_EQ(*m.GetValue("huge"), base::Value("1e400"));  // no float: kept as its text
  EXPECT_EQ(*m.GetValue("s"), base::Value("7"));         // texts stay texts
  EXPECT_EQ(*m.GetValue("nested.n"), base::Value(2));
  EXPECT_EQ(*m.GetValue("list"), base::Value::List({base::Value(4), base::Value::List({base::Value(0.25)})}));
}

}  // namespace
}  // namespace keelson::common::jsontransform
