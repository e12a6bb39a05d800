/*
 * Runs the module and fileset generators against a real temporary directory and compares the
 * paths, modes and file texts they leave behind. The fixture gives each test its own modules
 * directory and a fixed umask, and removes the directory afterwards. Templates come from testdata
 * in the source tree. The module has to be generated before its fileset, which refuses to run
 * without the module's directory.
 */
#include "marram/generator/module/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testpaths.h"
#include "marram/generator/fileset/fileset.h"
#include "marram/generator/generator.h"

namespace marram::generator {
namespace {

namespace fs = std::filesystem;

std::string Drifts() { return base::testpaths::InSource("src/marram/generator/testdata"); }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text check.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type and keeps the permission bits: a directory's 040750 becomes 0750, a
// regular file's 0100644 becomes 0644.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Generators : public testing::Test {
 protected:
  void SetUp() override {
    // Created modes depend on the process umask. With 022 both 0750 and 0644 come through
    // unchanged, while 077 would turn 0750 into 0700 and fail the comparison.
    old_umask_ = ::umask(022);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/skerry-generate-XXXXXX";
    modules_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(modules_);
  }
  // Every path below the modules path, with its mode.
  std::map<std::string, mode_t> Tree() const {
    // Keyed by relative path, so comparing two trees does not depend on the order in which the
    // directory is walked.
    std::map<std::string, mode_t> out;
    for (const auto& e : fs::recursive_directory_iterator(modules_)) {
      out[fs::relative(e.path(), modules_).string()] = ModeOf(e.path());
    }
    return out;
  }
  fs::path Mod(const std::string& rel) const { return fs::path(modules_) / "module" / "demo" / rel; }

  std::string modules_;
  mode_t old_umask_ = 0;
};

TEST_F(Generators, ModuleThenFileset) {
  ASSERT_TRUE(module::Generate("demo", modules_, Drifts()));
  ASSERT_TRUE(fileset::Generate("demo", "access", modules_, Drifts()));
  // config/config.yml is absent on purpose: the fileset generator renames it after its fileset,
  // here to access.yml.
  const std::map<std::string, mode_t> want{
      {"module", 0750},
      {"module/demo", 0750},
      {"module/demo/_meta", 0750},
      {"module/demo/_meta/fields.yml", 0644},
      {"module/demo/_meta/docs.asciidoc", 0644},
      {"module/demo/_meta/config.yml", 0644},
      {"module/demo/module.yml", 0644},
      {"module/demo/access", 0750},
      {"module/demo/access/_meta", 0750},
      {"module/demo/access/test", 0750},
      {"module/demo/access/config", 0750},
      {"module/demo/access/config/access.yml", 0644},
      {"module/demo/access/ingest", 0750},
      {"module/demo/access/ingest/pipeline.json", 0644},
      {"module/demo/access/manifest.yml", 0644},
  };
  EXPECT_EQ(Tree(), want);
  // Placeholders: both of the module's replaced; others kept as written.
  EXPECT_EQ(Read(Mod("_meta/fields.yml")),
            "- key: demo\n  title: \"demo\"\n  description: >\n    demo module; {modules} and {fileset} stay as written.\n"
            "  fields:\n    - name: demo\n      type: group\n      fields:\n");
  EXPECT_EQ(Read(Mod("module.yml")), "dashboards:\n- id: demo-access\n  file: demo-access.json\n");
  EXPECT_NE(Read(Mod("access/manifest.yml")).find("input: config/access.yml"), std::string::npos);
  EXPECT_NE(Read(Mod("access/ingest/pipeline.json")).find("parsing demo access logs"), std::string::npos);
  EXPECT_NE(Read(Mod("access/config/access.yml")).find("{{ range $i, $path := .paths }}"), std::string::npos);

  // Existing targets are refused, and nothing changes.
  std::ofstream(Mod("module.yml"), std::ios::app) << "# mine\n";
  // Tree sees only paths and modes, so the line just added to module.yml is what would reveal a
  // rewritten file.
  const auto before = Tree();
  auto again = module::Generate("demo", modules_, Drifts());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "module already exists: demo");
  auto fs_again = fileset::Generate("demo", "access", modules_, Drifts());
  ASSERT_FALSE(fs_again);
  EXPECT_EQ(fs_again.error().Text(), "fileset already exists: access");
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Read(Mod("module.yml")), "dashboards:\n- id: demo-access\n  file: demo-access.json\n# mine\n");
}

TEST_F(Generators, Failures) {
  auto no_module = fileset::Generate("demo", "access", modules_, Drifts());
  ASSERT_FALSE(no_module);
  EXPECT_EQ(no_module.error().Text(), "module does not exist, please create module first by create-module command");

  // A module without module.yml: the fileset is written, the append fails.
  fs::create_directories(Mod(""));
  // The append comes last, after the templates are copied and config.yml is renamed, which is why
  // access.yml is expected to exist despite the error.
  auto no_yml = fileset::Generate("demo", "access", modules_, Drifts());
  ASSERT_FALSE(no_yml);
  EXPECT_EQ(no_yml.error().Text().substr(0, 28), "cannot append template: open");
  EXPECT_TRUE(fs::exists(Mod("access/config/access.yml")));
  EXPECT_FALSE(fs::exists(Mod("access/config/config.yml")));

  // The modules directory doubles as the template root here. It exists but has no scripts/module
  // below it, so reading the first template fails.
  auto no_templates = module::Generate("other", modules_, modules_);
  ASSERT_FALSE(no_templates);
  EXPECT_EQ(no_templates.error().Text().substr(0, 22), "cannot read template: ");
}

TEST(GeneratorHelpers, JoinClean) {
  // Joined, the parts read /a//b//./c/../d; the doubled separators and the dot vanish, and ".."
  // takes c away.
  EXPECT_EQ(JoinClean({"/a//b/", "./c", "../d"}), "/a/b/d");
  EXPECT_EQ(JoinClean({"rel", "", "x"}), "rel/x");
}

}  // namespace
}  // namespace marram::generator
