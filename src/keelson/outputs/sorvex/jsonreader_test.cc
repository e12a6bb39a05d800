#include "keelson/outputs/sorvex/jsonreader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace keelson::outputs::sorvex {
namespace {

TEST(JSONReader, WalksABulkAnswer) {
  jsonReader r;
  r.InitCopy(R"({"took":3,"errors":false,"items":[{"index":{"_index":"a","status":201}}]})");
  ASSERT_FALSE(r.expectDict());
  token t = r.nextFieldName();
  EXPECT_EQ(t.kind, entity::mapKeyEntity);
  EXPECT_EQ(t.bytes, "took");
  auto v = r.ignoreNext();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "3");
  EXPECT_EQ(r.nextFieldName().bytes, "errors");
  ASSERT_TRUE(r.ignoreNext());
  EXPECT_EQ(r.nextFieldName().bytes, "items");
  ASSERT_FALSE(r.expectArray());
  ASSERT_FALSE(r.expectDict());
  EXPECT_EQ(r.nextFieldName().bytes, "index");
  ASSERT_FALSE(r.expectDict());
  EXPECT_EQ(r.nextFieldName().bytes, "_index");
  t = r.step();
  EXPECT_EQ(t.kind, entity::stringEntity);
  EXPECT_EQ(t.bytes, "a");
  EXPECT_EQ(r.nextFieldName().bytes, "status");
  auto status = r.nextInt();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(r.nextFieldName().kind, entity::dictEnd);
  EXPECT_EQ(r.step().kind, entity::dictEnd);
  EXPECT_EQ(r.step().kind, entity::arrEnd);
  EXPECT_EQ(r.step().kind, entity::dictEnd);
  EXPECT_EQ(r.current(), state::start);
}

TEST(JSONReader, WhitespaceBetweenTokensIsSkipped) {
  jsonReader r;
  r.InitCopy(" \t{\r\n\"a\" :\t[ 1 ,\n2 ] } ");
  ASSERT_FALSE(r.expectDict());
  EXPECT_EQ(r.nextFieldName().bytes, "a");
  auto raw = r.ignoreNext();
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, "[ 1 ,\n2 ]");
  EXPECT_EQ(r.nextFieldName().kind, entity::dictEnd);
}

// Each text, walked token by token, ends in this error.
TEST(JSONReader, MalformedAnswersFailWithTheirError) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {R"({"a":1,})", "unexpected '}'"},
      {"[1,]", "unexpected ']'"},
      {R"({"a" 1})", "expected ':' after map key"},
      {"[tru", "unexpected end of buffer"},
      {"[nul1]", "expected null value"},
      {"[fals ]", "expected false value"},
      {"[trux]", "expected true value"},
      {R"({"a":"b)", "missing closing quote"},
      {"[1 2]", "expected ']' or ','"},
      {R"({"a":1 "b":2})", "unknown character"},
      {"[x]", "unknown character"},
      {"{1:2}", "expected JSON object field name"},
      {"[-]", "expected a digit"},
      {"[1 ", "JSON parser failed"},
      {"", "unexpected end of buffer"},
  };
  for (const auto& c : cases) {
    jsonReader r;
    r.InitCopy(c.text);
    std::string got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
      token t = r.step();
      if (t.err) got = t.err->Text();
    }
    EXPECT_EQ(got, c.err) << c.text;
    // Once failed, the reader stays failed.
    token again = r.step();
    EXPECT_TRUE(again.err) << c.text;
  }
}

