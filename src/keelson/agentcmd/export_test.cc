/*
 * Pins the YAML that ExportConfig produces and what reaches a FileClient when templates and
 * policies are set up. The config tests go from YAML text through NewConfigFrom to ExportConfig,
 * and one feeds the result back in to show that only the spelling may change. The index tests run
 * a Manager over a Recorder, which keeps the writes in memory. The sink test goes through
 * NewIdxmgmtClient to a temporary directory and to a string stream. Environment variables stay set
 * for the whole process, so the two config tests use names of their own.
 */
#include "keelson/agentcmd/export.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::agentcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The variable is set before the export, so a reference resolved by mistake would put "leaked"
// into the text. Masking goes by key for password and token, and by content for the URL in hosts,
// where only the password part is replaced: u:pw becomes u:xxxxx. The plain "key: list" and the
// proxy URL without credentials must come through unmasked.
TEST(ExportConfig, ReferencesStayAndSecretsAreMasked) {
  ::setenv("EXPORT_TEST_VAR", "leaked", 1);
  auto cfg = common::NewConfigFrom(std::string(
      "a: ${EXPORT_TEST_VAR}\nb: x${EXPORT_TEST_VAR}y\nc: ${a}\n"
      "output:\n  password: p\n  token: t\n  hosts: [h1, 'http://u:pw@h2:9200']\n  key: list\n"
      "  proxy_url: 'http://proxy:1'\n"
      "processors: [{dissect: {tokenizer: '%{a} %{b}', field: message}}]\n"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto yaml = ExportConfig(*cfg);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  // The whole text is compared, which also pins the layout: map keys come out sorted, so hosts
  // moves ahead of password although it was written after it, while list items keep their order.
  EXPECT_EQ(*yaml,
            "a: ${EXPORT_TEST_VAR}\n"
            "b: x${EXPORT_TEST_VAR}y\n"
            "c: ${a}\n"
            "output:\n"
            "  hosts:\n"
            "    - h1\n"
            "    - \"http://u:xxxxx@h2:9200\"\n"
            "  key: list\n"
            "  password: xxxxx\n"
            "  proxy_url: \"http://proxy:1\"\n"
            "  token: xxxxx\n"
            "processors:\n"
            "  - dissect:\n"
            "      field: message\n"
            "      tokenizer: \"%{a} %{b}\"\n");
  EXPECT_THAT(*yaml, Not(HasSubstr("leaked")));
}

// Whatever form a reference takes, the export gives its text back, so the
// export read again resolves to what the original does.
TEST(ExportConfig, ReferencesKeepTheirDefaultsAndEscapes) {
  ::unsetenv("EXPORT_TEST_UNSET");
  ::setenv("EXPORT_TEST_SET", "v", 1);
  // One line per form. With EXPORT_TEST_SET holding "v" and the other variable unset, c takes its
  // nested default and gives "v", not "inner". In d the ":+" form yields its text only for a set
  // variable, so the two halves give "alt/" and nothing. In e "$$" stands for one dollar and "$}"
  // for a brace that does not close the reference. In j the doubled dollar makes the whole
  // reference plain text.
  const std::string written =
      "a: '${EXPORT_TEST_UNSET:fallback}'\n"
      "b: 'pre-${EXPORT_TEST_UNSET:x}-post'\n"
      "c: '${EXPORT_TEST_UNSET:${EXPORT_TEST_SET:inner}}'\n"
      "d: '${EXPORT_TEST_SET:+alt}/${EXPORT_TEST_UNSET:+alt}'\n"
      "e: 'costs $$5 ${EXPORT_TEST_UNSET:a$}b}'\n"
      "f: '${EXPORT_TEST_UNSET:}'\n"
      "g: '${a}'\n"
      "h: [1, '${EXPORT_TEST_UNSET:2}']\n"
      "i: '$5 and $}'\n"
      "j: '$${EXPORT_TEST_SET}'\n";
  auto cfg = common::NewConfigFrom(written);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto yaml = ExportConfig(*cfg);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_THAT(*yaml, HasSubstr("a: \"${EXPORT_TEST_UNSET:fallback}\"\n"));
  EXPECT_THAT(*yaml, HasSubstr("b: \"pre-${EXPORT_TEST_UNSET:x}-post\"\n"));
  EXPECT_THAT(*yaml, HasSubstr("c: \"${EXPORT_TEST_UNSET:${EXPORT_TEST_SET:inner}}\"\n"));
  EXPECT_THAT(*yaml, HasSubstr("e: \"costs $$5 ${EXPORT_TEST_UNSET:a$}b}\"\n"));
  // A lone reference is written without quotes even though the input had them.
  EXPECT_THAT(*yaml, HasSubstr("g: ${a}\n"));
  // Escaped text with no reference left is written escaped again.
  EXPECT_THAT(*yaml, HasSubstr("i: \"$5 and }\"\n"));
  EXPECT_THAT(*yaml, HasSubstr("j: $${EXPORT_TEST_SET}\n"));

  // Reading the export and exporting it again must give the same text, so one pass already reaches
  // the final spelling.
  auto back = common::NewConfigFrom(*yaml);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << *yaml;
  auto again = ExportConfig(*back);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *yaml);
  // Equal text does not prove equal meaning, so both configurations are also resolved and
  // compared. The literal map after that catches the case where both resolve to the same wrong
  // values.
  base::ValueMap want, got;
  ASSERT_TRUE(cfg->Unpack(&want));
  ASSERT_TRUE(back->Unpack(&got)) << *yaml;
  EXPECT_EQ(base::ToText(base::Value(got)), base::ToText(base::Value(want)));
  EXPECT_EQ(base::ToText(base::Value(got)),
            "map[a:fallback b:pre-x-post c:v d:alt/ e:costs $5 a}b f: g:fallback h:[1 2] i:$5 and } "
            "j:${EXPORT_TEST_SET}]");
}

// Records what was written.
class Recorder final : public idxmgmt::FileClient {
 public:
  // The version text must parse, since the result is dereferenced unchecked. With fail set, a
  // write is refused before it is recorded, so writes stays empty.
  explicit Recorder(std::string version, bool fail = false) : v_(*common::NewVersion(version)), fail_(fail) {}
  common::Version GetVersion() const override { return v_; }
  base::Status Write(std::string_view component, std::string_view name, std::string_view body) override {
    if (fail_) return base::Unexpected("disk full");
    writes.push_back({std::string(component), std::string(name), std::string(body)});
    return {};
  }
  struct W {
    std::string component, name, body;
  };
  std::vector<W> writes;

 private:
  common::Version v_;
  bool fail_;
};

// Builds the manager from settings text the way a command would: config, then support, then a
// manager whose file handler writes to r. The caller shares r and can read its writes after the
// manager is gone. The checks are EXPECT because gtest's ASSERT macros return no value and cannot
// be used in a function that returns one.
std::unique_ptr<idxmgmt::Manager> ManagerOver(std::shared_ptr<Recorder> r, std::string_view yaml,
                                              idxmgmt::ilm::SupportFactory lifecycle) {
  drift::Info info;
  info.drift = info.index_prefix = "skerry";
  info.version = "1.1.1";
  auto cfg = common::NewConfigFrom(std::string(yaml));
  EXPECT_TRUE(cfg) << cfg.error().Text();
  auto support = idxmgmt::MakeDefaultSupport(std::move(lifecycle))(nullptr, info, *cfg);
  EXPECT_TRUE(support) << support.error().Text();
  return (*support)->MakeManager(idxmgmt::NewFileClientHandler(r), std::make_shared<idxmgmt::Assets>(std::nullopt));
}

// The first mode given to Setup governs the template and the second the policy, so Force with
// Disabled must leave exactly one write, of the wanted kind.
TEST(ExportIndex, TemplateAndPolicy) {
  auto r = std::make_shared<Recorder>("7.10.0");
  ASSERT_TRUE(ManagerOver(r, "setup.ilm.enabled: true", &idxmgmt::ilm::StdSupport)
                  ->Setup(idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Disabled));
  ASSERT_EQ(r->writes.size(), 1u);
  EXPECT_EQ(r->writes[0].component, "template");
  EXPECT_EQ(r->writes[0].name, "skerry-1.1.1");
  // The index pattern is the template name with "-*" appended, and the body is indented JSON that
  // ends in a line feed.
  EXPECT_THAT(r->writes[0].body, HasSubstr("\n  \"index_patterns\": [\n    \"skerry-1.1.1-*\"\n  ],"));
  EXPECT_THAT(r->writes[0].body, HasSubstr("\"rollover_alias\": \"skerry-1.1.1\""));
  EXPECT_EQ(r->writes[0].body.back(), '\n');

  // The settings are the same as above and only the lifecycle factory differs, so the missing
  // lifecycle part is due to NoopSupport alone.
  auto r2 = std::make_shared<Recorder>("7.10.0");
  ASSERT_TRUE(ManagerOver(r2, "setup.ilm.enabled: true", &idxmgmt::ilm::NoopSupport)
                  ->Setup(idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Disabled));
  ASSERT_EQ(r2->writes.size(), 1u);
  EXPECT_THAT(r2->writes[0].body, Not(HasSubstr("lifecycle")));

  // The policy is written whatever setup.ilm.enabled says.
  auto r3 = std::make_shared<Recorder>("1.1.1");
  ASSERT_TRUE(ManagerOver(r3, "{}", &idxmgmt::ilm::StdSupport)
                  ->Setup(idxmgmt::LoadMode::Disabled, idxmgmt::LoadMode::Force));
  ASSERT_EQ(r3->writes.size(), 1u);
  EXPECT_EQ(r3->writes[0].component, "policy");
  EXPECT_EQ(r3->writes[0].name, "skerry-1.1.1");
  // ...but a server that cannot hold one is refused once lifecycle use is asked for.
  auto old = std::make_shared<Recorder>("6.5.0");
  EXPECT_EQ(ManagerOver(old, "setup.ilm.enabled: true", &idxmgmt::ilm::StdSupport)
                ->Setup(idxmgmt::LoadMode::Disabled, idxmgmt::LoadMode::Force)
                .error()
                .Text(),
            "Sorvex 6.5.0 does not support ILM");
  EXPECT_TRUE(old->writes.empty());

  // The sink's own text must survive at the end of each message. One manager serves both calls, so
  // a failed template does not keep the policy from being tried.
  auto bad = std::make_shared<Recorder>("7.0.0", true);
  auto m = ManagerOver(bad, "{}", &idxmgmt::ilm::StdSupport);
  EXPECT_EQ(m->Setup(idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Disabled).error().Text(),
            "error loading template: error printing template: disk full");
  EXPECT_EQ(m->Setup(idxmgmt::LoadMode::Disabled, idxmgmt::LoadMode::Force).error().Text(),
            "error printing policy : disk full");
}

TEST(ExportIndex, Sinks) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/export_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // A level below the temporary directory: it does not exist yet and has to be made by the client,
  // and its parent gives the escape attempt below a place that can be checked.
  const std::string dir = std::string(tmpl) + "/out";
  std::ostringstream out;
  // The version text is empty, so the agent version 1.1.1 is used.
  auto c = NewIdxmgmtClient(dir, "", "1.1.1", out);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(out.str(), "Writing to directory " + dir + "\n");
  EXPECT_EQ((*c)->GetVersion().String(), "1.1.1");
  ASSERT_TRUE((*c)->Write("template", "t", "one"));
  // A second write under the same name replaces the first instead of adding to it; otherwise the
  // first line read back would be "one".
  ASSERT_TRUE((*c)->Write("template", "t", "two"));
  std::ifstream in(dir + "/template/t.json");
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "two");
  EXPECT_EQ(fs::status(dir + "/template").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(dir + "/template/t.json").permissions() & fs::perms::all, fs::perms(0640));
  // A name from the settings never leads out of the directory.
  for (const std::string& bad : std::vector<std::string>{"../../escaped", "a/b", "..", ".", "", std::string("a\0b", 3)}) {
    // The last name is built with an explicit length of 3; without it the string would end at the
    // zero byte and be the valid name "a".
    auto w = (*c)->Write("policy", bad, "{}");
    ASSERT_FALSE(w) << bad;
    EXPECT_THAT(w.error().Text(), HasSubstr("cannot write policy ")) << bad;
  }
  // From <dir>/policy, "../../escaped" would land next to dir, in the temporary directory itself.
  // The refusal also leaves no policy directory behind.
  EXPECT_FALSE(fs::exists(std::string(tmpl) + "/escaped.json"));
  EXPECT_FALSE(fs::exists(dir + "/policy"));

  std::ostringstream std_out;
  auto s = NewIdxmgmtClient("", "7.2.0", "1.1.1", std_out);
  ASSERT_TRUE(s);
  // A version that is given wins over the agent version.
  EXPECT_EQ((*s)->GetVersion().String(), "7.2.0");
  ASSERT_TRUE((*s)->Write("policy", "p", "{}\n"));
  // The stream holds the body alone, with no notice like the one for a directory, so the output
  // can be used as it is.
  EXPECT_EQ(std_out.str(), "{}\n");

  // A version file ending in a line feed does not parse.
  EXPECT_THAT(NewIdxmgmtClient("", "", "1.1.1\n", std_out).error().Text(), HasSubstr("Error creating stdout writer: "));
  // The same dir was accepted above, so only the version text "7" can be at fault here. The prefix
  // follows the chosen sink, not the cause.
  EXPECT_THAT(NewIdxmgmtClient(dir, "7", "1.1.1", std_out).error().Text(), HasSubstr("Error creating directory: "));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace keelson::agentcmd
