#pragma once

// The records in which host and process facts are handed out, and the
// interfaces of a host and of a process. Records are plain values; ToValue
// gives the form in which a record is logged as a structured value, with its
// keys and omit-when-empty rules.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace hostprobe::types {

using Duration = std::chrono::nanoseconds;

// "unimplemented": no provider of the needed kind, or a fact the platform
// cannot deliver. Recognised with Is() through any number of contexts.
const base::Error& ErrNotImplemented();

// RFC 3339 with the fraction (trailing zeros dropped) and the zone offset
// the instant carries: "2024-03-05T07:08:09.12+01:00", "...Z" at offset 0.
std::string FormatRFC3339Nano(const base::Timestamp& t);

struct OSInfo {
  std::string Type, Family, Platform, Name, Version;
  std::int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Build, Codename;
  base::Value ToValue() const;
  friend bool operator==(const OSInfo&, const OSInfo&) = default;
};

struct HostInfo {
  std::string Architecture;
  base::Timestamp BootTime;
  std::optional<bool> Containerized;
  std::string Hostname;
  std::vector<std::string> IPs;
  std::string KernelVersion;
  std::vector<std::string> MACs;
  std::optional<OSInfo> OS;
  std::string Timezone;
  std::int64_t TimezoneOffsetSec = 0;
  std::string UniqueID;

  // From BootTime to now.
  Duration Uptime() const;
  base::Value ToValue() const;
};

struct CPUTimes {
  Duration User{}, System{}, Idle{}, IOWait{}, IRQ{}, Nice{}, SoftIRQ{}, Steal{};
  Duration Total() const { return User + System + Idle + IOWait + IRQ + Nice + SoftIRQ + Steal; }
  // Durations as nanosecond counts; every key after "system" only when not 0.
  base::Value ToValue() const;
};

struct HostMemoryInfo {
  std::uint64_t Total = 0, Used = 0, Available = 0, Free = 0;
  std::uint64_t VirtualTotal = 0, VirtualUsed = 0, VirtualFree = 0;
  std::map<std::string, std::uint64_t> Metrics;
  base::Value ToValue() const;
};

struct MemoryInfo {
  std::uint64_t Resident = 0, Virtual = 0;
  std::map<std::string, std::uint64_t> Metrics;
  base::Value ToValue() const;
};

struct ProcessInfo {
  std::string Name;
  std::int64_t PID = 0, PPID = 0;
  std::string CWD, Exe;
  std::vector<std::string> Args;
  base::Timestamp StartTime;
  base::Value ToValue() const;
};

struct UserInfo {
  std::string UID, EUID, SUID, GID, EGID, SGID;
  base::Value ToValue() const;
};

struct RuntimeEnvInfo {
  std::string OS, Arch;
  std::int64_t MaxProcs = 0;
  std::string Version;
  base::Value ToValue() const;
};

struct SeccompInfo {
  std::string Mode;
  std::optional<bool> NoNewPrivs;
  base::Value ToValue() const;
};

struct CapabilityInfo {
  std::vector<std::string> Inheritable, Permitted, Effective, Bounding, Ambient;
  base::Value ToValue() const;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<CPUTimes> CPUTime() const = 0;
  virtual HostInfo Info() const = 0;
  virtual base::Result<HostMemoryInfo> Memory() const = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Only User and System are meaningful.
  virtual base::Result<CPUTimes> CPUTime() const = 0;
  virtual base::Result<ProcessInfo> Info() const = 0;
  virtual base::Result<MemoryInfo> Memory() const = 0;
  virtual std::int64_t PID() const = 0;
  virtual base::Result<std::shared_ptr<Process>> Parent() const = 0;
  virtual base::Result<UserInfo> User() const = 0;
};

// Optional interfaces of a process; callers test for them with dynamic_cast.
class OpenHandleCounter {
 public:
  virtual ~OpenHandleCounter() = default;
  virtual base::Result<std::int64_t> OpenHandleCount() const = 0;
};

class Seccomp {
 public:
  virtual ~Seccomp() = default;
  virtual base::Result<SeccompInfo> GetSeccomp() const = 0;
};

class Capabilities {
 public:
  virtual ~Capabilities() = default;
  virtual base::Result<CapabilityInfo> GetCapabilities() const = 0;
};

}  // namespace hostprobe::types
