/*
 * Checks the ILM set-up through its public functions: configuration and its errors, the choice of
 * supporter, the file handler's version rules and output, and the manager's policy and cache
 * decisions. Two doubles replace the outside world: a file client with a fixed version that
 * records its writes, and a client handler that counts calls and gives adjustable answers. The
 * cache test swaps the process-wide clock and must put it back before it ends.
 */
#include "keelson/idxmgmt/ilm/ilm.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::idxmgmt::ilm {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// With these values the default alias and policy name both come out as "skerry-1.1.1", which the
// tests below expect.
drift::Info AgentInfo() {
  drift::Info info;
  info.drift = info.index_prefix = "skerry";
  info.version = "1.1.1";
  return info;
}

// For yaml that parses: EXPECT_TRUE records a failure without returning, so the result is
// dereferenced either way.
common::Config Section(std::string_view yaml) {
  auto cfg = common::NewConfigFrom(std::string(yaml));
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return *cfg;
}

class Recorder final : public FileClient {
 public:
  explicit Recorder(std::string_view version) : v_(common::MustNewVersion(version)) {}
  common::Version GetVersion() const override { return v_; }
  base::Status Write(std::string_view component, std::string_view name, std::string_view body) override {
    // The arguments are views that need not outlive the call, so each is copied into a string.
    writes.push_back({std::string(component), std::string(name), std::string(body)});
    return {};
  }
  struct W {
    std::string component, name, body;
  };
  std::vector<W> writes;

 private:
  common::Version v_;
};

// Counts availability questions and answers true.
class Counting final : public ClientHandler {
 public:
  base::Result<bool> CheckILMEnabled(Mode) override {
    ++checks;
    return answer;
  }
  base::Status CreateAlias(const Alias&) override { return {}; }
  base::Status CreateILMPolicy(const Policy&) override {
    ++created;
    return {};
  }
  base::Result<bool> HasAlias(std::string_view) override { return false; }
  base::Result<bool> HasILMPolicy(std::string_view) override {
    // Counted apart from created, so a test can tell a policy that was looked up from one that was
    // written.
    ++asked;
    return has_policy;
  }
  int checks = 0, created = 0, asked = 0;
  // Tests change these between calls; the managers share the handler and see the new answer at
  // once.
  bool answer = true, has_policy = false;
};

// "{}" sets no mode and must keep the default, Disabled. 'YES' is the one refused case, since only
// the spellings listed in Unpack count.
TEST(Mode, FromTextInAnyCase) {
  struct Case {
    std::string yaml;
    std::optional<Mode> mode;
  };
  for (const Case& c : std::vector<Case>{{"enabled: AUTO", Mode::Auto},
                                         {"enabled: auto", Mode::Auto},
                                         {"enabled: TRUE", Mode::Enabled},
                                         {"enabled: True", Mode::Enabled},
                                         {"enabled: 1", Mode::Enabled},
                                         {"enabled: 't'", Mode::Enabled},
                                         {"enabled: false", Mode::Disabled},
                                         {"enabled: 0", Mode::Disabled},
                                         {"{}", Mode::Disabled},
                                         {"enabled: 'YES'", std::nullopt}}) {
    // Fresh for each case, so a mode set by one cannot hide a failure in the next.
    Config cfg = DefaultConfig(AgentInfo());
    auto st = Section(c.yaml).Unpack(&cfg);
    if (c.mode) {
      ASSERT_TRUE(st) << c.yaml << ": " << st.error().Text();
      EXPECT_EQ(cfg.mode.value, *c.mode) << c.yaml;
    } else {
      ASSERT_FALSE(st) << c.yaml;
      // The input was 'YES'; the message shows it lower-cased.
      EXPECT_THAT(st.error().Text(), HasSubstr("ilm.enabled` mode 'yes' is invalid (try auto, true, false)"));
    }
  }
}

