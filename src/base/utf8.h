#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates
// included). The code point is stored in *cp when given.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* cp = nullptr);

// Appends the UTF-8 form of cp; values beyond U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t cp);

inline constexpr char32_t kReplacementChar = 0xFFFD;

}  // namespace base
