// The Windows facilities on this platform: there is no registry, no version
// resource inside an executable, no Windows process or token, so those calls
// fail with ErrNotAvailable; a resource's bytes can still be queried.

#include "platform/windows/process.h"
#include "platform/windows/registry.h"
#include "platform/windows/system.h"
#include "platform/windows/version.h"

namespace platform::windows {

namespace {

// Opening fails for any path and access value, so no RegistryKey is ever created here.
class PosixRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view, std::uint32_t) const override {
    return base::Unexpected(ErrNotAvailable("registry"));
  }
};

// Reading version data from a file fails, but VerQueryValue works on bytes the caller already
// holds and needs no system call.
class PosixVersionCalls final : public VersionCalls {
 public:
  base::Result<std::uint32_t> GetFileVersionInfoSize(std::u16string_view) override {
    return base::Unexpected(ErrNotAvailable("file version information"));
  }
  // The caller's buffer is left as it was.
  base::Status GetFileVersionInfo(std::u16string_view, std::span<std::uint8_t>) override {
    return base::Unexpected(ErrNotAvailable("file version information"));
  }
  base::Result<VersionBlock> VerQueryValue(std::span<const std::uint8_t> data,
                                           std::u16string_view sub_block) override {
    // The result depends on data and sub_block alone, so version resources obtained elsewhere can
    // be parsed here too.
    return QueryVersionBlock(data, sub_block);
  }
};

// Enumeration fails outright instead of reporting zero processes, so a caller can tell "not
// available" from an empty list.
class PosixRawCalls final : public RawCalls {
 public:
  base::Result<std::uint32_t> EnumProcesses(std::span<std::uint32_t>) override {
    return base::Unexpected(ErrNotAvailable("process enumeration"));
  }
  base::Result<std::uint32_t> GetProcessImageFileNameA(Handle, std::span<char>) override {
    return base::Unexpected(ErrNotAvailable("process access"));
  }
};

class PosixSystemCalls final : public SystemCalls {
 public:
  // The return type has no room for an error, so callers get a default-constructed SystemInfo and
  // cannot see from it that nothing was queried.
  SystemInfo GetNativeSystemInfo() override { return SystemInfo{}; }
  base::Result<std::uint64_t> GetTickCount64() override { return base::Unexpected(ErrNotAvailable("tick count")); }
  base::Result<RawSystemTimes> GetSystemTimes() override { return base::Unexpected(ErrNotAvailable("system times")); }
  // The structure passed in is not written; its contents mean nothing after this error.
  base::Status GlobalMemoryStatusEx(MemoryStatusEx&) override {
    return base::Unexpected(ErrNotAvailable("memory status"));
  }
  base::Result<std::string> GetComputerNameEx(std::uint32_t) override {
    return base::Unexpected(ErrNotAvailable("computer name"));
  }
};

}  // namespace

// The one process call here that yields a handle. It is only a constant: passing it to the calls
// below still fails, as they ignore their handle.
Handle UnavailableProcessCalls::GetCurrentProcess() { return kCurrentProcess; }
base::Result<Handle> UnavailableProcessCalls::OpenProcess(std::uint32_t, std::int64_t) {
  return base::Unexpected(ErrNotAvailable("process access"));
}
base::Result<Handle> UnavailableProcessCalls::OpenProcessToken(Handle, std::uint32_t) {
  return base::Unexpected(ErrNotAvailable("process token"));
}
// Neither the buffer nor the length reference is written, so a caller must not size a second
// attempt from the length.
base::Result<std::uint32_t> UnavailableProcessCalls::GetTokenInformation(Handle, std::uint32_t, std::span<std::uint8_t>,
                                                                         std::uint32_t&) {
  return base::Unexpected(ErrNotAvailable("process token"));
}
base::Result<Account> UnavailableProcessCalls::LookupAccountSid(std::span<const std::uint8_t>) {
  return base::Unexpected(ErrNotAvailable("account lookup"));
}
base::Result<FileTimes> UnavailableProcessCalls::GetProcessTimes(Handle) {
  return base::Unexpected(ErrNotAvailable("process access"));
}
base::Result<ProcessMemoryCounters> UnavailableProcessCalls::GetProcessMemoryInfo(Handle) {
  return base::Unexpected(ErrNotAvailable("process access"));
}
base::Result<std::uint32_t> UnavailableProcessCalls::GetProcessHandleCount(Handle) {
  return base::Unexpected(ErrNotAvailable("process access"));
}
// Reports failure as a status number rather than a base::Result, so callers must compare the
// value. The buffer and the length stay unwritten.
std::uint32_t UnavailableProcessCalls::NtQueryInformationProcess(Handle, std::uint32_t, std::span<std::uint8_t>,
                                                                 std::uint32_t&) {
  return kStatusNotSupported;
}
base::Result<std::size_t> UnavailableProcessCalls::ReadProcessMemory(Handle, std::uint64_t, std::span<std::uint8_t>) {
  return base::Unexpected(ErrNotAvailable("process memory"));
}
// Nothing to release, since OpenProcess and OpenProcessToken never give out a handle. Callers can
// close unconditionally.
void UnavailableProcessCalls::CloseHandle(Handle) {}

// Created on first use, which the language makes thread-safe for a local static, and never
// deleted, so the reference stays valid even while other statics are destroyed at exit. The
// accessors below work the same way.
const Registry& SystemRegistry() {
  static const auto* r = new PosixRegistry();
  return *r;
}

VersionCalls& SystemVersionCalls() {
  static auto* c = new PosixVersionCalls();
  return *c;
}

// Returns the shared instance as a mutable reference; the methods defined above keep no state
// between calls.
ProcessCalls& SystemProcessCalls() {
  static auto* c = new UnavailableProcessCalls();
  return *c;
}

SystemCalls& SystemSystemCalls() {
  static auto* c = new PosixSystemCalls();
  return *c;
}

// PosixRawCalls is local to this file, so other code reaches it only through this function and the
// RawCalls interface.
RawCalls& SystemRawCalls() {
  static auto* c = new PosixRawCalls();
  return *c;
}

}  // namespace platform::windows
