/*
 * Checks the checkpoint stores on real files in a temporary directory. The round trip shows that
 * ids and texts come back unchanged, and the replacement test looks at the files, links and modes
 * that Store leaves behind. The load cases cover absent, empty, malformed and partly usable files,
 * and the last test blocks the temporary file to show that the stored content survives. Loads
 * mostly go through a new store object, so what they see comes from the disk.
 */
#include "keelson/autodiscover/checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/testing_test.h"
#include "vine/yaml/yaml.h"

namespace keelson::autodiscover {
namespace {

using testing::TempDir;

// A file that cannot be opened reads as an empty text here, so a missing file shows up as a failed
// comparison.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a tree with "paths" and "meta" through LiteralConfig without a source, so its values
// carry no origin.
common::Config Paths(std::vector<std::string> paths, base::ValueMap meta = {}) {
  base::ValueList l;
  for (auto& p : paths) l.emplace_back(p);
  auto c = LiteralConfig(
      base::Value(base::ValueMap{{"paths", base::Value(std::move(l))}, {"meta", base::Value(std::move(meta))}}));
  EXPECT_TRUE(c);
  return *c;
}

TEST(FileCheckpoint, IdsAreLiteralKeysAndValuesStayAsWritten) {
  TempDir dir;
  // The parent directories do not exist yet; Store has to create them.
  const std::string path = dir.path() + "/registry/t/container_cp";
  auto store = NewFileCheckpoint(path);
  ConfigMap m;
  // The dots in this id would split it into nested keys if ids were treated as paths.
  m.emplace("jolokia:10.0.0.1-8778", Paths({"/h/a/.*\\.log$"}, {{"label", base::Value("${SECRET}")}}));
  m.emplace("docker:ns_web.1f2e", Paths({"/h/b/x.log"}, {{"n", base::Value(std::int64_t{3})}}));
  ASSERT_TRUE(store->Store(m));

  auto [back, err] = NewFileCheckpoint(path)->Load();
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(back.size(), 2u);
  ASSERT_TRUE(back.contains("jolokia:10.0.0.1-8778")) << Read(path);
  ASSERT_TRUE(back.contains("docker:ns_web.1f2e"));
  // Nothing expands a text that came from outside.
  auto label = back["jolokia:10.0.0.1-8778"].String("meta.label", -1);
  ASSERT_TRUE(label) << label.error().Text();
  EXPECT_EQ(*label, "${SECRET}");
  auto p = back["jolokia:10.0.0.1-8778"].String("paths", 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/h/a/.*\\.log$");
  // Read back, a configuration names the file as its origin, so it never
  // equals one made from an event.
  EXPECT_FALSE(DeepEqual(back["docker:ns_web.1f2e"], m["docker:ns_web.1f2e"]));
  // Two trees built separately from the same values are equal, which shows that the origin alone
  // made the difference above.
  EXPECT_TRUE(DeepEqual(m["docker:ns_web.1f2e"], Paths({"/h/b/x.log"}, {{"n", base::Value(std::int64_t{3})}})));
}

TEST(FileCheckpoint, ReplacesAtomicallyKeepingOldAndModes) {
  TempDir dir;
  const std::string path = dir.path() + "/registry/t/container_cp";
  // The task's registry directory as the registrar leaves it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Set explicitly because the mode given at creation depends on the umask; Store must narrow 0750
  // to 0700.
  ASSERT_EQ(::chmod(std::filesystem::path(path).parent_path().c_str(), 0750), 0);
  auto store = NewFileCheckpoint(path);
  ASSERT_TRUE(store->Store({{"p:a", Paths({"/a"})}}));
  // The first Store replaces nothing, so there is no old content to keep.
  EXPECT_FALSE(std::filesystem::exists(path + ".old"));
  // Kept for two later checks: the content of ".old" and the byte count.
  const std::string first = Read(path);

  // A stale temporary file, even a link to a file elsewhere, is replaced
  // without touching what it points at.
  const std::string canary = dir.path() + "/canary";
  std::ofstream(canary) << "keep";
  ASSERT_EQ(::symlink(canary.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(store->Store({{"p:a", Paths({"/a"})}, {"p:b", Paths({"/b"})}}));
  // Store unlinks the link itself, so the file it points at is neither truncated nor written.
  EXPECT_EQ(Read(canary), "keep");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(Read(path + ".old"), first);
  auto doc = vine::yaml::Parse(Read(path));
  ASSERT_TRUE(doc && doc->IsMap());
  EXPECT_EQ(doc->AsMap().size(), 2u);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode set when the temporary file was created must still hold after the rotation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The counter adds up both writes, the first content and the one that replaced it, and not just
  // the current file size.
  EXPECT_EQ(store->BytesWritten(), first.size() + Read(path).size());
}

TEST(FileCheckpoint, LoadCases) {
  TempDir dir;
  const std::string path = dir.path() + "/cp";
  {
    // No file has been written yet: the result is an empty map without an error.
    auto [m, err] = NewFileCheckpoint(path)->Load();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(err);
  }
  // Each text is paired with whether Load must fail.
  const std::pair<const char*, bool> cases[] = {
      {"", false},                        // empty: nothing stored, no error
      {"a: [unclosed\n", true},           // not YAML
      {"- a\n- b\n", true},               // not a mapping
      {"x: 1\nz:\n  paths: [/p]\n", false},  // a key that is no tree is skipped
  };
  for (const auto& [text, fails] : cases) {
    // Truncation matters, since every case reuses the same path.
    std::ofstream(path, std::ios::trunc) << text;
    auto [m, err] = NewFileCheckpoint(path)->Load();
    EXPECT_EQ(err.has_value(), fails) << text << (err ? err->Text() : "");
    if (fails) {
      EXPECT_TRUE(m.empty());
      // The error names the file, so that a log line leads to it.
      EXPECT_THAT(err->Text(), ::testing::HasSubstr(path));
    }
  }
  // The file still holds the last case: "x" is a plain number and is skipped, while "z" is a map
  // and is loaded.
  auto [m, err] = NewFileCheckpoint(path)->Load();
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("z"));
}

TEST(FileCheckpoint, FailedTemporaryWriteLeavesTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/cp";
  auto store = NewFileCheckpoint(path);
  ASSERT_TRUE(store->Store({{"p:a", Paths({"/a"})}}));
  const std::string before = Read(path);
  // A directory in the temporary file's place cannot be replaced.
  ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));
  // unlink refuses a directory with an error other than ENOENT, so Store stops before it opens or
  // rotates anything. The file inside also keeps the directory from being removed as an empty one.
  std::ofstream(path + ".tmp/x") << "x";
  auto st = store->Store({{"p:b", Paths({"/b"})}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("failed write configs to tmp file: "));
  // The rotation was never reached, so the earlier content is untouched.
  EXPECT_EQ(Read(path), before);
}

}  // namespace
}  // namespace keelson::autodiscover
