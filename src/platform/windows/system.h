#pragma once

// The machine-wide Windows calls of the host facts: native system
// information, the tick count, system times, memory status and the
// computer name. The conversions (FILETIME units, kernel time without idle,
// the record's length field, a tick count of 0 as failure) are portable over
// SystemCalls; this platform's implementation refuses them.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::windows {

inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureARM = 5;
inline constexpr std::uint16_t kProcessorArchitectureIA64 = 6;
inline constexpr std::uint16_t kProcessorArchitectureAMD64 = 9;
inline constexpr std::uint16_t kProcessorArchitectureARM64 = 12;
inline constexpr std::uint16_t kProcessorArchitectureUnknown = 0xFFFF;
// ComputerNamePhysicalDnsHostname.
inline constexpr std::uint32_t kComputerNamePhysicalDnsHostname = 5;

// Of SYSTEM_INFO, what the facts read.
struct SystemInfo {
  std::uint16_t ProcessorArchitecture = kProcessorArchitectureUnknown;
  std::uint32_t PageSize = 0, NumberOfProcessors = 0;
};

// MEMORYSTATUSEX (64 bytes); length must be 64 when it is handed over.
struct MemoryStatusEx {
  std::uint32_t length = 0, MemoryLoad = 0;
  std::uint64_t TotalPhys = 0, AvailPhys = 0, TotalPageFile = 0, AvailPageFile = 0, TotalVirtual = 0,
                AvailVirtual = 0, AvailExtendedVirtual = 0;
};

// Three FILETIME counts as GetSystemTimes gives them; kernel includes idle.
struct RawSystemTimes {
  std::uint64_t idle = 0, kernel = 0, user = 0;
};

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;
  virtual SystemInfo GetNativeSystemInfo() = 0;
  // The raw count; 0 with the thread's last error is a failure.
  virtual base::Result<std::uint64_t> GetTickCount64() = 0;
  virtual base::Result<RawSystemTimes> GetSystemTimes() = 0;
  virtual base::Status GlobalMemoryStatusEx(MemoryStatusEx& m) = 0;
  virtual base::Result<std::string> GetComputerNameEx(std::uint32_t format) = 0;
};

// Milliseconds since the system started; a count of 0 is a failure.
base::Result<std::uint64_t> GetTickCount64(SystemCalls& calls);
// Idle, kernel without idle and user time; "GetSystemTimes failed".
struct SystemTimes {
  std::chrono::nanoseconds idle{}, kernel{}, user{};
};
base::Result<SystemTimes> GetSystemTimes(SystemCalls& calls);
// The record with its length set; "GlobalMemoryStatusEx failed".
base::Result<MemoryStatusEx> GlobalMemoryStatusEx(SystemCalls& calls);

// The system calls of this platform.
SystemCalls& SystemSystemCalls();

}  // namespace platform::windows
