#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::common {

// Completes a host or URL setting into a full URL: a missing scheme becomes
// defaultScheme (or "http"), a missing host "localhost", a missing port
// defaultPort, an empty path defaultPath; a bare IPv6 host is bracketed.
base::Result<std::string> MakeURL(std::string_view defaultScheme, std::string_view defaultPath,
                                  std::string_view rawURL, int defaultPort);

}  // namespace keelson::common
