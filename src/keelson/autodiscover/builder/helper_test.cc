/*
 * Checks the hint readers on small hint maps built under the prefix "logs". The plain readers are
 * compared by value, and configurations by their rendered text, which also fixes their order.
 * Where a bad hint should leave a debug line, a log capture is opened before the calls and its
 * messages are counted afterwards, so both a missing and a repeated line fail the test.
 */
#include "keelson/autodiscover/builder/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/logp/capture.h"

namespace keelson::autodiscover::builder {
namespace {

using ::testing::ElementsAre;

// Nests the given hints one level down, so that a reader called with "logs" and "n" finds the path
// "logs.n".
common::MapStr Hints(base::ValueMap logs) { return common::MapStr{{"logs", base::Value(std::move(logs))}}; }

TEST(HintReading, BooleanTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(f), false) << f;
  // Near misses: no trimming, no mixed case beyond the listed forms, and no number other than 0
  // and 1.
  for (const char* x : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(ParseBoolText(x), std::nullopt) << x;
}

TEST(HintReading, TextsListsAndMaps) {
  const auto h = Hints({{"include_lines", " a , b ,c"}, {"n", 5}, {"m", base::Value(base::ValueMap{{"k", "v"}})}});
  EXPECT_THAT(GetHintAsList(h, "logs", "include_lines"), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(GetHintAsList(h, "logs", "missing").empty());
  EXPECT_EQ(GetHintString(h, "logs", "n"), "");  // not a text
  EXPECT_TRUE(GetHintMapStr(h, "logs", "include_lines").IsNull());
  EXPECT_EQ(GetHintMapStr(h, "logs", "m").String(), R"({"k":"v"})");
  // An unknown prefix and a null hints map both read as a missing hint.
  EXPECT_EQ(GetHintString(h, "other", "include_lines"), "");
  EXPECT_EQ(GetHintString(common::MapStr(nullptr), "logs", "x"), "");
}

TEST(HintReading, ConfigsInKeyTextOrder) {
  // Each processor carries its own tag, so the rendered texts tell which key a result came from.
  auto p = [](const char* tag) { return base::Value(base::ValueMap{{"add_tags", base::Value(base::ValueMap{{"tags", tag}})}}); };
  const auto h = Hints({{"processors", base::Value(base::ValueMap{{"2", p("two")},
                                                                  {"10", p("ten")},
                                                                  {"1", p("one")},
                                                                  {"3", "not a map"},
                                                                  {"drop_event", base::Value(base::ValueMap{})}})}});
  std::vector<std::string> got;
  for (const auto& m : GetConfigs(h, "logs", "processors")) got.push_back(m.String());
  // "10" sorts before "2" as text, "3" is dropped because its value is no map, and "drop_event"
  // comes last with its key kept.
  EXPECT_THAT(got, ElementsAre(R"({"add_tags":{"tags":"one"}})", R"({"add_tags":{"tags":"ten"}})",
                               R"({"add_tags":{"tags":"two"}})", R"({"drop_event":{}})"));
}

TEST(HintReading, RawJSON) {
  logp::Capture cap({"autodiscover.builder"});
  EXPECT_EQ(GetHintAsConfigs(Hints({{"raw", R"({"type":"log","n":3})"}}), "logs").at(0).String(),
            R"({"n":3,"type":"log"})");
  EXPECT_EQ(GetHintAsConfigs(Hints({{"raw", R"([{"a":1},{"b":2}])"}}), "logs").size(), 2u);
  // In order: an unfinished list, a list whose second element is a number, text after the object,
  // a list without objects, and an unfinished object.
  for (const char* bad : {R"([{"a":1},)", R"([{"a":1}, 5])", R"({"a":1} trailing)", R"([1])", "{"}) {
    EXPECT_TRUE(GetHintAsConfigs(Hints({{"raw", bad}}), "logs").empty()) << bad;
  }
  std::size_t logged = 0;
  for (const auto& m : cap.Messages()) logged += m.starts_with("unable to unmarshal json due to error: ");
  // One line for each of the five bad texts; the two good ones before them add none.
  EXPECT_EQ(logged, 5u);
}

TEST(HintReading, EnabledAndDisabled) {
  logp::Capture cap({"autodiscover.builder"});
  struct Case {
    base::ValueMap hints;
    bool enabled;
    bool disabled;
  };
  // Columns are the hints, then the expected IsEnabled and IsDisabled. The number 1 is not a text,
  // so "enabled" is unreadable there and "disable" decides.
  const Case cases[] = {
      {{}, false, false},
      {{{"enabled", "true"}}, true, false},
      {{{"enabled", "false"}, {"disable", "false"}}, false, true},
      {{{"enabled", "maybe"}, {"disable", "true"}}, false, true},
      {{{"enabled", "maybe"}}, false, false},
      {{{"enabled", 1}, {"disable", "t"}}, false, true},
      {{{"disable", "1"}}, false, true},
      {{{"disable", "nope"}}, false, false},
  };
  for (const auto& c : cases) {
    const auto h = Hints(c.hints);
    EXPECT_EQ(IsEnabled(h, "logs"), c.enabled) << base::Sprintf("%v", c.hints);
    EXPECT_EQ(IsDisabled(h, "logs"), c.disabled) << base::Sprintf("%v", c.hints);
  }
  std::size_t logged = 0;
  for (const auto& m : cap.Messages()) logged += m.starts_with("error parsing 'enabled' hint from: ");
  // Three cases hold an unreadable "enabled": "maybe" twice and the number 1. Only IsDisabled logs
  // it, hence one line per case.
  EXPECT_EQ(logged, 3u);
}

}  // namespace
}  // namespace keelson::autodiscover::builder
