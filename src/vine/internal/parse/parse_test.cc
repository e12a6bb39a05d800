/*
 * Pins the setting-value grammar by feeding text to Value and comparing the outcome. Show folds a
 * parsed value, an absent value and a failure into one string, so a single table can cover all
 * three. NaN and very deep nesting are tested apart from that table.
 */
#include "vine/internal/parse/parse.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"

namespace vine::internal::parse {
namespace {

// Renders a result as kind:text, so one table checks both.
std::string Show(std::string_view in) {
  // The error is tested first because v may be dereferenced only on success. The null check comes
  // next, so an absent value reads "none" and shows no kind prefix.
  auto v = Value(in);
  if (!v) return "error:" + v.error().Text();
  if (v->IsNull()) return "none";
  std::string kind(base::KindName(v->kind()));
  return kind + ":" + base::ToText(*v);
}

TEST(Value, Grammar) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Number rows fix the resulting kind as well as the value: "5" is uint but "+5" is int, "010" is
  // octal 8, "08" has no octal reading and becomes float 8, and 18446744073709551616 is one past
  // the uint64 range, so it becomes a float too.
  const Case cases[] = {
      {"", "none"},
      {"null", "none"},
      {"Null", "string:Null"},
      {"[]", "none"},
      {"{}", "none"},
      {"  ", "none"},
      {"[1,]", "list:[1]"},
      {"5", "uint:5"},
      {"-5", "int:-5"},
      {"+5", "int:5"},
      {"0x10", "uint:16"},
      {"010", "uint:8"},
      {"08", "float:8"},
      {"1_000", "uint:1000"},
      {"18446744073709551616", "float:1.8446744073709552e+19"},
      {"1.5e3", "float:1500"},
      {"1.2.3", "string:1.2.3"},
      {"a, b", "list:[a b]"},
      {"a,", "list:[a <nil>]"},
      {"'a, b'", "string:a, b"},
      {"\"a\\tb\"", "string:a\tb"},
      {"'a\\tb'", "string:a\\tb"},
      {"[1, [2, 3], {a: b}]", "list:[1 [2 3] map[a:b]]"},
      {"{a: 1, b: x y}", "map:map[a:1 b:x y]"},
      {"{a: x }", "map:map[a:x]"},
      {"{a: 1, a: 2}", "map:map[a:2]"},
      {"{'k, 1': v}", "map:map[k, 1:v]"},
      {"on", "bool:true"},
      {"OFF", "bool:false"},
      {"On", "string:On"},
      {"yes", "string:yes"},
      {"1", "uint:1"},
      {"[1 2 x]", "list:[1 2 x]"},
      {"\u00a0x\u3000", "string:x"},
      {"{a: 'x' }", "error:dictionary expected ',' or '}' when parsing '{a: 'x' }'"},
      {"[", "error:array closing ']' missing when parsing '['"},
      {"[1,", "error:array closing ']' missing when parsing '[1,'"},
      {"[1, 2", "error:array closing ']' missing when parsing '[1, 2'"},
      {"['a' b]", "error:array expected ',' or ']' when parsing '['a' b]'"},
      {"{", "error:expected key when parsing '{'"},
      {"{a}", "error:expected ':' when parsing '{a}'"},
      {"'a' b", "error:expected ',' when parsing ''a' b'"},
      {"[,1]", "error:unexpected ',' when parsing '[,1]'"},
      {"\"abc", "error:Missing \" to close string  when parsing '\"abc'"},
      {"\"a\\qb\"", "error:invalid syntax when parsing '\"a\\qb\"'"},
      {"'abc", "error:missing ' to close string when parsing ''abc'"},
      {" [ ", "error:array closing ']' missing when parsing ' [ '"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(c.in), c.want) << c.in;
  // NaN is unequal even to itself, so the number is tested with isnan.
  auto nan = Value("nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

TEST(Value, NestingIsBounded) {
  // Far more brackets than kMaxDepth allows. The depth error must win over the missing ']' error
  // that a short unclosed list gives.
  std::string deep(10000, '[');
  auto v = Value(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Text().starts_with("nesting too deep when parsing"));
}

}  // namespace
}  // namespace vine::internal::parse
