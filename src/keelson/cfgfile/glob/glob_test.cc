/*
 * Exercises the module manager, its sub-commands and the watcher on real files in a temporary
 * directory made anew for each test. Touch creates the files, and Manager reads the directory as
 * it stands at that moment, so a test creates its files first. The tests compare messages, exit
 * statuses and the file names left on disk.
 */
#include "keelson/cfgfile/glob/glob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::cfgfile::glob {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/glob_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name, std::string_view text = "x", bool old = true) {
    std::ofstream(dir_ + "/" + name) << text;
    // An old file is dated 1000 seconds after the epoch. That keeps it below the watcher's time
    // limit after a first scan, so a later change can only come from the set of names.
    if (old) {
      const timespec ts[2] = {{1000, 0}, {1000, 0}};
      ::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), ts, 0);
    }
  }
  GlobManager Manager() {
    auto m = GlobManager::New(dir_ + "/*.yml", ".yml", ".disabled");
    EXPECT_TRUE(m) << m.error().Text();
    return std::move(*m);
  }
  std::string dir_;
};

std::vector<std::string> Names(const std::vector<CfgFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

TEST_F(ModulesTest, ListSortsAndSkipsDirectories) {
  Touch("nginx.yml");
  Touch("apache.yml.disabled");
  Touch("ab.yml");
  Touch("a.yml");
  Touch("B.yml");
  // Matches the glob but is not a regular file, so it must not be listed.
  fs::create_directory(dir_ + "/x.yml");
  auto m = Manager();
  // In byte order the capital B precedes every lower-case letter, and "a" precedes the longer
  // "ab".
  EXPECT_THAT(Names(m.ListEnabled()), ElementsAre("B", "a", "ab", "nginx"));
  std::ostringstream out;
  EXPECT_EQ(ListModules(m, out), 0);
  EXPECT_EQ(out.str(), "Enabled:\nB\na\nab\nnginx\n\nDisabled:\napache\n");
}

TEST_F(ModulesTest, EnableAndDisable) {
  Touch("nginx.yml");
  Touch("apache.yml.disabled");
  Touch("b.yml.disabled");
  auto m = Manager();
  std::ostringstream out, err;
  const std::vector<std::string> apache = {"apache"};
  EXPECT_EQ(EnableModules(m, apache, out, err), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/apache.yml"));
  EXPECT_FALSE(fs::exists(dir_ + "/apache.yml.disabled"));
  // The manager is not reloaded, so this passes only if the first call updated its entry.
  EXPECT_EQ(EnableModules(m, apache, out, err), 0);
  EXPECT_EQ(out.str(), "Enabled apache\nModule apache is already enabled\n");

  out.str("");
  const std::vector<std::string> nginx = {"nginx"};
  EXPECT_EQ(DisableModules(m, nginx, out, err), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/nginx.yml.disabled"));
  EXPECT_EQ(DisableModules(m, nginx, out, err), 0);
  EXPECT_EQ(out.str(), "Disabled nginx\n");
  EXPECT_EQ(err.str(), "Module nginx is already disabled\n");

  out.str("");
  err.str("");
  // nginx was disabled above and is switched back, "unknown" ends the run with status 1, and b is
  // never reached.
  const std::vector<std::string> mixed = {"nginx", "unknown", "b"};
  EXPECT_EQ(EnableModules(m, mixed, out, err), 1);
  EXPECT_EQ(out.str(), "Enabled nginx\nModule unknown doesn't exist!\n");
  EXPECT_TRUE(fs::exists(dir_ + "/b.yml.disabled"));
  EXPECT_EQ(DisableModules(m, std::vector<std::string>{"unknown"}, out, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("Module unknown doesn't exist!\n"));
}

TEST_F(ModulesTest, BothFormsPresentDestroyNothing) {
  Touch("nginx.yml", "enabled");
  Touch("nginx.yml.disabled", "disabled");
  auto m = Manager();
  std::ostringstream out, err;
  // The name resolves to the enabled file, whose rename target is already there, so the rename is
  // refused.
  EXPECT_EQ(DisableModules(m, std::vector<std::string>{"nginx"}, out, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("There was an error disabling module nginx: disable failed: rename "));
  EXPECT_THAT(err.str(), HasSubstr("File exists"));
  EXPECT_TRUE(m.Enabled("nginx"));
  // The text tells the two files apart: "enabled" here would mean the disabled file had been
  // overwritten.
  std::ifstream in(dir_ + "/nginx.yml.disabled");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "disabled");
  EXPECT_FALSE(GlobManager::New(dir_ + "/*.yaml", ".yml", ".disabled"));
  EXPECT_EQ(GlobManager::New(dir_ + "/*.yaml", ".yml", ".disabled").error().Text(),
            "Glob should have the enabledExtension as suffix");
}

TEST_F(ModulesTest, WatcherReportsChanges) {
  Touch("a.yml");
  Touch("b.yml");
  GlobWatcher w(dir_ + "/*.yml");
  auto first = w.Scan();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second);
  EXPECT_THAT(first->first, ElementsAre(dir_ + "/a.yml", dir_ + "/b.yml"));
  // Same names and old dates, so neither the hash nor the time check reports anything.
  EXPECT_FALSE(w.Scan()->second) << "nothing touched";

  Touch("c.yml");
  EXPECT_TRUE(w.Scan()->second) << "added";
  EXPECT_FALSE(w.Scan()->second);
  // The rename keeps the old date and the number of files; only the hash over the names can reveal
  // it.
  fs::rename(dir_ + "/c.yml", dir_ + "/d.yml");
  EXPECT_TRUE(w.Scan()->second) << "renamed";
  // Leaves a and b, the set of the first scan, yet the comparison is with the last scan, which
  // also saw d.
  fs::remove(dir_ + "/d.yml");
  EXPECT_TRUE(w.Scan()->second) << "removed";
  // The names stay the same, so only the fresh modification time can report this one.
  Touch("a.yml", "new content", false);
  EXPECT_TRUE(w.Scan()->second) << "modified just now";

  // An unclosed bracket has to surface as an error, not as an empty match.
  GlobWatcher bad(dir_ + "/[a.yml");
  auto r = bad.Scan();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "syntax error in pattern");
}

}  // namespace
}  // namespace keelson::cfgfile::glob
