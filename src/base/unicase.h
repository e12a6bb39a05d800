#pragma once

// Case mapping of UTF-8 text, code point by code point, for letters of every
// script. Bytes that are not valid UTF-8 are kept unchanged.

#include <string>
#include <string_view>

namespace base {

std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);

}  // namespace base
