#pragma once

// The "path" module of scripts: path-name rules of posix (slash only) and
// win32 (backslash and slash, drive and UNC volumes), usable on any host.
// The module's top level carries the posix set, this host's.

#include <string>
#include <string_view>

#include <duktape.h>

#include "base/error.h"

namespace keelson::processors::script::path {

inline constexpr int kPosixSeparator = 47;  // '/'
inline constexpr int kWin32Separator = 92;  // '\\'

namespace posix {
std::string Basename(std::string_view p);
std::string Dirname(std::string_view p);
std::string Extname(std::string_view p);
bool IsAbsolute(std::string_view p);
std::string Normalize(std::string_view p);
}  // namespace posix

namespace win32 {
std::size_t VolumeNameLen(std::string_view p);
std::string Basename(std::string_view p);
std::string Dirname(std::string_view p);
std::string Extname(std::string_view p);
bool IsAbsolute(std::string_view p);
std::string Normalize(std::string_view p);
}  // namespace win32

// Fills the module object's exports: posix, win32, and the posix set on
// exports itself.
base::Status Require(duk_context* ctx, duk_idx_t module);

}  // namespace keelson::processors::script::path
