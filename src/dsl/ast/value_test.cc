/*
 * Exercises the value type that expressions evaluate to, together with its map and table
 * companions. Plain base::Value data goes in through ParseTypeWithAny or a factory such as
 * Value::Int and comes back through GetValue; the tests compare kind, printed text and round trip.
 * The tables rest on a split between no value, printed <nil>, and the language's null, printed
 * <null>, which IsNull treats alike. Map keys are compared by type as well as content, a rule the
 * last test holds in place.
 */
#include "dsl/ast/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "keelson/common/mapstr.h"

namespace dsl::ast {
namespace {

// Entries go in through Set one by one, so a repeated key would keep its last value.
std::shared_ptr<const PlainMap> MapOf(std::initializer_list<std::pair<base::Value, base::Value>> entries) {
  auto m = std::make_shared<PlainMap>();
  for (const auto& [k, v] : entries) m->Set(k, v);
  return m;
}

TEST(Value, Texts) {
  struct Case {
    Value value;
    std::string want;
  };
  // In the Map row "k" is inserted before 200 yet 200 prints first, so the text doesn't follow
  // insertion order. A DefaultArgs without a value prints as "k=", not "k=<nil>".
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value::Null(), "<null>"},
      {Value::Bool(true), "true"},
      {Value::Int(-42), "-42"},
      // One float to show the path through the shared formatter.
      {Value::Float(1000000), "1e+06"},
      {Value::String("a b"), "a b"},
      {Value::MapID("3f2a"), "3f2a"},
      {Value::Tuple({base::Value("a"), base::Value(1), base::Value()}), "[a, 1, <nil>]"},
      {Value::Tuple(base::ValueList{}), "[]"},
      // Lists and maps nested in items print like a Tuple and a Map.
      {Value::Tuple({base::Value::List({1, 2.5}), base::Value(std::shared_ptr<const base::Object>(MapOf({{"k", 1}}))),
                     base::Value(base::ValueMap{{"a", base::Value::List({true})}}), base::Value(std::uint64_t{7})}),
       "[[1, 2.5], {k:1}, {a:[true]}, 7]"},
      {Value::Map(MapOf({{"k", "v"}, {200, base::Value()}})), "{200:<nil>, k:v}"},
      {Value::Table(std::make_shared<const Table>(Table{{"id", "name"}, {}})), "Table[id, name]"},
      {Value::DefaultArgs("k", Value::String("v")), "k=v"},
      {Value::DefaultArgs("k", Value()), "k="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.value.String(), c.want);
  }
}

TEST(Value, KindNamesAndDescriptors) {
  EXPECT_EQ(Value::Int(1).TypeName(), "ast.Int");
  EXPECT_EQ(Value::Tuple(base::ValueList{}).TypeName(), "ast.Tuple");
  EXPECT_EQ(Value::MapID("x").TypeName(), "ast.MapID");
  EXPECT_EQ(Value().TypeName(), "<nil>");
  EXPECT_EQ(Value::String("x").Type(), ValueType::kStringType);
  // A DefaultArgs pairs a name with a value and has no single ValueType, hence nullopt.
  EXPECT_EQ(Value::DefaultArgs("k", Value()).Type(), std::nullopt);
  EXPECT_EQ(TypeName(ValueType::kAnyType), "interface {}");
  EXPECT_EQ(TypeName(ValueType::kTableType), "ast.Table");

  EXPECT_EQ(StringTupleArgsReturnValueType.String(), "__tuple=ast.String");
  EXPECT_EQ(MapTupleArgsReturnValueType.String(), "__tuple=ast.Map");
  EXPECT_EQ(ArgsReturnValueType("default", ValueType::kNullType).String(), "default=ast.Null");
  EXPECT_EQ(AnyArgsReturnValueType.String(), "interface {}");
  EXPECT_EQ(ExpectedNumericArgsReturnValueTypes[1], FloatArgsReturnValueType);
}

