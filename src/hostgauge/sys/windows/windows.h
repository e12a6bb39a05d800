#pragma once

// The Windows readings of the system-metrics library, kept portable over
// the calls they make (Calls): memory, CPU times, process state, times and
// resource usage. Whatever else Windows cannot give is ErrNotImplemented
// with OS "windows".

#include <cstdint>
#include <string>

#include "base/error.h"
#include "hostgauge/hostgauge.h"
#include "platform/windows/process.h"
#include "platform/windows/windows.h"

namespace hostgauge::sys::windows {

using platform::windows::Handle;

inline constexpr std::uint32_t kProcessQueryInformation = 0x400;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kStillActive = 259;

struct ProcessTimes {
  std::uint64_t creation = 0, exit = 0, kernel = 0, user = 0;  // FILETIME units
};
// As the wrapper gives them: kernel already without idle.
struct SystemTimes {
  std::chrono::nanoseconds idle{}, kernel{}, user{};
};
struct MemoryStatus {
  std::uint64_t TotalPhys = 0, AvailPhys = 0;
};

class Calls {
 public:
  virtual ~Calls() = default;
  virtual base::Result<Handle> OpenProcess(std::uint32_t access, std::int64_t pid) = 0;
  virtual void CloseHandle(Handle h) = 0;
  virtual base::Result<std::string> GetProcessImageFileName(Handle h) = 0;
  virtual base::Result<std::uint32_t> GetExitCodeProcess(Handle h) = 0;
  // InheritedFromUniqueProcessID of the basic information.
  virtual base::Result<std::int64_t> NtQueryParentPid(Handle h) = 0;
  virtual base::Result<ProcessTimes> GetProcessTimes(Handle h) = 0;
  virtual base::Result<SystemTimes> GetSystemTimes() = 0;
  virtual base::Result<MemoryStatus> GlobalMemoryStatusEx() = 0;
  virtual std::int64_t GetCurrentProcessId() = 0;
};

base::Status MemGet(Calls& c, Mem& m);
// User, Sys and Idle in milliseconds; idle is not subtracted a second time.
base::Status CpuGet(Calls& c, Cpu& cpu);
// Name, State, Ppid and Username each in its own step; the failures of the
// first three joined by "; ". A user name that cannot be found stays empty.
// accounts answers the token and account questions.
base::Status ProcStateGet(Calls& c, std::int64_t pid, ProcState& s,
                          std::uint32_t access = kProcessQueryLimitedInformation,
                          platform::windows::ProcessCalls& accounts = platform::windows::SystemProcessCalls());
// "domain\account" of the process token's user; the process is opened with
// query access (0x400) whatever the version.
base::Result<std::string> ProcCredName(Calls& c, platform::windows::ProcessCalls& accounts, std::int64_t pid);
base::Status ProcTimeGet(Calls& c, std::int64_t pid, ProcTime& t,
                         std::uint32_t access = kProcessQueryLimitedInformation);
// Only who 0, the own process.
base::Status RusageGet(Calls& c, int who, Rusage& r);

inline constexpr std::uint32_t kProcessVMRead = 0x10;

// The system's version, as GetVersion packs it: major in bits 0-7, minor in
// 8-15, build in 16-31.
struct Version {
  std::int64_t Major = 0, Minor = 0, Build = 0;
  bool IsWindowsVistaOrGreater() const { return Major >= 6 && Minor >= 0; }
};
Version VersionFromGetVersion(std::uint32_t packed);
// The access processes are opened with for querying: limited information,
// or full query information before Vista.
std::uint32_t ProcessQueryAccess(const Version& v);

// Size = private bytes, Resident = the working set; the process opened with
// access plus read-memory rights.
base::Status ProcMemGet(platform::windows::ProcessCalls& c, std::int64_t pid, ProcMem& m,
                        std::uint32_t access = kProcessQueryLimitedInformation);
// The command line read from the process's parameters. Before Vista,
// ErrNotImplemented; parameters or a command line that cannot be read leave
// List as it was, without an error.
base::Status ProcArgsGet(platform::windows::ProcessCalls& c, std::int64_t pid, ProcArgs& a, const Version& v);

}  // namespace hostgauge::sys::windows
