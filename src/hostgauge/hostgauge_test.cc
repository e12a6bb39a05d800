/*
 * Checks the readings against three kinds of known truth: fixed texts for the parsers, the test's
 * own process as system calls describe it, and a forked shell whose descriptors and end the test
 * controls. The child test depends on its order: a byte from the shell says it is ready, a signal
 * makes it open files, a second byte says they are open, and only after the shell is reaped must
 * the readings report it as not found.
 */
#include "hostgauge/hostgauge.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

namespace hostgauge {
namespace {

namespace fs = std::filesystem;

TEST(Texts, MeminfoAndLimits) {
  Mem m;
  // The kB figures are scaled by 1024, so 1000 kB gives 1024000. Used is total less free (900 kB),
  // while ActualUsed is total less available (600 kB).
  ASSERT_TRUE(ParseMeminfo("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    400 kB\n", m));
  EXPECT_EQ(m.Total, 1024000u);
  EXPECT_EQ(m.Free, 102400u);
  EXPECT_EQ(m.Used, 921600u);
  EXPECT_EQ(m.ActualFree, 409600u);
  EXPECT_EQ(m.ActualUsed, 614400u);
  // A text without MemTotal is an error, not a total of zero.
  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n", m));

  struct Case {
    const char* line;
    std::uint64_t soft, hard;
  };
  constexpr auto kUnlimited = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"Max open files            1024                 524288               files     \n", 1024, 524288},
      {"Max open files            unlimited            unlimited            files     \n", kUnlimited, kUnlimited},
  };
  for (const auto& c : cases) {
    ProcFDUsage fd;
    // The line put in front has numbers of its own, so a parser that took the first numbers in the
    // text would fail here.
    ASSERT_TRUE(ParseLimitsOpenFiles(std::string("Max processes 1 2 processes\n") + c.line, fd));
    EXPECT_EQ(fd.SoftLimit, c.soft);
    EXPECT_EQ(fd.HardLimit, c.hard);
  }
  ProcFDUsage fd;
  EXPECT_FALSE(ParseLimitsOpenFiles("Max open files x y files\n", fd));

  EXPECT_EQ(RunStateOf('t'), RunState::Stop);
  EXPECT_EQ(RunStateOf('I'), RunState::Idle);
  EXPECT_EQ(RunStateOf('X'), RunState::Unknown);
}

TEST(Self, Readings) {
  const auto pid = static_cast<std::int64_t>(::getpid());
  Mem mem;
  ASSERT_TRUE(mem.Get());
  EXPECT_GT(mem.Total, mem.ActualUsed);
  Cpu cpu;
  ASSERT_TRUE(cpu.Get());
  EXPECT_GT(cpu.Total(), cpu.Idle);

  ProcState st;
  ASSERT_TRUE(st.Get(pid));
  // The process is on a processor while it reads its own state, hence Run.
  EXPECT_EQ(st.State, RunState::Run);
  EXPECT_EQ(st.Ppid, ::getppid());
  EXPECT_EQ(st.Pgid, ::getpgrp());
  EXPECT_FALSE(st.Username.empty());

  ProcMem pm;
  ASSERT_TRUE(pm.Get(pid));
  EXPECT_GT(pm.Resident, 0u);
  EXPECT_GT(pm.Share, 0u);
  EXPECT_GE(pm.Size, pm.Resident);
  EXPECT_EQ(pm.PageFaults, pm.MinorFaults + pm.MajorFaults);

  ProcTime pt;
  ASSERT_TRUE(pt.Get(pid));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // One second past the present is tolerated, and the lower bound is one hour ago, so a test
  // process running longer than that would fail.
  EXPECT_LE(pt.StartTime, static_cast<std::uint64_t>(now_ms) + 1000);
  EXPECT_GT(pt.StartTime, static_cast<std::uint64_t>(now_ms) - 3'600'000);
  EXPECT_EQ(pt.Total, pt.User + pt.Sys);

  ProcEnv env;
  ::setenv("HOSTGAUGE_PROBE", "x", 1);  // environ of /proc is the start-up copy
  ASSERT_TRUE(env.Get(pid));
  EXPECT_FALSE(env.Vars.empty());

  ProcExe exe;
  ASSERT_TRUE(exe.Get(pid));
  EXPECT_EQ(exe.Name, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(exe.Cwd, fs::current_path().string());
  EXPECT_EQ(exe.Root, "/");

  Rusage ru;
  ASSERT_TRUE(ru.Get(0));
  EXPECT_GT(ru.Maxrss, 0);
  auto other = ru.Get(1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "not implemented on linux");
  EXPECT_TRUE(IsNotImplemented(other.error()));
  // The kind of error is found through a wrapping error, but the same words alone, as on the next
  // line, do not make one.
  EXPECT_TRUE(IsNotImplemented(base::Error("wrapped", other.error())));
  EXPECT_FALSE(IsNotImplemented(base::Error("not implemented on linux")));
}

// A shell that opens three files on SIGUSR1 and says so through a pipe.
TEST(Child, DescriptorsRiseAndAReapedProcessIsNotFound) {
  const fs::path dir = fs::path(::testing::TempDir()) / "hostgauge-child";
  fs::create_directories(dir);
  std::ofstream(dir / "f") << "x";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves only by exec or _exit, so it never returns into the test framework; 100 and
    // 101 tell a failed chdir from a failed exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(100);
    ::close(p[0]);
    ::dup2(p[1], 7);
    // Only the standard streams and the pipe: an inherited descriptor among
    // 3..5 would hide an open.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != 7) ::close(fd);
    }
    // The shell writes to the pipe as its own output: a redirected builtin
    // would hold a saved descriptor while it runs, seen by the count.
    ::execl("/bin/bash", "bash", "-c",
            "exec >&7 7>&-; trap 'exec 3<f 4<f 5<f; echo' USR1; echo; while :; do sleep 0.02; done", nullptr);
    ::_exit(101);
  }
  ::close(p[1]);
  char c;
  // The shell's first echo comes after its trap is set; a SIGUSR1 sent earlier would kill it. With
  // the parent's write end closed, a child that dies early gives end of file here, not a hang.
  ASSERT_EQ(::read(p[0], &c, 1), 1);

  ProcFDUsage before;
  ASSERT_TRUE(before.Get(pid));
  EXPECT_GT(before.SoftLimit, 0u);
  ProcExe exe;
  ASSERT_TRUE(exe.Get(pid));
  // The kernel reports the resolved directory, so symbolic links in the temporary path must be
  // resolved before comparing.
  EXPECT_EQ(exe.Cwd, fs::canonical(dir).string());
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // The trap echoes after its exec, so this byte proves that the three files are open.
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ProcFDUsage after;
  ASSERT_TRUE(after.Get(pid));
  EXPECT_EQ(after.Open, before.Open + 3);

  ::kill(pid, SIGKILL);
  // A killed child stays in /proc as a zombie until it is waited for, so the not-found checks
  // below need this.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ::close(p[0]);
  ProcState st;
  ProcTime pt;
  ProcFDUsage fd;
  for (const base::Status& s : {st.Get(pid), pt.Get(pid), fd.Get(pid), exe.Get(pid)}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsNotExist(s.error())) << s.error().Text();
    EXPECT_FALSE(IsPermission(s.error()));
  }
}

}  // namespace
}  // namespace hostgauge
