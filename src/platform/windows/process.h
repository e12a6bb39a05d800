#pragma once

// Processes and their access tokens as the host facts use them: opening a
// process, its token and the token's user and primary group, and the text
// form of a security identifier. The buffer handling and the SID rules are
// portable over ProcessCalls; this platform has no such processes, so its
// implementation refuses every call but the current-process handle.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/windows/windows.h"

namespace platform::windows {

inline constexpr std::uint32_t kTokenQuery = 8;
// Token information classes.
inline constexpr std::uint32_t kTokenUser = 1;
inline constexpr std::uint32_t kTokenPrimaryGroup = 5;
// Token records are small; a larger one is refused.
inline constexpr std::uint32_t kMaxTokenInformation = 64 * 1024;

// A process's FILETIME values (100 ns units).
struct FileTimes {
  std::uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
};

// Of PROCESS_MEMORY_COUNTERS_EX, what the facts read.
struct ProcessMemoryCounters {
  std::uint64_t WorkingSetSize = 0, PrivateUsage = 0;
};

// The account a SID names on the local system.
struct Account {
  std::string domain, name;
};

class ProcessCalls {
 public:
  virtual ~ProcessCalls() = default;
  // The pseudo handle of the calling process; it needs no closing.
  virtual Handle GetCurrentProcess() = 0;
  // Without handle inheritance.
  virtual base::Result<Handle> OpenProcess(std::uint32_t access, std::int64_t pid) = 0;
  virtual base::Result<Handle> OpenProcessToken(Handle process, std::uint32_t access) = 0;
  // The bytes stored into buf. When buf is too small, the insufficient-buffer
  // error with needed set to the size the system asks for.
  virtual base::Result<std::uint32_t> GetTokenInformation(Handle token, std::uint32_t information_class,
                                                          std::span<std::uint8_t> buf, std::uint32_t& needed) = 0;
  virtual base::Result<Account> LookupAccountSid(std::span<const std::uint8_t> sid) = 0;
  virtual base::Result<FileTimes> GetProcessTimes(Handle h) = 0;
  virtual base::Result<ProcessMemoryCounters> GetProcessMemoryInfo(Handle h) = 0;
  virtual base::Result<std::uint32_t> GetProcessHandleCount(Handle h) = 0;
  // The NT status; returned receives the length the system wrote.
  virtual std::uint32_t NtQueryInformationProcess(Handle h, std::uint32_t information_class,
                                                  std::span<std::uint8_t> buf, std::uint32_t& returned) = 0;
  // The bytes read at address of the process's memory.
  virtual base::Result<std::size_t> ReadProcessMemory(Handle h, std::uint64_t address,
                                                      std::span<std::uint8_t> dest) = 0;
  virtual void CloseHandle(Handle h) = 0;
};

// Reads exactly dest's length at address; an empty dest makes no call.
base::Result<std::size_t> ReadProcessMemory(ProcessCalls& calls, Handle h, std::uint64_t address,
                                            std::span<std::uint8_t> dest);

inline constexpr std::uint32_t kSizeOfProcessBasicInformation = 48;
inline constexpr std::uint32_t kSizeOfRtlUserProcessParameters = 128;

// Of PROCESS_BASIC_INFORMATION (48 bytes), what the facts read.
struct ProcessBasicInformation {
  std::uint64_t PebBaseAddress = 0;
  std::int64_t InheritedFromUniqueProcessID = 0;
};
// Information class 0 into 48 bytes: a non-zero status is an NTStatus
// error, fewer than 48 bytes "bad size for PROCESS_BASIC_INFORMATION".
base::Result<ProcessBasicInformation> NtQueryProcessBasicInformation(ProcessCalls& calls, Handle h);

// A counted UTF-16 string of another process.
struct UnicodeString {
  std::uint16_t Size = 0, MaximumLength = 0;
  std::uint64_t Buffer = 0;
};
// Of the process parameters, the working directory (at 56) and the command
// line (at 112).
struct UserProcessParams {
  UnicodeString CurrentDirectoryPath, CommandLine;
};
// 40 bytes of the PEB, whose bytes 32 to 39 give the parameters' address,
// then 128 bytes there; a short read is "PEB: short read (%d/%d)" or
// "RTL_USER_PROCESS_PARAMETERS: short read (%d/%d)".
base::Result<UserProcessParams> GetUserProcessParams(ProcessCalls& calls, Handle h,
                                                     const ProcessBasicInformation& pbi);

// Closes its handle when released; the current-process handle is not closed.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(ProcessCalls& calls, Handle h, bool close) : calls_(&calls), h_(h), close_(close) {}
  OwnedHandle(OwnedHandle&& o) noexcept : calls_(o.calls_), h_(o.h_), close_(o.close_) { o.close_ = false; }
  OwnedHandle& operator=(OwnedHandle&& o) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle();
  Handle get() const { return h_; }

