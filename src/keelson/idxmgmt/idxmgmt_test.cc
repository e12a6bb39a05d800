/*
 * Drives the supporter from YAML text to its visible results: the index names chosen for events,
 * the components a set-up writes, the log messages and the error texts. Small helpers build the
 * supporter, output section, timestamps and events, and the Select helper checks both selection
 * methods against each other. Set-ups run against a recording file client, or against a handler
 * that reports an existing alias. Log captures are created before the supporter whose messages
 * they check.
 */
#include "keelson/idxmgmt/idxmgmt.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"
#include "support/alloc_counter.h"

namespace keelson::idxmgmt {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Selection must not follow the process's zone: every test runs in one
// far from UTC.
class LocalZone : public ::testing::Environment {
 public:
  // Changing the variable is not enough on its own; tzset makes the C library take up the new
  // zone. The last argument of setenv replaces a zone that is already set.
  void SetUp() override {
    ::setenv("TZ", "EST5EDT", 1);
    ::tzset();
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment, which is why there is no delete.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

// Prefix and version make up the "skerry-1.1.1" seen in the expectations: alone it is the default
// alias and policy name, and with a date the default index.
drift::Info AgentInfo() {
  drift::Info info;
  info.drift = info.index_prefix = "skerry";
  info.version = "1.1.1";
  return info;
}

// Passes a null logger, so the factory makes its own. A factory error is recorded as a test
// failure and gives a null supporter.
std::shared_ptr<Supporter> Support(std::string_view yaml, ilm::SupportFactory lifecycle = nullptr) {
  auto root = common::NewConfigFrom(std::string(yaml));
  EXPECT_TRUE(root) << root.error().Text();
  auto s = MakeDefaultSupport(std::move(lifecycle))(nullptr, AgentInfo(), *root);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// The output section of root at path.
common::Config Output(std::string_view yaml, std::string_view path = "output.sorvex") {
  auto root = common::NewConfigFrom(std::string(yaml));
  EXPECT_TRUE(root) << root.error().Text();
  auto has = root->Has(path, -1);
  // A missing section becomes an empty config, so Output("{}") stands for an output without index
  // settings.
  if (!has || !*has) return common::NewConfig();
  // A section names its path through its parents, which hold it only
  // weakly; the agent keeps the whole configuration alive, and so do we.
  static std::vector<common::Config> roots;
  roots.push_back(*root);
  return *root->Child(path, -1);
}

// Wall-clock time at offset seconds east of UTC.
base::Timestamp At(int y, unsigned mo, unsigned d, int h, int mi, int offset) {
  // The offset is subtracted because zones east of UTC are ahead of it. For 23:30 on 5 March at -5
  // hours this adds 18,000 seconds and gives 04:30 UTC on 6 March. The timestamp keeps the offset
  // beside the instant, so the local date can still be derived.
  const auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d));
  const std::int64_t secs = days.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 - offset;
  return base::Timestamp{secs * 1'000'000'000LL, offset};
}

// The field a=b is what the tests' formats and conditions read: "cfg-%{[a]}" becomes "cfg-b", and
// the rule "when.equals.a: b" matches.
drift::Event Ev(base::Timestamp ts, common::MapStr meta = common::MapStr(nullptr)) {
  drift::Event e;
  e.timestamp = ts;
  e.meta = std::move(meta);
  e.fields = common::MapStr{{"a", base::Value("b")}};
  return e;
}

// Runs the event through both methods. The buffer starts with unrelated text, so an implementation
// that appended without clearing would fail the comparison.
std::string Select(const outputs::IndexSelector& sel, const drift::Event& e) {
  auto name = sel.Select(e);
  EXPECT_TRUE(name) << name.error().Text();
  std::string into = "left over";
  EXPECT_TRUE(sel.SelectInto(into, e));
  EXPECT_EQ(into, name ? *name : "") << "SelectInto agrees with Select";
  return name ? *name : "";
}

// A file client that records and answers with a fixed version.
class Recorder final : public FileClient {
 public:
  explicit Recorder(std::string_view version) : v_(common::MustNewVersion(version)) {}
  common::Version GetVersion() const override { return v_; }
  base::Status Write(std::string_view component, std::string_view name, std::string_view body) override {
    // Copied into strings, because the views need not stay valid after the call returns.
    writes.push_back({std::string(component), std::string(name), std::string(body)});
    return {};
  }
  struct W {
    std::string component, name, body;
  };
  // Kept in call order, so a test can check that the policy is written before the template.
  std::vector<W> writes;

 private:
  common::Version v_;
};

const base::Timestamp kLateEvening = At(2024, 3, 5, 23, 30, -5 * 3600);  // 2024-03-06T04:30:00Z
// The same instant as kLateEvening, written in UTC. The two differ only in offset, so a differing
// date in the results shows which zone was used.
const base::Timestamp kUTCMorning = At(2024, 3, 6, 4, 30, 0);

// Runs one table of events through all three lifecycle modes. No set-up takes place here, so the
// flag stays down and the auto column equals the disabled one in each row.
TEST(Select, TablesInEveryMode) {
  const auto meta = [](std::initializer_list<common::MapStr::Entry> e) { return common::MapStr(e); };
  struct Case {
    std::string what;
    common::MapStr meta;
    base::Timestamp ts;
    // The expected index name for each lifecycle mode.
    std::string disabled, enabled, auto_;
  };
  // Two date rules meet here. The default index follows the event's own zone, so kLateEvening
  // gives 2024.03.05, while an "index" in the metadata takes the UTC date, 2024.03.06. The row
  // before 1970 covers the rounding of negative timestamps, which would otherwise land on
  // 1970.01.01.
  const std::vector<Case> cases = {
      {"no metadata: the default index by the stamp", common::MapStr(nullptr), kUTCMorning, "skerry-1.1.1-2024.03.06",
       "skerry-1.1.1", "skerry-1.1.1-2024.03.06"},
      {"the default index renders the stamp in its own zone", common::MapStr(nullptr), kLateEvening,
       "skerry-1.1.1-2024.03.05", "skerry-1.1.1", "skerry-1.1.1-2024.03.05"},
      {"empty metadata", common::MapStr(), kUTCMorning, "skerry-1.1.1-2024.03.06", "skerry-1.1.1",
       "skerry-1.1.1-2024.03.06"},
      {"alias in every mode", meta({{"alias", base::Value("logs-write")}}), kUTCMorning, "logs-write", "logs-write",
       "logs-write"},
      {"an empty alias leaves the choice to the selector, index unused",
       meta({{"alias", base::Value("")}, {"index", base::Value("app")}}), kUTCMorning, "skerry-1.1.1-2024.03.06",
       "skerry-1.1.1", "skerry-1.1.1-2024.03.06"},
      {"index with the UTC date", meta({{"index", base::Value("app")}}), kLateEvening, "app-2024.03.06",
       "app-2024.03.06", "app-2024.03.06"},
      {"index before 1970", meta({{"index", base::Value("old")}}), At(1969, 12, 31, 23, 59, 0), "old-1969.12.31",
       "old-1969.12.31", "old-1969.12.31"},
      {"a numeric index is ignored", meta({{"index", base::Value(std::int64_t{42})}}), kUTCMorning,
       "skerry-1.1.1-2024.03.06", "skerry-1.1.1", "skerry-1.1.1-2024.03.06"},
      {"a numeric alias is ignored", meta({{"alias", base::Value(std::int64_t{42})}, {"index", base::Value("app")}}),
       kLateEvening, "app-2024.03.06", "app-2024.03.06", "app-2024.03.06"},
      {"dotted keys are not resolved", meta({{"x", base::Value(base::ValueMap{{"index", base::Value("app")}})}}),
       kUTCMorning, "skerry-1.1.1-2024.03.06", "skerry-1.1.1", "skerry-1.1.1-2024.03.06"},
  };
  // Has hosts but no index, so the default index is used wherever the alias is not.
  const common::Config out = Output("output.sorvex: {hosts: [h]}");
  // Pairs each mode with a pointer to the member that holds its expected name, so one loop serves
  // the three columns.
  for (const auto& [mode, pick] : std::vector<std::pair<std::string, std::string Case::*>>{
           {"false", &Case::disabled}, {"true", &Case::enabled}, {"auto", &Case::auto_}}) {
    auto s = Support("setup.ilm.enabled: " + mode);
    auto sel = s->BuildSelector(out);
    ASSERT_TRUE(sel) << sel.error().Text();
    for (const Case& c : cases) {
      // Each event gets its own copy of the metadata, so the modes do not share it. Null metadata
      // is passed on as it is, to keep it distinct from an empty map.
      EXPECT_EQ(Select(**sel, Ev(c.ts, c.meta.IsNull() ? c.meta : c.meta.Clone())), c.*pick)
          << mode << ": " << c.what;
    }
  }
}

// Lifecycle use replaces "index" but leaves "indices" alone. An event with a=b matches the rule
// and goes to "special" in each mode; with a=c it falls through to the configured "cfg-c", or to
// the alias when the mode is true.
TEST(Select, IndicesRulesComeFirstInEveryMode) {
  const std::string yaml =
      "output.sorvex:\n"
      "  index: \"cfg-%{[a]}\"\n"
      "  indices:\n"
      "    - index: special\n"
      "      when.equals.a: b\n";
  for (const std::string mode : {"false", "true", "auto"}) {
    auto s = Support("setup.ilm.enabled: " + mode);
    auto sel = s->BuildSelector(Output(yaml));
    ASSERT_TRUE(sel) << sel.error().Text();
    EXPECT_EQ(Select(**sel, Ev(kUTCMorning)), "special") << mode;
    drift::Event other = Ev(kUTCMorning);
    other.fields = common::MapStr{{"a", base::Value("c")}};
    EXPECT_EQ(Select(**sel, other), mode == "true" ? "skerry-1.1.1" : "cfg-c") << mode;
  }
}

// The configured "mine-%{+yyyy}" gives way to the alias, and the log names the setting by its full
// path so that a user can find it.
TEST(Select, EnabledModeReplacesTheConfiguredIndexAndSaysSo) {
  logp::Capture logs;
  auto s = Support("setup.ilm: {enabled: true, rollover_alias: logs-write}");
  auto sel = s->BuildSelector(Output("output.sorvex: {index: \"mine-%{+yyyy}\"}"));
  ASSERT_TRUE(sel) << sel.error().Text();
  EXPECT_EQ(Select(**sel, Ev(kUTCMorning)), "logs-write");
  EXPECT_THAT(logs.Messages(), Contains("Set output.sorvex.index to 'logs-write' as ILM is enabled."));
}

// Two selectors are built before the confirmation and one after it, to show that they read one
// flag and do not copy its value when built.
TEST(Select, AutoModeSwitchesEverySelectorOnceLifecycleUseIsConfirmed) {
  auto s = Support("setup.ilm.enabled: auto");
  auto a = s->BuildSelector(Output("output.sorvex: {index: \"cfg-%{[a]}\"}"));
  auto b = s->BuildSelector(Output("{}"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Select(**a, Ev(kUTCMorning)), "cfg-b");
  EXPECT_EQ(Select(**b, Ev(kUTCMorning)), "skerry-1.1.1-2024.03.06");

  // A server below the default version leaves auto mode off.
  auto old = std::make_shared<Recorder>("6.8.0");
  // With both modes Disabled nothing is written, but Setup still asks whether lifecycle use is
  // possible, which is the part this test needs.
  ASSERT_TRUE(s->MakeManager(idxmgmt::NewFileClientHandler(old), nullptr)->Setup(LoadMode::Disabled, LoadMode::Disabled));
  EXPECT_EQ(Select(**a, Ev(kUTCMorning)), "cfg-b");

  // A second manager on the same supporter asks again, because the negative answer from the older
  // version was not remembered.
  auto r = std::make_shared<Recorder>("7.0.0");
  ASSERT_TRUE(s->MakeManager(idxmgmt::NewFileClientHandler(r), nullptr)->Setup(LoadMode::Disabled, LoadMode::Disabled));
  // The alias replaces the configured format as well as the default index, and it carries no date.
  EXPECT_EQ(Select(**a, Ev(kUTCMorning)), "skerry-1.1.1");
  EXPECT_EQ(Select(**b, Ev(kUTCMorning)), "skerry-1.1.1");
  // Built afterwards: the same shared flag.
  auto c = s->BuildSelector(Output("{}"));
  EXPECT_EQ(Select(**c, Ev(kUTCMorning)), "skerry-1.1.1");
  // Metadata still decides first.
  EXPECT_EQ(Select(**c, Ev(kLateEvening, common::MapStr{{"index", base::Value("app")}})), "app-2024.03.06");
}

// Alternates between two events so that each call has to replace the previous name, first on four
// threads at once and then on one thread while counting allocations.
TEST(Select, SharedBetweenThreadsWithoutAllocating) {
  auto s = Support("setup.ilm.enabled: auto");
  auto sel = s->BuildSelector(Output("{}"));
  ASSERT_TRUE(sel);
  const drift::Event plain = Ev(kUTCMorning);
  const drift::Event indexed = Ev(kLateEvening, common::MapStr{{"index", base::Value("app")}});
  std::vector<std::thread> threads;
  // The workers count mismatches here, and the main thread makes the one assertion after joining
  // them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string out;
      for (int i = 0; i < 2000; ++i) {
        // Odd rounds use the plain event and even rounds the indexed one; the expected name has to
        // follow the same test.
        if (!(*sel)->SelectInto(out, i % 2 ? plain : indexed) ||
            out != (i % 2 ? "skerry-1.1.1-2024.03.06" : "app-2024.03.06")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::string out;
  // The longest name here has 23 characters, so the buffer does not grow while allocations are
  // counted.
  out.reserve(64);
  // These two calls come before the counter so that first-use work, such as filling this thread's
  // date cache, is not counted.
  ASSERT_TRUE((*sel)->SelectInto(out, plain));
  ASSERT_TRUE((*sel)->SelectInto(out, indexed));
  bench::ByteCount count;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE((*sel)->SelectInto(out, plain));
    ASSERT_TRUE((*sel)->SelectInto(out, indexed));
  }
  EXPECT_EQ(count.Bytes(), 0u) << "a warm selector writes into the caller's buffer";
}

// Covers a format with an unclosed brace, a list where a string is expected, and a rule without an
// index. The list fails while the setting is read, before a selector is built from it.
TEST(BuildSelector, Failures) {
  auto s = Support("{}");
  auto bad = s->BuildSelector(Output("output.sorvex: {index: \"%{[a\"}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "missing closing '}' in index");
  auto list = s->BuildSelector(Output("output.sorvex: {index: [a, b]}"));
  EXPECT_FALSE(list);
  auto rule = s->BuildSelector(Output("output.sorvex: {indices: [{mappings: {}}]}"));
  EXPECT_FALSE(rule);
}

// BuildSelector puts the caller's "indices" into a config of its own. The section must keep its
// path afterwards, even when the build fails, and the error must still name the place in the
// user's configuration.
TEST(BuildSelector, LeavesTheOutputSectionAlone) {
  // The unclosed brace makes the build fail after the rules have been handed over, which is the
  // case of interest.
  const common::Config out = Output("output.sorvex: {indices: [{index: \"%{[a\"}]}");
  auto before = out.Child("indices", -1);
  ASSERT_TRUE(before);
  const std::string path = before->Path();
  auto sel = Support("{}")->BuildSelector(out);
  ASSERT_FALSE(sel);
  EXPECT_EQ(out.Child("indices", -1)->Path(), path);
  EXPECT_EQ(path, "output.sorvex.indices");
  EXPECT_THAT(sel.error().Text(), HasSubstr("output.sorvex.indices.0.index"));
}

TEST(Factory, SectionsAndFailures) {
  // Returns the error text, or an empty string when the supporter was built, so an expected ""
  // means success.
  const auto fails = [](std::string_view yaml) {
    auto root = common::NewConfigFrom(std::string(yaml));
    EXPECT_TRUE(root);
    auto s = MakeDefaultSupport(nullptr)(nullptr, AgentInfo(), *root);
    return s ? std::string() : s.error().Text();
  };
  EXPECT_THAT(fails("output: {console: {}, file: {}}"), HasSubstr("more than one namespace configured"));
  // Unquoted, YAML 1.1 reads yes as the boolean true.
  EXPECT_EQ(fails("setup.ilm.enabled: yes"), "");
  // Quoted, the value stays a string and is not accepted as a boolean. The message shows it in
  // lower case.
  EXPECT_THAT(fails("setup.ilm.enabled: 'Yes'"), HasSubstr("ilm.enabled` mode 'yes' is invalid (try auto, true, false)"));
  EXPECT_THAT(fails("setup.template.order: x"), HasSubstr("setup.template.order"));
  EXPECT_THAT(fails("migration.6_to_7.enabled: maybe"), Not(testing::IsEmpty()));
  // A disabled output does not count, so this passes where two active ones fail above.
  EXPECT_EQ(fails("output: {console: {enabled: false}, file: {}}"), "");

  // The last of these three shows that lifecycle use is off unless configured, so it is the
  // template, on by default, that makes the empty configuration enabled. In the second, auto mode
  // is enough by itself.
  EXPECT_TRUE(Support("{}")->Enabled());
  EXPECT_TRUE(Support("setup.template.enabled: false\nsetup.ilm.enabled: auto")->Enabled());
  EXPECT_FALSE(Support("setup.template.enabled: false")->Enabled());
}

TEST(LoadMode, Texts) {
  EXPECT_EQ(String(LoadMode::Unset), "unset");
  EXPECT_EQ(String(LoadMode::Force), "force");
  // The enum has a fixed underlying type, so 7 is a valid value without a name and reaches the
  // numeric fallback.
  EXPECT_EQ(String(static_cast<LoadMode>(7)), "LoadMode(7)");
  // Enabled takes a pointer, so the modes need named variables.
  const LoadMode disabled = LoadMode::Disabled, overwrite = LoadMode::Overwrite;
  EXPECT_FALSE(Enabled(&disabled));
  EXPECT_TRUE(Enabled(&overwrite));
  EXPECT_TRUE(Enabled(nullptr));
}

// Checks each answer VerifySetup can give. The handler is needed to make a manager, but the
// verdict comes from modes and configuration alone.
TEST(Manager, VerifySetup) {
  const std::string both = "";
  struct Case {
    std::string yaml;
    LoadMode tmpl, ilm;
    bool ok;
    std::string warning;
  };
  // Unset follows the configuration: with lifecycle use on, both parts load and there is no
  // warning, while with "{}" only the template does. The third row has lifecycle use enabled but
  // not loaded, which brings its own warning.
  const std::vector<Case> cases = {
      {"setup.ilm.enabled: true", LoadMode::Unset, LoadMode::Unset, true, ""},
      {"setup.ilm.enabled: true", LoadMode::Disabled, LoadMode::Enabled, false,
       "Loading ILM policy and write alias without loading template is not recommended. Check your configuration."},
      {"setup.ilm.enabled: true", LoadMode::Enabled, LoadMode::Disabled, false,
       "Loading template with ILM settings whithout loading ILM policy and alias can lead to issues and is not "
       "recommended. Check your configuration."},
      {"{}", LoadMode::Unset, LoadMode::Unset, false, "ILM policy and write alias loading not enabled. "},
      {"{}", LoadMode::Disabled, LoadMode::Disabled, false,
       "ILM policy and write alias loading not enabled. Template loading not enabled."},
  };
  for (const Case& c : cases) {
    auto m = Support(c.yaml, &ilm::StdSupport)->MakeManager(idxmgmt::NewFileClientHandler(std::make_shared<Recorder>("7.0.0")), nullptr);
    EXPECT_EQ(m->VerifySetup(c.tmpl, c.ilm), std::make_pair(c.ok, c.warning)) << c.yaml << " " << String(c.tmpl);
  }
}

// Each block has its own supporter, recorder and, where used, log capture, so writes and messages
// from one do not count in the next.
TEST(Manager, SetupLoadsWhatTheModesAsk) {
  {
    logp::Capture logs;
    auto r = std::make_shared<Recorder>("7.0.0");
    auto m = Support("setup.template.enabled: false")->MakeManager(idxmgmt::NewFileClientHandler(r), nullptr);
    // Force loads the template although the configuration disables it. Lifecycle use is off, so
    // the body must not mention it.
    ASSERT_TRUE(m->Setup(LoadMode::Force, LoadMode::Disabled));
    ASSERT_EQ(r->writes.size(), 1u) << "forced on";
    EXPECT_EQ(r->writes[0].component, "template");
    EXPECT_THAT(r->writes[0].body, Not(HasSubstr("lifecycle")));
    EXPECT_THAT(logs.Messages(), Contains("Loaded index template."));
  }
  {
    logp::Capture logs;
    auto r = std::make_shared<Recorder>("7.0.0");
    auto m = Support("{}", &ilm::StdSupport)->MakeManager(idxmgmt::NewFileClientHandler(r), nullptr);
    // Forces the lifecycle parts although the configuration does not enable them. The alias step
    // reports success without a write of its own, so the policy is the single entry.
    ASSERT_TRUE(m->Setup(LoadMode::Disabled, LoadMode::Force));
    ASSERT_EQ(r->writes.size(), 1u);
    EXPECT_EQ(r->writes[0].component, "policy");
    EXPECT_EQ(r->writes[0].name, "skerry-1.1.1");
    const auto msgs = logs.Messages();
    EXPECT_THAT(msgs, Contains("ILM policy successfully loaded."));
    EXPECT_THAT(msgs, Contains("Write alias successfully generated."));
    EXPECT_THAT(msgs, Not(Contains("Loaded index template.")));
  }
  {
    // With lifecycle use the template takes the alias's name and pattern and
    // names alias and policy in its settings, keeping a configured name.
    logp::Capture logs;
    auto r = std::make_shared<Recorder>("7.0.0");
    auto m = Support("setup.ilm: {enabled: true, rollover_alias: w}\n"
                     "setup.template.settings.index.lifecycle.name: mine\n")
                 ->MakeManager(idxmgmt::NewFileClientHandler(r), nullptr);
    // Both parts are forced, so the policy comes first and the template second in the recorded
    // writes.
    ASSERT_TRUE(m->Setup(LoadMode::Force, LoadMode::Force));
    ASSERT_EQ(r->writes.size(), 2u);
    EXPECT_EQ(r->writes[0].component, "policy");
    EXPECT_EQ(r->writes[1].name, "w");
    // The expected text includes line breaks and indentation, so a change in how the body is
    // formatted fails here too.
    EXPECT_THAT(r->writes[1].body, HasSubstr("\"index_patterns\": [\n    \"w-*\"\n  ]"));
    EXPECT_THAT(r->writes[1].body, HasSubstr("\"lifecycle\": {\n        \"name\": \"mine\",\n        \"rollover_alias\": \"w\"\n"));
    const auto msgs = logs.Messages();
    EXPECT_THAT(msgs, Contains("Auto ILM enable success."));
    EXPECT_THAT(msgs, Contains("Set setup.template.name to 'w' as ILM is enabled."));
    EXPECT_THAT(msgs, Contains("Set settings.index.lifecycle.rollover_alias in template to w as ILM is enabled."));
    // The configured name "mine" is kept, so the message about setting it must not appear.
    EXPECT_THAT(msgs, Not(Contains(HasSubstr("settings.index.lifecycle.name in template"))));
  }
  {
    auto r = std::make_shared<Recorder>("7.0.0");
    auto m = Support("setup.ilm.enabled: true\nsetup.template.settings.index.lifecycle: text\n")
                 ->MakeManager(idxmgmt::NewFileClientHandler(r), nullptr);
    // Turning off the loading of policy and alias does not skip the lifecycle settings: they still
    // go into the template, and the text value is refused there.
    auto st = m->Setup(LoadMode::Force, LoadMode::Disabled);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "settings.index.lifecycle must be an object");
  }
}

// A handler whose alias already exists.
class AliasExists final : public ClientHandler {
 public:
  base::Result<bool> CheckILMEnabled(ilm::Mode) override { return true; }
  base::Status CreateAlias(const ilm::Alias&) override {
    return base::Unexpected(ilm::MakeError(ilm::ErrAliasAlreadyExists(), std::nullopt, ""));
  }
  base::Status CreateILMPolicy(const ilm::Policy&) override { return {}; }
  // Denies the alias although creating it fails, as happens when another process creates it
  // between the check and the call.
  base::Result<bool> HasAlias(std::string_view) override { return false; }
  base::Result<bool> HasILMPolicy(std::string_view) override { return true; }
  base::Status Load(const tmpl::TemplateConfig&, const drift::Info&, const std::optional<std::string>& fields,
                    bool) override {
    loaded_fields = fields;
    return {};
  }
  // What the last Load received; it shows whether the asset bytes arrive unchanged.
  std::optional<std::string> loaded_fields;
};

TEST(Manager, AnExistingAliasIsNoFailureAndAssetsReachTheLoader) {
  logp::Capture logs;
  auto h = std::make_shared<AliasExists>();
  auto m = Support("setup.ilm.enabled: true")->MakeManager(h, std::make_shared<Assets>(std::string("- key: x\n")));
  // Must succeed although CreateAlias returns an error, since Setup accepts this one reason and
  // logs it.
  ASSERT_TRUE(m->Setup(LoadMode::Enabled, LoadMode::Enabled));
  EXPECT_THAT(logs.Messages(), Contains("Write alias exists already"));
  EXPECT_EQ(h->loaded_fields, std::optional<std::string>("- key: x\n"));
}

}  // namespace
}  // namespace keelson::idxmgmt
