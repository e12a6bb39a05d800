/*
 * Checks the hints builder from the outside: a test makes a builder from YAML, hands it an event
 * and compares the resulting tree as text. Make, Event and Logs build the input, Text prints the
 * output, and Filesets stands in for the module registry so that most tests need no files. Where a
 * refusal or an error shows up only in the log, a Capture created before the call collects the
 * messages and Count looks through them. The last tests use the registry on disk and the global
 * builder registry.
 */
#include "marram/autodiscover/builder/hints/hints.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/autodiscover/event.h"
#include "keelson/logp/capture.h"
#include "keelson/paths/paths.h"

namespace marram::autodiscover::builder::hints {
namespace {

namespace ad = keelson::autodiscover;
using keelson::common::MapStr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using CConfig = keelson::common::Config;

CConfig Yaml(const std::string& text) {
  auto c = keelson::common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// A fake registry held in a map. An unlisted module gives an error worded like a missing
// directory, which the unknown-module test looks for in the log. Both lambdas copy the map, so the
// opener can outlive the caller's argument.
RegistryOpener Filesets(std::map<std::string, std::vector<std::string>> modules) {
  return [modules]() -> base::Result<ModuleFilesets> {
    return ModuleFilesets([modules](const std::string& m) -> base::Result<std::vector<std::string>> {
      auto it = modules.find(m);
      if (it == modules.end()) return base::Unexpected(base::Error("open module/" + m + ": no such file or directory"));
      return it->second;
    });
  };
}

// By default the section sets neither key nor default_config, and the registry knows no modules.
std::shared_ptr<ad::Builder> Make(const std::string& yaml = "type: hints\n", RegistryOpener open = Filesets({})) {
  auto b = NewLogHints(Yaml(yaml), open);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : nullptr;
}

// An event as the container providers publish it.
keelson::common::bus::Event Event(base::Value hints, bool with_host = true, bool with_id = true) {
  // Without hints the event has no "hints" field at all, rather than an empty one. Leaving out
  // host or container id lets a test see what the builder does when either is missing.
  keelson::common::bus::Event e{{"start", true}, {"provider", "p"}, {"id", "c1"}};
  if (with_host) e.Map().emplace("host", "10.0.0.5");
  if (with_id) e.Map().emplace("container", base::Value(base::ValueMap{{"id", "abc123"}}));
  if (!hints.IsNull()) e.Map().emplace("hints", std::move(hints));
  return e;
}

// Wraps the hints under "logs", the default key, so a builder with another key does not see them.
base::Value Logs(base::ValueMap m) { return base::Value(base::ValueMap{{"logs", base::Value(std::move(m))}}); }

std::string Text(const CConfig& c) {
  if (!c) return "<none>";
  auto v = c.Tree()->Reify(ad::LiteralOpts());
  EXPECT_TRUE(v) << v.error().Text();
  return v ? base::Sprintf("%v", *v) : "<error>";
}

// Counts messages that contain the text, not occurrences: a message holding it twice adds one.
std::size_t Count(const keelson::logp::Capture& cap, std::string_view what) {
  std::size_t n = 0;
  for (const auto& m : cap.Messages()) n += m.find(what) != std::string::npos;
  return n;
}

// The built-in default after templating: ${data.container.id} in the path has become the "abc123"
// that Event puts in. Keys print in sorted order, so the text is stable.
constexpr const char* kDefault = "map[paths:[/var/lib/docker/containers/abc123/*-json.log] type:container]";

TEST(Hints, DefaultConfigNeedsHostAndContainerID) {
  auto b = Make();
  ASSERT_TRUE(b);
  EXPECT_EQ(Text(b->CreateConfig(Event(base::Value()))), kDefault);
  // With a host but no container id, the path template has nothing to fill in and no configuration
  // comes back.
  EXPECT_EQ(Text(b->CreateConfig(Event(base::Value(), true, false))), "<none>");
  // An enabled hint does not make up for a missing host.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"enabled", "true"}}), false))), "<none>");
}

TEST(Hints, EnabledAndDisabled) {
  keelson::logp::Capture cap({"*"});
  struct Case {
    const char* yaml;
    base::ValueMap hints;
    bool want;
  };
  // Each row gives the builder's section, the hints under "logs" and whether the default
  // configuration is expected. The rows cover a default that is on, where hints can switch it off,
  // and one that is off, where a hint has to switch it on. In the last row a readable enabled hint
  // wins over a disable hint.
  const Case cases[] = {
      {"type: hints\n", {}, true},
      {"type: hints\n", {{"enabled", "false"}}, false},
      {"type: hints\n", {{"disable", "T"}}, false},
      {"type: hints\n", {{"disable", "0"}}, true},
      // An enabled hint that cannot be read: the disable hint decides.
      {"type: hints\n", {{"enabled", "yes"}, {"disable", "true"}}, false},
      {"type: hints\n", {{"enabled", "yes"}}, true},
      // default_config holding only enabled: merged into the default one.
      {"default_config:\n  enabled: false\n", {}, false},
      {"default_config:\n  enabled: false\n", {{"enabled", "True"}}, true},
      {"default_config:\n  enabled: false\n", {{"enabled", "1"}, {"disable", "true"}}, true},
  };
  for (const auto& c : cases) {
    auto b = Make(c.yaml);
    ASSERT_TRUE(b);
    const std::string got = Text(b->CreateConfig(Event(Logs(c.hints))));
    EXPECT_EQ(got, c.want ? kDefault : "<none>") << c.yaml << base::Sprintf("%v", c.hints);
  }
  // Two rows carry the unreadable "yes", so at least two messages are due; the lower bound leaves
  // room for the hint being read more than once per event.
  EXPECT_GE(Count(cap, "error parsing 'enabled' hint from: "), 2u);
  EXPECT_GE(Count(cap, "default config is disabled: "), 1u);
  EXPECT_GE(Count(cap, "logs disabled by hint: "), 1u);
}

TEST(Hints, DefaultConfigReplacedAndKey) {
  // The replacement has its own type and path, so nothing of the built-in default may show in the
  // result.
  auto b = Make("key: co\ndefault_config:\n  type: log\n  paths: ['/logs/${data.container.id}.log']\n");
  ASSERT_TRUE(b);
  // The hints under "logs" say disabled, but the builder reads "co", so they must have no effect.
  auto hints = base::Value(base::ValueMap{
      {"co", base::Value(base::ValueMap{{"include_lines", "x"}})}, {"logs", base::Value(base::ValueMap{{"enabled", "false"}})}});
  EXPECT_EQ(Text(b->CreateConfig(Event(std::move(hints)))), "map[include_lines:[x] paths:[/logs/abc123.log] type:log]");
}

TEST(Hints, LinesMultilineAndProcessors) {
  keelson::logp::Capture cap({"*"});
  auto b = Make();
  ASSERT_TRUE(b);
  base::ValueList then;
  // A dsl processor hidden in a then branch, used as entry "4" below: the whole conditional entry
  // has to go, not just the branch.
  then.push_back(base::Value(base::ValueMap{{"dsl", base::Value(base::ValueMap{})}}));
  auto e = Event(Logs({
      {"include_lines", " a , b ,c"},
      {"exclude_lines", "^DBG"},
      {"multiline", base::Value(base::ValueMap{{"pattern", "^\\["}, {"negate", "true"}})},
      {"processors", base::Value(base::ValueMap{
                         {"2", base::Value(base::ValueMap{{"add_tags", base::Value(base::ValueMap{{"tags", "two"}})}})},
                         {"10", base::Value(base::ValueMap{{"add_tags", base::Value(base::ValueMap{{"tags", "ten"}})}})},
                         {"1", base::Value(base::ValueMap{{"add_tags", base::Value(base::ValueMap{{"tags", "one"}})}})},
                         {"3", base::Value(base::ValueMap{{"script", base::Value(base::ValueMap{{"source", "x"}})}})},
                         {"4", base::Value(base::ValueMap{{"if", base::Value(base::ValueMap{})},
                                                          {"then", base::Value(std::move(then))}})},
                         {"drop_event", base::Value(base::ValueMap{})},
                         {"script", base::Value(base::ValueMap{{"source", "y"}})},
                     })},
  }));
  // An empty map reads back from a tree as nothing.
  EXPECT_EQ(Text(b->CreateConfig(e)),
            "map[exclude_lines:[^DBG] include_lines:[a b c] multiline:map[negate:true pattern:^\\[] "
            "paths:[/var/lib/docker/containers/abc123/*-json.log] processors:[map[add_tags:map[tags:one]] "
            "map[add_tags:map[tags:ten]] map[add_tags:map[tags:two]] map[drop_event:<nil>]] type:container]");
  // The three refusals are entry "3", entry "4" through its then branch, and the entry named
  // "script".
  EXPECT_EQ(Count(cap, "script and dsl processors cannot come from hints"), 3u);
}

TEST(Hints, HintValuesAreNotExpanded) {
  ::setenv("SKERRY_HINTS_SECRET", "s3cret", 1);
  auto b = Make();
  ASSERT_TRUE(b);
  // The variable is set in the environment, so an expansion anywhere on the way would put its
  // value in the text.
  const std::string got = Text(b->CreateConfig(Event(Logs({{"include_lines", "${SKERRY_HINTS_SECRET}"}}))));
  EXPECT_THAT(got, HasSubstr("include_lines:[${SKERRY_HINTS_SECRET}]"));
  ::unsetenv("SKERRY_HINTS_SECRET");
}

TEST(Hints, RawConfigurations) {
  keelson::logp::Capture cap({"*"});
  ::setenv("SKERRY_HINTS_SECRET", "s3cret", 1);
  auto b = Make();
  ASSERT_TRUE(b);
  // Not JSON although it starts with "[": logged and ignored.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"raw", "[{\"type\": \"log\""}})))), kDefault);
  // The broken raw hint is reported once and leaves the raw list empty, which is why the default
  // configuration came back above.
  EXPECT_EQ(Count(cap, "unable to unmarshal json due to error: "), 1u);

  // Holds a template to fill in and a script processor to drop, so one value checks both steps of
  // the raw path.
  const std::string one =
      R"({"type":"log","paths":["/x/${data.container.id}.log"],"processors":[{"script":{"source":"x"}},{"drop_event":{}}]})";
  // A single object still gives a list, here with one element.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"raw", one}})))),
            "[map[paths:[/x/abc123.log] processors:[map[drop_event:<nil>]] type:log]]");
  // With an array, the refused processor has to be gone from each element, not just from the
  // first.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"raw", "[" + one + "," + one + "]"}})))),
            "[map[paths:[/x/abc123.log] processors:[map[drop_event:<nil>]] type:log] "
            "map[paths:[/x/abc123.log] processors:[map[drop_event:<nil>]] type:log]]");
  // Only the event's data is read: the environment is not.
  EXPECT_THAT(Text(b->CreateConfig(Event(Logs({{"raw", R"({"type":"log","paths":["${SKERRY_HINTS_SECRET}"]})"}})))),
              ::testing::Not(HasSubstr("s3cret")));
  ::unsetenv("SKERRY_HINTS_SECRET");
}

TEST(Hints, ModuleAndFilesets) {
  auto open = Filesets({{"nginx", {"access", "error"}}});
  // The module's two filesets let a test tell the chosen one from the other.
  auto b = Make("type: hints\n", open);
  ASSERT_TRUE(b);
  // The input of a fileset that no hint chose: the default configuration plus the stream "all".
  const std::string input_all =
      "map[containers:map[stream:all] paths:[/var/lib/docker/containers/abc123/*-json.log] type:container]";
  // Module name cleaned of other characters; no fileset hints: all enabled.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"module", "ng!in x$"}})))),
            "map[access:map[enabled:true input:" + input_all + "] error:map[enabled:true input:" + input_all +
                "] module:nginx]");
  // fileset.stdout names the first: only it is enabled, on stdout.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"module", "nginx"},
                                             {"fileset", base::Value(base::ValueMap{{"stdout", "access"}})}})))),
            "map[access:map[enabled:true input:map[containers:map[stream:stdout] "
            "paths:[/var/lib/docker/containers/abc123/*-json.log] type:container]] "
            "error:map[enabled:false input:" + input_all + "] module:nginx]");
  auto mod = Make("type: hints\n", open);
  ASSERT_TRUE(mod);
  auto lister = open();
  ASSERT_TRUE(lister);
  // Calls getFilesets without an event, to see the choice itself before it is turned into a tree.
  LogHints direct(Config(), *lister);
  const MapStr hints{{"logs", base::Value(base::ValueMap{{"fileset", base::Value(base::ValueMap{{"stderr", "error"}, {"all", "error"}})}})}};
  // Both hints name the same fileset. The streams are tried in the order all, stdout, stderr, so
  // stderr is the one that stays.
  auto got = direct.getFilesets(hints, "nginx");
  EXPECT_FALSE(got.at("access").Enabled);
  EXPECT_TRUE(got.at("error").Enabled);
  EXPECT_EQ(got.at("error").Stream, "stderr");
}

