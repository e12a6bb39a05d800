/*
 * Runs the appender on hand-made start events and reads back the configuration it leaves in them.
 * Event stores a configuration with its values taken literally, and Plain turns the stored one
 * into a plain value without expanding references, so that the two sides can be compared. Where
 * the outcome is a message, a log capture is set up before the appender is built or run.
 */
#include "keelson/autodiscover/appenders/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/event.h"
#include "keelson/logp/capture.h"

namespace keelson::autodiscover::appenders::config {
namespace {

using ::testing::HasSubstr;

common::Config Yaml(const std::string& text) {
  auto c = common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Gives null after a recorded failure, so the tests assert on the result before using it.
std::shared_ptr<Appender> Make(const std::string& yaml) {
  auto a = NewConfigAppender(Yaml(yaml));
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : nullptr;
}

// A start event as a provider hands it to its appenders: its configuration
// holds values taken literally from the event.
common::bus::Event Event(const std::string& host, base::Value config) {
  // Four keys; "config" becomes the fifth only when one is given, and the size check further down
  // relies on that.
  common::bus::Event e{{"start", true}, {"provider", "jolokia"}, {"id", "a1"}, {"host", host}};
  if (!config.IsNull()) {
    auto c = LiteralConfig(config);
    EXPECT_TRUE(c);
    e.Map().emplace("config", ConfigValue(*c));
  }
  return e;
}

// Needs a "config" entry, since at() throws without one. An entry that holds no configuration
// gives a null value.
base::Value Plain(const common::bus::Event& e) {
  const common::Config c = ConfigOf(e.Map().at("config"));
  if (!c) return base::Value();
  auto v = c.Tree()->Reify(LiteralOpts());
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : base::Value();
}

// Has "env", which the appender overrides, next to "team", which it does not touch and whose text
// merely looks like a reference.
base::Value InputConfig() {
  return base::Value(base::ValueMap{
      {"paths", base::Value(base::ValueList{base::Value("/var/log/a.log")})},
      {"fields", base::Value(base::ValueMap{{"env", "dev"}, {"team", "${NOT_EXPANDED}"}})}});
}

// Ends with a line break after the nested block, so that a test can append a top-level
// "condition".
constexpr const char* kAppender = R"(
type: config
config:
  fields:
    env: prod
    from: "${data.host}"
  close_eof: true
)";

TEST(ConfigAppender, MergesItsKeysOverTheEventsAndFillsReferences) {
  // Has to exist before Make, because the beta warning is logged while the appender is built.
  logp::Capture cap;
  auto a = Make(kAppender);
  ASSERT_TRUE(a);
  auto e = Event("10.0.0.7", InputConfig());
  a->Append(e);
  const base::Value got = Plain(e);
  // The appender's value stands, the event's other keys stay, objects merge
  // key by key; a literal "${...}" from the event is never expanded.
  EXPECT_EQ(base::Sprintf("%v", got),
            "map[close_eof:true fields:map[env:prod from:10.0.0.7 team:${NOT_EXPANDED}] paths:[/var/log/a.log]]");
  bool beta = false;
  for (const auto& l : cap.Lines()) beta = beta || (l.find("WARN") != std::string::npos &&
                                                    l.find("BETA: The config appender is beta") != std::string::npos);
  EXPECT_TRUE(beta);
}

TEST(ConfigAppender, ConditionDecides) {
  auto a = Make(std::string(kAppender) + "condition:\n  equals:\n    host: 10.0.0.7\n");
  ASSERT_TRUE(a);
  auto match = Event("10.0.0.7", InputConfig());
  a->Append(match);
  EXPECT_EQ(Plain(match).AsMap().at("close_eof"), base::Value(true));

  auto other = Event("10.0.0.8", InputConfig());
  const base::Value before = Plain(other);
  // Keeps the tree from before the call. The comparison below is of identity, so an equal copy put
  // in its place would fail; the comparison of values then rules out a change made in place.
  const common::Config tree = ConfigOf(other.Map().at("config"));
  a->Append(other);
  EXPECT_EQ(ConfigOf(other.Map().at("config")).Tree(), tree.Tree());
  EXPECT_EQ(Plain(other), before);
}

TEST(ConfigAppender, EventWithoutConfigIsLeftAlone) {
  // The host satisfies the condition in the second round, so it is the absent configuration that
  // leaves the event alone and not the condition.
  for (const char* extra : {"", "condition:\n  equals:\n    host: 10.0.0.7\n"}) {
    auto a = Make(std::string(kAppender) + extra);
    ASSERT_TRUE(a);
    auto e = Event("10.0.0.7", base::Value());
    a->Append(e);
    EXPECT_FALSE(e.Map().contains("config")) << extra;
    EXPECT_EQ(e.Size(), 4u);
  }
}

TEST(ConfigAppender, ListConfigIsLeftAloneWithDebugLine) {
  // Names the selector under which the appender writes its debug lines.
  logp::Capture cap({"config"});
  auto a = Make(kAppender);
  ASSERT_TRUE(a);
  // The list wraps a valid input configuration, so only the outer type is at fault.
  auto e = Event("10.0.0.7", base::Value(base::ValueList{InputConfig()}));
  const base::Value before = Plain(e);
  a->Append(e);
  EXPECT_EQ(Plain(e), before);
  bool seen = false;
  for (const auto& m : cap.Messages()) seen = seen || m.starts_with("unable to unpack config due to error: ");
  EXPECT_TRUE(seen);
}

TEST(ConfigAppender, FailedMapperLeavesNoConfiguration) {
  logp::Capture cap;
  // A merged hostRoot that is no text: the template mapper cannot be made.
  auto a = Make("config:\n  hostRoot:\n    a: b\n");
  ASSERT_TRUE(a);
  auto e = Event("10.0.0.7", InputConfig());
  a->Append(e);
  ASSERT_TRUE(e.Map().contains("config"));
  // The key stays but holds no configuration, so neither the event's old one nor a half-merged one
  // reaches the consumer.
  EXPECT_FALSE(ConfigOf(e.Map().at("config")));
  bool seen = false;
  for (const auto& m : cap.Messages()) seen = seen || m.starts_with("failed in new config mapper ");
  EXPECT_TRUE(seen);
}

TEST(ConfigAppender, BuildFailures) {
  struct Case {
    const char* yaml;
    const char* prefix;
  };
  // One case for each way to fail: no tree, a list as the tree, an unknown condition, and a
  // condition of the wrong type. The last fails while the section is unpacked, before any
  // condition is built, hence its different prefix.
  const Case cases[] = {
      {"type: config\n", "unable to unpack config due to error: "},
      {"config: [a, b]\n", "unable to unpack config due to error: "},
      {"config: {a: 1}\ncondition:\n  nosuch:\n    a: 1\n", "unable to create condition due to error: "},
      {"config: {a: 1}\ncondition: 5\n", "unable to unpack config appender due to error: "},
  };
  for (const auto& c : cases) {
    auto a = NewConfigAppender(Yaml(c.yaml));
    ASSERT_FALSE(a) << c.yaml;
    EXPECT_THAT(a.error().Text(), ::testing::StartsWith(c.prefix)) << c.yaml;
  }
}

TEST(ConfigAppender, RegisteredAsConfig) {
  Register();
  // The repeated call must not fail on the name already filed.
  Register();
  // The type is found whatever its case.
  auto a = GlobalRegistry().BuildAppender(Yaml("type: CONFIG\nconfig: {a: 1}\n"));
  ASSERT_TRUE(a) << a.error().Text();
  auto unknown = NewAppenders({Yaml("type: nosuch\n")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown autodiscover appender nosuch");
}

}  // namespace
}  // namespace keelson::autodiscover::appenders::config
