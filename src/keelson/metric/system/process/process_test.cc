/*
 * Checks the process sampler against live processes: the test binary itself, and a forked shell
 * whose descriptor count changes on a signal. A CPU share exists only between two samples held by
 * the same Stats, so the busy test calls Init, takes a first GetOne as baseline, burns CPU and
 * calls GetOne again. The share arithmetic is checked apart on hand-built samples, and the error
 * texts for bad patterns and for an unmatched pid are pinned as well.
 */
#include "keelson/metric/system/process/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace keelson::metric::system::process {
namespace {

using namespace std::chrono_literals;

// Counts the CPU time of all threads of the process, at a finer grain than clock ticks, so it can
// serve as the reference for the sampled share.
double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The steady clock keeps a change of the system time from distorting the measured interval.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pattern matches any name, so the pid alone decides what is sampled. Init is left to the
// caller, because EnvWhitelist may still be set first and patterns take effect only once compiled.
Stats SelfStats() {
  Stats s;
  s.Procs = {".*"};
  s.CpuTicks = true;
  s.CacheCmdLine = true;
  return s;
}

TEST(GetProcCPUPercentage, Shares) {
  Process a, b;
  a.SampleTime = std::chrono::system_clock::time_point(10s);
  b.SampleTime = a.SampleTime + 1s;
  // Totals are in milliseconds: 500 ms of CPU over 1 s is a share of 0.5. The normalised share
  // divides by the CPU count and rounds to four decimals, so 16 CPUs give 0.0313. The third figure
  // is the later total, 1500, not the difference.
  a.Cpu.Total = 1000;
  b.Cpu.Total = 1500;
  const auto [norm, pct, since] = GetProcCPUPercentage(&a, &b);
  EXPECT_DOUBLE_EQ(pct, 0.5);
  EXPECT_DOUBLE_EQ(norm, std::round(0.5 / NumCPU() * 10000) / 10000);
  EXPECT_DOUBLE_EQ(since, 1500);
  EXPECT_EQ(GetProcCPUPercentage(nullptr, &b), std::make_tuple(0.0, 0.0, 0.0));
  // Two samples within one microsecond give no finite share.
  const auto [n2, p2, s2] = GetProcCPUPercentage(&b, &b);
  // NaN, an infinity and plain zero all pass; only a finite non-zero share fails.
  EXPECT_FALSE(std::isfinite(p2) && p2 != 0);
}

TEST(Stats, BusyHalfASecondOfOne) {
  Stats s = SelfStats();
  ASSERT_TRUE(s.Init());
  const auto pid = GetSelfPid();
  auto first = s.GetOne(pid);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  // With no earlier sample even the since-start value is 0, yet the keys are present and hold
  // floats.
  for (const char* k : {"cpu.total.value", "cpu.total.pct", "cpu.total.norm.pct"}) {
    auto v = (*first)->GetValue(k);
    ASSERT_TRUE(v) << k;
    ASSERT_NE(v->IfFloat(), nullptr) << k;
    EXPECT_EQ(*v->IfFloat(), 0) << k;
  }

  const double cpu0 = ProcessCPUSeconds(), wall0 = WallSeconds();
  // Spins on CPU time, not wall time, so half a second is really consumed however busy the machine
  // is.
  while (ProcessCPUSeconds() - cpu0 < 0.5) {
  }
  // Pads the interval to about one second. If the spin alone took longer, left is negative and
  // there is no sleep.
  const double left = 1.0 - (WallSeconds() - wall0);
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
  const double expected = (ProcessCPUSeconds() - cpu0) / (WallSeconds() - wall0);

  auto second = s.GetOne(pid);
  ASSERT_TRUE(second && *second);
  const common::MapStr& m = **second;
  const double pct = *m.GetValue("cpu.total.pct")->IfFloat();
  const double norm = *m.GetValue("cpu.total.norm.pct")->IfFloat();
  // Ticks are 10 ms. The share is about 0.5 on an idle machine; on a loaded
  // one the half second of CPU takes longer, so the share is compared with
  // what this thread measured over the same interval.
  EXPECT_NEAR(pct, expected, 0.05);
  // Keeps a share stuck at 0 from passing the comparison above when the expected share is itself
  // tiny.
  EXPECT_GT(pct, 0.05);
  // The normalised share is rounded to four decimals, so it need not equal the quotient exactly.
  EXPECT_NEAR(norm, pct / NumCPU(), 0.001);
  ASSERT_NE(m.GetValue("cpu.total.value")->IfFloat(), nullptr);
  // The loop burned 500 ms; the lower bound leaves room for tick rounding.
  EXPECT_GT(*m.GetValue("cpu.total.value")->IfFloat(), 400);
  for (const char* k : {"cpu.user.ticks", "cpu.system.ticks", "cpu.total.ticks", "memory.rss.bytes", "memory.size",
                        "memory.share", "fd.open", "fd.limit.soft", "fd.limit.hard"}) {
    auto v = m.GetValue(k);
    ASSERT_TRUE(v) << k;
    EXPECT_NE(v->IfUint(), nullptr) << k;
  }
  EXPECT_EQ(m.GetValue("cpu.total.ticks")->AsUint(),
            m.GetValue("cpu.user.ticks")->AsUint() + m.GetValue("cpu.system.ticks")->AsUint());
  for (const char* k : {"pid", "ppid", "pgid"}) EXPECT_NE(m.GetValue(k)->IfInt(), nullptr) << k;
  EXPECT_EQ(m.GetValue("pid")->AsInt(), pid);
  EXPECT_EQ(m.GetValue("state")->AsString(), "running");
  EXPECT_FALSE(m.GetValue("cwd")->AsString().empty());
  EXPECT_FALSE(m.GetValue("exe")->AsString().empty());
  EXPECT_TRUE(m.GetValue("args")->IsList());
  EXPECT_FALSE(m.GetValue("cmdline")->AsString().empty());
  EXPECT_TRUE(m.GetValue("cpu.start_time")->IfTime().has_value());
  const double rss_pct = *m.GetValue("memory.rss.pct")->IfFloat();
  EXPECT_GT(rss_pct, 0);
  EXPECT_LT(rss_pct, 1);
  // With no whitelist there is no env key. A failed lookup counts as present here, so it fails the
  // test too.
  EXPECT_FALSE(m.HasKey("env").value_or(true));
  // Sampling the same pid again must replace its entry, not add one.
  EXPECT_EQ(s.procsMap.size(), 1u);
}

TEST(Stats, PatternsAndWhitelist) {
  Stats none;
  ASSERT_TRUE(none.Init());
  auto nothing = none.GetOne(GetSelfPid());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // Without patterns nothing is compiled, a bad whitelist included.
  none.EnvWhitelist = {"("};
  EXPECT_TRUE(none.Init());

  Stats bad;
  bad.Procs = {"("};
  auto st = bad.Init();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Failed to compile regexp [(]: ")) << st.error().Text();
  bad.Procs = {".*"};
  bad.EnvWhitelist = {"["};
  st = bad.Init();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to compile env whitelist regexp [[]: ")) << st.error().Text();

  ::setenv("PATH", ::getenv("PATH") ? ::getenv("PATH") : "/bin", 1);
  Stats env = SelfStats();
  env.EnvWhitelist = {"^PATH$"};
  ASSERT_TRUE(env.Init());
  auto withenv = env.GetOne(GetSelfPid());
  ASSERT_TRUE(withenv && *withenv);
  auto vars = (*withenv)->GetValue("env");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->AsMap().size(), 1u);
  EXPECT_TRUE(vars->AsMap().contains("PATH"));

  Stats other;
  other.Procs = {"^no-such-agent$"};
  ASSERT_TRUE(other.Init());
  // A planted entry for another pid shows that a failed GetOne leaves the earlier samples in
  // place.
  other.procsMap[1] = Process{};
  auto miss = other.GetOne(GetSelfPid());
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "cannot find matching process for pid=" + std::to_string(GetSelfPid()));
  EXPECT_TRUE(other.procsMap.contains(1));
  Stats none_such = SelfStats();
  ASSERT_TRUE(none_such.Init());
  // Linux caps pids at 4194304, so this one cannot exist and even the match-all pattern finds
  // nothing.
  EXPECT_FALSE(none_such.GetOne(999999999));
}

// A shell that opens three files on SIGUSR1: its "fd.open" rises by 3.
TEST(Stats, OpenDescriptorsOfAChild) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(p[1], 7);
    // Drops inherited descriptors so that 3, 4 and 5 are free for the trap to open; 7 is the
    // pipe's write end.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != 7) ::close(fd);
    }
    // The shell writes to the pipe as its own output: a redirected builtin
    // would hold a saved descriptor while it runs, seen by the count.
    ::execl("/bin/bash", "bash", "-c",
            "exec >&7 7>&-; trap 'exec 3</dev/null 4</dev/null 5</dev/null; echo' USR1; echo; while :; do sleep 0.02; done",
            nullptr);
    ::_exit(101);
  }
  ::close(p[1]);
  char c;
  // The first newline says the trap is installed. A signal sent earlier would kill the shell, as
  // that is the default action of SIGUSR1.
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  Stats s = SelfStats();
  ASSERT_TRUE(s.Init());
  auto before = s.GetOne(pid);
  ASSERT_TRUE(before && *before);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // The trap echoes after its exec has opened the three files, so this byte means the second
  // sample will see them.
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  auto after = s.GetOne(pid);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->GetValue("fd.open")->AsUint(), (*before)->GetValue("fd.open")->AsUint() + 3);
  EXPECT_EQ((*after)->GetValue("ppid")->AsInt(), ::getpid());
  ::kill(pid, SIGKILL);
  // A killed child stays in /proc as a zombie until it is reaped, so the wait has to come before
  // the last GetOne.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ::close(p[0]);
  EXPECT_FALSE(s.GetOne(pid));
}

TEST(Own, ResourceUsageAndThreads) {
  auto t = GetOwnResourceUsageTimeInMillis();
  ASSERT_TRUE(t);
  EXPECT_GE(t->first + t->second, 0);
  EXPECT_GE(ThreadCount(), 1);
  EXPECT_EQ(GetProcState(hostgauge::RunState::Zombie), "zombie");
  EXPECT_EQ(GetProcState(hostgauge::RunState::Unknown), "unknown");
}

}  // namespace
}  // namespace keelson::metric::system::process
