/*
 * Turns the answers of Windows calls into the library's records, over two interfaces passed in by
 * the caller: Calls for system figures, process state and times, and ProcessCalls for tokens,
 * process memory and arguments. The helpers for a single process open their own handle, ask one
 * question and close the handle on return, so no handle outlives a reading. A failed call is
 * wrapped in an error that names it, with the pid where there is one. A record is written once its
 * call has succeeded; ProcStateGet alone goes on after a failure and keeps the parts it could get.
 */
#include "hostgauge/sys/windows/windows.h"

#include "base/format.h"

namespace hostgauge::sys::windows {

namespace {

// A process handle closed on every way out.
class Opened {
 public:
  // A failed open is not raised here but kept in h_, so Check must succeed before get is used.
  Opened(Calls& c, std::uint32_t access, std::int64_t pid) : c_(c), h_(c.OpenProcess(access, pid)), pid_(pid) {}
  ~Opened() {
    if (h_) c_.CloseHandle(*h_);
  }
  // A copy would close the same handle a second time.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  base::Status Check() const {
    if (h_) return {};
    return base::Unexpected(base::Error(base::Sprintf("OpenProcess failed for pid=%v", pid_), h_.error()));
  }
  Handle get() const { return *h_; }

 private:
  Calls& c_;
  base::Result<Handle> h_;
  std::int64_t pid_;
};

// Keeps what follows the last backslash: "\Device\HarddiskVolume3\Windows\System32\svchost.exe"
// gives "svchost.exe". A path without a backslash is returned whole.
base::Result<std::string> getProcName(Calls& c, std::int64_t pid, std::uint32_t access) {
  Opened h(c, access, pid);
  if (auto st = h.Check(); !st) return base::Unexpected(st.error());
  auto path = c.GetProcessImageFileName(h.get());
  if (!path) {
    return base::Unexpected(base::Error(base::Sprintf("GetProcessImageFileName failed for pid=%v", pid), path.error()));
  }
  const auto slash = path->find_last_of('\\');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

// Windows has no state letter to read, so the state comes from the exit code: 259 (still active)
// is Run and any other code is Sleep. A process that has ended can still be opened while someone
// holds a handle to it.
base::Result<RunState> getProcStatus(Calls& c, std::int64_t pid, std::uint32_t access) {
  Opened h(c, access, pid);
  if (auto st = h.Check(); !st) return base::Unexpected(st.error());
  auto code = c.GetExitCodeProcess(h.get());
  if (!code) return base::Unexpected(base::Error(base::Sprintf("GetExitCodeProcess failed for pid=%v", pid), code.error()));
  return *code == kStillActive ? RunState::Run : RunState::Sleep;
}

// The id is the one recorded when the process was created; that parent may have ended since.
base::Result<std::int64_t> getParentPid(Calls& c, std::int64_t pid, std::uint32_t access) {
  Opened h(c, access, pid);
  if (auto st = h.Check(); !st) return base::Unexpected(st.error());
  auto ppid = c.NtQueryParentPid(h.get());
  if (!ppid) {
    return base::Unexpected(
        base::Error(base::Sprintf("NtQueryProcessBasicInformation failed for pid=%v", pid), ppid.error()));
  }
  return *ppid;
}

// Shared by ProcTimeGet and RusageGet. The values stay in FILETIME units of 100 ns, and the
// callers convert them.
base::Result<ProcessTimes> getProcTimes(Calls& c, std::int64_t pid, std::uint32_t access) {
  Opened h(c, access, pid);
  if (auto st = h.Check(); !st) return base::Unexpected(st.error());
  auto t = c.GetProcessTimes(h.get());
  if (!t) return base::Unexpected(base::Error(base::Sprintf("GetProcessTimes failed for pid=%v", pid), t.error()));
  return *t;
}

}  // namespace

// Available memory serves as both Free and ActualFree, so the two pairs are equal: 100 total with
// 40 available gives 60 for Used and for ActualUsed.
base::Status MemGet(Calls& c, Mem& m) {
  auto st = c.GlobalMemoryStatusEx();
  if (!st) return base::Unexpected(base::Error("GlobalMemoryStatusEx failed", st.error()));
  m.Total = st->TotalPhys;
  m.Free = st->AvailPhys;
  m.Used = m.Total - m.Free;
  m.ActualFree = m.Free;
  m.ActualUsed = m.Used;
  return {};
}

// Nanoseconds divided by 1,000,000 give milliseconds, so 2 s of kernel time becomes 2000. The
// fields not set here, such as Nice and Wait, keep the caller's values and still count in Total,
// so pass a fresh record.
base::Status CpuGet(Calls& c, Cpu& cpu) {
  auto t = c.GetSystemTimes();
  if (!t) return base::Unexpected(base::Error("GetSystemTimes failed", t.error()));
  cpu.User = static_cast<std::uint64_t>(t->user.count() / 1'000'000);
  cpu.Sys = static_cast<std::uint64_t>(t->kernel.count() / 1'000'000);
  cpu.Idle = static_cast<std::uint64_t>(t->idle.count() / 1'000'000);
  return {};
}

// Goes from process to token, from token to SID and from SID to account name, stopping at the
// first failure.
base::Result<std::string> ProcCredName(Calls& c, platform::windows::ProcessCalls& accounts, std::int64_t pid) {
  namespace win = platform::windows;
  Opened h(c, kProcessQueryInformation, pid);
  if (auto st = h.Check(); !st) return base::Unexpected(st.error());
  auto t = accounts.OpenProcessToken(h.get(), win::kTokenQuery);
  if (!t) return base::Unexpected(base::Error(base::Sprintf("OpenProcessToken failed for pid=%v", pid), t.error()));
  // Declared after h, so the token is closed before the process handle on every return below.
  const win::OwnedHandle token(accounts, *t, true);
  auto record = win::GetTokenInformation(accounts, token.get(), win::kTokenUser);
  if (!record) {
    return base::Unexpected(base::Error(base::Sprintf("GetTokenInformation failed for pid=%v", pid), record.error()));
  }
  auto sid = win::TokenSid(*record);
  if (!sid) {
    return base::Unexpected(base::Error(base::Sprintf("GetTokenInformation failed for pid=%v", pid), sid.error()));
  }
  auto account = accounts.LookupAccountSid(*sid);
  if (!account) {
    // The SID goes into the message when it has a text form; otherwise the pid alone must do. The
    // cause is the failed lookup either way.
    if (auto text = win::SidToString(*sid)) {
      return base::Unexpected(base::Error(
          base::Sprintf("failed while looking up account name for SID=%v of pid=%v", *text, pid), account.error()));
    }
    return base::Unexpected(
        base::Error(base::Sprintf("failed while looking up account name for pid=%v", pid), account.error()));
  }
  return base::Sprintf("%s\\%s", account->domain, account->name);
}

// The steps do not depend on each other, and each opens the process anew, so one failure does not
// stop the rest. After a failure Name and Ppid keep their old values, while State becomes Unknown
// and Username is emptied.
base::Status ProcStateGet(Calls& c, std::int64_t pid, ProcState& s, std::uint32_t access,
                          platform::windows::ProcessCalls& accounts) {
  std::vector<std::string> errs;
  if (auto name = getProcName(c, pid, access)) {
    s.Name = *name;
  } else {
    // Only the text is kept, so the joined error has no cause beneath it for a caller to examine.
    errs.push_back(base::Error("getProcName failed", name.error()).Text());
  }
  if (auto state = getProcStatus(c, pid, access)) {
    s.State = *state;
  } else {
    s.State = RunState::Unknown;
    errs.push_back(base::Error("getProcStatus failed", state.error()).Text());
  }
  if (auto ppid = getParentPid(c, pid, access)) {
    s.Ppid = *ppid;
  } else {
    errs.push_back(base::Error("getParentPid failed", ppid.error()).Text());
  }
  // The owner is a nicety: its failure is not reported.
  auto user = ProcCredName(c, accounts, pid);
  s.Username = user ? std::move(*user) : std::string();
  if (errs.empty()) return {};
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  return base::Unexpected(base::Error(std::move(joined)));
}

base::Status ProcTimeGet(Calls& c, std::int64_t pid, ProcTime& t, std::uint32_t access) {
  auto times = getProcTimes(c, pid, access);
  if (!times) return base::Unexpected(times.error());
  // Signed, so that the subtraction and division below are done in signed arithmetic.
  const auto creation = static_cast<std::int64_t>(times->creation);
  // The epoch must come off before the multiplication: a present-day FILETIME times 100 exceeds
  // the int64 range. A creation 10,000,000 units after 1970 gives 1000 ms.
  t.StartTime = static_cast<std::uint64_t>((creation - platform::windows::kFiletimeUnixEpoch) * 100 / 1'000'000);
  t.User = static_cast<std::uint64_t>(static_cast<std::int64_t>(times->user) * 100 / 1'000'000);
  t.Sys = static_cast<std::uint64_t>(static_cast<std::int64_t>(times->kernel) * 100 / 1'000'000);
  // Adds the values already cut to whole milliseconds, so Total equals User + Sys exactly: 2.5 ms
  // and 3 ms give 2 + 3 = 5.
  t.Total = t.User + t.Sys;
  return {};
}

// Any other who is refused before a call is made. Only Utime and Stime are written; the counters
// in r stay as they were.
base::Status RusageGet(Calls& c, int who, Rusage& r) {
  if (who != 0) return base::Unexpected(ErrNotImplemented("windows"));
  auto times = getProcTimes(c, c.GetCurrentProcessId(), kProcessQueryLimitedInformation);
  if (!times) return base::Unexpected(times.error());
  r.Utime = platform::windows::FiletimeToDuration(times->user);
  r.Stime = platform::windows::FiletimeToDuration(times->kernel);
  return {};
}

Version VersionFromGetVersion(std::uint32_t packed) {
  // For 0x23F00206 the low byte gives major 6, the next gives minor 2, and the upper half 0x23F0
  // gives build 9200.
  return Version{packed & 0xFF, (packed >> 8) & 0xFF, packed >> 16};
}

// Systems before Vista do not know the limited right, so they must be asked for the full one.
std::uint32_t ProcessQueryAccess(const Version& v) {
  return v.IsWindowsVistaOrGreater() ? kProcessQueryLimitedInformation : kProcessQueryInformation;
}

namespace {

// A process of the platform layer opened with access, closed on every way
// out; its failure reads "OpenProcess failed for pid=%v".
base::Result<platform::windows::OwnedHandle> OpenFor(platform::windows::ProcessCalls& c, std::uint32_t access,
                                                     std::int64_t pid) {
  auto h = c.OpenProcess(access, pid);
  if (!h) return base::Unexpected(base::Error(base::Sprintf("OpenProcess failed for pid=%v", pid), h.error()));
  return platform::windows::OwnedHandle(c, *h, true);
}

}  // namespace

// Share and the fault counts are not written and keep the caller's values.
base::Status ProcMemGet(platform::windows::ProcessCalls& c, std::int64_t pid, ProcMem& m, std::uint32_t access) {
  auto h = OpenFor(c, access | kProcessVMRead, pid);
  if (!h) return base::Unexpected(h.error());
  auto counters = c.GetProcessMemoryInfo(h->get());
  if (!counters) {
    // The call's name is wrapped twice, once with the pid and once without, so it appears twice in
    // the text.
    return base::Unexpected(base::Error(base::Sprintf("GetProcessMemoryInfo failed for pid=%v", pid),
                                        base::Error("GetProcessMemoryInfo failed", counters.error())));
  }
  m.Size = counters->PrivateUsage;
  m.Resident = counters->WorkingSetSize;
  return {};
}

// Follows pointers through the other process: basic information to PEB, PEB to parameters,
// parameters to the command line, which is then split into arguments. A failed open, query or
// split is an error.
base::Status ProcArgsGet(platform::windows::ProcessCalls& c, std::int64_t pid, ProcArgs& a, const Version& v) {
  namespace win = platform::windows;
  if (!v.IsWindowsVistaOrGreater()) return base::Unexpected(ErrNotImplemented("windows"));
  auto h = OpenFor(c, ProcessQueryAccess(v) | kProcessVMRead, pid);
  if (!h) return base::Unexpected(h.error());
  // The basic information without its length checked.
  std::uint8_t buf[win::kSizeOfProcessBasicInformation] = {};
  std::uint32_t returned = 0;
  // An NTSTATUS of 0 is success. On failure the status also travels as the error's detail, so
  // callers need not parse the text.
  if (const auto status = c.NtQueryInformationProcess(h->get(), 0, buf, returned); status != 0) {
    return base::Unexpected(base::Error(base::Sprintf("NtQueryProcessBasicInformation failed for pid=%v", pid),
                                        base::Error(base::Sprintf("NtQueryInformationProcess failed, NTSTATUS=0x%X", status))
                                            .WithDetail(win::NTStatus{status})));
  }
  win::ProcessBasicInformation pbi;
  // Builds the little-endian address in bytes 8 to 15, highest byte first. Testing i before the
  // decrement lets the unsigned index end after 0 without wrapping inside the body.
  for (std::size_t i = 8; i-- > 0;) pbi.PebBaseAddress = pbi.PebBaseAddress << 8 | buf[8 + i];
  auto params = win::GetUserProcessParams(c, h->get(), pbi);
  if (!params) return {};
  auto line = win::ReadProcessUnicodeString(c, h->get(), params->CommandLine);
  if (!line) return {};
  auto list = win::ByteSliceToStringSlice(*line);
  if (!list) return base::Unexpected(list.error());
  // List is replaced only here, once every step has succeeded.
  a.List = std::move(*list);
  return {};
}

}  // namespace hostgauge::sys::windows