TEST(Support, DefaultsAndValidation) {
  // An empty section leaves the mode Disabled, so this takes the no-op path.
  auto noop = DefaultSupport(nullptr, AgentInfo(), common::Config());
  ASSERT_TRUE(noop);
  EXPECT_EQ((*noop)->GetMode(), Mode::Disabled);
  EXPECT_EQ((*noop)->GetAlias().Name, "");
  // The null handler is fine because the no-op supporter ignores it.
  EXPECT_FALSE((*noop)->MakeManager(nullptr)->EnsurePolicy(false));
  auto ensure = (*noop)->MakeManager(nullptr)->EnsureAlias();
  ASSERT_FALSE(ensure);
  EXPECT_TRUE(ErrReason(ensure.error())->SameAs(ErrOpNotAvailable()));
  EXPECT_EQ(ensure.error().Text(), "operation not available");

  // Only the mode is given, so the alias, pattern, policy name and body checked below are all
  // defaults.
  auto std_ = DefaultSupport(nullptr, AgentInfo(), Section("enabled: auto"));
  ASSERT_TRUE(std_);
  EXPECT_EQ((*std_)->GetMode(), Mode::Auto);
  EXPECT_EQ((*std_)->GetAlias().Name, "skerry-1.1.1");
  EXPECT_EQ((*std_)->GetAlias().Pattern, "{now/d}-000001");
  EXPECT_EQ((*std_)->GetPolicy().Name, "skerry-1.1.1");
  EXPECT_EQ((*std_)->GetPolicy().Body, DefaultPolicy());

  // The mode is still Disabled here, yet StdSupport renders the name: it does not look at the mode
  // to choose a supporter.
  auto named = StdSupport(nullptr, AgentInfo(), Section("policy_name: \"p-%{[agent.name]}-%{[observer.version]}\""));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->GetPolicy().Name, "p-skerry-1.1.1");
  // The event holds no field "nope", so rendering fails and no supporter is made.
  auto unnamed = StdSupport(nullptr, AgentInfo(), Section("policy_name: \"%{[nope]}\""));
  ASSERT_FALSE(unnamed);
  EXPECT_THAT(unnamed.error().Text(), HasSubstr("failed to read ilm policy name: "));

  // The alias rule of Config::Validate surfaces while the section is read; two lines on, the same
  // empty alias passes because ILM is disabled.
  auto empty = DefaultSupport(nullptr, AgentInfo(), Section("{enabled: true, rollover_alias: ''}"));
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Text(), HasSubstr("rollover_alias must be set when ILM is not disabled"));
  EXPECT_TRUE(DefaultSupport(nullptr, AgentInfo(), Section("{enabled: false, rollover_alias: ''}")));
}

TEST(Support, PolicyFile) {
  const std::string dir = ::testing::TempDir() + "ilm_policy_test";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/policy.json";
  // The number is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so it
  // checks that large integers survive decoding. The temporary stream closes at the end of the
  // statement, which puts the text on disk before it is read.
  std::ofstream(path) << R"({"policy": {"phases": {"delete": {"min_age": "7d", "n": 18446744073709551615}}}})";
  auto s = StdSupport(nullptr, AgentInfo(), Section("policy_file: " + path));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->GetPolicy().Body.GetValue("policy.phases.delete.min_age")->AsString(), "7d");
  EXPECT_EQ((*s)->GetPolicy().Body.GetValue("policy.phases.delete.n")->AsUint(), 18446744073709551615ULL);
  // value_or(true) turns a failed lookup into a test failure instead of letting it pass as "no
  // such key".
  EXPECT_FALSE((*s)->GetPolicy().Body.HasKey("policy.phases.hot").value_or(true)) << "the file replaces the body whole";

  auto missing = StdSupport(nullptr, AgentInfo(), Section("policy_file: " + dir + "/none.json"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("failed to read policy file '" + dir + "/none.json': "));

  // Opening the stream again truncates the file. A list is valid JSON, so it gets through the
  // decoder and is refused only because the top level is not a map.
  std::ofstream(path) << "[1, 2]";
  auto list = StdSupport(nullptr, AgentInfo(), Section("policy_file: " + path));
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Text(), HasSubstr("failed to decode policy file '" + path + "': "));
  std::filesystem::remove_all(dir);
}

// 6.6.0 appears in two modes on purpose: supported, so Enabled gives true, but below 7.0.0, so
// Auto gives false. 6.5.9 and 6.5.0 fall under the minimum, where Auto gives false and Enabled an
// error.
TEST(FileClientHandler, VersionGates) {
  struct Case {
    std::string version;
    Mode mode;
    std::optional<bool> answer;  // none: an error
  };
  for (const Case& c : std::vector<Case>{{"6.5.9", Mode::Auto, false},
                                         {"6.6.0", Mode::Auto, false},
                                         {"7.0.0", Mode::Auto, true},
                                         {"6.6.0", Mode::Enabled, true},
                                         {"7.0.0-rc1", Mode::Enabled, true},
                                         {"6.5.0", Mode::Enabled, std::nullopt},
                                         {"7.0.0", Mode::Disabled, false}}) {
    auto h = NewFileClientHandler(std::make_shared<Recorder>(c.version));
    auto r = h->CheckILMEnabled(c.mode);
    if (c.answer) {
      ASSERT_TRUE(r) << c.version;
      EXPECT_EQ(*r, *c.answer) << c.version << " " << static_cast<int>(c.mode);
    } else {
      ASSERT_FALSE(r);
      // The version can be spelled out because only the 6.5.0 case expects an error.
      EXPECT_EQ(r.error().Text(), "Sorvex 6.5.0 does not support ILM");
      EXPECT_TRUE(r.error().Is(ErrSVXVersionNotSupported()));
    }
  }
}

