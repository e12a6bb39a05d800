#pragma once

// What the Windows provider computes from the system's answers, kept
// portable: the architecture table, the operating-system version from the
// registry, boot time, device paths to drive letters, command lines and
// working directories, process start times and the host's combined error.
// The system sits behind small interfaces (KeyReader, DeviceProvider), so the
// rules run and are tested on any platform.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostprobe/internal/registry/registry.h"
#include "hostprobe/providers/shared/shared.h"
#include "hostprobe/types/types.h"
#include "platform/windows/process.h"
#include "platform/windows/registry.h"
#include "platform/windows/system.h"
#include "platform/windows/version.h"
#include "platform/windows/windows.h"

namespace hostprobe::providers::windows {

// "x86_64", "arm", "arm64", "ia64", "x86", or "unknown".
std::string Architecture(std::uint16_t processor_architecture);

// A registry value that does not exist carries this detail.
struct ValueNotExist {};

// One open key under HKEY_LOCAL_MACHINE, closed when released.
class Key {
 public:
  virtual ~Key() = default;
  // A registry string or expandable string, up to its first NUL.
  virtual base::Result<std::string> GetString(std::string_view name) const = 0;
  // A 32- or 64-bit registry integer.
  virtual base::Result<std::uint64_t> GetInteger(std::string_view name) const = 0;
};

class KeyReader {
 public:
  virtual ~KeyReader() = default;
  virtual base::Result<std::unique_ptr<Key>> OpenKey(std::string_view path) const = 0;
};

inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

// Keys of the platform's registry, opened for reading and closed when
// released. A value that does not exist carries ValueNotExist.
class RegistryKeyReader final : public KeyReader {
 public:
  explicit RegistryKeyReader(const platform::windows::Registry& registry = platform::windows::SystemRegistry())
      : registry_(registry) {}
  base::Result<std::unique_ptr<Key>> OpenKey(std::string_view path) const override;

 private:
  const platform::windows::Registry& registry_;
};

base::Result<types::OSInfo> OperatingSystem(const KeyReader& reader);
base::Result<std::string> MachineGUID(const KeyReader& reader);

// now minus the milliseconds since start-up, rounded down to 10 ms.
base::Result<base::Timestamp> BootTime(const base::Result<std::uint64_t>& tick_count_ms, base::Timestamp now);

// Host CPU times from the wrapper's idle, kernel-minus-idle and user times:
// the idle time is subtracted once, by the wrapper.
types::CPUTimes CPUTimesFromSystemTimes(types::Duration idle, types::Duration kernel_minus_idle,
                                        types::Duration user);

// The drive letters and the DOS devices behind them.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // Bit 0 is A:.
  virtual base::Result<std::uint32_t> GetLogicalDrives() = 0;
  // The targets of name ("C:") into buf; the units stored.
  virtual base::Result<std::uint32_t> QueryDosDevice(std::string_view name, std::span<char16_t> buf) = 0;
};

const base::Error& ErrDeviceNotFound();  // "logical device not found"
const base::Error& ErrNoDevice();        // "not a device path"

// \Device\HarddiskVolume3\x.exe to C:\x.exe, \Device\Mup\srv\share\x to
// \\srv\share\x or the mapped drive. A device matches only up to a backslash
// or the end of the path, so volume 1 never takes volume 10's paths.
base::Result<std::string> DevicePathToDrivePath(DeviceProvider& devices, std::string_view path);
// A mapped drive's redirector target without its ";Z:0000…" part.
std::string FixNetworkDrivePath(std::string_view target);

// A command line read from another process, split by the platform's rules
// (platform::windows::ByteSliceToStringSlice); counted strings of another
// process read into a terminated buffer.
inline base::Result<std::vector<std::string>> SplitCommandline(std::span<const std::uint8_t> utf16) {
  return platform::windows::ByteSliceToStringSlice(utf16);
}
using platform::windows::ReadProcessUnicodeString;
using platform::windows::UnicodeStringBuffer;

// Every trailing backslash removed: C:\Work\ is C:\Work, C:\ is C:.
std::string TrimWorkingDirectory(std::string dir);

// A process creation FILETIME as an instant, in the zone of offset.
base::Timestamp ProcessStartTime(std::uint64_t creation, std::int32_t offset_seconds);

inline constexpr std::string_view kKernelImagePath = "C:\\Windows\\System32\\ntoskrnl.exe";
// The kernel image's "FileVersion" text, else the product version of its
// fixed file information.
base::Result<std::string> KernelVersion(platform::windows::VersionCalls& calls);

