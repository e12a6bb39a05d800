/*
 * Changes the case of UTF-8 text by decoding one code point at a time, mapping it and encoding it
 * again; the two directions differ in one flag. The result can differ in byte length from the
 * input.
 */
#include "base/unicase.h"

#include "base/utf8.h"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace base {

namespace {

std::string Map(std::string_view s, bool upper) {
  // The C.UTF-8 locale carries the simple case mappings of Unicode.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      // Skips a single byte, so decoding is tried again at the very next one.
      out += s[i++];
      continue;
    }
    i += len;
    // Without the locale, ASCII letters are still mapped and other code points pass through.
    if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(cp), loc)
                                       : towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp < 0x80) {
      cp = static_cast<char32_t>(upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
    }
    AppendRune(out, cp);
  }
  return out;
}

}  // namespace

std::string UnicodeLower(std::string_view s) { return Map(s, false); }
std::string UnicodeUpper(std::string_view s) { return Map(s, true); }

}  // namespace base
