/*
 * Table-driven tests that put an event through a processor list built from YAML and compare its
 * fields, rendered as JSON, with the expected text. Build turns a YAML string into such a list and
 * passes on the first error it meets. The first test runs events, including ones where decoding
 * fails. The second covers settings refused while the list is being built, and the text form of
 * the processor.
 */
#include "keelson/processors/decode_csv_fields/decode_csv_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "vine/vine.h"

namespace keelson::processors::decode_csv_fields {
namespace {

using ::testing::HasSubstr;

// Registration comes first because the list names its processor only by the key
// "decode_csv_fields", which has to be filed before New gets the sections.
base::Result<std::shared_ptr<Processors>> Build(std::string_view yaml) {
  Register();
  // Each parsed root is kept until the program ends, so its lifetime does not hang on this call
  // returning.
  static std::vector<common::Config> roots;
  auto root = common::NewConfigFrom(yaml);
  if (!root) return base::Unexpected(root.error());
  roots.push_back(*root);
  auto child = root->Child("processors", -1);
  if (!child) return base::Unexpected(child.error());
  std::vector<vine::ConfigPtr> list;
  if (auto st = child->Unpack(&list); !st) return base::Unexpected(st.error());
  return processors::New(PluginConfig(list.begin(), list.end()));
}

// The rows with a and b show the rollback. b is empty and fails; by default ta, already decoded
// from a, is absent afterwards, while with fail_on_error false ta stays and no error is reported.
// The row with "a,b\nc,d" shows that only the first record is taken.
TEST(DecodeCSV, FieldsTargetsAndFailures) {
  struct Case {
    const char* settings;
    common::MapStr fields;
    const char* want;
    const char* error;
  } cases[] = {
      {"{fields: {message: csv}}", {{"message", base::Value("a,\"b,c\",d")}},
       R"({"csv":["a","b,c","d"],"message":"a,\"b,c\",d"})", ""},
      {"{fields: {message: message}}", {{"message", base::Value("a,b\nc,d")}}, R"({"message":["a","b"]})", ""},
      {"{fields: {message: csv}, trim_leading_space: true}", {{"message", base::Value("a, b")}},
       R"({"csv":["a","b"],"message":"a, b"})", ""},
      {"{fields: {message: csv}, separator: ';'}", {{"message", base::Value("a;b")}},
       R"({"csv":["a","b"],"message":"a;b"})", ""},
      {"{fields: {message: csv}}", {{"message", base::Value("")}}, R"({"message":""})",
       "error decoding CSV from field message: end of input"},
      {"{fields: {message: csv}}", {{"message", base::Value("a")}, {"csv", base::Value(1)}}, R"({"csv":1,"message":"a"})",
       "target field csv already has a value. Set the overwrite_keys flag or drop/rename the field first"},
      {"{fields: {message: csv}, overwrite_keys: true}", {{"message", base::Value("a")}, {"csv", base::Value(1)}},
       R"({"csv":["a"],"message":"a"})", ""},
      {"{fields: {message: csv}}", {{"message", base::Value(5)}}, R"({"message":5})", "field message is not of string type"},
      {"{fields: {x: csv}}", {}, "{}", "could not fetch value for field x: key not found"},
      {"{fields: {x: csv}, ignore_missing: true}", {}, "{}", ""},
      {"{fields: {a: ta, b: tb}}", {{"a", base::Value("1")}, {"b", base::Value("")}}, R"({"a":"1","b":""})",
       "error decoding CSV from field b"},
      {"{fields: {a: ta, b: tb}, fail_on_error: false}", {{"a", base::Value("1")}, {"b", base::Value("")}},
       R"({"a":"1","b":"","ta":["1"]})", ""},
      {"{fields: {nested: {key: out}}}", {{"nested", base::Value(base::ValueMap{{"key", base::Value("p,q")}})}},
       R"({"nested":{"key":"p,q"},"out":["p","q"]})", ""},
      {"{fields: {message: csv}, separator: ''}", {{"message", base::Value("a")}}, R"({"message":"a"})",
       "error decoding CSV from field message: invalid field separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto list = Build(std::string("processors: [{decode_csv_fields: ") + c.settings + "}]");
    ASSERT_TRUE(list) << list.error().Text();
    drift::Event e;
    e.fields = c.fields.Clone();
    RunResult r = (*list)->Run(&e);
    // Checked before the error and for failing rows too, since a failed run must also leave the
    // expected fields.
    EXPECT_EQ(e.fields.String(), c.want);
    // An empty error text means the run must succeed. Otherwise a substring is enough, so the row
    // for field b can leave out the underlying cause.
    if (*c.error) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    } else {
      EXPECT_FALSE(r.error) << r.error->Text();
    }
  }
}

// These settings fail before an event exists. An empty separator is not among them: it builds, and
// fails only when a field is decoded, as a row of the test above shows.
TEST(DecodeCSV, BuildFailuresAndText) {
  struct Case {
    const char* settings;
    const char* error;
  } cases[] = {
      {"{fields: {a: b}, separator: ';;'}", "separator must be a single character, got 2 in string ';;'"},
      {"{fields: {}}", "no fields to decode configured"},
      {"{fields: {a: 1}}", "bad destination mapping for a: destination field must be string, not "},
      {"{fields: {a: b}, extra: 1}", "unexpected extra option in processors.0.decode_csv_fields"},
      {"{separator: ','}", "missing fields option in processors.0.decode_csv_fields"},
  };
  for (const Case& c : cases) {
    auto p = Build(std::string("processors: [{decode_csv_fields: ") + c.settings + "}]");
    ASSERT_FALSE(p) << c.settings;
    EXPECT_THAT(p.error().Text(), HasSubstr(c.error));
  }
  auto p = Build("processors: [{decode_csv_fields: {fields: {message: csv}, separator: '|'}}]");
  ASSERT_TRUE(p);
  // Compared in full, so the order of the settings and the defaults not given in the YAML count as
  // well.
  EXPECT_EQ((*p)->String(),
            R"(decode_csv_field={"Fields":{"message":"csv"},"IgnoreMissing":false,"TrimLeadingSpace":false,)"
            R"("OverwriteKeys":false,"FailOnError":true,"Separator":"|"})");
}

}  // namespace
}  // namespace keelson::processors::decode_csv_fields