TEST(Value, ParseTypeWithAny) {
  const auto nested = base::Value(base::ValueMap{{"b", "x"}, {"a", 1}});
  struct Case {
    base::Value plain;
    Value::Kind kind;
    std::string text;
  };
  // An empty base::Value turns into the language's null instead of staying no value, so it prints
  // <null>. The unsigned row is 2^63 + 5 = 9223372036854775813, which int64 can't hold. The
  // timestamp's 1700000000123000000 ns are 1700000000.123 s, which gives the .123 in the text.
  const Case cases[] = {
      {base::Value(), Value::Kind::kNull, "<null>"},
      {base::Value(std::int16_t{7}), Value::Kind::kInt, "7"},
      {base::Value(std::numeric_limits<std::int64_t>::min()), Value::Kind::kInt, "-9223372036854775808"},
      {base::Value(1.5f), Value::Kind::kFloat, "1.5"},
      {base::Value(true), Value::Kind::kBool, "true"},
      {base::Value("x"), Value::Kind::kString, "x"},
      // Unsigned integers are no language number: their text.
      {base::Value((std::uint64_t{1} << 63) + 5), Value::Kind::kString, "9223372036854775813"},
      // A nested field map: its compact JSON.
      {nested, Value::Kind::kString, R"({"a":1,"b":"x"})"},
      {base::Value::List({"a", 1}), Value::Kind::kTuple, "[a, 1]"},
      {base::Value(std::shared_ptr<const base::Object>(MapOf({{"k", 1}}))), Value::Kind::kMap, "{k:1}"},
      {base::Value(base::Timestamp{1'700'000'000'123'000'000, 0}), Value::Kind::kString, "2023-11-14T22:13:20.123Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = ParseTypeWithAny(c.plain);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.String(), c.text);
  }
  EXPECT_TRUE(IsNull(ParseTypeWithAny(base::Value())));
  EXPECT_TRUE(IsNull(Value()));
  EXPECT_FALSE(IsNull(Value::Bool(false)));
  EXPECT_TRUE(IsDefaultArgs(Value::DefaultArgs("k", Value())));
}

TEST(Value, GetValueGivesBackWhatParseTypeWithAnyTook) {
  const base::Value list = base::Value::List({"a", 1});
  const base::Value map(std::shared_ptr<const base::Object>(MapOf({{"k", 1}})));
  for (const base::Value& v : {base::Value("text"), base::Value(std::int64_t{-3}), base::Value(2.5),
                               base::Value(false), list, map}) {
    SCOPED_TRACE(base::ToText(v));
    EXPECT_EQ(GetValue(ParseTypeWithAny(v)), v);
  }
  // Containers are shared, not copied.
  EXPECT_EQ(GetValue(ParseTypeWithAny(list)).IfList(), list.IfList());
  EXPECT_EQ(GetValue(ParseTypeWithAny(map)).IfObject(), map.IfObject());

  EXPECT_TRUE(GetValue(Value::Null()).IsNull());
  EXPECT_TRUE(GetValue(Value()).IsNull());
  // The name of a DefaultArgs is lost on the way out: k=3 gives back 3. A MapID and a Table come
  // back as their text.
  EXPECT_EQ(GetValue(Value::DefaultArgs("k", Value::Int(3))), base::Value(3));
  EXPECT_TRUE(GetValue(Value::DefaultArgs("k", Value())).IsNull());
  EXPECT_EQ(GetValue(Value::MapID("id1")), base::Value("id1"));
  EXPECT_EQ(GetValue(Value::Table(std::make_shared<const Table>(Table{{"a"}, {}}))), base::Value("Table[a]"));
}

TEST(PlainMap, KeysAreValuesNotTexts) {
  PlainMap m;
  m.Set("200", "OK");
  m.Set(200, "int");
  m.Set(200.0, "float");
  m.Set("200", "OK again");  // an equal key replaces the value
  // NaN differs from itself under ==, yet both NaN calls land on one key. The four entries are the
  // text 200, the integer 200, the float 200 and NaN.
  m.Set(std::nan(""), 1);
  m.Set(std::nan(""), 2);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*m.FindText("200"), base::Value("OK again"));
  EXPECT_EQ(*m.Find(base::Value(200)), base::Value("int"));
  EXPECT_EQ(*m.Find(base::Value(200.0)), base::Value("float"));
  // An unsigned 200 isn't equal to the signed key 200, so the lookup finds nothing.
  EXPECT_EQ(m.Find(base::Value(std::uint64_t{200})), nullptr);
  EXPECT_EQ(m.FindText("404"), nullptr);
  EXPECT_EQ(Value::Map(std::make_shared<PlainMap>(m)).ToMap().size(), 4u);
  // ToMap on another kind gives an empty map instead of failing.
  EXPECT_EQ(Value::Int(1).ToMap().size(), 0u);
  // JSON object keys are text, so the integer key 2 is written as "2".
  EXPECT_EQ(*MapOf({{"k", 1}, {2, "x"}})->Json(), R"({"2":"x","k":1})");
}

}  // namespace
}  // namespace dsl::ast