TEST(Hints, UnknownModuleLogsAndEnablesNothing) {
  keelson::logp::Capture cap;
  auto b = Make("type: hints\n", Filesets({}));
  ASSERT_TRUE(b);
  // The lister's error gives no filesets, so nothing is left to hold the input and the module name
  // stands alone. The event still gets a configuration.
  EXPECT_EQ(Text(b->CreateConfig(Event(Logs({{"module", "gone"}})))), "map[module:gone]");
  EXPECT_EQ(Count(cap, "Error retrieving module filesets: open module/gone: no such file or directory"), 1u);
}

TEST(Hints, ModuleRegistryOverTheHomePath) {
  const std::string saved = keelson::paths::Paths.Home;
  // Set before Make, which opens the registry, and put back once CreateConfig has listed the
  // filesets, so later tests see the earlier path.
  keelson::paths::Paths.Home = base::testpaths::InSource("src/marram/fileset/testdata");
  auto b = Make("type: hints\n", ModuleRegistryOpener());
  ASSERT_TRUE(b);
  const std::string got = Text(b->CreateConfig(Event(Logs({{"module", "nginx"}, {"fileset", "error"}}))));
  keelson::paths::Paths.Home = saved;
  EXPECT_THAT(got, HasSubstr("access:map[enabled:false"));
  EXPECT_THAT(got, HasSubstr("error:map[enabled:true"));
  EXPECT_THAT(got, HasSubstr("module:nginx"));
}

