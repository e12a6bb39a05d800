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

// Where the user information of a URL lies ("u:p" in "http://u:p@h/x"): its
// first byte and the '@' that ends it, both npos when there is none.
struct UserInfoSpan {
  std::size_t begin = std::string_view::npos, at = std::string_view::npos;
};
UserInfoSpan FindUserInfo(std::string_view url);

// url with "xxxxx" in place of the password of its user information
// ("http://u:xxxxx@h"); anything else unchanged.
std::string MaskURLPassword(std::string_view url);

}  // namespace keelson::common
