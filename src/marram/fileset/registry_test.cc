/*
 * Builds registries from YAML module sections over a fixture tree and checks which modules and
 * filesets come out, with which variables, and with which error texts or log messages. Most tests
 * go through Build, which names the module directory itself. The tests of NewModuleRegistry set
 * the global Paths.Home first, because the directory is derived from it. The fixture tree must
 * hold demo, nginx, apache and old for the expected strings to match.
 */
#include "marram/fileset/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/testpaths.h"
#include "keelson/common/flags.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/logp/capture.h"
#include "keelson/paths/paths.h"

namespace marram::fileset {
namespace {

namespace fs = std::filesystem;
namespace common = keelson::common;

std::string FixtureHome() { return base::testpaths::InPackage("testdata"); }
std::string FixtureModules() { return FixtureHome() + "/module"; }

// Parses one module section. A parse error is recorded with EXPECT_TRUE, since ASSERT_TRUE can't
// be used in a function that returns a value.
common::Config Section(std::string_view yaml) {
  auto c = common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// -M arguments as the flag collects them.
common::Config MFlags(std::initializer_list<const char*> args) {
  auto flag = common::NewSettingsFlag(common::NewConfig());
  for (const char* a : args) EXPECT_TRUE(flag->Set(a)) << a;
  return flag->Config();
}

// Runs the same two steps for most tests: parse the flag values, then build with the fixed version
// 7.5.0. An error of either step comes back as the one Result, so a test needn't know which step
// refused the input.
base::Result<ModuleRegistry> Build(std::initializer_list<std::string_view> sections, std::string_view modules = "",
                                   common::Config m = {}) {
  std::vector<common::Config> list;
  for (auto s : sections) list.push_back(Section(s));
  auto cli = ParseModulesCLIConfig(modules, m);
  if (!cli) return base::Unexpected(cli.error());
  return ModuleRegistry::NewWithCLI(FixtureModules(), list, *cli, "7.5.0");
}

// Gives the variable as printed text, so a number and a string compare alike: an override of 2 is
// checked as "2".
std::string VarOf(const ModuleRegistry& r, const std::string& module, const std::string& fileset,
                  const std::string& var) {
  return base::Sprintf("%v", r.Modules().at(module).at(fileset)->Vars().at(var));
}

TEST(ModuleRegistry, EnablesModulesAndFilesets) {
  auto r = Build({"module: demo", "module: nginx"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->InfoString(), "demo (access), nginx (access, error)");
  EXPECT_EQ(r->ModuleNames(), (std::vector<std::string>{"demo", "nginx"}));
  EXPECT_FALSE(r->Empty());

  // The first section switches off one fileset, the second a whole module; a module that is off
  // leaves no trace in the info string.
  auto off = Build({"module: nginx\naccess: {enabled: false}", "module: demo\nenabled: false"});
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->InfoString(), "nginx (error)");

  // Of two sections for one module, the last decides.
  auto twice = Build({"module: nginx\nerror.enabled: false", "module: nginx\naccess.enabled: false"});
  // Were the two sections merged, both filesets would be off. Access alone is off, so the first
  // section's error.enabled has no effect.
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_EQ(twice->InfoString(), "nginx (error)");

  // The modules flag adds modules, also one whose section is off.
  auto flag = Build({"module: nginx\nenabled: false"}, "nginx,apache");
  // The flag lists nginx before apache, yet the info string comes out in name order.
  ASSERT_TRUE(flag) << flag.error().Text();
  EXPECT_EQ(flag->InfoString(), "apache (access), nginx (access, error)");

  // No sections and no flag give an empty registry, not an error.
  auto none = Build({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(none->InfoString(), "");
}

TEST(ModuleRegistry, InputConfigsNameTheirPipelines) {
  auto r = Build({"module: demo\naccess:\n  var.x: user\n  input:\n    close_eof: true"});
  ASSERT_TRUE(r) << r.error().Text();
  auto cfgs = r->GetInputConfigs();
  ASSERT_TRUE(cfgs) << cfgs.error().Text();
  ASSERT_EQ(cfgs->size(), 1u);
  // The name is joined from the version given by Build, the module and the fileset: 7.5.0, demo
  // and access.
  EXPECT_EQ(*cfgs->at(0).String("pipeline", -1), "marram-7.5.0-demo-access-pipeline");
  EXPECT_EQ(*cfgs->at(0).String("x", -1), "user");
  EXPECT_EQ(*cfgs->at(0).Bool("close_eof", -1), true);
}

TEST(ModuleRegistry, OverridesFromTheCommandLine) {
  auto r = Build({"module: demo", "module: nginx\naccess.var.x: configured"}, "",
                 MFlags({"*.*.var.x=1", "demo.access.var.x=2", "nginx.*.var.y=3"}));
  ASSERT_TRUE(r) << r.error().Text();
  // Both the wildcard and demo.access set x for demo, and the more specific 2 wins. For nginx the
  // wildcard's 1 replaces the "configured" of the section, so the command line beats the
  // configuration.
  EXPECT_EQ(VarOf(*r, "demo", "access", "x"), "2");
  EXPECT_EQ(VarOf(*r, "nginx", "access", "x"), "1");
  EXPECT_EQ(VarOf(*r, "nginx", "error", "x"), "1");
  EXPECT_EQ(VarOf(*r, "nginx", "error", "y"), "3");
  // The nginx.* override must not leak into another module.
  EXPECT_EQ(r->Modules().at("demo").at("access")->Vars().count("y"), 0u);

  // An override can switch a fileset off.
  auto off = Build({"module: nginx"}, "", MFlags({"nginx.error.enabled=false"}));
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->InfoString(), "nginx (access)");

  // The first argument names no fileset, the second no setting below the fileset; both are refused
  // with the same message.
  for (const char* bad : {"demo=1", "demo.access=1"}) {
    auto e = Build({"module: demo"}, "", MFlags({bad}));
    ASSERT_FALSE(e) << bad;
    // 53 is the length of the expected prefix, with its trailing blank; the text after it is left
    // unchecked.
    EXPECT_EQ(e.error().Text().substr(0, 53), "-M flags must be prefixed by the module and fileset: ") << bad;
  }
}

TEST(ModuleRegistry, RefusedSettings) {
  // A section that must be refused, and the start of the error it must give.
  struct Case {
    const char* section;
    const char* want;
  } cases[] = {
      {"module: nginx\nfoo: {}", "Fileset nginx/foo is configured but doesn't exist"},
      {"module: nginx\nfoo.var.a: 1", "Fileset nginx/foo is configured but doesn't exist"},
      {"enabled: true", "Error unpacking module config: "},
      {"module: nginx\naccess: 1", "Error unpacking module config: error creating config from fileset nginx/access: "},
      {"module: nginx\naccess: {enabled: [1]}",
       "Error unpacking module config: error creating config from fileset nginx/access: error unpacking configuration"},
      {"module: absent", "Error getting filesets for module absent: "},
  };
  for (const auto& c : cases) {
    auto r = Build({c.section});
    ASSERT_FALSE(r) << c.section;
    EXPECT_EQ(r.error().Text().substr(0, std::string(c.want).size()), c.want) << c.section;
  }
  // The same unknown fileset that is refused above is accepted once it is switched off.
  auto off = Build({"module: nginx\nfoo: {enabled: false}"});
  EXPECT_TRUE(off) << off.error().Text();
}

TEST(ModuleRegistry, MovedModule) {
  // Must exist before Build runs, or the warning logged during the build would not be captured.
  keelson::logp::Capture logs;
  auto r = Build({"module: old"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->InfoString(), "nginx (access, error)");
  int warnings = 0;
  for (const auto& m : logs.Messages()) {
    warnings += m == "Using old name 'old' for module 'nginx', please update your configuration";
  }
  // One warning for the module, although two filesets are loaded through the old name.
  EXPECT_EQ(warnings, 1);
}

TEST(ModuleRegistry, ModuleDirectoryFromTheHomePath) {
  // Paths.Home is global and is not restored here, so a test that depends on it has to set it
  // itself. Build is unaffected, as it passes the directory explicitly.
  keelson::paths::Paths.Home = FixtureHome();
  auto r = NewModuleRegistry({Section("module: demo")}, "7.5.0", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->InfoString(), "demo (access)");
  // Sub-directories without a manifest are no filesets.
  auto demo = r->ModuleFilesets("demo");
  ASSERT_TRUE(demo) << demo.error().Text();
  EXPECT_EQ(*demo, std::vector<std::string>{"access"});
  auto old = r->ModuleFilesets("old");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(*old, (std::vector<std::string>{"access", "error"}));

  // An existing fixture path serves as a home that has no module directory below it.
  const std::string missing_home = FixtureHome() + "/module/demo/_meta";
  keelson::paths::Paths.Home = missing_home;
  keelson::logp::Capture logs;
  auto empty = NewModuleRegistry({Section("module: demo")}, "", false);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Empty());
  EXPECT_TRUE(empty->ModuleNames().empty());
  EXPECT_EQ(empty->InfoString(), "");
  // With the directory missing, building the registry succeeds, but asking it for a module's
  // filesets fails.
  EXPECT_FALSE(empty->ModuleFilesets("demo"));
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"Not loading modules. Module directory not found: " + missing_home + "/module"});
}

// A plain string flag: Set accepts any text and keeps the last one, which String hands back.
class TextFlag final : public common::flagset::Value {
 public:
  base::Status Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }

 private:
  std::string v_;
};

// With init the registry reads the process's flags, as the command line
// set them.
TEST(ModuleRegistry, InitReadsTheProcessFlags) {
  auto& fs = common::flagset::CommandLine();
  // The flag set belongs to the process, so each flag is added just when it isn't there yet; a
  // repeated run of this test in one process finds them already registered.
  if (fs.Lookup("modules") == nullptr) fs.Var(std::make_shared<TextFlag>(), "modules", "");
  if (fs.Lookup("M") == nullptr) common::SettingFlag(&fs, "M", "");
  ASSERT_TRUE(fs.Set("modules", "apache"));
  ASSERT_TRUE(fs.Set("M", "*.*.var.x=5"));
  keelson::paths::Paths.Home = FixtureHome();
  auto r = NewModuleRegistry({Section("module: demo")}, "", true);
  ASSERT_TRUE(r) << r.error().Text();
  // Apache comes from the modules flag and demo from the section, and the wildcard override
  // reaches both.
  EXPECT_EQ(r->InfoString(), "apache (access), demo (access)");
  EXPECT_EQ(VarOf(*r, "apache", "access", "x"), "5");
  EXPECT_EQ(VarOf(*r, "demo", "access", "x"), "5");
  // Without init they play no part.
  auto plain = NewModuleRegistry({Section("module: demo")}, "", false);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->InfoString(), "demo (access)");
  // The flags are still set at this point, so the "0" shows that init=false ignores them and
  // leaves x at its unoverridden value.
  EXPECT_EQ(VarOf(*plain, "demo", "access", "x"), "0");
}

}  // namespace
}  // namespace marram::fileset