TEST(Hints, BuildAndRegistry) {
  // The key has to be text; a map there makes Unpack fail, and NewLogHints puts its own prefix
  // before the error.
  auto bad = NewLogHints(Yaml("key: {a: b}\n"), Filesets({}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("unable to unpack hints config due to error: "));
  // An opener's error is passed on as it is, without the prefix used for section errors.
  auto failing = NewLogHints(Yaml("type: hints\n"), []() -> base::Result<ModuleFilesets> {
    return base::Unexpected(base::Error("no registry"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "no registry");

  // The second call must do nothing: a registration error inside Register would panic and end the
  // test.
  Register(Filesets({}));
  Register(Filesets({}));
  // The second section names no type and the first is null, yet the builder found is the hints one
  // registered above.
  auto viaHints = ad::NewBuilder(CConfig(), Yaml("enabled: true\nkey: logs\n"));
  ASSERT_TRUE(viaHints) << viaHints.error().Text();
  ASSERT_TRUE(*viaHints);
  EXPECT_EQ(Text((*viaHints)->CreateConfig(Event(base::Value()))), kDefault);
  // A type that nobody registered has to give an error that names it.
  auto unknown = ad::NewBuilder(Yaml("type: nosuch\n"), CConfig());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown autodiscover builder nosuch");
}

}  // namespace
}  // namespace marram::autodiscover::builder::hints
