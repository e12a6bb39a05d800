/*
 * Runs MakeDirs and RestrictDirMode on a fresh directory under /tmp and checks the resulting
 * modes, return values and error texts. The umask belongs to the whole process, so the fixture
 * saves it and puts it back, and the tests change it only around the call they measure.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Keeps setuid, setgid and sticky along with the permission bits, so a leftover setgid bit would
// fail a comparison.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/platform_fs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed umask makes the starting point the same whatever the caller's shell had.
    saved_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t saved_ = 0;
};

// Every directory made gets the mode asked for within 0750, whatever the
// umask; what was there before keeps its own.
TEST_F(MakeDirsTest, ModesWhateverTheUmask) {
  struct Case {
    mode_t umask, asked, want;
  };
  const Case cases[] = {
      {000, 0777, 0750}, {000, 0750, 0750}, {077, 0750, 0750}, {077, 0700, 0700}, {022, 0755, 0750},
  };
  for (const auto& c : cases) {
    // to_string writes decimal, so umask 077 with mode 0750 gives "u63-488". Each case needs its
    // own name: a directory left by another would keep its old mode.
    const fs::path top = dir_ / ("u" + std::to_string(c.umask) + "-" + std::to_string(c.asked));
    ::umask(c.umask);
    // top is missing too, so one call makes three levels and parents are checked as well as the
    // leaf.
    auto made = MakeDirs((top / "a" / "b").string(), c.asked);
    ::umask(022);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_TRUE(*made);
    for (const fs::path& p : {top, top / "a", top / "a" / "b"}) {
      EXPECT_EQ(ModeOf(p), c.want) << p << " umask " << c.umask << " asked " << c.asked;
    }
  }
  ::chmod(dir_.c_str(), 0777);
  // The trailing slash takes the path where the loop, not the last step, makes the directory.
  auto again = MakeDirs((dir_ / "x").string() + "/", 0750);
  ASSERT_TRUE(again);
  EXPECT_EQ(ModeOf(dir_), 0777u);  // there before: untouched
  EXPECT_EQ(ModeOf(dir_ / "x"), 0750u);
  auto existing = MakeDirs(dir_.string(), 0750);
  ASSERT_TRUE(existing);
  // False means nothing was made, which is still a success.
  EXPECT_FALSE(*existing);
}

TEST_F(MakeDirsTest, AFileInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  auto below = MakeDirs((dir_ / "file" / "d").string(), 0750);
  ASSERT_FALSE(below);
  // The error names the level that blocks the way, not the longer path asked for.
  EXPECT_EQ(below.error().Text(), "mkdir " + (dir_ / "file").string() + ": Not a directory");
  auto itself = MakeDirs((dir_ / "file").string(), 0750);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().Text(), "mkdir " + (dir_ / "file").string() + ": Not a directory");
}

TEST_F(MakeDirsTest, RestrictDirModeTakesOffWhatIsBeyond) {
  struct Case {
    mode_t before, limit, after;
    bool changed;
  };
  // The cases cover bits removed, nothing to remove, a mode already narrower than the limit, and a
  // setgid bit that goes with the rest.
  const Case cases[] = {{0750, 0700, 0700, true}, {0777, 0700, 0700, true}, {0700, 0700, 0700, false},
                        {0500, 0700, 0500, false}, {02775, 0750, 0750, true}};
  for (const auto& c : cases) {
    const fs::path d = dir_ / ("d" + std::to_string(c.before));
    ASSERT_TRUE(fs::create_directory(d));
    // create_directory is subject to the umask, so the starting mode is set explicitly.
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    auto r = RestrictDirMode(d.string(), c.limit);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.changed) << std::oct << c.before;
    EXPECT_EQ(ModeOf(d), c.after) << std::oct << c.before;
  }
  std::ofstream(dir_ / "file") << "x";
  auto file = RestrictDirMode((dir_ / "file").string(), 0700);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "open " + (dir_ / "file").string() + ": Not a directory");
  EXPECT_FALSE(RestrictDirMode((dir_ / "missing").string(), 0700));
}

}  // namespace
}  // namespace platform
