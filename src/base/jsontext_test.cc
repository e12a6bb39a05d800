/*
 * Checks the JSON text of dynamic values against exact expected strings. A table covers scalars,
 * objects and failures under the default options, and the later tests switch options on and off.
 * Several inputs sit on boundaries, such as the integer limits and broken UTF-8, so that a change
 * in escaping or number formatting shows up as a text difference.
 */
#include "base/jsontext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(JSONText, Scalars) {
  // An object whose two forms can each be absent, to reach every step of the fallback from JSON to
  // text to failure.
  struct Obj : Object {
    std::optional<std::string> text, json;
    Obj(std::optional<std::string> t, std::optional<std::string> j) : text(std::move(t)), json(std::move(j)) {}
    std::string TypeName() const override { return "app.T"; }
    std::optional<std::string> Text() const override { return text; }
    std::optional<std::string> Json() const override { return json; }
  };
  auto obj = [](std::optional<std::string> t, std::optional<std::string> j) {
    return Value(std::shared_ptr<const Object>(std::make_shared<Obj>(std::move(t), std::move(j))));
  };
  struct Case {
    const char* name;
    Value in;
    const char* want;  // nullptr: fails
    const char* err = "";
  };
  // In the invalid UTF-8 row FF can never start a sequence and C3 lacks its second byte, hence two
  // replacements. The time row shows that milliseconds are cut, not rounded (.123999999 gives
  // .123), and that the eight-hour offset does not shift the UTC text.
  const Case cases[] = {
      {"string escapes", "q\"b\\\n\r\t\x01<>&", R"("q\"b\\\n\r\t\u0001\u003c\u003e\u0026")"},
      {"utf8 kept", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"invalid utf8 replaced", "a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"uint64 whole", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"float plain", 100000.0, "100000"},
      {"float exponent", 1e21, "1e+21"},
      {"float small", 1.5e-7, "1.5e-07"},
      {"time in UTC", Timestamp{1709593689123999999, 8 * 3600}, R"("2024-03-04T23:08:09.123Z")"},
      {"object json form", obj("text", R"({"a":1})"), R"({"a":1})"},
      {"object text form", obj("t<", std::nullopt), R"("t\u003c")"},
      {"NaN", std::nan(""), nullptr, "unsupported float value: NaN"},
      {"infinity in a list", Value::List({1, std::numeric_limits<double>::infinity()}), nullptr,
       "unsupported float value: +Inf"},
      {"object without forms", obj(std::nullopt, std::nullopt), nullptr, "unsupported type: app.T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ToJSON(c.in);
    if (!c.want) {
      // ASSERT rather than EXPECT, because reading the error of a successful result would be
      // invalid.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JSONText, LogLineOptions) {
  struct Bare : Object {
    std::string TypeName() const override { return "app.Bare"; }
  };
  // The keys are given as b, o, t, s but come out in byte order. E9 announces three bytes with
  // only two left, so it alone is replaced and the ">" after it survives.
  const Value v(ValueMap{{"b", Value::List({std::nan(""), -std::numeric_limits<double>::infinity()})},
                         {"o", Value(std::shared_ptr<const Object>(std::make_shared<Bare>()))},
                         {"t", Timestamp{0, 0}},
                         {"s", "<\xe9>"}});
  JSONOptions o{.escape_html = false, .spaced = true, .nonfinite_as_text = true, .objects_by_type_name = true};
  o.time = [](std::string& out, const Timestamp&) { out += "then"; };
  EXPECT_EQ(*ToJSON(v, o), R"({"b": ["NaN", "-Inf"], "o": "app.Bare", "s": "<\ufffd>", "t": "then"})");
  // With both options set, null wins over the quoted text.
  EXPECT_EQ(*ToJSON(Value::List({std::nan(""), std::numeric_limits<double>::infinity(), 1.5}),
                   {.nonfinite_as_text = true, .nonfinite_as_null = true}),
            "[null,null,1.5]");
  // Appending must keep what the string already holds.
  std::string out = "x=";
  ASSERT_TRUE(AppendJSON(out, Value::List({1, "a"})));
  EXPECT_EQ(out, R"(x=[1,"a"])");
}

TEST(JSONText, IndentAndHTMLSwitch) {
  const Value v(ValueMap{{"b", Value::List({1, ValueMap{}})}, {"a", "<"}});
  // The empty map stays "{}" without a line break even when indenting.
  EXPECT_EQ(*ToJSON(v, {.indent = true}), "{\n  \"a\": \"\\u003c\",\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(*ToJSON(v, {.escape_html = false}), R"({"a":"<","b":[1,{}]})");
}

}  // namespace
}  // namespace base