TEST(JSONReader, NumbersAndIntegers) {
  jsonReader r;
  r.InitCopy(R"({"status":200.0})");
  ASSERT_FALSE(r.expectDict());
  ASSERT_EQ(r.nextFieldName().bytes, "status");
  auto n = r.nextInt();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "expected integer value");

  struct Case {
    std::string text;
    entity kind;
    std::string bytes;
  };
  // No exponent form: 1e5 is the number 1 followed by the letter e.
  const Case cases[] = {{"[-12]", entity::intEntity, "-12"},   {"[+7]", entity::intEntity, "+7"},
                        {"[.5]", entity::doubleEntity, ".5"},  {"[3.25]", entity::doubleEntity, "3.25"},
                        {"[1e5]", entity::intEntity, "1"}};
  for (const auto& c : cases) {
    jsonReader r2;
    r2.InitCopy(c.text);
    ASSERT_FALSE(r2.expectArray());
    token t = r2.step();
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.bytes, c.bytes) << c.text;
  }
  jsonReader big;
  big.InitCopy("[9223372036854775808]");
  ASSERT_FALSE(big.expectArray());
  auto over = big.nextInt();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "Number overflow");
  jsonReader min;
  min.InitCopy("[-9223372036854775808]");
  ASSERT_FALSE(min.expectArray());
  auto lowest = min.nextInt();
  ASSERT_TRUE(lowest);
  EXPECT_EQ(*lowest, std::numeric_limits<std::int64_t>::min());
}

TEST(JSONReader, StringsKeepTheirEscapes) {
  jsonReader r;
  r.InitCopy(R"(["a\"b", "c\\", "d\\\"e"])");
  ASSERT_FALSE(r.expectArray());
  EXPECT_EQ(r.step().bytes, R"(a\"b)");
  EXPECT_EQ(r.step().bytes, R"(c\\)");
  EXPECT_EQ(r.step().bytes, R"(d\\\"e)");
  EXPECT_EQ(r.step().kind, entity::arrEnd);
}

TEST(JSONReader, IgnoreNextGivesTheRawValue) {
  jsonReader r;
  r.InitCopy(R"({"error":{"type":"x","caused_by":{"reason":[1,{"a":null}]}},"msg":"t\"q","n":true,"s":1})");
  ASSERT_FALSE(r.expectDict());
  ASSERT_EQ(r.nextFieldName().bytes, "error");
  EXPECT_EQ(*r.ignoreNext(), R"({"type":"x","caused_by":{"reason":[1,{"a":null}]}})");
  ASSERT_EQ(r.nextFieldName().bytes, "msg");
  EXPECT_EQ(*r.ignoreNext(), R"("t\"q")");
  ASSERT_EQ(r.nextFieldName().bytes, "n");
  EXPECT_EQ(*r.ignoreNext(), "true");
  ASSERT_EQ(r.nextFieldName().bytes, "s");
  EXPECT_EQ(*r.nextInt(), 1);
  EXPECT_EQ(r.nextFieldName().kind, entity::dictEnd);
}

// Deeper than the inline room of 32 states, and far deeper than any stack
// would take a recursive walk.
TEST(JSONReader, DeepNesting) {
  for (const std::size_t depth : {std::size_t{40}, std::size_t{1000000}}) {
    std::string text = "{\"a\":";
    text += std::string(depth, '[');
    text += "1";
    text += std::string(depth, ']');
    text += ",\"b\":2}";
    jsonReader r;
    r.InitCopy(text);
    ASSERT_FALSE(r.expectDict());
    ASSERT_EQ(r.nextFieldName().bytes, "a");
    auto raw = r.ignoreNext();
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_EQ(raw->size(), 2 * depth + 1);
    ASSERT_EQ(r.nextFieldName().bytes, "b");
    EXPECT_EQ(*r.nextInt(), 2);
    EXPECT_EQ(r.nextFieldName().kind, entity::dictEnd);
    EXPECT_EQ(r.depth(), 0u);
  }
  // Walked token by token, 40 levels come back in order.
  jsonReader r;
  r.InitCopy(std::string(40, '[') + std::string(40, ']'));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(r.step().kind, entity::arrStart) << i;
  EXPECT_EQ(r.depth(), 40u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(r.step().kind, entity::arrEnd) << i;
  EXPECT_EQ(r.current(), state::start);
}

TEST(JSONReader, ExpectationsSetTheBufferError) {
  jsonReader r;
  r.InitCopy("[1]");
  auto e = r.expectDict();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "expected JSON object");
  jsonReader r2;
  r2.InitCopy("{}");
  auto e2 = r2.expectArray();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Text(), "expected JSON array");
  EXPECT_EQ(StateName(state::dictNext), "dictNext");
  EXPECT_EQ(StateName(static_cast<state>(42)), "unknown");
}

}  // namespace
}  // namespace keelson::outputs::sorvex
