#include "platform/tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "skerry-tree-XXXXXX").string();
    base_ = ::mkdtemp(t.data());
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b/c");
    std::ofstream(root_ + "/a/b/c/f") << "x";
    fs::create_directories(base_ + "/outside/d");
    std::ofstream(base_ + "/outside/d/canary") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }
  bool CanaryAlive() const { return fs::exists(base_ + "/outside/d/canary"); }

  std::string base_, root_;
};

TEST_F(RemoveTreeTest, RemovesTheTreeAndUnlinksLinksInside) {
  fs::create_directory_symlink(base_ + "/outside", root_ + "/a/b/to-dir");
  fs::create_symlink(base_ + "/outside/d/canary", root_ + "/a/b/c/to-file");
  ASSERT_TRUE(RemoveTreeBelow(root_, root_ + "/a/b"));
  EXPECT_FALSE(fs::exists(root_ + "/a/b"));
  EXPECT_TRUE(fs::exists(root_ + "/a"));
  EXPECT_TRUE(CanaryAlive());
  // Gone already: removed.
  EXPECT_TRUE(RemoveTreeBelow(root_, root_ + "/a/b"));
  EXPECT_TRUE(RemoveTreeBelow(root_, root_ + "/missing/x"));
}

TEST_F(RemoveTreeTest, RefusesWhatCouldReachOutside) {
  fs::create_directory_symlink(base_ + "/outside", root_ + "/link");
  struct Case {
    std::string dir;
    const char* error;
  };
  const Case cases[] = {
      {root_ + "/link/d", "symbolic link on the way"},
      {root_ + "/link", "symbolic link on the way"},
      {root_, "is not strictly below the clean-up root"},
      {base_ + "/outside/d", "is not strictly below the clean-up root"},
      {root_ + "/a/../../outside/d", "without \"..\""},
      {"relative/d", "without \"..\""},
      {root_ + "/a" + std::string("\0b", 2), "NUL"},
  };
  for (const auto& c : cases) {
    auto st = RemoveTreeBelow(root_, c.dir);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error)) << c.dir;
    EXPECT_TRUE(CanaryAlive());
  }
  EXPECT_TRUE(fs::exists(root_ + "/a/b/c/f"));
  EXPECT_FALSE(RemoveTreeBelow("relative", root_ + "/a"));
}

TEST_F(RemoveTreeTest, GivesUpOnTreesNestedTooDeep) {
  std::string deep = root_ + "/deep";
  fs::create_directories(deep);
  std::string p = deep;
  for (int i = 0; i < kMaxRemoveDepth + 2; ++i) {
    p += "/d";
    ASSERT_TRUE(fs::create_directory(p) || fs::exists(p));
  }
  auto st = RemoveTreeBelow(root_, deep);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("nested too deep"));
}

}  // namespace
}  // namespace platform