 private:
  ProcessCalls* calls_ = nullptr;
  Handle h_ = 0;
  bool close_ = false;
};

// The token's record of one information class: a buffer of 50 bytes first,
// enlarged to what the system asks for, up to kMaxTokenInformation.
base::Result<std::vector<std::uint8_t>> GetTokenInformation(ProcessCalls& calls, Handle token,
                                                            std::uint32_t information_class);
// The SID a token user or primary-group record points at: the record starts
// with the SID's address, which must lie inside the record with the whole
// SID.
base::Result<std::span<const std::uint8_t>> TokenSid(std::span<const std::uint8_t> record);
// The text form of a binary SID, "S-1-5-18"; an authority of 2^32 or more in
// hexadecimal ("S-1-0x0000ffffffff-…").
base::Result<std::string> SidToString(std::span<const std::uint8_t> sid);

// A command line read from another process (UTF-16, little-endian) split by
// the platform's rules. An odd byte count loses its last byte; an empty line
// or a lone NUL gives no arguments, without asking the splitter (which would
// answer with the caller's own executable). At most 8192 arguments of 8192
// units each are taken.
base::Result<std::vector<std::string>> ByteSliceToStringSlice(std::span<const std::uint8_t> utf16);

// The zero-filled buffer for a counted string of size bytes, ending in at
// least one NUL unit: size + size % 2 + 2 bytes.
std::vector<std::uint8_t> UnicodeStringBuffer(std::uint16_t size);
// Reads a counted string through read (bytes read at an address); fewer
// bytes than its size is "unicode string: short read: (%d/%d)".
base::Result<std::vector<std::uint8_t>> ReadProcessUnicodeString(
    const std::function<base::Result<std::size_t>(std::uint64_t, std::span<std::uint8_t>)>& read, std::uint16_t size,
    std::uint64_t address);
base::Result<std::vector<std::uint8_t>> ReadProcessUnicodeString(ProcessCalls& calls, Handle h,
                                                                 const UnicodeString& s);

// The calls of a platform without Windows processes: everything refuses
// with ErrNotAvailable (NtQueryInformationProcess with STATUS_NOT_SUPPORTED)
// but the current-process pseudo handle. Fakes start from it.
class UnavailableProcessCalls : public ProcessCalls {
 public:
  Handle GetCurrentProcess() override;
  base::Result<Handle> OpenProcess(std::uint32_t access, std::int64_t pid) override;
  base::Result<Handle> OpenProcessToken(Handle process, std::uint32_t access) override;
  base::Result<std::uint32_t> GetTokenInformation(Handle token, std::uint32_t information_class,
                                                  std::span<std::uint8_t> buf, std::uint32_t& needed) override;
  base::Result<Account> LookupAccountSid(std::span<const std::uint8_t> sid) override;
  base::Result<FileTimes> GetProcessTimes(Handle h) override;
  base::Result<ProcessMemoryCounters> GetProcessMemoryInfo(Handle h) override;
  base::Result<std::uint32_t> GetProcessHandleCount(Handle h) override;
  std::uint32_t NtQueryInformationProcess(Handle h, std::uint32_t information_class, std::span<std::uint8_t> buf,
                                          std::uint32_t& returned) override;
  base::Result<std::size_t> ReadProcessMemory(Handle h, std::uint64_t address, std::span<std::uint8_t> dest) override;
  void CloseHandle(Handle h) override;
};
inline constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
// The pseudo handle of the calling process, as the system writes it.
inline constexpr Handle kCurrentProcess = ~Handle{0};

// The process calls of this platform.
ProcessCalls& SystemProcessCalls();
// The raw calls of this platform.
RawCalls& SystemRawCalls();

// The error of a Windows facility this platform lacks: "windows <what> is
// not available on this platform", with the not-supported code (50).
base::Error ErrNotAvailable(std::string_view what);
inline constexpr std::uint32_t kErrorNotSupported = 50;

}  // namespace platform::windows
