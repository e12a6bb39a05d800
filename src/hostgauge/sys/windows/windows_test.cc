#include "hostgauge/sys/windows/windows.h"

#include <gtest/gtest.h>

#include <set>

namespace hostgauge::sys::windows {
namespace {

using namespace std::chrono_literals;
namespace win = platform::windows;

class FakeCalls final : public Calls {
 public:
  std::set<std::int64_t> alive;
  std::int64_t open_handles = 0;

  base::Result<Handle> OpenProcess(std::uint32_t, std::int64_t pid) override {
    if (!alive.contains(pid)) return base::Unexpected(win::RawCallError(87, "The parameter is incorrect."));
    ++open_handles;
    return static_cast<Handle>(pid);
  }
  void CloseHandle(Handle) override { --open_handles; }
  base::Result<std::string> GetProcessImageFileName(Handle) override {
    return std::string("\\Device\\HarddiskVolume3\\Windows\\System32\\svchost.exe");
  }
  base::Result<std::uint32_t> GetExitCodeProcess(Handle h) override { return h == 10 ? kStillActive : 0u; }
  base::Result<std::int64_t> NtQueryParentPid(Handle) override { return 4; }
  base::Result<ProcessTimes> GetProcessTimes(Handle) override {
    return ProcessTimes{.creation = 116444736000000000 + 10'000'000, .exit = 0, .kernel = 30'000, .user = 25'000};
  }
  base::Result<SystemTimes> GetSystemTimes() override { return SystemTimes{.idle = 5s, .kernel = 2s, .user = 3s}; }
  base::Result<MemoryStatus> GlobalMemoryStatusEx() override { return MemoryStatus{.TotalPhys = 100, .AvailPhys = 40}; }
  std::int64_t GetCurrentProcessId() override { return 10; }
};

TEST(ProcState, StepsAndJoinedErrors) {
  FakeCalls c;
  c.alive = {10, 11};
  ProcState s;
  ASSERT_TRUE(ProcStateGet(c, 10, s));
  EXPECT_EQ(s.Name, "svchost.exe");
  EXPECT_EQ(s.State, RunState::Run);
  EXPECT_EQ(s.Ppid, 4);
  ASSERT_TRUE(ProcStateGet(c, 11, s));
  EXPECT_EQ(s.State, RunState::Sleep);

  ProcState gone;
  auto st = ProcStateGet(c, 4242, gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "getProcName failed: OpenProcess failed for pid=4242: The parameter is incorrect.; "
            "getProcStatus failed: OpenProcess failed for pid=4242: The parameter is incorrect.; "
            "getParentPid failed: OpenProcess failed for pid=4242: The parameter is incorrect.");
  EXPECT_EQ(gone.State, RunState::Unknown);
  EXPECT_EQ(c.open_handles, 0);
}

TEST(Readings, TimesMemoryAndUsage) {
  FakeCalls c;
  c.alive = {10};
  ProcTime t;
  ASSERT_TRUE(ProcTimeGet(c, 10, t));
  EXPECT_EQ(t.StartTime, 1000u);
  EXPECT_EQ(t.User, 2u);
  EXPECT_EQ(t.Sys, 3u);
  EXPECT_EQ(t.Total, 5u);
  EXPECT_EQ(ProcTimeGet(c, 7, t).error().Text(), "OpenProcess failed for pid=7: The parameter is incorrect.");

  Cpu cpu;
  ASSERT_TRUE(CpuGet(c, cpu));
  // Kernel time as the wrapper gives it, idle not taken out twice.
  EXPECT_EQ(cpu.Sys, 2000u);
  EXPECT_EQ(cpu.Total(), 10000u);
  EXPECT_EQ(cpu.Nice + cpu.Wait + cpu.Irq + cpu.SoftIrq + cpu.Stolen, 0u);

  Mem m;
  ASSERT_TRUE(MemGet(c, m));
  EXPECT_EQ(m.Used, 60u);
  EXPECT_EQ(m.ActualFree, 40u);

  Rusage r;
  ASSERT_TRUE(RusageGet(c, 0, r));
  EXPECT_EQ(r.Utime, 2500us);
  auto other = RusageGet(c, 1, r);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "not implemented on windows");
  EXPECT_TRUE(IsNotImplemented(other.error()));
  EXPECT_EQ(c.open_handles, 0);
}

}  // namespace
}  // namespace hostgauge::sys::windows
