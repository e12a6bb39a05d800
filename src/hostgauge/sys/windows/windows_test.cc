/*
 * Runs the Windows readings without Windows, on fakes that stand in for the system calls. One fake
 * answers with fixed figures for the pids it is told are alive, one supplies a token and an
 * account table, and one holds a tiny address space for the command line to be read from. They
 * count handles as these are opened and closed, and the tests expect the counts back at zero, so a
 * handle leaked on an error path shows up. Recorded access masks show which rights the readings
 * asked for.
 */
#include "hostgauge/sys/windows/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace hostgauge::sys::windows {
namespace {

using namespace std::chrono_literals;
namespace win = platform::windows;

class FakeCalls final : public Calls {
 public:
  // The pids that can be opened; any other pid makes OpenProcess fail.
  std::set<std::int64_t> alive;
  // Raised by a successful open and lowered by a close, so below zero would mean a double close.
  std::int64_t open_handles = 0;

  // The mask is recorded before the pid is checked, so refused opens are listed too.
  std::vector<std::uint32_t> masks;

  base::Result<Handle> OpenProcess(std::uint32_t access, std::int64_t pid) override {
    masks.push_back(access);
    if (!alive.contains(pid)) return base::Unexpected(win::RawCallError(87, "The parameter is incorrect."));
    ++open_handles;
    // The handle is the pid itself, which lets GetExitCodeProcess tell the processes apart.
    return static_cast<Handle>(pid);
  }
  void CloseHandle(Handle) override { --open_handles; }
  base::Result<std::string> GetProcessImageFileName(Handle) override {
    return std::string("\\Device\\HarddiskVolume3\\Windows\\System32\\svchost.exe");
  }
  // Only process 10 is still active; another one that can be opened has ended with code 0.
  base::Result<std::uint32_t> GetExitCodeProcess(Handle h) override { return h == 10 ? kStillActive : 0u; }
  base::Result<std::int64_t> NtQueryParentPid(Handle) override { return 4; }
  base::Result<ProcessTimes> GetProcessTimes(Handle) override {
    // Created one second after the 1970 epoch, with 3 ms of kernel time and 2.5 ms of user time in
    // units of 100 ns.
    return ProcessTimes{.creation = 116444736000000000 + 10'000'000, .exit = 0, .kernel = 30'000, .user = 25'000};
  }
  base::Result<SystemTimes> GetSystemTimes() override { return SystemTimes{.idle = 5s, .kernel = 2s, .user = 3s}; }
  base::Result<MemoryStatus> GlobalMemoryStatusEx() override { return MemoryStatus{.TotalPhys = 100, .AvailPhys = 40}; }
  std::int64_t GetCurrentProcessId() override { return 10; }
};

TEST(ProcState, StepsAndJoinedErrors) {
  FakeCalls c;
  // Both can be opened, but only 10 is still active, so 11 covers the Sleep case.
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
  // The same cause appears three times because each step tries its own open; a reading that
  // stopped at the first failure would give only the first part. The failed user lookup is left
  // out.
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
  // 10,000,000 units of 100 ns past the epoch are 1000 ms, and the 2.5 ms of user time is cut to
  // 2.
  EXPECT_EQ(t.StartTime, 1000u);
  EXPECT_EQ(t.User, 2u);
  EXPECT_EQ(t.Sys, 3u);
  EXPECT_EQ(t.Total, 5u);
  EXPECT_EQ(ProcTimeGet(c, 7, t).error().Text(), "OpenProcess failed for pid=7: The parameter is incorrect.");

  Cpu cpu;
  ASSERT_TRUE(CpuGet(c, cpu));
  // Kernel time as the wrapper gives it, idle not taken out twice.
  EXPECT_EQ(cpu.Sys, 2000u);
  // User 3000, Sys 2000 and Idle 5000 make 10000; taking idle out of the kernel time again would
  // break this sum.
  EXPECT_EQ(cpu.Total(), 10000u);
  EXPECT_EQ(cpu.Nice + cpu.Wait + cpu.Irq + cpu.SoftIrq + cpu.Stolen, 0u);

  Mem m;
  ASSERT_TRUE(MemGet(c, m));
  EXPECT_EQ(m.Used, 60u);
  EXPECT_EQ(m.ActualFree, 40u);

  Rusage r;
  ASSERT_TRUE(RusageGet(c, 0, r));
  // 25,000 units of 100 ns are 2500 microseconds, so the half millisecond that ProcTime drops
  // survives here.
  EXPECT_EQ(r.Utime, 2500us);
  auto other = RusageGet(c, 1, r);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "not implemented on windows");
  EXPECT_TRUE(IsNotImplemented(other.error()));
  EXPECT_EQ(c.open_handles, 0);
}

