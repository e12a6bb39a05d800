/*
 * Builds selectors from small YAML sections and checks the text they choose, how constants are
 * folded, and the errors of a failed build. Section puts each table row under a "kafka" key,
 * BuildSelectorFromConfig turns it into a selector, and Sel evaluates that for an event made by
 * Ev. Sel asks both Select and SelectInto, so each evaluated row also checks that the two agree.
 */
#include "keelson/outputs/outil/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::outputs::outil {
namespace {

// A section with neither key is a build error under these settings; see BuildFailures.
const Settings kTopic{"topic", "topics", true, true};
// The last flag is off here, so a section with neither key builds an empty selector instead of
// failing.
const Settings kPipeline{"pipeline", "pipelines", true, false};

// The section under "kafka" of the given YAML.
common::Config Section(const std::string& yaml) {
  // The wrapping key also gives error texts their path, such as kafka.topics.0.topic.
  auto root = common::NewConfigFrom("kafka: " + yaml);
  EXPECT_TRUE(root) << yaml;
  auto c = root->Child("kafka", -1);
  EXPECT_TRUE(c) << yaml;
  return *c;
}

drift::Event Ev(common::MapStr fields) {
  drift::Event e;
  e.fields = std::move(fields);
  return e;
}

std::string Sel(const Selector& s, const drift::Event& e) {
  auto r = s.Select(e);
  // Into a buffer holding an earlier text, the same answer.
  std::string into = "an earlier, longer text than any rule gives";
  auto st = s.SelectInto(into, e);
  EXPECT_EQ(r.has_value(), st.has_value());
  // A failed selection comes back as text, so it shows up as a mismatch with the wanted value.
  if (!r) return "error: " + r.error().Text();
  EXPECT_EQ(into, *r);
  return *r;
}

TEST(Selector, RulesPickOneTextPerEvent) {
  struct Case {
    std::string name;
    std::string yaml;
    common::MapStr fields;
    std::string want;
  };
  // List rules are tried in order, before the top-level topic. With level info and svc web the
  // first condition fails and the second rule gives web; without svc neither rule gives text and
  // fallback is used.
  const std::string list = "{topic: fallback, topics: [{topic: first, when.equals.level: error}, {topic: '%{[svc]}'}]}";
  // The formatted text is looked up in mappings: error gives critical, while info, or an event
  // without level, gives other.
  const std::string mapped = "{topics: [{topic: '%{[level]}', mappings: {error: critical}, default: other}]}";
  const Case cases[] = {
      {"const", "{topic: logs}", {{"x", 1}}, "logs"},
      {"field", "{topic: '%{[svc]}'}", {{"svc", "web"}}, "web"},
      {"field missing", "{topic: '%{[svc]}'}", {}, ""},
      {"when holds", list, {{"level", "error"}, {"svc", "web"}}, "first"},
      {"when fails, next rule", list, {{"level", "info"}, {"svc", "web"}}, "web"},
      {"no rule, top-level key", list, {{"level", "info"}}, "fallback"},
      {"default", "{topics: [{topic: '%{[svc]}', default: other}, {topic: next}]}", {}, "other"},
      {"no default, next rule", "{topics: [{topic: '%{[svc]}'}, {topic: next}]}", {}, "next"},
      {"mapped", mapped, {{"level", "error"}}, "critical"},
      {"unmapped", mapped, {{"level", "info"}}, "other"},
      {"mapping field missing", mapped, {}, "other"},
      {"case matters",
       "{topics: [{topic: '%{[level]}', mappings: {Error: critical}, default: other}]}",
       {{"level", "error"}},
       "other"},
      {"condition on a map rule",
       "{topics: [{topic: '%{[level]}', mappings: {error: c}, when.has_fields: [x]}]}",
       {{"level", "error"}},
       ""},
  };
  for (const auto& c : cases) {
    auto s = BuildSelectorFromConfig(Section(c.yaml), kTopic);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Sel(*s, Ev(c.fields)), c.want) << c.name;
  }
}

// One unconditional rule with a constant text is resolved at build time, including its mapping: a
// with {a: b} becomes b, and a with only {x: y} and no default becomes an empty constant. A second
// rule or a condition prevents the folding, even where the first rule would win for every event.
TEST(Selector, ConstantsAreFoldedWhenBuilt) {
  struct Case {
    std::string yaml;
    bool isConst, isEmpty;
    std::string want;
  } cases[] = {
      {"{topic: logs}", true, false, "logs"},
      {"{topics: [{topic: a, mappings: {a: b}}]}", true, false, "b"},
      {"{topics: [{topic: a, mappings: {x: y}}]}", true, true, ""},
      {"{topics: [{topic: a, mappings: {x: y}, default: d}]}", true, false, "d"},
      {"{topics: [{topic: a, default: ignored}]}", true, false, "a"},
      {"{topics: [{topic: a}, {topic: b}]}", false, false, "a"},
      {"{topics: [{topic: a, when.has_fields: [x]}]}", false, false, ""},
  };
  for (const auto& c : cases) {
    auto s = BuildSelectorFromConfig(Section(c.yaml), kTopic);
    ASSERT_TRUE(s) << c.yaml << ": " << s.error().Text();
    EXPECT_EQ(s->IsConst(), c.isConst) << c.yaml;
    EXPECT_EQ(s->IsEmpty(), c.isEmpty) << c.yaml;
    EXPECT_EQ(Sel(*s, Ev({})), c.want) << c.yaml;
  }
  auto empty = BuildSelectorFromConfig(Section("{hosts: [a]}"), kPipeline);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_EQ(Sel(*empty, Ev({{"x", 1}})), "");
}

TEST(Selector, BuildFailures) {
  struct Case {
    std::string yaml;
    Settings settings;
    std::string error;
  } cases[] = {
      {"{hosts: [a]}", kTopic, "missing required 'topic' or 'topics' in kafka"},
      {"{hosts: [a]}", Settings{"key", "keys", false, true}, "missing required 'keys' in kafka"},
      {"{topics: [{default: x}]}", kTopic, "missing kafka.topics.0.topic"},
      {"{topic: '%{[a'}", kTopic, " in kafka.topic"},
      {"{topics: [{topic: '%{[a'}]}", kTopic, " in kafka.topics.0.topic"},
      {"{topics: [{topic: a, when.bogus: 1}]}", kTopic, ""},
      {"{topics: [{topic: '%{[a]}', mappings: 5}]}", kTopic, ""},
      {"{topics: 5}", kTopic, ""},
  };
  for (const auto& c : cases) {
    auto s = BuildSelectorFromConfig(Section(c.yaml), c.settings);
    ASSERT_FALSE(s) << c.yaml;
    // Substrings are compared because the rows with an unclosed '%{[a' fix only the path at the
    // end of the message.
    EXPECT_THAT(s.error().Text(), ::testing::HasSubstr(c.error)) << c.yaml;
  }
}

}  // namespace
}  // namespace keelson::outputs::outil
