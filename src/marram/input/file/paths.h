#pragma once

// The log input's own path library. Paths are written with "/" between
// elements; only a leading volume name (a drive letter such as "C:" or a
// share name such as "//host/share") may use either slash. A backslash
// anywhere else is an ordinary character, so a regular expression in the
// last element may use it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "marram/input/file/state.h"

namespace marram::input::file {

inline constexpr std::string_view Separator = "/";

// Length of the volume name at the front of path (0 when there is none).
std::size_t volumeNameLen(std::string_view path);

// The shortest equivalent path by lexical rules; "" gives ".".
std::string Clean(std::string_view path);

// (directory with its trailing "/", last element).
std::pair<std::string, std::string> Split(std::string_view path);

// Joins with "/" and cleans, keeping a drive letter relative and never
// making a share name out of plain elements.
std::string joinNonEmpty(const std::vector<std::string>& elem);

// Backslashes become "/" when the path has a volume name.
std::string FromBackSlash(std::string_view path);

// The directory part made absolute against the working directory; the last
// element, which may be a pattern, is kept as written.
base::Result<std::string> Abs(std::string_view path);

// "syntax error in pattern"
const base::Error& ErrBadPattern();

// Name matching of one element: "*" any run of characters, "?" one
// character, "[...]" a class with ranges and "^" for negation; no escape.
base::Result<bool> Match(std::string_view pattern, std::string_view name);

// Existing paths matching pattern, each directory's names in byte order.
base::Result<std::vector<std::string>> Glob(std::string_view pattern);

// path with only the glob characters of its directory part expanded, for
// the directories that exist.
base::Result<std::vector<std::string>> GlobDirPath(std::string_view path);

// The patterns a "**" element stands for: zero to depth "*" levels.
base::Result<std::vector<std::string>> GlobPatterns(std::string_view pattern, int depth);

// Whether path (links followed) still names the file described by info.
bool IsSameFile(const std::string& path, const FileInfo& info);

}  // namespace marram::input::file
