#pragma once

// The settings checks and path rewrites of the log input, and the
// predicates that decide which files belong to a settings record.

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "marram/input/file/state.h"
#include "marram/input/log/config.h"

namespace marram::input::log {

inline constexpr int recursiveGlobDepth = 8;
inline constexpr std::array<std::string_view, 3> ValidScanSort = {"", "modtime", "filename"};
inline constexpr std::array<std::string_view, 2> ValidScanOrder = {"asc", "desc"};

// The record's own rules, in order; run right after unpacking.
base::Status Validate(const config& c);
// "**" elements expanded to zero to recursiveGlobDepth "*" levels.
base::Status resolveRecursiveGlobs(config& c);
// Each path's directory part made absolute.
base::Status normalizeGlobPatterns(config& c);

// Whether a stored path belongs to the record.
bool matchesFile(const config& c, const std::string& path);
// The directory test of the regular-expression mode.
bool matchPaths(const config& c, const std::string& pattern_dir, const std::string& file_dir);
// Whether the base name matches an exclude_files expression.
bool isFileExcluded(const config& c, const std::string& path);
bool isIgnoreOlder(const config& c, const file::FileInfo& info);

}  // namespace marram::input::log
