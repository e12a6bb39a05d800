#pragma once

// What the Windows call layer computes, kept portable: the raw-call error
// rule, UTF-16 decoding, NT status and FILETIME values, version resources,
// the buffer growth of process enumeration and image names, and the
// platform's command-line splitting rules. The system calls themselves sit
// behind RawCalls, so all of this runs, and is tested, on any platform.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::windows {

inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorIOPending = 997;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000;

// A platform error code as the detail of an error.
struct WinError {
  std::uint32_t code = 0;
};
// The error of a raw call that returned 0, from the thread's last error:
// 0 gives the invalid-argument error, 997 the one shared pending error,
// anything else the code with the system's text.
base::Error RawCallError(std::uint32_t last_error, std::string_view system_text);
const base::Error& ErrIOPending();
std::uint32_t WinErrorOf(const base::Error& e);

// An NT status as an error: "ntstatus=%x".
struct NTStatus {
  std::uint32_t status = 0;
};
base::Error NTStatusError(std::uint32_t status);

// A FILETIME count (100 ns units) as a duration.
constexpr std::chrono::nanoseconds FiletimeToDuration(std::uint64_t ft) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ft) * 100);
}

// Little-endian UTF-16 up to the first NUL unit. offset is the byte just
// after that NUL, or -1 when there is none or it is the last unit.
struct UTF16Text {
  std::string text;
  std::int64_t offset = -1;
};
base::Result<UTF16Text> UTF16BytesToString(std::span<const std::uint8_t> bytes);

struct FixedFileInfo {
  std::uint32_t Signature = 0, StrucVersion = 0, FileVersionMS = 0, FileVersionLS = 0, ProductVersionMS = 0,
                ProductVersionLS = 0, FileFlagsMask = 0, FileFlags = 0, FileOS = 0, FileType = 0, FileSubtype = 0,
                FileDateMS = 0, FileDateLS = 0;
  // "%d.%d.%d.%d" of the 16-bit halves of ProductVersionMS and LS.
  std::string ProductVersion() const;
};

using Handle = std::uintptr_t;

// The raw system calls that need buffer handling of their own; each returns
// the count the system reports, or RawCallError.
class RawCalls {
 public:
  virtual ~RawCalls() = default;
  // Bytes written into ids.
  virtual base::Result<std::uint32_t> EnumProcesses(std::span<std::uint32_t> ids) = 0;
  // Bytes of the name stored into buf.
  virtual base::Result<std::uint32_t> GetProcessImageFileNameA(Handle h, std::span<char> buf) = 0;
};

// 128 identifiers first; doubled while the table came back full. Slots past
// the returned count hold 0.
base::Result<std::vector<std::uint32_t>> EnumProcesses(RawCalls& calls);
// Buffers of 260, 520 and 1040 bytes; only the insufficient-buffer error
// moves on to the next size.
base::Result<std::string> GetProcessImageFileName(RawCalls& calls, Handle h);

// The platform's command-line rules: the program name ends at the closing
// quote or the first blank, unescaped; later arguments take quotes, doubled
// quotes and backslashes before quotes as the platform does. The text is
// UTF-16 up to its first NUL; an empty text gives no arguments here (the
// platform itself would give the caller's own path).
std::vector<std::u16string> CommandLineToArgv(std::u16string_view cmdline);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view s);
// UTF-8 to UTF-16, as texts are handed to the system; bytes that are not
// UTF-8 become U+FFFD.
std::u16string UTF8ToUTF16(std::string_view s);

}  // namespace platform::windows
