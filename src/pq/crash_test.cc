// kill -9 at random points: a child writes numbered events, reads and
// acknowledges some, and reports what its flushes made durable and what its
// acknowledgements covered; after every kill the file must open and hold
// every reported event, in order from the stored read position, and none
// that was acknowledged.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "pagevault/testsupport.h"
#include "pq/queue.h"
#include "pq/testsupport.h"

namespace pq {
namespace {

struct childRun {
  std::string out;
  int status = 0;
};

// Starts the child, kills it the given time after it reports that it runs
// (or when it stays silent for 10 s) and collects what it reported up to then.
childRun runAndKill(const std::string& file, std::uint64_t seed, std::chrono::milliseconds after) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const char* child = ::getenv("PQ_KILL_CHILD");
  const std::string seedText = std::to_string(seed);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(child, child, file.c_str(), seedText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  childRun r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool started = false;
  char buf[4096];
  bool killed = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!killed && left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    ::poll(&p, 1, killed ? 1000 : static_cast<int>(std::max<long>(left, 1)));
    if ((p.revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      if (!started) {
        started = true;
        deadline = std::chrono::steady_clock::now() + after;
      }
      r.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(Crash, KilledWriterKeepsEveryReportedEvent) {
  ASSERT_NE(::getenv("PQ_KILL_CHILD"), nullptr);
  pagevault::testing::TempDir dir;
  const std::string path = dir.File("q.dat");
  std::mt19937_64 rng(99);
  std::optional<std::uint64_t> flushed;  // every id up to it was made durable
  std::optional<std::uint64_t> acked;    // every id up to it was acknowledged
  int kills = 0;
  int reported = 0;  // runs that got as far as a flush
  for (int run = 0; run < 250; ++run) {
    SCOPED_TRACE(run);
    const childRun c = runAndKill(path, rng(), std::chrono::milliseconds(10 + rng() % 90));
    ASSERT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGKILL) << "child ended by itself: " << c.status;
    ++kills;
    if (c.out.find('F') != std::string::npos) ++reported;
    std::istringstream lines(c.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() < 3) continue;  // the kill may cut the last line
      const std::uint64_t id = std::strtoull(line.c_str() + 2, nullptr, 10);
      if (line[0] == 'F') flushed = std::max(flushed.value_or(0), id);
      if (line[0] == 'A') acked = std::max(acked.value_or(0), id);
    }

    auto f = pagevault::Open(path, 0600, {.PageSize = 4096});
    ASSERT_TRUE(f) << f.error().Message();
    auto d = NewStandaloneDelegate(**f);
    ASSERT_TRUE(d) << d.error().Message();
    auto q = Queue::New(d->get(), {});
    ASSERT_TRUE(q) << q.error().Message();
    auto root = (*q)->ReadRoot();
    ASSERT_TRUE(root);
    const std::uint64_t start = root->read.offset != 0 ? root->read.id : root->head.id;
    if (acked) {
      ASSERT_GT(start, *acked);
    }
    auto events = testing::ReadAll(*(*q)->Reader());
    ASSERT_EQ(events.size(), root->tail.id - start);
    for (std::size_t i = 0; i < events.size(); ++i) {
      ASSERT_GE(events[i].size(), 8u);
      ASSERT_EQ(testing::IDOf(events[i]), start + i) << "a gap or a stray event";
      for (std::size_t j = 8; j < events[i].size(); ++j) {
        ASSERT_EQ(events[i][j], static_cast<std::byte>(start + i + j));
      }
    }
    if (flushed) {
      ASSERT_GT(root->tail.id, *flushed) << "a reported event is missing";
    }
    ASSERT_TRUE((*q)->Close());
  }
  EXPECT_EQ(kills, 250);
  EXPECT_GT(reported, 50);
  EXPECT_TRUE(flushed.has_value());
  EXPECT_TRUE(acked.has_value());
}

}  // namespace
}  // namespace pq
