#pragma once

// Small readers of the kernel's process file system. Failures keep their
// errno (platform::SysError), so a vanished process reads as not-found and a
// refused one as permission denied through any number of contexts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::procfs {

// A /proc file read whole, at most limit bytes (they are small; a longer one
// is an error naming the file).
base::Result<std::string> ReadFile(const std::string& path, std::size_t limit = 1 << 20);
// The target of a symbolic link.
base::Result<std::string> ReadLink(const std::string& path);
// Entries of a directory other than "." and "..".
base::Result<std::int64_t> CountEntries(const std::string& path);

// The open descriptors of a process; for the calling process the one that
// lists them is not counted.
base::Result<std::int64_t> OpenDescriptors(std::int64_t pid);

// The process directory, "/proc/<pid>" under root ("" is "/").
std::string PidPath(std::int64_t pid, std::string_view file = {}, std::string_view root = {});

std::int64_t ClockTicks();  // _SC_CLK_TCK, at least 1
std::int64_t PageSize();
std::int64_t OnlineCPUs();  // _SC_NPROCESSORS_ONLN, at least 1

// The value of "key:" in a "key: value" file such as status or meminfo,
// trimmed; empty when absent.
std::string_view FieldOf(std::string_view text, std::string_view key);
// Splits at runs of blanks and tabs.
std::vector<std::string_view> Words(std::string_view text);
// A whole unsigned decimal number.
base::Result<std::uint64_t> ParseUint(std::string_view s);
base::Result<std::int64_t> ParseInt(std::string_view s);

// The fields of /proc/<pid>/stat: the name between the first "(" and the
// last ")" (it may hold blanks and ")"), and the words after it, so that
// rest[0] is the state (field 3 of proc(5)).
struct Stat {
  std::string comm;
  std::vector<std::string_view> rest;
};
base::Result<Stat> ParseStat(std::string_view text);

// btime of /proc/stat, seconds since the epoch.
base::Result<std::int64_t> BootTimeSeconds();

}  // namespace platform::procfs