TEST(FileClientHandler, PolicyBodyInKeyOrder) {
  auto r = std::make_shared<Recorder>("7.0.0");
  // The mode stays Disabled, but EnsurePolicy never consults it; only Enabled does.
  auto s = StdSupport(nullptr, AgentInfo(), common::Config());
  ASSERT_TRUE(s);
  auto m = (*s)->MakeManager(NewFileClientHandler(r));
  // Overwriting skips the lookup, so exists stays true and the result is false although one
  // document is written.
  auto created = m->EnsurePolicy(true);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(*created) << "an overwrite reports nothing created";
  ASSERT_EQ(r->writes.size(), 1u);
  EXPECT_EQ(r->writes[0].component, "policy");
  EXPECT_EQ(r->writes[0].name, "skerry-1.1.1");
  // max_age comes first although DefaultPolicy puts max_size first, so the order is that of the
  // keys, not of insertion. The last newline is the one CreateILMPolicy adds.
  EXPECT_EQ(r->writes[0].body,
            "{\n  \"policy\": {\n    \"phases\": {\n      \"hot\": {\n        \"actions\": {\n          \"rollover\": {\n"
            "            \"max_age\": \"30d\",\n            \"max_size\": \"50gb\"\n          }\n        }\n      }\n"
            "    }\n  }\n}\n");
  // HasAlias answers false and CreateAlias does nothing, so this succeeds without another write.
  EXPECT_TRUE(m->EnsureAlias());
}

TEST(Manager, EnsurePolicyAsksOnlyWhenItMust) {
  {
    // The inner block limits the capture to this first part of the test.
    logp::Capture logs;
    auto h = std::make_shared<Counting>();
    auto s = StdSupport(nullptr, AgentInfo(), Section("{check_exists: false}"));
    ASSERT_TRUE((*s)->MakeManager(h)->EnsurePolicy(false));
    // Neither count can be negative, so a zero sum means both are zero.
    EXPECT_EQ(h->created + h->asked, 0) << "nothing asked, nothing written";
    EXPECT_THAT(logs.Messages(), Contains("do not generate ilm policy: exists=true, overwrite=false"));
  }
  // With the defaults, check_exists is on and overwrite off: one lookup says the policy is
  // missing, one write follows, and the result is true.
  auto h = std::make_shared<Counting>();
  auto s = StdSupport(nullptr, AgentInfo(), common::Config());
  auto created = (*s)->MakeManager(h)->EnsurePolicy(false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(h->asked, 1);
  EXPECT_EQ(h->created, 1);
  // Now the lookup finds the policy, so the second run returns false and created stays at 1.
  h->has_policy = true;
  EXPECT_FALSE(*(*s)->MakeManager(h)->EnsurePolicy(false));
  EXPECT_EQ(h->created, 1);
}

TEST(Manager, AvailabilityIsCachedFor300Seconds) {
  // A time the test moves by hand, so 300 s pass without waiting. The lambda holds now by
  // reference and sees every step.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  SetClockForTesting([&] { return now; });
  auto h = std::make_shared<Counting>();
  auto s = StdSupport(nullptr, AgentInfo(), Section("enabled: auto"));
  auto m = (*s)->MakeManager(h);
  EXPECT_TRUE(*m->Enabled());
  // At 299 s the answer still comes from the cache, so checks stays at 1.
  now += std::chrono::seconds(299);
  EXPECT_TRUE(*m->Enabled());
  EXPECT_EQ(h->checks, 1);
  // Exactly 300 s after the first answer the cache no longer holds, and the handler is asked a
  // second time.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(*m->Enabled());
  EXPECT_EQ(h->checks, 2);
  // A fresh manager has a fresh cache.
  EXPECT_TRUE(*(*s)->MakeManager(h)->Enabled());
  EXPECT_EQ(h->checks, 3);

  // Enabled mode and a server saying no: a failure, never cached.
  auto e = StdSupport(nullptr, AgentInfo(), Section("enabled: true"));
  auto em = (*e)->MakeManager(h);
  h->answer = false;
  auto no = em->Enabled();
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "ILM is disabled in Sorvex");
  EXPECT_TRUE(ErrReason(no.error())->SameAs(ErrSVXILMDisabled()));
  // The clock has not moved, so a cached refusal would still be returned here; success shows that
  // the failure was not kept.
  h->answer = true;
  EXPECT_TRUE(*em->Enabled());
  // Needed before the test returns: the installed lambda refers to the local now, and later
  // managers would call it after now is gone.
  SetClockForTesting(nullptr);
}

// An empty message falls back to the kind's text, a given one replaces it, and the cause follows
// in both cases.
TEST(Error, Texts) {
  const base::Error cause("boom");
  EXPECT_EQ(MakeError(ErrRequestFailed(), std::nullopt, "").Text(), "request failed");
  EXPECT_EQ(MakeError(ErrRequestFailed(), cause, "").Text(), "request failed: boom");
  const base::Error e = MakeError(ErrAliasCreateFailed(), cause, "alias x");
  EXPECT_EQ(e.Text(), "alias x: boom");
  // The kind is still found under an outer error, while the plain cause, not made by MakeError,
  // has none.
  EXPECT_TRUE(ErrReason(base::Error("wrapped", e))->SameAs(ErrAliasCreateFailed()));
  EXPECT_FALSE(ErrReason(cause));
}

}  // namespace
}  // namespace keelson::idxmgmt::ilm
