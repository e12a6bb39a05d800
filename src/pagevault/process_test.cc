// The paged file between processes: a child killed with SIGKILL in the
// middle of its commits, and a second process waiting for the side lock.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pagevault/file.h"
#include "pagevault/testsupport.h"
#include "pagevault/tx.h"

namespace pagevault {
namespace {

using testing::TempDir;

constexpr std::uint32_t kPage = 4096;
// Bounds the root page: its two leading words and 40 pairs take 16 + 16 * 40 = 656 of the 4096
// bytes.
constexpr std::uint64_t kKeep = 40;

// Every word depends on n, so a page can be checked from its commit number alone: commit 2 holds
// 2000006, 2000007 and so on. Two different commits share no word at the same offset.
std::vector<std::byte> numbered(std::uint64_t n) {
  std::vector<std::byte> b(kPage);
  for (std::size_t i = 0; i < kPage / 8; ++i) U64le::Store(std::span(b).subspan(8 * i, 8), n * 1000003 + i);
  return b;
}

// The root page: the last commit n and the pages of commits n-39..n.
struct rootState {
  std::uint64_t n = 0;
  std::vector<std::pair<std::uint64_t, PageID>> pages;
};

// Two words, n and the number of pairs, then 16 bytes per pair: pair 1 has its commit number at
// byte 32 and its page id at byte 40.
std::vector<std::byte> encodeRoot(const rootState& r) {
  std::vector<std::byte> b(kPage);
  U64le::Store(std::span(b).subspan(0, 8), r.n);
  U64le::Store(std::span(b).subspan(8, 8), r.pages.size());
  for (std::size_t i = 0; i < r.pages.size(); ++i) {
    U64le::Store(std::span(b).subspan(16 + 16 * i, 8), r.pages[i].first);
    U64le::Store(std::span(b).subspan(24 + 16 * i, 8), r.pages[i].second);
  }
  return b;
}

base::Result<rootState> readRoot(Tx& tx) {
  rootState r;
  auto root = tx.RootPage();
  if (!root) return base::Unexpected(root.error());
  // Nothing has been committed yet; the zero state makes the next commit number 1.
  if (*root == nullptr) return r;
  auto b = (*root)->Bytes();
  if (!b) return base::Unexpected(b.error());
  r.n = U64le::Load(b->subspan(0, 8));
  const std::uint64_t count = U64le::Load(b->subspan(8, 8));
  // Checked before the loop, since a damaged count would take the offsets past the end of the
  // page.
  if (count > kKeep) return base::Unexpected(base::Error("root page damaged"));
  for (std::uint64_t i = 0; i < count; ++i) {
    r.pages.emplace_back(U64le::Load(b->subspan(16 + 16 * i, 8)), U64le::Load(b->subspan(24 + 16 * i, 8)));
  }
  return r;
}

// One commit: a page for n, the oldest page freed, the root rewritten.
base::Status commitNext(File& f, rootState& r) {
  auto tx = f.BeginWith({.WALLimit = 3});
  if (!tx) return base::Unexpected(tx.error());
  // The changes go into a copy that replaces r only after Commit has succeeded, so a failed call
  // leaves the caller's state as it was.
  rootState next = r;
  ++next.n;
  // Keeps both page images alive until Commit has returned; a deque does not move its elements
  // when it grows, so adding the root's image leaves the first one in place.
  std::deque<std::vector<std::byte>> bufs;
  auto p = tx->Alloc();
  if (!p) return base::Unexpected(p.error());
  if (auto st = (*p)->SetBytes(bufs.emplace_back(numbered(next.n))); !st) return st;
  next.pages.emplace_back(next.n, (*p)->ID());
  // At commit 41 the list holds commits 1 to 41, so the page of commit 1 is freed and 2 to 41
  // stay. The free and the new root belong to one transaction, so no committed root lists a page
  // that its own commit freed.
  if (next.pages.size() > kKeep) {
    auto old = tx->GetPage(next.pages.front().second);
    if (!old) return base::Unexpected(old.error());
    if (auto st = (*old)->Free(); !st) return st;
    next.pages.erase(next.pages.begin());
  }
  Page* root = nullptr;
  // A root id below 2 is taken as no root yet: the page is allocated and registered once, and
  // later commits rewrite it under the same id.
  if (tx->Root() >= 2) {
    auto rp = tx->RootPage();
    if (!rp) return base::Unexpected(rp.error());
    root = *rp;
  } else {
    auto rp = tx->Alloc();
    if (!rp) return base::Unexpected(rp.error());
    root = *rp;
    tx->SetRoot(root->ID());
  }
  if (auto st = root->SetBytes(bufs.emplace_back(encodeRoot(next))); !st) return st;
  if (auto st = tx->Commit(); !st) return st;
  r = next;
  return {};
}

// The child: commits until killed, writing each commit's number to fd once
// Commit has returned.
[[noreturn]] void child(const std::string& path, int fd) {
  auto f = Open(path, 0600, {.PageSize = kPage});
  // Every way out is _exit, so the forked copy runs none of the destructors or exit handlers it
  // inherited from the test. The codes differ by step, and the parent prints the one it gets.
  if (!f) ::_exit(3);
  rootState r;
  {
    // Resumes from what the previous child left in the file; the read transaction ends with this
    // block, before the first commit begins.
    auto tx = (*f)->BeginReadonly();
    if (!tx) ::_exit(4);
    auto got = readRoot(*tx);
    if (!got) ::_exit(5);
    r = *got;
  }
  for (;;) {
    if (!commitNext(**f, r)) ::_exit(6);
    // A pipe write this small is atomic, so the parent reads whole numbers even if the kill
    // arrives around it.
    if (::write(fd, &r.n, sizeof r.n) != sizeof r.n) ::_exit(7);
  }
}

TEST(Process, KilledChildLosesNoReportedCommit) {
  TempDir dir;
  const std::string path = dir.File("kill.dat");
  // The fixed seed repeats the same waits and delays in each test run, though where a kill lands
  // still depends on scheduling.
  std::mt19937_64 rng(61);
  std::uint64_t total = 0;
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(path, fds[1]);
    }
    ::close(fds[1]);
    // Killed after a random number of reported commits, or before any.
    const std::uint64_t wait = rng() % 12;
    // Starting from the last run's total means that a child killed before its first report must
    // still leave all earlier commits in place.
    std::uint64_t reported = total, n = 0, got = 0;
    while (got < wait && ::read(fds[0], &n, sizeof n) == sizeof n) {
      reported = n;
      ++got;
    }
    // Up to 3 ms more lets the kill fall at varying points of the commits that follow the last
    // report read.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    // Reports written before the kill count too.
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(fds[0]);
    int status = 0;
    // Once the child is reaped its descriptors are closed and its locks released, so the Open
    // below does not wait for it. A child that ended by itself, through one of its _exit codes,
    // fails the next check.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto f = Open(path, 0600, {});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    auto tx = (*f)->BeginReadonly();
    ASSERT_TRUE(tx);
    auto r = readRoot(*tx);
    ASSERT_TRUE(r) << txerr::Report(r.error(), true);
    // The kill can fall after a commit is in the file but before its report. The child reports
    // each commit before it starts the next, so the file is at most one ahead: after report 17 it
    // holds 17 or 18.
    EXPECT_GE(r->n, reported);
    EXPECT_LE(r->n, reported + 1);
    // Fewer than 40 commits list one page each; from then on the list stays at 40.
    ASSERT_EQ(r->pages.size(), std::min<std::uint64_t>(r->n, kKeep));
    for (const auto& [k, id] : r->pages) {
      auto p = tx->GetPage(id);
      ASSERT_TRUE(p) << txerr::Report(p.error(), true);
      auto b = (*p)->Bytes();
      ASSERT_TRUE(b);
      ASSERT_TRUE(std::equal(b->begin(), b->end(), numbered(k).begin())) << "commit " << k << " page " << id;
    }
    total = r->n;
  }
  // The children got far enough to free pages and wrap the page list.
  EXPECT_GT(total, kKeep);
  // After all the kills the separate Python reader has to accept the file as well. A null result
  // means that the script failed, so it is ruled out before the error field is looked up.
  for (const char* what : {"meta", "wal", "freelist"}) {
    const auto j = testing::PyDump(std::string(what) + " " + path);
    ASSERT_FALSE(j.is_null()) << what;
    EXPECT_FALSE(j.contains("error")) << what << ": " << j.dump();
  }
}

