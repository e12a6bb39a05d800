#pragma once

// The agent's version, read from the file ".version" in the home directory
// so that it can be set without rebuilding, and the build's own facts.

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace keelson::version {

// The text of ".version" exactly as stored (no trimming), read again on
// every call; "1.1.1" until a read succeeds. A failed read is logged at
// error level and keeps the last version.
std::string GetVersion();

// The source revision and the build time (RFC 3339) fixed at build time.
std::string_view Commit();
std::string_view BuildTime();

// The RFC 3339 text as "2026-01-19 09:10:51 +0000 UTC" (fractional seconds
// only when not zero), or "unknown" when it does not parse or is the zero
// time.
std::string FormatBuildTime(std::string_view rfc3339);

}  // namespace keelson::version
