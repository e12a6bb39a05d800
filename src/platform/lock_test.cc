#include "platform/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(DirLock, ASecondHolderIsRefusedWithTheFirstOnesPid) {
  const fs::path dir = fs::temp_directory_path() / ("skerry-lock-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto first = LockDir(dir.string(), "a.lock");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(LockHolder((dir / "a.lock").string()), ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0027, 0u);
    // flock locks belong to the open file, so a second open in this process
    // meets the lock as another process would.
    auto second = LockDir(dir.string(), "a.lock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "data path " + dir.string() + " is in use by another process (pid " +
                                         std::to_string(::getpid()) + ", lock file " + (dir / "a.lock").string() +
                                         ")");
    EXPECT_TRUE(LockDir(dir.string(), "b.lock"));
  }
  // Released with its holder, and the stale PID goes with it.
  EXPECT_EQ(LockHolder((dir / "a.lock").string()), 0);
  EXPECT_TRUE(LockDir(dir.string(), "a.lock"));

  // A link in the lock file's place is not followed.
  fs::create_symlink(dir / "elsewhere", dir / "c.lock");
  EXPECT_FALSE(LockDir(dir.string(), "c.lock"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // A file that records no PID names none.
  { std::ofstream(dir / "d.lock") << "not a pid"; }
  EXPECT_EQ(LockHolder((dir / "d.lock").string()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
