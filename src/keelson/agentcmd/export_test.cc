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

TEST(ExportConfig, ReferencesStayAndSecretsAreMasked) {
  ::setenv("EXPORT_TEST_VAR", "leaked", 1);
  auto cfg = common::NewConfigFrom(std::string(
      "a: ${EXPORT_TEST_VAR}\nb: x${EXPORT_TEST_VAR}y\nc: ${a}\noutput:\n  password: p\n  token: t\n  hosts: [h1, h2]\n"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto yaml = ExportConfig(*cfg);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_EQ(*yaml,
            "a: ${EXPORT_TEST_VAR}\n"
            "b: x${EXPORT_TEST_VAR}y\n"
            "c: ${a}\n"
            "output:\n"
            "  hosts:\n"
            "    - xxxxx\n"
            "    - xxxxx\n"
            "  password: xxxxx\n"
            "  token: xxxxx\n");
  EXPECT_THAT(*yaml, Not(HasSubstr("leaked")));
}

// Records what was written.
class Recorder final : public idxmgmt::FileClient {
 public:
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

TEST(ExportIndex, TemplateAndPolicy) {
  idxmgmt::Manager m{"skerry", "1.1.1", idxmgmt::ILMSupport::Std};
  Recorder r("7.10.0");
  ASSERT_TRUE(m.Setup(r, idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Disabled));
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].component, "template");
  EXPECT_EQ(r.writes[0].name, "skerry-1.1.1");
  EXPECT_THAT(r.writes[0].body, HasSubstr("\n  \"index_patterns\": [\n    \"skerry-1.1.1-*\"\n  ],"));
  EXPECT_THAT(r.writes[0].body, HasSubstr("\"rollover_alias\": \"skerry-1.1.1\""));
  EXPECT_EQ(r.writes[0].body.back(), '\n');

  idxmgmt::Manager noilm{"skerry", "1.1.1", idxmgmt::ILMSupport::Noop};
  Recorder r2("7.10.0");
  ASSERT_TRUE(noilm.Setup(r2, idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Force));
  ASSERT_EQ(r2.writes.size(), 1u) << "no policy without lifecycle support";
  EXPECT_THAT(r2.writes[0].body, Not(HasSubstr("lifecycle")));

  Recorder r3("1.1.1");
  ASSERT_TRUE(m.Setup(r3, idxmgmt::LoadMode::Disabled, idxmgmt::LoadMode::Force));
  ASSERT_EQ(r3.writes.size(), 1u);
  EXPECT_EQ(r3.writes[0].component, "policy");
  EXPECT_EQ(r3.writes[0].name, "skerry");

  Recorder bad("7.0.0", true);
  EXPECT_EQ(m.Setup(bad, idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Disabled).error().Text(),
            "error printing template: disk full");
  EXPECT_EQ(m.Setup(bad, idxmgmt::LoadMode::Disabled, idxmgmt::LoadMode::Force).error().Text(),
            "error printing policy : disk full");
}

TEST(ExportIndex, Sinks) {
  char tmpl[] = "/tmp/export_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/out";
  std::ostringstream out;
  auto c = NewIdxmgmtClient(dir, "", "1.1.1", out);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(out.str(), "Writing to directory " + dir + "\n");
  EXPECT_EQ((*c)->GetVersion().String(), "1.1.1");
  ASSERT_TRUE((*c)->Write("template", "t", "one"));
  ASSERT_TRUE((*c)->Write("template", "t", "two"));
  std::ifstream in(dir + "/template/t.json");
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "two");
  EXPECT_EQ(fs::status(dir + "/template").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(dir + "/template/t.json").permissions() & fs::perms::all, fs::perms(0640));

  std::ostringstream std_out;
  auto s = NewIdxmgmtClient("", "7.2.0", "1.1.1", std_out);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->GetVersion().String(), "7.2.0");
  ASSERT_TRUE((*s)->Write("policy", "p", "{}\n"));
  EXPECT_EQ(std_out.str(), "{}\n");

  // A version file ending in a line feed does not parse.
  EXPECT_THAT(NewIdxmgmtClient("", "", "1.1.1\n", std_out).error().Text(), HasSubstr("Error creating stdout writer: "));
  EXPECT_THAT(NewIdxmgmtClient(dir, "7", "1.1.1", std_out).error().Text(), HasSubstr("Error creating directory: "));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace keelson::agentcmd
