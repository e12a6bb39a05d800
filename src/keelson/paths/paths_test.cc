/*
 * Checks path resolution, the defaults filled in by InitPaths and the creation of the data
 * directory on the real file system. Most cases use their own Path; the one that changes the
 * process-wide layout resets it at the end, so that later tests start from an empty one.
 */
#include "keelson/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"

namespace keelson::paths {
namespace {

TEST(PathsTest, ResolveJoinsRelativePathsUnderTheNamedDirectory) {
  const Path p{.Home = "/opt/skerry", .Config = "/etc/skerry", .Data = "/var/lib/skerry", .Logs = "logs"};
  EXPECT_EQ(p.Resolve("home", "bin/x"), "/opt/skerry/bin/x");
  EXPECT_EQ(p.Resolve("config", "skerry.yml"), "/etc/skerry/skerry.yml");
  EXPECT_EQ(p.Resolve("data", "meta.json"), "/var/lib/skerry/meta.json");
  EXPECT_EQ(p.Resolve("logs", "skerry"), "logs/skerry");
  // An absolute path wins over the directory of its kind.
  EXPECT_EQ(p.Resolve("logs", "/tmp/abs"), "/tmp/abs");
}

TEST(PathsTest, UnknownFileTypeIsAProgrammingError) {
  const Path p;
  try {
    p.Resolve("cache", "x");
    FAIL() << "no panic";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Unknown file type: cache");
  }
}

TEST(PathsTest, PackageResolveUsesTheProcessWideLayout) {
  Paths.Logs = "/var/log/skerry";
  EXPECT_EQ(Resolve("logs", "skerry"), "/var/log/skerry/skerry");
  Paths = Path{};
}

Path HomeAndData(std::string home, std::string data = "") {
  Path p;
  p.Home = std::move(home);
  p.Data = std::move(data);
  return p;
}

TEST(PathsTest, InitPathsFillsDefaultsAndMakesTheDataDirectory) {
  const auto tmp = std::filesystem::temp_directory_path() / "skerry-paths-test";
  // Remains of an earlier run would hide whether the directory is really created here.
  std::filesystem::remove_all(tmp);
  Path p;
  ASSERT_TRUE(p.InitPaths(HomeAndData(tmp.string())));
  EXPECT_EQ(p.Config, (tmp / "config").string());
  EXPECT_EQ(p.Data, (tmp / "data").string());
  EXPECT_EQ(p.Logs, (tmp / "logs").string());
  // An empty name gives the directory itself, without a trailing slash.
  EXPECT_EQ(p.Resolve("data", ""), p.Data);
  struct stat st {};
  ASSERT_EQ(::stat(p.Data.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(p.String(), "Home path: [" + tmp.string() + "] Config path: [" + p.Config + "] Data path: [" + p.Data +
                            "] Logs path: [" + p.Logs + "]");

  // A given data directory that exists keeps its mode.
  ASSERT_EQ(::chmod(p.Data.c_str(), 0700), 0);
  // The home directory doesn't exist and needn't: the data directory alone is created.
  ASSERT_TRUE(p.InitPaths(HomeAndData("/elsewhere", (tmp / "data").string())));
  ASSERT_EQ(::stat(p.Data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A regular file as the parent makes directory creation fail for every user, root included.
  std::ofstream(tmp / "file") << "x";
  auto st2 = p.InitPaths(HomeAndData(tmp.string(), (tmp / "file" / "d").string()));
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "Failed to create data path " + (tmp / "file" / "d").string() + ": Not a directory");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace keelson::paths