TEST(Process, SecondProcessWaitsForTheLock) {
  TempDir dir;
  const std::string path = dir.File("wait.dat");
  // The two pipes set the order: over up the child says that it has the file open, over down the
  // parent tells it to close.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = Open(path, 0600, {.PageSize = kPage});
    char c = f ? 'o' : 'x';
    if (::write(up[1], &c, 1) != 1) ::_exit(2);
    if (::read(down[0], &c, 1) != 1) ::_exit(2);
    if (f) (void)(*f)->Close();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  // The lock is a real flock on the .lock file, so an outside program sees it too: flock -n exits
  // nonzero at once instead of waiting.
  EXPECT_NE(testing::RunCommand("flock -n " + path + ".lock true").status, 0);
  auto once = Open(path, 0600, {.TryLockOnce = true});
  ASSERT_FALSE(once);
  EXPECT_NE(txerr::Report(once.error(), true).find("file can not be locked right now"), std::string::npos);

  std::atomic<bool> opened{false};
  // Opens without TryLockOnce and so blocks; it runs in a thread to let this one see that it is
  // still waiting and then release the child.
  std::thread waiter([&] {
    auto f = Open(path, 0600, {});
    opened = f.has_value();
  });
  // A waiter that is slow to start cannot fail the check below; only an Open that gets through
  // while the child holds the lock can.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened.load());
  ASSERT_EQ(::write(down[1], "c", 1), 1);
  // Returns only after the waiter's Open has, so opened is final when it is checked next.
  waiter.join();
  EXPECT_TRUE(opened.load());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
}

}  // namespace
}  // namespace pagevault
