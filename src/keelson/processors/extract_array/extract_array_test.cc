/*
 * Runs the extract_array processor on small events, built from YAML through the registry as a
 * configured list would be. Build parses the text and gives the finished list; the tests then run
 * it and compare the event's fields as text, along with the error. They cover the effect of each
 * setting, the undoing of a failed run, the independence of copied elements and the messages for
 * bad settings.
 */
#include "keelson/processors/extract_array/extract_array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "vine/vine.h"

namespace keelson::processors::extract_array {
namespace {

using ::testing::HasSubstr;

// Registering comes first because the builder finds processors by name; repeated calls do no harm,
// as only the first one registers. The static vector keeps each parsed root until the program
// ends, so the sections taken from it do not outlive it.
base::Result<std::shared_ptr<Processors>> Build(std::string_view yaml) {
  Register();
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

drift::Event Ips() {
  drift::Event e;
  e.fields = common::MapStr{{"ips", base::Value::List({base::Value("a"), base::Value("b")})}};
  return e;
}

TEST(ExtractArray, MappingsAndTheirFailures) {
  struct Case {
    const char* settings;
    // Added to the event from Ips, so {} means the "ips" list alone.
    common::MapStr fields;
    const char* want;
    const char* error;
  } cases[] = {
      {"{field: ips, mappings: {src: 0, dst: 1}}", {}, R"({"dst":"b","ips":["a","b"],"src":"a"})", ""},
      {"{field: ips, mappings: {src: 0, dst: 5}}", {}, R"({"ips":["a","b"]})",
       "index 5 exceeds length of 2 when processing mapping for field dst"},
      {"{field: ips, mappings: {src: 0, dst: 5}, fail_on_error: false}", {}, R"({"ips":["a","b"],"src":"a"})", ""},
      {"{field: ips, mappings: {src: 0, dst: 1}}", {{"dst", base::Value("old")}}, R"({"dst":"old","ips":["a","b"]})",
       "target field dst already has a value. Set the overwrite_keys flag or drop/rename the field first"},
      {"{field: ips, mappings: {src: 0, dst: 1}, fail_on_error: false}", {{"dst", base::Value("old")}},
       R"({"dst":"old","ips":["a","b"],"src":"a"})", ""},
      {"{field: ips, mappings: {src: 0, dst: 1}, overwrite_keys: true}", {{"dst", base::Value("old")}},
       R"({"dst":"b","ips":["a","b"],"src":"a"})", ""},
      {"{field: ips, mappings: {a: 0, b: 0, c.d: 1}}", {}, R"({"a":"a","b":"a","c":{"d":"b"},"ips":["a","b"]})", ""},
      {"{field: nope, mappings: {a: 0}}", {}, R"({"ips":["a","b"]})", "could not fetch value for field nope: key not found"},
      {"{field: nope, mappings: {a: 0}, ignore_missing: true}", {}, R"({"ips":["a","b"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto list = Build(std::string("processors: [{extract_array: ") + c.settings + "}]");
    ASSERT_TRUE(list) << list.error().Text();
    drift::Event e = Ips();
    for (const auto& [k, v] : c.fields) e.fields.Map().insert_or_assign(k, v);
    RunResult r = (*list)->Run(&e);
    // Checked for failing cases too, which shows the roll-back: with {src: 0, dst: 5}, "src" is
    // written first, then index 5 fails on a list of 2, and "src" must be gone again. With
    // fail_on_error off, the same mappings leave "src" in place.
    EXPECT_EQ(e.fields.String(), c.want);
    if (*c.error) {
      ASSERT_TRUE(r.error);
      // A part of the text is matched because the list wraps the error in one that names the
      // failing processor.
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    } else {
      EXPECT_FALSE(r.error) << r.error->Text();
    }
  }
}

TEST(ExtractArray, OmitEmptyNonListsAndCopies) {
  auto omit = Build("processors: [{extract_array: {field: l, mappings: {a: 0, b: 1}, omit_empty: true}}]");
  ASSERT_TRUE(omit);
  drift::Event e;
  e.fields = common::MapStr{{"l", base::Value::List({base::Value(""), base::Value("x")})}};
  (*omit)->Run(&e);
  EXPECT_FALSE(e.fields.GetValue("a"));
  EXPECT_EQ(*e.fields.GetValue("b"), base::Value("x"));
  auto keep = Build("processors: [{extract_array: {field: l, mappings: {a: 0, b: 1}}}]");
  drift::Event k;
  k.fields = common::MapStr{{"l", base::Value::List({base::Value(""), base::Value("x")})}};
  (*keep)->Run(&k);
  // Without omit_empty the empty string is copied like any other element.
  EXPECT_EQ(*k.fields.GetValue("a"), base::Value(""));

  // The second value is null: the key exists, so this is a wrong type and not a missing field.
  for (const base::Value& v : {base::Value("text"), base::Value()}) {
    drift::Event t;
    t.fields = common::MapStr{{"l", v}};
    RunResult r = (*keep)->Run(&t);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Text(), HasSubstr(base::Sprintf("unsupported type for field l: got: %T needed: array", v)));
    // The same event can be used again, since the strict run failed before writing anything.
    auto lax = Build("processors: [{extract_array: {field: l, mappings: {a: 0}, fail_on_error: false}}]");
    EXPECT_FALSE((*lax)->Run(&t).error);
    EXPECT_FALSE(t.fields.GetValue("a"));
  }

  // A map element is copied: changing the target leaves the list alone.
  drift::Event m;
  m.fields = common::MapStr{{"l", base::Value::List({base::Value(base::ValueMap{{"k", base::Value(1)}})})}};
  auto one = Build("processors: [{extract_array: {field: l, mappings: {a: 0}}}]");
  (*one)->Run(&m);
  // This write goes into the map now held by "a". If the element had been shared and not copied,
  // the 1 inside the list would turn into 2 as well.
  ASSERT_TRUE(m.fields.Put("a.k", base::Value(2)));
  EXPECT_EQ(m.fields.String(), R"({"a":{"k":2},"l":[{"k":1}]})");
}

TEST(ExtractArray, BuildFailuresAndText) {
  // The first is an integer but negative; the other two do not convert to an integer.
  for (const char* bad : {"-1", "1.5", "abc"}) {
    auto p = Build(std::string("processors: [{extract_array: {field: l, mappings: {a: ") + bad + "}}}]");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Text(), HasSubstr(std::string("bad extract_array mapping for field a: ") + bad +
                                            " is not a positive integer"));
  }
  // The key is present, so the check for required fields passes and New itself reports that there
  // is nothing to map.
  auto none = Build("processors: [{extract_array: {field: l, mappings: {}}}]");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("no mappings defined in extract_array processor"));
  auto unknown = Build("processors: [{extract_array: {field: l, mappings: {a: 0}, target: x}}]");
  ASSERT_FALSE(unknown);
  // The path in the message gives the position of the processor in the list, here 0.
  EXPECT_THAT(unknown.error().Text(), HasSubstr("unexpected target option in processors.0.extract_array"));
  auto text = Build("processors: [{extract_array: {field: f, mappings: {destination.ip: 1, source.ip: 0}}}]");
  ASSERT_TRUE(text);
  // Sorted by index, not by name or by order in the settings: source.ip has 0 and comes first.
  EXPECT_EQ((*text)->String(), "extract_array={field=f, mappings=[{0 source.ip} {1 destination.ip}]}");
  // Calls New directly, without the key checks and the conditional wrapper, so "when" is ignored
  // and the plain processor comes back. The quoted '2' is read as index 2.
  auto bare = New(*common::NewConfigFrom("{field: f, mappings: {a: '2'}, when: {has_fields: [x]}}"));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ((*bare)->String(), "extract_array={field=f, mappings=[{2 a}]}");
}

}  // namespace
}  // namespace keelson::processors::extract_array
