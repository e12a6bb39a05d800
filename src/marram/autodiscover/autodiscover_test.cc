#include "marram/autodiscover/autodiscover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/event.h"
#include "marram/input/log/log.h"

namespace marram::autodiscover {
namespace {

namespace ad = keelson::autodiscover;
using keelson::common::Config;
using keelson::common::bus::Event;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Config Tree(const std::string& yaml) {
  auto c = keelson::common::NewConfigFrom(yaml);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

TEST(Adapter, CreateConfigMergesMetaLiterallyIntoTheEventsTree) {
  Adapter a(input::log::Adapter{});
  auto cfg = ad::LiteralConfig(base::Value(base::ValueMap{
      {"paths", base::Value(base::ValueList{base::Value("/h/a/.*\\.log$")})}}));
  ASSERT_TRUE(cfg);
  const Event e{{"start", base::Value(true)},
                {"provider", base::Value("p")},
                {"id", base::Value("1")},
                {"config", ad::ConfigValue(*cfg)},
                {"meta", base::Value(base::ValueMap{
                    {"pod", base::Value("${HOME}")}, {"n", base::Value(2)}, {"token", base::Value("s3cret")}})}};
  auto got = a.CreateConfig(e);
  ASSERT_TRUE(got) << got.error().Text();
  // The event's own tree, changed in place.
  EXPECT_EQ(got->Tree(), cfg->Tree());
  input::log::AdditionalConfig ac;
  ASSERT_TRUE(got->Unpack(&ac));
  EXPECT_THAT(ac.Paths, ElementsAre("/h/a/.*\\.log$"));
  ASSERT_TRUE(ac.Meta.IsMap());
  EXPECT_EQ(ac.Meta.AsMap().at("pod"), base::Value("${HOME}"));
  EXPECT_TRUE(a.CheckConfig(*got));
  // What the input logs of it is masked.
  EXPECT_THAT(ac.String(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(ac.String(), HasSubstr("xxxxx"));
}

TEST(Adapter, RefusalsNameWhatWasWrong) {
  Adapter a(input::log::Adapter{});
  const std::pair<Event, const char*> cases[] = {
      {Event{{"start", base::Value(true)}, {"meta", base::Value(base::ValueMap{})}},
       "got a wrong value of `config` key in event "},
      {Event{{"config", base::Value("text")}, {"meta", base::Value(base::ValueMap{})}},
       "got a wrong value of `config` key in event "},
      {Event{{"config", ad::ConfigValue(Config())}}, "got a wrong value of `config` key in event "},
      {Event{{"config", ad::ConfigValue(Tree("paths: [/x]"))}}, "failed get meta from event: "},
  };
  for (const auto& [e, want] : cases) {
    auto got = a.CreateConfig(e);
    ASSERT_FALSE(got) << want;
    EXPECT_THAT(got.error().Text(), StartsWith(want));
  }
  auto st = a.CheckConfig(Tree("encoding: utf-8\nsub: {paths: [/x]}"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("can not find `paths` field in config "));
  EXPECT_THAT(a.EventFilter(), ElementsAre("start", "stop", "cleanup"));
}

TEST(Adapter, ForwardsToTheInputsCallbacks) {
  std::vector<std::string> reloaded;
  Adapter a(input::log::Adapter{
      .reload =
          [&](const std::map<std::string, Config>& m) {
            for (const auto& [id, _] : m) reloaded.push_back(id);
          },
      .cleanup = [](const std::vector<std::string>& ids) { return std::vector<std::string>{ids.back()}; },
  });
  ASSERT_TRUE(a.Reload({{"p:1", Tree("paths: [/a]")}, {"p:2", Tree("paths: [/b]")}}));
  EXPECT_THAT(reloaded, ElementsAre("p:1", "p:2"));
  EXPECT_THAT(a.CleanupConfig({"p:1", "p:2"}), ElementsAre("p:2"));
}

TEST(Register, TheLogInputBuildsItsManagerThroughTheFactory) {
  Register();
  ASSERT_TRUE(input::log::NewAutodiscover());
  auto bad = input::log::NewAutodiscover()("t", input::log::Adapter{}, Tree("providers: [{type: X}]"),
                                           [](const std::string&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error in autodiscover provider settings: unknown autodiscover provider X");
  auto ok = input::log::NewAutodiscover()("t", input::log::Adapter{}, Tree("providers: []"), [](const std::string&) {});
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Start();
  (*ok)->Stop();
}

}  // namespace
}  // namespace marram::autodiscover
