/*
 * Exercises RemoveTreeBelow on real directories under a temporary base that holds a root to clean
 * and a canary file outside it. The plain tests cover links, refused paths and the depth limit.
 * The mount test runs each row in a forked child with its own mount namespace, and the child sends
 * its outcome back as text through a pipe. That test needs the right to create mount namespaces;
 * without it the error text comes back and the comparison fails.
 */
#include "platform/tree.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
    std::string t = (fs::temp_directory_path() / "skerry-tree-XXXXXX").string();
    base_ = ::mkdtemp(t.data());
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b/c");
    std::ofstream(root_ + "/a/b/c/f") << "x";
    fs::create_directories(base_ + "/outside/d");
    std::ofstream(base_ + "/outside/d/canary") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }
  // The canary is reachable from root_ only through links that the tests make, so its loss would
  // mean that a link was followed.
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
  // The walk already ends at "missing", the first element: an absent parent counts as removed too.
  EXPECT_TRUE(RemoveTreeBelow(root_, root_ + "/missing/x"));
}

TEST_F(RemoveTreeTest, RefusesWhatCouldReachOutside) {
  fs::create_directory_symlink(base_ + "/outside", root_ + "/link");
  struct Case {
    std::string dir;
    const char* error;
  };
  // Both link rows stop at the element "link", whether it is on the way or the target itself. The
  // ".." row is refused as text, before anything is opened. The NUL row gives its length
  // explicitly, since a plain literal would end at the NUL.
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
  // A refusal must come before any removal, so the tree inside root_ is still whole.
  EXPECT_TRUE(fs::exists(root_ + "/a/b/c/f"));
  EXPECT_FALSE(RemoveTreeBelow("relative", root_ + "/a"));
}

TEST_F(RemoveTreeTest, GivesUpOnTreesNestedTooDeep) {
  std::string deep = root_ + "/deep";
  fs::create_directories(deep);
  std::string p = deep;
  // Makes 258 levels under deep. As deep has depth 0, the 257th "d" has depth 257, the first above
  // the limit of 256.
  for (int i = 0; i < kMaxRemoveDepth + 2; ++i) {
    p += "/d";
    ASSERT_TRUE(fs::create_directory(p) || fs::exists(p));
  }
  auto st = RemoveTreeBelow(root_, deep);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("nested too deep"));
}

// Runs fn in a child with a private mount namespace and gives back what it
// returned; the child's mounts go with it.
std::string InMountNamespace(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it never returns into the test runner or runs the parent's
  // exit handlers.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // A new namespace starts with the parent's propagation settings. Making every mount private
    // keeps the binds made here from appearing outside.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("no private mount namespace: ") + std::strerror(errno);
    } else {
      out = fn();
    }
    // write may take only part of the text, so the rest is sent in further rounds.
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends when the child exits, because the parent has closed its own write end. It comes
  // before waitpid, as a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Mount points on the way to the removed directory, at it and inside it:
// each is refused, and every file outside the root (or only reachable
// through the mount) stays.
TEST_F(RemoveTreeTest, NeverRemovesAcrossAMountPoint) {
  struct Row {
    // More than a label: a name containing "root" puts the victim inside root_, and "bind mount on
    // the way" turns on an extra check below.
    const char* name;
    // Makes the mount inside the child; victim is the directory whose files
    // must stay, mnt the mount point the error must name.
    std::function<bool(const std::string& victim, const std::string& tree)> mount;
    // Empty when the tree directory itself is the mount point.
    const char* mnt;  // below the tree
  };
  auto bind = [](const std::string& from, const std::string& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  const Row rows[] = {
      {"bind mount inside",
       [&](const std::string& v, const std::string& t) { return fs::create_directory(t + "/app/sub/vol") && bind(v, t + "/app/sub/vol"); },
       "/app/sub/vol"},
      {"bind mount on the way",
       [&](const std::string& v, const std::string& t) {
         // Made in the victim before the bind, which hides the tree's own app directory; the path
         // to remove must also exist on the mounted side.
         fs::create_directories(v + "/app/sub");
         std::ofstream(v + "/app/sub/b.log") << "victim";
         return bind(v, t);
       },
       ""},
      {"bind mount at the target", [&](const std::string& v, const std::string& t) { return bind(v, t + "/app"); },
       "/app"},
      {"bind-mounted file inside",
       [&](const std::string& v, const std::string& t) { return bind(v + "/keep", t + "/app/a.log"); }, "/app/a.log"},
      {"bind of another directory of the root",
       [&](const std::string& v, const std::string& t) {
         // Source and target share one file system here, so device numbers would agree and only
         // the mount id differs.
         fs::create_directory(t + "/app/sub/other");
         return bind(v, t + "/app/sub/other");
       },
       "/app/sub/other"},
      {"tmpfs inside",
       [&](const std::string& v, const std::string& t) {
         // The tmpfs hides the files already in the victim, so they are written again on it before
         // it is bound into the tree.
         if (::mount("tmpfs", v.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
         std::ofstream(v + "/keep") << "victim";
         fs::create_directories(v + "/deep");
         std::ofstream(v + "/deep/keep") << "victim";
         return fs::create_directory(t + "/app/sub/t") && bind(v, t + "/app/sub/t");
       },
       "/app/sub/t"},
  };
  int i = 0;
  for (const Row& row : rows) {
    // Each row gets its own tree and victim, so what one leaves half removed does not affect the
    // next.
    const std::string tree = root_ + "/pod" + std::to_string(i);
    // The bind of another directory of the root takes it from inside.
    const std::string victim = std::string(row.name).find("root") != std::string::npos
                                   ? root_ + "/elsewhere" + std::to_string(i)
                                   : base_ + "/victim" + std::to_string(i);
    ++i;
    fs::create_directories(tree + "/app/sub");
    std::ofstream(tree + "/app/a.log") << "x";
    std::ofstream(tree + "/app/sub/b.log") << "x";
    fs::create_directories(victim + "/deep");
    std::ofstream(victim + "/keep") << "victim";
    std::ofstream(victim + "/deep/keep") << "victim";
    // The files are checked in the child because the mounts exist only there. A lost file is added
    // to the text, which then fails the exact comparison below.
    const std::string got = InMountNamespace([&]() -> std::string {
      if (!row.mount(victim, tree)) return std::string("mount failed: ") + std::strerror(errno);
      auto st = RemoveTreeBelow(root_, tree + "/app");
      std::string out = st ? "removed" : st.error().Text();
      for (const char* f : {"/keep", "/deep/keep"}) {
        if (!fs::exists(victim + f)) out += "; lost " + victim + f;
      }
      if (!fs::exists(victim + "/app/sub/b.log") && std::string(row.name) == "bind mount on the way") {
        out += "; lost " + victim + "/app/sub/b.log";
      }
      return out;
    });
    // For the first row this expects the path root_ + "/pod0/app/sub/vol" before the message, so
    // the error must name the mount point and not just the tree.
    EXPECT_EQ(got, tree + row.mnt + ": a file system is mounted there; nothing on it is removed") << row.name;
    // Checked again outside the namespace, where the tmpfs row's original files are visible once
    // more.
    EXPECT_TRUE(fs::exists(victim + "/keep") && fs::exists(victim + "/deep/keep")) << row.name;
  }
}

}  // namespace
}  // namespace platform
