#include "keelson/version/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "keelson/paths/paths.h"

namespace keelson::version {
namespace {

TEST(FormatBuildTimeTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"2026-01-19T09:10:51Z", "2026-01-19 09:10:51 +0000 UTC"},
           Case{"2026-01-19T09:10:51.250Z", "2026-01-19 09:10:51.25 +0000 UTC"},
           Case{"2026-01-19T09:10:51.000Z", "2026-01-19 09:10:51 +0000 UTC"},
           Case{"2026-01-19T09:10:51+02:00", "2026-01-19 09:10:51 +0200 +0200"},
           Case{"0001-01-01T00:00:00Z", "unknown"},
           Case{"", "unknown"},
           Case{"yesterday", "unknown"},
           Case{"2026-13-19T09:10:51Z", "unknown"},
           Case{"2026-01-19 09:10:51", "unknown"},
       }) {
    EXPECT_EQ(FormatBuildTime(c.in), c.want) << c.in;
  }
}

TEST(GetVersionTest, ReadsTheFileUntrimmedEveryCallAndKeepsTheLastOnFailure) {
  const auto dir = std::filesystem::temp_directory_path() / "skerry-version-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string saved = paths::Paths.Home;
  paths::Paths.Home = dir.string();

  EXPECT_EQ(GetVersion(), "1.1.1");
  std::ofstream(dir / ".version") << "7.2.0\n";
  EXPECT_EQ(GetVersion(), "7.2.0\n");
  std::filesystem::remove(dir / ".version");
  EXPECT_EQ(GetVersion(), "7.2.0\n");
  std::ofstream(dir / ".version") << std::string(5000, '9');
  EXPECT_EQ(GetVersion(), "7.2.0\n") << "an oversized file is refused";

  paths::Paths.Home = saved;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keelson::version