// Opens a process for querying: the current-process handle for self_pid,
// else the access masks 0x410, 0x1010, 0x400 and 0x1000 in turn; the error
// of the last attempt when none is granted.
base::Result<platform::windows::OwnedHandle> OpenProcess(platform::windows::ProcessCalls& calls, std::int64_t pid,
                                                         std::int64_t self_pid);
// The SIDs of the process token's user (UID) and primary group (GID); the
// other four fields stay empty. Every handle is closed on every path.
base::Result<types::UserInfo> ProcessUser(platform::windows::ProcessCalls& calls, std::int64_t pid,
                                          std::int64_t self_pid);

// What a Windows process's facts are read through; all must outlive the
// processes made with it.
struct ProcessSystem {
  platform::windows::ProcessCalls* calls = nullptr;
  platform::windows::RawCalls* raw = nullptr;
  DeviceProvider* devices = nullptr;
  std::int64_t self_pid = 0;
  // The local zone's offset at an instant (Unix seconds).
  std::function<std::int32_t(std::int64_t)> zone_offset;
};

// The facts read once when a process is made: the image path (as a drive
// path when it maps), the start time, the parent, the arguments and the
// working directory. Only opening the process and reading its times can
// fail; the rest is left empty (the parent 0) when it cannot be read.
base::Result<types::ProcessInfo> ReadProcessInfo(const ProcessSystem& sys, std::int64_t pid);
// A process with those facts; User, Memory, CPUTime, OpenHandleCount and
// Parent ask the system again.
base::Result<std::shared_ptr<types::Process>> NewProcess(const ProcessSystem& sys, std::int64_t pid);

// Every listed process that new_process can make, without the idle (0) and
// system (4) identifiers. When none could be made, the error of the last
// attempt (none when nothing but 0 and 4 was listed).
base::Result<std::vector<std::shared_ptr<types::Process>>> Processes(
    platform::windows::RawCalls& calls,
    const std::function<base::Result<std::shared_ptr<types::Process>>(std::int64_t)>& new_process);

// The facts of one host, each step as the system gives it.
struct HostFacts {
  std::function<std::string()> architecture;
  std::function<base::Result<base::Timestamp>()> boot_time;
  std::function<base::Result<std::string>()> hostname;
  std::function<base::Result<shared::NetworkInfo>()> network;
  std::function<base::Result<std::string>()> kernel_version;
  std::function<base::Result<types::OSInfo>()> os;
  std::function<std::pair<std::string, std::int64_t>()> time;
  std::function<base::Result<std::string>()> unique_id;
  // What the host answers afresh on each call; unset, ErrNotImplemented.
  std::function<base::Result<types::CPUTimes>()> cpu_time;
  std::function<base::Result<types::HostMemoryInfo>()> memory;
};
// Runs the steps in order; failed facts stay empty and their errors are
// combined ("1 error: …", "%d errors: …; …").
internal::registry::HostResult NewHost(const HostFacts& facts);

// The host's memory from the system's memory status: Available and Free
// both the available physical memory, Virtual* from the page file.
types::HostMemoryInfo HostMemory(const platform::windows::MemoryStatusEx& m);

// What a Windows host's facts are read through; all must outlive the
// provider.
struct HostSystem {
  platform::windows::SystemCalls* system = nullptr;
  const KeyReader* registry = nullptr;
  platform::windows::VersionCalls* versions = nullptr;
  std::function<base::Result<shared::NetworkInfo>()> network;
  // The zone's abbreviation and offset now.
  std::function<std::pair<std::string, std::int64_t>()> time;
  std::function<base::Timestamp()> now;
};
// The facts of HostSystem, step by step.
HostFacts SystemHostFacts(const HostSystem& host);

// The provider of both kinds over the Windows calls. Nothing registers it on
// this platform, whose calls refuse.
class WindowsSystem final : public internal::registry::HostProvider, public internal::registry::ProcessProvider {
 public:
  WindowsSystem(HostSystem host, ProcessSystem processes) : host_(std::move(host)), processes_(std::move(processes)) {}
  std::string String() const override { return "windowsSystem"; }
  internal::registry::HostResult Host() const override { return NewHost(SystemHostFacts(host_)); }
  base::Result<std::shared_ptr<types::Process>> Process(std::int64_t pid) const override {
    return NewProcess(processes_, pid);
  }
  base::Result<std::vector<std::shared_ptr<types::Process>>> Processes() const override;
  base::Result<std::shared_ptr<types::Process>> Self() const override {
    return NewProcess(processes_, processes_.self_pid);
  }

 private:
  HostSystem host_;
  ProcessSystem processes_;
};

}  // namespace hostprobe::providers::windows
