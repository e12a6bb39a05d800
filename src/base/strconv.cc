/*
 * Turns text into integers, floats, booleans and durations, and reports failure as an error whose
 * reason is either bad syntax or a value out of range. Integer parsing runs in stages: the sign is
 * taken off, the base prefix is split from the digits, the digits are summed in 64 unsigned bits,
 * and the signed limits are applied last. Floats are checked against a hand-written grammar before
 * strtod sees them, so that strtod's wider syntax is not accepted. Durations are summed unit by
 * unit as unsigned nanoseconds, with the sign applied at the end.
 */
#include "base/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/format.h"

namespace base {

const Error ErrSyntax("invalid syntax");
const Error ErrRange("value out of range");

namespace {

// fn names what was expected: "integer", "unsigned integer", "number", "boolean".
Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::WithReason(Quote(s) + " is not a valid " + std::string(fn), ErrSyntax);
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Error::WithReason(std::string(fn) + " " + Quote(s) + " is out of range", ErrRange);
}

// 99 stands for a character that is no digit. It is above the bases used here, so the one test v
// >= base rejects both a foreign character and a digit too large for the base, such as the 8 in
// "08".
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Splits an optional base prefix off; base 8 for a plain leading 0 followed
// by more characters. `prefixed` tells whether a prefix was consumed, which
// lets an underscore follow it.
struct Digits {
  int base = 10;
  std::string_view body;
  bool prefixed = false;
};

Digits SplitBase(std::string_view s) {
  Digits d{10, s, false};
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so 0X, 0O and 0B
    // work as well.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') return Digits{16, s.substr(2), true};
    if (p == 'o') return Digits{8, s.substr(2), true};
    if (p == 'b') return Digits{2, s.substr(2), true};
    // Drops one character, not two: "017" leaves "17" in base 8, which is 1 * 8 + 7 = 15. prefixed
    // is set so that "0_7" passes.
    return Digits{8, s.substr(1), true};
  }
  return d;
}

// Accumulates digits with single underscores between digits (or right after
// a prefix). Returns false on bad syntax; sets overflow on a too-large value.
bool ScanDigits(const Digits& d, std::uint64_t& out, bool& overflow) {
  out = 0;
  overflow = false;
  if (d.body.empty()) return d.prefixed && d.base == 8;  // "0" is handled by the caller
  bool prev_digit = d.prefixed;  // a prefix counts as a digit for underscores
  bool any = false;
  for (char c : d.body) {
    if (c == '_') {
      if (!prev_digit) return false;
      prev_digit = false;
      continue;
    }
    const int v = DigitValue(c);
    if (v >= d.base) return false;
    prev_digit = true;
    any = true;
    // After an overflow the scan still goes on, because a bad character further along must make
    // the result a syntax error and not a range error.
    if (!overflow) {
      // Tests out * base + v against the maximum without computing it, since unsigned arithmetic
      // would wrap silently. For base 10 and v = 6 the bound is 1844674407370955160, so
      // 18446744073709551616 is caught at its last digit.
      if (out > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(v)) /
                    static_cast<std::uint64_t>(d.base)) {
        overflow = true;
      } else {
        out = out * static_cast<std::uint64_t>(d.base) + static_cast<std::uint64_t>(v);
      }
    }
  }
  // Rejects a trailing underscore, as in "1_", and a body without a digit, as in "0x_".
  return any && prev_digit;
}

// s is the text left to scan; full is the caller's text with its sign, which the error messages
// quote.
Result<std::uint64_t> ScanUnsigned(std::string_view fn, std::string_view full, std::string_view s) {
  if (s.empty()) return Unexpected(SyntaxError(fn, full));
  if (s == "0") return 0;
  const Digits d = SplitBase(s);
  std::uint64_t v = 0;
  bool overflow = false;
  if (!ScanDigits(d, v, overflow)) return Unexpected(SyntaxError(fn, full));
  if (overflow) return Unexpected(RangeError(fn, full));
  return v;
}

// Folding with 0x20 also equates a few non-letters, but the words compared here hold letters
// alone, and a letter matches nothing except its own two cases.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Removes underscores after checking that each stands between digits (or
// after a base prefix).
bool StripUnderscores(std::string_view s, bool hex, std::string& out) {
  out.clear();
  bool prev_digit = false;
  std::size_t start = 0;
  if (hex) {
    out.append(s.substr(0, 2));
    start = 2;
    prev_digit = true;
  }
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore needs a digit on both sides, so "1__0", "1_" and "1_.5" fail, while
      // "0x_1p-2" passes because the prefix counts as a digit.
      if (!prev_digit || i + 1 >= s.size()) return false;
      const char n = s[i + 1];
      const bool next_digit = hex ? DigitValue(n) < 16 : (n >= '0' && n <= '9');
      if (!next_digit) return false;
      prev_digit = false;
      continue;
    }
    prev_digit = hex ? DigitValue(c) < 16 : (c >= '0' && c <= '9');
    out.push_back(c);
  }
  return true;
}

