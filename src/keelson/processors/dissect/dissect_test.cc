/*
 * Tests of the dissect pattern compiler, the cut and the event processor built on them. The
 * Tokenizer tests call Dissector directly, comparing rendered values or exact error texts. The
 * Dissect tests build a processor from YAML through New and run it on events, checking above all
 * what an event looks like after a failure: a conflict takes back earlier writes, while a failed
 * cut leaves a flag.
 */
#include "keelson/processors/dissect/dissect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "keelson/common/config.h"
#include "vine/vine.h"

namespace keelson::processors::dissect {
namespace {

using ::testing::HasSubstr;

// The map sorts by key, so expected texts do not depend on the order in which fields were applied.
// The quotes make empty values and leading or trailing blanks visible.
std::string Render(const Values& v) {
  std::map<std::string, std::string> sorted(v.begin(), v.end());
  std::string out;
  for (const auto& [k, val] : sorted) out += k + "=«" + val + "» ";
  return out;
}

// In "%{?x} %{x}" both fields write the key x, and the final removal of skipped keys takes it
// away, so nothing is left. In "%{&k} %{*k}" the indirect field is applied before its pointer has
// a value and adds nothing. "%{+a/2} %{+a/1}" applies the second text first, giving "y x". In
// "%{x->}ab%{y}" the greedy skip tests only the next byte, so the second "ab" stays in y.
TEST(Tokenizer, Cuts) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* want;
  } cases[] = {
      {"%{a} %{b}", "x ", "a=«x» b=«» "},
      {"%{a} %{b}", "x y z", "a=«x» b=«y z» "},
      {"%{a->} %{b}", "x    y", "a=«x» b=«y» "},
      {"%{a} %{b}", "x    y", "a=«x» b=«   y» "},
      {"%{a} %{b->}", "x y  ", "a=«x» b=«y  » "},
      {"%{a->}%{b}", "xyz", "a=«» b=«xyz» "},
      {"%{x->}ab%{y}", "1abab2", "x=«1» y=«ab2» "},
      {"%{a}.%{b}.", "1.2.3", "a=«1» b=«2» "},
      {"[%{a}]", "[x]", "a=«x» "},
      {"%{?x} %{y}", "1 2", "y=«2» "},
      {"%{} %{y}", "1 2", "y=«2» "},
      {"%{?x} %{x}", "1 2", ""},
      {"%{a} %{+a} %{*k} %{&k}", "x y name v", "a=«x y» name=«v» "},
      {"%{&k} %{*k}", "v name", ""},
      {"%{+a/2} %{+a/1}", "x y", "a=«y x» "},
      {"%{a/100}", "x", "a/100=«x» "},
      {"%{a->/2}", "x", "a->=«x» "},
      {"%{a} %{a}", "x y", "a=«y» "},
      {"%{a} %{+a} %{+a}", "x y z", "a=«x y z» "},
      {"%{a},%{+a}", "x,y", "a=«x,y» "},
      {"%{a}%{b", "x%{b", "a=«x» "},
      {"%{a}\n%{b}", "x\ny", "a=«x» b=«y» "},
      {"%{ts} %{+ts} %{method} %{status}", "2024-01-02 03:04:05 GET 200",
       "method=«GET» status=«200» ts=«2024-01-02 03:04:05» "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    auto d = Dissector::New(c.pattern);
    ASSERT_TRUE(d) << d.error().Text();
    auto v = d->Dissect(c.text);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(Render(*v), c.want);
  }
}

// Offsets count bytes from the start of the text: in "x y" the search for the second blank begins
// at 2, after "x ". The row " [x]" does contain "[", but at 1 instead of 0, which is a failure
// too.
TEST(Tokenizer, Failures) {
  struct Case {
    const char* pattern;
    const char* text;  // null: the pattern itself fails
    const char* error;
  } cases[] = {
      {"%{a} %{b}", "x", "could not find delimiter: ` ` in remaining: `x`, (offset: 0)"},
      {"%{a} %{b} %{c}", "x y", "could not find delimiter: ` ` in remaining: `y`, (offset: 2)"},
      {"[%{a}]", " [x]", "could not find beginning delimiter: `[` in remaining: ` [x]`, (offset: 0)"},
      {"%{a}", "", "empty string provided"},
      {"%{&+a}", nullptr, "mixed prefix `&+`"},
      {"%{+&a}", nullptr, "mixed prefix `&+`"},
      {"%{&a}", nullptr, "missing reference for key 'a'"},
      {"%{&a} %{*b}", nullptr, "missing reference for key 'a'"},
      {"no fields", nullptr, "invalid dissect tokenizer"},
      {"", nullptr, "invalid dissect tokenizer"},
      {"%{a\n}", nullptr, "invalid dissect tokenizer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto d = Dissector::New(c.pattern);
    // Without a text the row is about compiling, and there is no Dissector to go on with.
    if (c.text == nullptr) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    auto v = d->Dissect(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

// Forty fields exceed the 32 positions that Dissect holds inline, so this takes the path through
// the heap vector. The pattern ends in a comma, so f39 too is closed by a delimiter and not by the
// end of the text.
TEST(Tokenizer, ManyFields) {
  std::string pattern, text, want;
  for (int i = 0; i < 40; ++i) {
    pattern += "%{f" + std::to_string(i) + "},";
    text += std::to_string(i) + ",";
  }
  auto d = Dissector::New(pattern);
  ASSERT_TRUE(d);
  auto v = d->Dissect(text);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 40u);
  // No field has an ordinal, so values come out in pattern order and index 39 is the last field.
  EXPECT_EQ((*v)[39], (std::pair<std::string, std::string>("f39", "39")));
}

// Calls New directly, so these tests need no registration and no surrounding processor list.
base::Result<ProcessorPtr> Build(std::string_view yaml) {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  return New(*section);
}

// Only a failed cut adds "dissect_parsing_error" to log.flags; a missing field, a value that is
// not a string and a key conflict add no flag. Where log.flags is itself a plain string the flag
// cannot be added, and that error is reported in place of the cut's. With the target "@metadata"
// the value goes outside the fields, so only message is seen there.
TEST(Dissect, Processor) {
  struct Case {
    const char* settings;
    common::MapStr fields;
    const char* want;
    const char* error;
  } cases[] = {
      {"{tokenizer: '%{a} %{b}'}", {{"message", base::Value("x y")}},
       R"({"dissect":{"a":"x","b":"y"},"message":"x y"})", ""},
      {"{tokenizer: '%{a} %{b}', target_prefix: ''}", {{"message", base::Value("x y")}},
       R"({"a":"x","b":"y","message":"x y"})", ""},
      // b is written before a is met: both are taken back.
      {"{tokenizer: '%{b/1} %{a/2}', target_prefix: ''}", {{"message", base::Value("x y")}, {"a", base::Value(1)}},
       R"({"a":1,"message":"x y"})", "cannot override existing key with `a`"},
      {"{tokenizer: '%{a} %{b}'}", {{"message", base::Value("x y")}, {"dissect", base::Value("s")}},
       R"({"dissect":"s","message":"x y"})", "cannot override existing key with `dissect.a`: "},
      {"{tokenizer: '%{a} %{b}'}", {{"message", base::Value(42)}}, R"({"message":42})",
       "field is not a string, value: `42`, field: `message`"},
      {"{tokenizer: '%{a} %{b}'}", {}, "{}", "key not found"},
      {"{tokenizer: '%{a} %{b}'}", {{"message", base::Value("x")}},
       R"({"log":{"flags":["dissect_parsing_error"]},"message":"x"})", "could not find delimiter"},
      {"{tokenizer: '%{a} %{b}'}", {{"message", base::Value("")}},
       R"({"log":{"flags":["dissect_parsing_error"]},"message":""})", "empty string provided"},
      {"{tokenizer: '%{a} %{b}'}",
       {{"message", base::Value("x")}, {"log", base::Value(base::ValueMap{{"flags", base::Value::List({"f"})}})}},
       R"({"log":{"flags":["f","dissect_parsing_error"]},"message":"x"})", "could not find delimiter"},
      {"{tokenizer: '%{a} %{b}'}",
       {{"message", base::Value("x")}, {"log", base::Value(base::ValueMap{{"flags", base::Value("s")}})}},
       R"({"log":{"flags":"s"},"message":"x"})", "cannot add new flag the event: "},
      {"{tokenizer: '%{?s} %{*k} %{&k} %{}', field: line}", {{"line", base::Value("1 name v 2")}},
       R"({"dissect":{"name":"v"},"line":"1 name v 2"})", ""},
      {"{tokenizer: '%{a}', target_prefix: '@metadata'}", {{"message", base::Value("x")}}, R"({"message":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Build(c.settings);
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e;
    e.fields = c.fields;
    RunResult r = (*p)->Run(&e);
    EXPECT_EQ(e.fields.String(), c.want);
    if (*c.error) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    } else {
      EXPECT_FALSE(r.error) << r.error->Text();
    }
  }

  // "@timestamp" always exists; metadata written before a conflict goes.
  auto ts = Build("{tokenizer: '%{x} %{@timestamp}', target_prefix: ''}");
  // The empty prefix leaves "@timestamp" as the full key. x is written first and has to be gone
  // again after the conflict.
  ASSERT_TRUE(ts) << ts.error().Text();
  drift::Event t;
  t.fields = common::MapStr{{"message", base::Value("1 2")}};
  RunResult r = (*ts)->Run(&t);
  ASSERT_TRUE(r.error);
  // The exact text shows that no cause is attached, because the lookup found a value. In the
  // "dissect.a" row above, the lookup itself fails, and its error follows the colon.
  EXPECT_EQ(r.error->Text(), "cannot override existing key with `@timestamp`");
  EXPECT_EQ(t.fields.String(), R"({"message":"1 2"})");

  auto meta = Build("{tokenizer: '%{x/1} %{y/2}', target_prefix: '@metadata'}");
  drift::Event m;
  m.fields = common::MapStr{{"message", base::Value("1 2")}};
  m.meta = common::MapStr{{"y", base::Value("old")}};
  r = (*meta)->Run(&m);
  ASSERT_TRUE(r.error);
  // The ordinals make x go in before y meets "old", so this shows that the rollback reaches
  // metadata and not just fields.
  EXPECT_EQ(m.meta.String(), R"({"y":"old"})");
}

// Keys that would nest past the bound under the prefix fail the run as a
// conflict does: nothing written stays.
TEST(Dissect, KeysPastTheNestingBoundTakeBackTheRun) {
  // The key adds one level to the prefix: 511 segments give 512 levels, which still fit, and 512
  // give 513, the first depth refused.
  for (int segments : {511, 512, 2100}) {
    SCOPED_TRACE(segments);
    std::string prefix = "k";
    // Starts at 1 because the prefix already holds one segment.
    for (int i = 1; i < segments; ++i) prefix += ".k";
    auto p = Build("{tokenizer: '%{a} %{b}', target_prefix: '" + prefix + "'}");
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e;
    e.fields = common::MapStr{{"message", base::Value("x y")}};
    RunResult r = (*p)->Run(&e);
    if (segments == 511) {
      EXPECT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(*e.GetValue(prefix + ".b"), base::Value("y"));
      continue;
    }
    ASSERT_TRUE(r.error);
    // The message shortens the long key with "...", so its beginning and its end are checked
    // separately.
    EXPECT_THAT(r.error->Text(), HasSubstr("cannot store the dissected value: k.k."));
    EXPECT_THAT(r.error->Text(), ::testing::EndsWith("...: nesting deeper than 512 levels"));
    EXPECT_EQ(e.fields.String(), R"({"message":"x y"})");
  }
}

// A pattern that does not compile is reported when the processor is built, before an event is
// seen.
TEST(Dissect, SettingsAndText) {
  auto none = Build("{field: message}");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("tokenizer"));
  auto bad = Build("{tokenizer: '%{&a}'}");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("missing reference for key 'a'"));
  // The unknown setting "other" is accepted here, whereas decode_csv_fields refuses an extra
  // option.
  auto p = Build("{tokenizer: '%{a} %{b}', field: f, target_prefix: t, other: 1}");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->String(), "dissect=%{a} %{b},field=f,target_prefix=t");
}

}  // namespace
}  // namespace keelson::processors::dissect
