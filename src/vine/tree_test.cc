/*
 * Checks trees and nodes through their public calls: conversions and their limits, list and name
 * parts, copies, paths and the ids of dynamic nodes. Most cases build a tree from literals with
 * the test helpers and compare its text form or error. Conversions take a default Options, as no
 * reference is involved there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "vine/testutil_test.h"

namespace vine {
namespace {

using testing::L;
using testing::M;
using testing::Reified;
using testing::Text;
using testing::Tree;

TEST(Tree, NewAndDictState) {
  auto c = Config::New();
  EXPECT_FALSE(c->IsDict());
  EXPECT_FALSE(c->IsArray());
  EXPECT_FALSE(c->HasField("x"));
  EXPECT_TRUE(c->GetFields().empty());
  ASSERT_TRUE(c->SetInt("x", -1, 1));
  EXPECT_TRUE(c->IsDict());
  // Removing the last name leaves the name part in place, so IsDict stays true while GetFields is
  // empty.
  ASSERT_TRUE(c->Remove("x", -1).value());
  EXPECT_TRUE(c->IsDict());  // present, though empty
  EXPECT_TRUE(c->GetFields().empty());
}

TEST(Tree, ConversionTable) {
  Options o;
  struct Case {
    NodePtr node;
    const char* str;  // nullptr: mismatch
  };
  // The float rows sit on both sides of the switch to exponent form: 100000 against 1e6, and
  // 0.0001 against 1e-05.
  const Case cases[] = {
      {NewFloat(1e6), "1e+06"},   {NewFloat(100000), "100000"}, {NewFloat(0.0001), "0.0001"},
      {NewFloat(1e-05), "1e-05"}, {NewFloat(2.5), "2.5"},       {NewFloat(3.0), "3"},
      {NewFloat(123456), "123456"}, {NewFloat(INFINITY), "+Inf"}, {NewFloat(-INFINITY), "-Inf"},
      {NewFloat(NAN), "NaN"},     {NewInt(-7), "-7"},           {NewNil(), "null"},
      {NewBool(true), "true"},    {NewUint(18446744073709551615ULL), "18446744073709551615"},
      {NewSub(Config::New()), nullptr},
  };
  for (const auto& c : cases) {
    auto s = c.node->ToString(o);
    if (c.str == nullptr) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrTypeMismatch));
    } else {
      ASSERT_TRUE(s) << c.str;
      EXPECT_EQ(*s, c.str);
    }
  }
}

TEST(Tree, NumberConversions) {
  Options o;
  EXPECT_EQ(NewString("True")->ToBool(o).value(), true);
  EXPECT_FALSE(NewString("yes")->ToBool(o));
  EXPECT_FALSE(NewString(" true")->ToBool(o));
  EXPECT_EQ(NewString("0x1F")->ToInt(o).value(), 31);
  // A leading zero means octal: 010 is 8, and 08 fails below because 8 is no octal digit.
  EXPECT_EQ(NewString("010")->ToInt(o).value(), 8);
  EXPECT_EQ(NewString("1_000")->ToInt(o).value(), 1000);
  EXPECT_EQ(NewString("0x_1F")->ToInt(o).value(), 31);
  EXPECT_EQ(NewString("0b101")->ToUint(o).value(), 5u);
  EXPECT_EQ(NewString("0o17")->ToUint(o).value(), 15u);
  // An underscore may stand only between digits or after a base prefix, and blanks are not
  // trimmed.
  for (const char* bad : {"1__0", " 1", "08", "1_", "_1", "abc", ""}) {
    EXPECT_FALSE(NewString(bad)->ToInt(o)) << bad;
  }
  // Text too large for the type reports base::ErrRange, whereas number nodes report ErrOverflow.
  EXPECT_TRUE(NewString("99999999999999999999")->ToInt(o).error().Is(base::ErrRange));
  EXPECT_FALSE(NewString("-1")->ToUint(o));

  EXPECT_TRUE(NewUint(1ULL << 63)->ToInt(o).error().SameAs(ErrOverflow));
  EXPECT_TRUE(NewInt(-1)->ToUint(o).error().SameAs(ErrNegative));
  EXPECT_TRUE(NewFloat(9223372036854775808.0)->ToInt(o).error().SameAs(ErrOverflow));
  // Doubles just below 2^63 lie 1024 apart, so this is the largest one that still fits.
  EXPECT_EQ(NewFloat(9223372036854775808.0 - 1024)->ToInt(o).value(), 9223372036854774784LL);
  EXPECT_TRUE(NewFloat(-0.5)->ToUint(o).error().SameAs(ErrNegative));
  EXPECT_TRUE(NewFloat(NAN)->ToInt(o).error().SameAs(ErrOverflow));
  EXPECT_TRUE(NewFloat(NAN)->ToUint(o).error().SameAs(ErrOverflow));
  EXPECT_EQ(NewFloat(3.9)->ToInt(o).value(), 3);
  EXPECT_EQ(NewFloat(-3.9)->ToInt(o).value(), -3);
  EXPECT_TRUE(NewBool(true)->ToInt(o).error().SameAs(ErrTypeMismatch));

  EXPECT_EQ(NewString("1.5")->ToFloat(o).value(), 1.5);
  EXPECT_EQ(NewString(".5")->ToFloat(o).value(), 0.5);
  // Hexadecimal float: 1 times 2 to the power -2.
  EXPECT_EQ(NewString("0x1p-2")->ToFloat(o).value(), 0.25);
  EXPECT_TRUE(std::isinf(NewString("-Infinity")->ToFloat(o).value()));
  EXPECT_TRUE(std::isnan(NewString("nAn")->ToFloat(o).value()));
  EXPECT_TRUE(NewString("1e400")->ToFloat(o).error().Is(base::ErrRange));
}

TEST(Tree, NullAndLen) {
  Options o;
  auto n = NewNil();
  EXPECT_EQ(n->Len(o).value(), 0);
  auto c = n->ToConfig(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->IsDict());
  auto t = Tree(M({{"l", base::Value(base::ValueList{})}, {"d", M({{"x", 1}})}}));
  // An empty list counts 0, while an object without a list part counts 1; that would hold for more
  // names too.
  EXPECT_EQ(t->CountField("l").value(), 0);
  EXPECT_EQ(t->CountField("d").value(), 1);
}

TEST(Tree, ReifyMixedAndEmpty) {
  auto t = Tree(M({{"a", 1}}));
  // An empty name with an index addresses the root's own list part, which then exists beside the
  // name a. Reifying merges both into one map.
  ASSERT_TRUE(t->SetInt("", 0, 5));
  ASSERT_TRUE(t->SetInt("", 1, 6));
  EXPECT_EQ(Text(Reified(t)), "map[0:5 1:6 a:1]");
  EXPECT_TRUE(Reified(Config::New()).IsNull());
}

TEST(Tree, CopyKeepsPresence) {
  Options o;
  auto t = Config::New();
  // Both parts are present but empty. The copy creates its name part only when it stores an entry,
  // yet creates the list part up front, hence the two different expectations.
  t->fields.d.emplace();
  t->fields.a.emplace();
  auto copy = t->AsNode()->Copy(Context{});
  auto& c = static_cast<SubNode&>(*copy).c;
  EXPECT_FALSE(c->IsDict());
  EXPECT_TRUE(c->IsArray());
}

TEST(Tree, PathsAndFirstContext) {
  auto root = Tree(M({{"output", M({{"hosts", L({"a", "b", M({{"x", 1}})})}})}}));
  auto el = root->Child("output.hosts.2", -1, {PathSep(".")});
  ASSERT_TRUE(el);
  EXPECT_EQ((*el)->Path("."), "output.hosts.2");
  EXPECT_EQ(root->Path("."), "");

  // The same tree is stored twice. SetContext ignores the second parent, so the path stays x.
  auto shared = Config::New();
  auto holder = Config::New();
  ASSERT_TRUE(holder->SetChild("x", -1, shared));
  ASSERT_TRUE(holder->SetChild("y", -1, shared));
  EXPECT_EQ(shared->Path("."), "x");
}

TEST(Tree, FlattenedKeys) {
  auto t = Tree(M({{"a", M({{"b", 1}, {"c", nullptr}})}, {"d", L({1, M({{"e", 2}})})}, {"f", base::Value::Map()}}));
  // The null c and the empty object f contribute no key, and list elements appear under their
  // index.
  EXPECT_EQ(t->FlattenedKeys(), (std::vector<std::string>{"a.b", "d.0", "d.1.e"}));
}

TEST(Tree, DynamicIdsDiffer) {
  auto e = ParseSplice("${a}", ".");
  ASSERT_TRUE(e);
  // Original and copy share one expression, so only the id can keep their cache entries apart.
  auto n = NewDyn(Context{}, nullptr, MakeDynValue(*e, "${a}"));
  auto copy = n->Copy(Context{});
  EXPECT_NE(static_cast<DynamicNode&>(*n).id(), static_cast<DynamicNode&>(*copy).id());
  // The classes allow blanks because the id pads its hex numbers with spaces, not zeros.
  auto re = Regexp::Compile("^[ 0-9A-F]{8,}-[ 0-9A-F]{4,}-0x[0-9a-f]+$");
  EXPECT_TRUE(re2::RE2::FullMatch(static_cast<DynamicNode&>(*n).id(), *re->get()))
      << static_cast<DynamicNode&>(*n).id();
}

}  // namespace
}  // namespace vine
