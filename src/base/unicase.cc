#include "base/unicase.h"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace base {

namespace {

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0.
std::size_t Decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xe0) == 0xc0) {
    cp = c & 0x1f, len = 2;
  } else if ((c & 0xf0) == 0xe0) {
    cp = c & 0x0f, len = 3;
  } else if ((c & 0xf8) == 0xf0) {
    cp = c & 0x07, len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void Encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string Map(std::string_view s, bool upper) {
  // The C.UTF-8 locale carries the simple case mappings of Unicode.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = Decode(s, i, cp);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    i += len;
    if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(cp), loc)
                                       : towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp < 0x80) {
      cp = static_cast<char32_t>(upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
    }
    Encode(out, cp);
  }
  return out;
}

}  // namespace

std::string UnicodeLower(std::string_view s) { return Map(s, false); }
std::string UnicodeUpper(std::string_view s) { return Map(s, true); }

}  // namespace base
