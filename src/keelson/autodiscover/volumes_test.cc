/*
 * Runs the volume clean-up on a real directory tree and checks both what is left on disk and what
 * was logged. The fixture builds a host root holding one volume and, outside the clean-up root, a
 * canary file. Each test captures the log, builds a cleaner through the fixture and hands it
 * removed and live configurations. The capture has to start before the cleaner is built where the
 * expected message is logged at construction.
 */
#include "keelson/autodiscover/volumes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/testing_test.h"
#include "keelson/logp/capture.h"

namespace keelson::autodiscover {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

common::Config Paths(std::vector<std::string> paths) {
  base::ValueList l;
  for (auto& p : paths) l.emplace_back(p);
  return *LiteralConfig(base::Value(base::ValueMap{{"paths", base::Value(std::move(l))}}));
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int Count(const std::vector<std::string>& lines, std::string_view what) {
  int n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// A host root with a clean-up root below it and a canary file outside.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = dir_.path() + "/host";
    root_ = host_ + "/pv";
    fs::create_directories(root_ + "/vol1/app");
    fs::create_directories(host_ + "/outside");
    // The canary lies below the host root but outside the clean-up root, so a removal that follows
    // a link or ".." would reach it.
    canary_ = host_ + "/outside/canary";
    std::ofstream(canary_) << "alive";
    std::ofstream(root_ + "/vol1/app/a.log") << "x";
  }
  std::unique_ptr<VolumeCleaner> Cleaner(std::string root) {
    PVManagerConfig c;
    c.GCEnabled = true;
    c.Root = std::move(root);
    c.HostRoot = host_;
    return NewVolumeCleaner(c, logp::NewLogger("autodiscover"));
  }

  TempDir dir_;
  std::string host_, root_, canary_;
};

TEST_F(VolumesTest, RemovesATreeUnlinkingLinksToOutside) {
  fs::create_directory_symlink(host_ + "/outside", root_ + "/vol1/app/link");
  fs::create_symlink(canary_, root_ + "/vol1/app/file-link");
  logp::Capture cap;
  // Both patterns lie in vol1/app, so one call asks for the same directory twice. Only that
  // directory goes; its parent vol1 stays.
  Cleaner(root_)->GC({Paths({root_ + "/vol1/app/*.log", root_ + "/vol1/app/b-*.log"})}, {});
  EXPECT_FALSE(fs::exists(root_ + "/vol1/app"));
  EXPECT_TRUE(fs::exists(root_ + "/vol1"));
  EXPECT_EQ(Count(cap.Messages(), "failed remove path"), 0);  // the second finds it gone
  // Reading the text back shows that the link targets kept their content, which a check for
  // existence would not.
  std::ifstream in(canary_);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "alive");
}

TEST_F(VolumesTest, RefusesLinksOnTheWayPathsOutsideAndTheRootItself) {
  fs::create_directory_symlink(host_ + "/outside", root_ + "/through");
  logp::Capture cap;
  auto c = Cleaner(root_);
  const std::string refused[] = {
      root_ + "/through/x.log",         // a link on the way
      host_ + "/outside/x.log",         // outside the root
      root_ + "/x.log",                 // the root itself
      root_ + "/vol1/../../outside/x",  // ".." out of it
      "x.log",                          // a bare file name
  };
  // One call per path, so that a path wrongly accepted is named by the failing check.
  for (const auto& p : refused) {
    c->GC({Paths({p})}, {});
    EXPECT_TRUE(fs::exists(canary_)) << p;
  }
  EXPECT_TRUE(fs::exists(root_ + "/vol1/app/a.log"));
  // One message for each of the five paths; the next check pins that it carries the path as
  // configured, file name included.
  EXPECT_EQ(Count(cap.Messages(), "failed remove path  "), 5);
  EXPECT_EQ(Count(cap.Messages(), "failed remove path  " + root_ + "/through/x.log, cause: "), 1);
}

TEST_F(VolumesTest, LeavesDirectoriesLiveConfigurationsReadFrom) {
  logp::Capture cap;
  // The two configurations name different things, a pattern and a single file, and meet only in
  // their directory vol1/app. That is enough to keep it, and keeping it is not logged as a
  // failure.
  Cleaner(root_)->GC({Paths({root_ + "/vol1/app/*.log"})}, {{"p:live", Paths({root_ + "/vol1/app/a.log"})}});
  EXPECT_TRUE(fs::exists(root_ + "/vol1/app/a.log"));
  EXPECT_EQ(Count(cap.Messages(), "failed remove path"), 0);
}

TEST_F(VolumesTest, SwitchedOnWithoutAUsableRootRemovesNothing) {
  // Empty, the host root itself, a relative path and the parent of the host root: none is an
  // absolute path strictly below host_.
  for (const std::string& root : {std::string(), host_, std::string("relative/pv"), dir_.path()}) {
    logp::Capture cap;
    auto c = Cleaner(root);
    EXPECT_EQ(Count(cap.Messages(), "volume clean-up is switched on but pv_manager.root"), 1) << root;
    c->GC({Paths({root_ + "/vol1/app/*.log"})}, {});
    EXPECT_TRUE(fs::exists(root_ + "/vol1/app/a.log")) << root;
  }
}

TEST_F(VolumesTest, UnreadablePathsAreLogged) {
  logp::Capture cap;
  // The list entry is a map where a path is expected, so unpacking fails and nothing can be
  // removed.
  Cleaner(root_)->GC({*LiteralConfig(base::Value(base::ValueMap{{"paths", base::Value(base::ValueList{base::Value(base::ValueMap{{"a", base::Value(1)}})})}}))}, {});
  EXPECT_EQ(Count(cap.Messages(), "failed unpack to paths config "), 1);
}

}  // namespace
}  // namespace keelson::autodiscover