// Digits on either side of the point count towards mant, so ".5" and "5." pass and "." fails. An
// exponent letter must be followed by a digit.
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  std::size_t mant = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool IsHexFloat(std::string_view s) {  // after "0x"
  std::size_t i = 0;
  std::size_t mant = 0;
  while (i < s.size() && DigitValue(s[i]) < 16) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && DigitValue(s[i]) < 16) ++i, ++mant;
  }
  // The binary exponent is required: "0x1p-2" passes and "0x1" fails.
  if (mant == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t exp = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
  return exp > 0 && i == s.size();
}

}  // namespace

Result<std::uint64_t> ParseUint(std::string_view s) { return ScanUnsigned("unsigned integer", s, s); }

Result<std::int64_t> ParseInt(std::string_view s) {
  constexpr std::string_view fn = "integer";
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto u = ScanUnsigned(fn, s, body);
  if (!u) {
    if (u.error().Is(ErrRange)) return Unexpected(RangeError(fn, s));
    return Unexpected(SyntaxError(fn, s));
  }
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive, so 9223372036854775808 is accepted
    // after a minus sign. 0 - *u wraps in unsigned arithmetic to the bit pattern of the smallest
    // int64, without a signed overflow.
    if (*u > limit + 1) return Unexpected(RangeError(fn, s));
    return static_cast<std::int64_t>(0 - *u);
  }
  if (*u > limit) return Unexpected(RangeError(fn, s));
  return static_cast<std::int64_t>(*u);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view fn = "number";
  std::string_view body = s;
  bool neg = false;
  bool has_sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    has_sign = true;
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // NaN takes no sign: "-nan" falls through to the grammar check and fails there.
  if (!has_sign && EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  std::string clean;
  if (!StripUnderscores(body, hex, clean)) return Unexpected(SyntaxError(fn, s));
  if (hex ? !IsHexFloat(std::string_view(clean).substr(2)) : !IsDecimalFloat(clean)) {
    return Unexpected(SyntaxError(fn, s));
  }
  // strtod sets errno on a range problem but does not clear it on success, so an old value has to
  // be wiped first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Unexpected(SyntaxError(fn, s));
  // strtod may set ERANGE for a result that is too small as well. Asking for infinity too lets
  // "1e-400" come back as 0 while "1e400" is an error.
  if (errno == ERANGE && std::isinf(v)) return Unexpected(RangeError(fn, s));
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Unexpected(SyntaxError("boolean", s));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Unexpected(Error::WithReason("invalid duration " + Quote(text), ErrSyntax)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // After the optional sign, a lone 0 is the one number that needs no unit; "30" is an error.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Whole nanoseconds, accumulated in unsigned arithmetic with an explicit
  // bound so that no step overflows.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - static_cast<std::uint64_t>(s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i, ++digits;
    }
    if (overflow) return Unexpected(Error::WithReason("invalid duration " + Quote(text), ErrRange));
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps the first 18 fraction digits and reads past the rest, so that neither frac nor
        // scale can overflow.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i, ++digits;
      }
    }
    // Both sides of the point are counted, so ".5s" passes while "s" and ".s" fail.
    if (digits == 0) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into 1 h and 30 m.
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    const std::string_view unit = s.substr(i, u - i);
    std::uint64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1'000;
    else if (unit == "ms") mult = 1'000'000;
    else if (unit == "s") mult = 1'000'000'000;
    else if (unit == "m") mult = 60'000'000'000ULL;
    else if (unit == "h") mult = 3'600'000'000'000ULL;
    else if (unit.empty()) return Unexpected(Error::WithReason("missing unit in duration " + Quote(text), ErrSyntax));
    else return Unexpected(Error::WithReason("unknown unit " + Quote(unit) + " in duration " + Quote(text), ErrSyntax));
    if (whole > kMax / mult) return Unexpected(Error::WithReason("invalid duration " + Quote(text), ErrRange));
    std::uint64_t part = whole * mult;
    // The fraction in nanoseconds, truncated.
    const long double f = static_cast<long double>(frac) * static_cast<long double>(mult) / static_cast<long double>(scale);
    // "1.5h" gives whole = 1, frac = 5 and scale = 10: 3600000000000 plus 5 * 3600000000000 / 10
    // makes 5400000000000. The fraction adds no more than one unit, so the unsigned sum cannot
    // wrap before it is tested.
    part += static_cast<std::uint64_t>(f);
    if (part > kMax || total > kMax - part) {
      return Unexpected(Error::WithReason("invalid duration " + Quote(text), ErrRange));
    }
    total += part;
    s.remove_prefix(u);
  }
  // total is at most the int64 maximum, so the cast keeps its value and -v cannot overflow. The
  // smallest int64 is therefore out of reach for a duration.
  const auto v = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -v : v);
}

}  // namespace base