// Tokens whose user is one SID, and an account table that may not know it.
class FakeAccounts final : public win::UnavailableProcessCalls {
 public:
  std::vector<std::uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 33, 2, 0, 0};  // S-1-5-32-545
  // The switches token_opens and known each make one later step of the lookup fail.
  bool token_opens = true;
  bool known = true;
  int open_tokens = 0;
  win::Handle GetCurrentProcess() override { return ~win::Handle{0}; }
  // Only the token goes through this interface in ProcCredName; the process must be opened through
  // Calls, so reaching this fails the test.
  base::Result<win::Handle> OpenProcess(std::uint32_t, std::int64_t) override {
    ADD_FAILURE() << "processes are opened through the readings' calls";
    return win::Handle{0};
  }
  base::Result<win::Handle> OpenProcessToken(win::Handle, std::uint32_t) override {
    if (!token_opens) return base::Unexpected(win::RawCallError(5, "Access is denied."));
    ++open_tokens;
    return win::Handle{900};
  }
  base::Result<std::uint32_t> GetTokenInformation(win::Handle, std::uint32_t cls, std::span<std::uint8_t> buf,
                                                  std::uint32_t& needed) override {
    EXPECT_EQ(cls, win::kTokenUser);
    // Imitates the two-step protocol of Windows: a buffer that is too small is refused with the
    // size needed, and the caller asks again with one that fits. Here that is 16 bytes of header
    // plus 16 of SID, 32 in all.
    if (buf.size() < 16 + sid.size()) {
      needed = static_cast<std::uint32_t>(16 + sid.size());
      return base::Unexpected(win::RawCallError(win::kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
    }
    // The record begins with the absolute address of its SID, which lies at offset 16 of the same
    // buffer. The address holds only as long as that buffer stays in place.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buf.data() + 16));
    std::memcpy(buf.data(), &address, 8);
    std::memcpy(buf.data() + 16, sid.data(), sid.size());
    return static_cast<std::uint32_t>(16 + sid.size());
  }
  base::Result<win::Account> LookupAccountSid(std::span<const std::uint8_t>) override {
    if (!known) return base::Unexpected(win::RawCallError(1332, "No mapping between account names and security IDs was done."));
    // The domain comes first, then the account name, which gives "BUILTIN\Users".
    return win::Account{"BUILTIN", "Users"};
  }
  void CloseHandle(win::Handle h) override {
    // Process handles are closed through FakeCalls, so only the token handle 900 may arrive here.
    EXPECT_EQ(h, win::Handle{900});
    --open_tokens;
  }
};

TEST(ProcState, OwnerFromTheTokenAndItsFailuresDropped) {
  FakeCalls c;
  c.alive = {10};
  FakeAccounts a;
  EXPECT_EQ(ProcCredName(c, a, 10).value(), "BUILTIN\\Users");
  // Query access, whatever the readings' own access.
  EXPECT_EQ(c.masks, (std::vector<std::uint32_t>{0x400}));

  struct Case {
    std::function<void(FakeAccounts&)> setup;
    std::string want;
  };
  // One case for each way the lookup can fail: no token, an unknown account whose SID can be
  // printed, and an unknown account whose SID cannot.
  const Case failures[] = {
      {[](FakeAccounts& f) { f.token_opens = false; }, "OpenProcessToken failed for pid=10: Access is denied."},
      {[](FakeAccounts& f) { f.known = false; },
       "failed while looking up account name for SID=S-1-5-32-545 of pid=10: "
       "No mapping between account names and security IDs was done."},
      {[](FakeAccounts& f) {
         f.known = false;
         f.sid[0] = 2;  // a SID without a text form
       },
       "failed while looking up account name for pid=10: "
       "No mapping between account names and security IDs was done."},
  };
  for (const auto& k : failures) {
    FakeAccounts f;
    k.setup(f);
    auto name = ProcCredName(c, f, 10);
    ASSERT_FALSE(name) << k.want;
    EXPECT_EQ(name.error().Text(), k.want);
    // In the last two cases the token was opened before the failure, so zero shows that it was
    // closed on the way out.
    EXPECT_EQ(f.open_tokens, 0);
  }
  EXPECT_EQ(ProcCredName(c, a, 4242).error().Text(), "OpenProcess failed for pid=4242: The parameter is incorrect.");

  ProcState s;
  ASSERT_TRUE(ProcStateGet(c, 10, s, kProcessQueryLimitedInformation, a));
  EXPECT_EQ(s.Username, "BUILTIN\\Users");
  FakeAccounts unknown;
  unknown.known = false;
  ProcState t;
  // A value left from an earlier reading must not pass for the owner, so a failed lookup has to
  // empty it.
  t.Username = "stale";
  // An unknown account does not fail the reading as a whole.
  ASSERT_TRUE(ProcStateGet(c, 10, t, kProcessQueryLimitedInformation, unknown));
  EXPECT_EQ(t.Username, "");
  // This platform's tokens: the step fails quietly.
  ProcState u;
  ASSERT_TRUE(ProcStateGet(c, 10, u));
  EXPECT_EQ(u.Username, "");
  EXPECT_EQ(c.open_handles, 0);
  EXPECT_EQ(a.open_tokens, 0);
}

TEST(Version, PackedFormAndQueryAccess) {
  const Version ten = VersionFromGetVersion(0x23F00206);
  EXPECT_EQ(ten.Major, 6);
  EXPECT_EQ(ten.Minor, 2);
  EXPECT_EQ(ten.Build, 9200);
  EXPECT_TRUE(ten.IsWindowsVistaOrGreater());
  EXPECT_EQ(ProcessQueryAccess(ten), 0x1000u);
  // The low bytes give 5 and 1, and the upper half 0x0A28 gives build 2600; major 5 is below
  // Vista's 6, so the full query right is chosen.
  const Version xp = VersionFromGetVersion(0x0A280105);
  EXPECT_EQ(xp.Major, 5);
  EXPECT_EQ(xp.Minor, 1);
  EXPECT_EQ(xp.Build, 2600);
  EXPECT_FALSE(xp.IsWindowsVistaOrGreater());
  EXPECT_EQ(ProcessQueryAccess(xp), 0x400u);
}

// Writes v with its lowest byte first. Nothing is checked, so b must already reach at least at + 8
// bytes.
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One process (42) whose PEB at 0x1000 leads to a command line at 0x3000.
class FakeProcess42 final : public win::UnavailableProcessCalls {
 public:
  // Blocks keyed by their start address. A read succeeds only if it begins exactly at a key.
  std::map<std::uint64_t, std::vector<std::uint8_t>> memory;
  // The NTSTATUS to return; nonzero makes the query fail.
  std::uint32_t status = 0;
  std::vector<std::uint32_t> masks;
  int open = 0;
  // Lays out the chain the reading follows: offset 32 of the PEB points to the parameters at
  // 0x2000, whose offset 112 holds the command line's length in bytes and offset 120 its address,
  // 0x3000. The two block sizes, 40 and 128, just hold their last pointer.
  FakeProcess42() {
    std::vector<std::uint8_t> peb(40, 0), params(128, 0), line;
    Put64(peb, 32, 0x2000);
    // Each ASCII character becomes two bytes of UTF-16 with a zero high byte. The 21 characters
    // make 42 bytes, so the length fits in the single byte set below.
    for (char16_t c : std::u16string_view(u"svc.exe -k \"net svcs\"")) line.insert(line.end(), {static_cast<std::uint8_t>(c), 0});
    params[112] = static_cast<std::uint8_t>(line.size());
    Put64(params, 120, 0x3000);
    memory = {{0x1000, peb}, {0x2000, params}, {0x3000, line}};
  }
  base::Result<win::Handle> OpenProcess(std::uint32_t access, std::int64_t pid) override {
    masks.push_back(access);
    if (pid != 42) return base::Unexpected(win::RawCallError(87, "The parameter is incorrect."));
    ++open;
    return win::Handle{5};
  }
  void CloseHandle(win::Handle) override { --open; }
  base::Result<win::ProcessMemoryCounters> GetProcessMemoryInfo(win::Handle) override {
    return win::ProcessMemoryCounters{.WorkingSetSize = 4096, .PrivateUsage = 8192};
  }
  std::uint32_t NtQueryInformationProcess(win::Handle, std::uint32_t, std::span<std::uint8_t> buf,
                                          std::uint32_t& returned) override {
    std::vector<std::uint8_t> b(48, 0);
    // The PEB address sits at offset 8, where ProcArgsGet picks it up.
    Put64(b, 8, 0x1000);
    std::memcpy(buf.data(), b.data(), 48);
    returned = 0;  // not asked for by this reading
    return status;
  }
  base::Result<std::size_t> ReadProcessMemory(win::Handle, std::uint64_t address, std::span<std::uint8_t> dest) override {
    auto it = memory.find(address);
    if (it == memory.end()) return base::Unexpected(win::RawCallError(299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."));
    // Copies no more than the block holds, so a request past its end gives a short count, not an
    // error.
    const std::size_t n = std::min(dest.size(), it->second.size());
    std::memcpy(dest.data(), it->second.data(), n);
    return n;
  }
};

TEST(Readings, ProcessMemoryAndArguments) {
  const Version ten = VersionFromGetVersion(0x23F00206);
  FakeProcess42 p;
  ProcMem m;
  ASSERT_TRUE(ProcMemGet(p, 42, m));
  EXPECT_EQ(m.Size, 8192u);
  EXPECT_EQ(m.Resident, 4096u);
  EXPECT_EQ(ProcMemGet(p, 43, m).error().Text(), "OpenProcess failed for pid=43: The parameter is incorrect.");

  ProcArgs a;
  ASSERT_TRUE(ProcArgsGet(p, 42, a, ten));
  // The quotes keep "net svcs" together as one argument and are themselves removed.
  EXPECT_EQ(a.List, (std::vector<std::string>{"svc.exe", "-k", "net svcs"}));
  // Two memory readings, the refused one for 43 included, and one argument reading, each asking
  // for 0x1000 | 0x10.
  EXPECT_EQ(p.masks, (std::vector<std::uint32_t>{0x1010, 0x1010, 0x1010}));

  // Unreadable parameters or command line: no error, the list untouched.
  for (std::uint64_t gone : {0x1000, 0x2000, 0x3000}) {
    // A fresh process with one link of the chain missing: the PEB, the parameters or the command
    // line.
    FakeProcess42 q;
    q.memory.erase(gone);
    ProcArgs kept;
    kept.List = {"before"};
    ASSERT_TRUE(ProcArgsGet(q, 42, kept, ten)) << gone;
    EXPECT_EQ(kept.List, std::vector<std::string>{"before"});
    EXPECT_EQ(q.open, 0);
  }
  p.status = 0xC0000022;
  EXPECT_EQ(ProcArgsGet(p, 42, a, ten).error().Text(),
            "NtQueryProcessBasicInformation failed for pid=42: NtQueryInformationProcess failed, NTSTATUS=0xC0000022");
  // The status set above still stands, so getting the not-implemented error shows that the version
  // is checked before the process is queried.
  auto old = ProcArgsGet(p, 42, a, VersionFromGetVersion(0x0A280105));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "not implemented on windows");
  EXPECT_TRUE(IsNotImplemented(old.error()));
  // The count covers the successful readings as well as the failed query, where the handle was
  // already open.
  EXPECT_EQ(p.open, 0);
}

}  // namespace
}  // namespace hostgauge::sys::windows
