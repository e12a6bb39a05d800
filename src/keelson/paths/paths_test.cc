#include "keelson/paths/paths.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace keelson::paths {
namespace {

TEST(PathsTest, ResolveJoinsRelativePathsUnderTheNamedDirectory) {
  const Path p{.Home = "/opt/skerry", .Config = "/etc/skerry", .Data = "/var/lib/skerry", .Logs = "logs"};
  EXPECT_EQ(p.Resolve("home", "bin/x"), "/opt/skerry/bin/x");
  EXPECT_EQ(p.Resolve("config", "skerry.yml"), "/etc/skerry/skerry.yml");
  EXPECT_EQ(p.Resolve("data", "meta.json"), "/var/lib/skerry/meta.json");
  EXPECT_EQ(p.Resolve("logs", "skerry"), "logs/skerry");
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

}  // namespace
}  // namespace keelson::paths
