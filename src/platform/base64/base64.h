#pragma once

// Base64 of the standard alphabet with padding, as every header, secret and
// fingerprint the agent writes carries it.

#include <string>
#include <string_view>

namespace platform::base64 {

std::string Encode(std::string_view data);

}  // namespace platform::base64
