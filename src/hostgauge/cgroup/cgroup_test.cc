/*
 * Checks the line parser on literal text, then the file reader on a made-up root directory and on
 * the running process. The made-up root makes the path and the error text predictable.
 */
#include "hostgauge/cgroup/cgroup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/syserror.h"

namespace hostgauge::cgroup {
namespace {

TEST(CgroupPaths, Lines) {
  // "5:a:b:c" has four parts and "garbage" one, so both are skipped without an error; the second
  // "memory" line replaces the first.
  const CgroupPaths p = ParseCgroupPaths(
      "4:cpu,cpuacct:/docker/abc\n"
      "0::/init.scope\n"
      "5:a:b:c\n"
      "6:memory:/first\n"
      "7:memory:/second\n"
      "garbage\n");
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.paths, (PathList{{"cpu", "/docker/abc"},
                               {"cpuacct", "/docker/abc"},
                               {"", "/init.scope"},
                               {"memory", "/second"}}));

  // The line is 5 + 65536 = 65541 bytes without its newline, over the limit of 65536. "y" before
  // it is kept and "z" after it is not reached.
  const std::string long_line = "1:x:/" + std::string(64 * 1024, 'a') + "\n";
  const CgroupPaths cut = ParseCgroupPaths("2:y:/kept\n" + long_line + "3:z:/never\n");
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.paths, (PathList{{"y", "/kept"}}));
}

TEST(CgroupPaths, FromARootAndFromProc) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "cgroup-root";
  std::filesystem::create_directories(root / "proc" / "1234");
  std::ofstream(root / "proc" / "1234" / "cgroup") << "12:pids:/docker/0123abc\n";
  auto p = ProcessCgroupPaths(root.string(), 1234);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->paths.at("pids"), "/docker/0123abc");

  auto missing = ProcessCgroupPaths(root.string(), 99);
  ASSERT_FALSE(missing);
  // The failed open keeps its errno, so a missing process can be told from other errors.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + (root / "proc/99/cgroup").string() + ": No such file or directory");

  auto self = ProcessCgroupPaths("", ::getpid());
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_FALSE(self->paths.empty());
}

}  // namespace
}  // namespace hostgauge::cgroup
