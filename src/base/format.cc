/*
 * Turns a text with % placeholders and type-erased arguments into output, and supplies the number,
 * duration and quoting texts this is built from. detail::Format scans the text, fills one
 * FormatSpec per placeholder and calls through the argument's function pointers. Those calls lead
 * back to typed functions such as FormatSigned or FormatText, which build a bare text and hand it
 * to AppendPadded for the width. Output is appended to the caller's string, and no state is kept
 * between calls. A wrong verb or argument count shows up as a mark starting with %! in the output.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "base/utf8.h"

namespace base {

namespace {

// The value is d.ddd times 10^exp10, so 1500 is held as digits "15" with exp10 3.
struct Digits {
  std::string digits;  // significant digits, no point
  int exp10 = 0;       // decimal exponent of the first digit
};

template <class F>
Digits ShortestDigits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  Digits d;
  auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits += c;
  }
  d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

// Lays out shortest digits: plain for exponents -4..5, else d.ddde±XX.
std::string LayoutShortest(const Digits& d, bool negative) {
  std::string out;
  if (negative) out += '-';
  const int nd = static_cast<int>(d.digits.size());
  // With 1234567, exp10 is 6 and the result is "1.234567e+06"; 100000 has exp10 5 and stays plain.
  if (d.exp10 < -4 || d.exp10 >= 6) {
    out += d.digits[0];
    if (nd > 1) {
      out += '.';
      out.append(d.digits, 1, std::string::npos);
    }
    out += 'e';
    int e = d.exp10;
    out += e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    // The exponent has at least two digits, so 5 is written as 05 while 300 stays as it is.
    if (e < 10) out += '0';
    out += std::to_string(e);
    return out;
  }
  if (d.exp10 < 0) {
    out += "0.";
    // The first digit stands at place -exp10 after the point, hence one zero fewer: 0.00012 has
    // digits "12" and exp10 -4, giving "0." then "000" then "12".
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
    return out;
  }
  // An exponent of 0 still means one digit before the point. For 123.45, exp10 is 2, so three
  // digits go before the point and "45" after it.
  const int int_digits = d.exp10 + 1;
  if (nd <= int_digits) {
    out += d.digits;
    // Shortest digits carry no trailing zeros, so they are put back here: 100000 arrives as "1"
    // and needs five.
    out.append(static_cast<std::size_t>(int_digits - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(int_digits));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(int_digits), std::string::npos);
  }
  return out;
}

// Handles the values that have no usable digits first, then lays out the magnitude and passes the
// sign separately. Negative zero needs signbit, because -0.0 < 0 is false.
template <class F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const bool neg = v < 0;
  return LayoutShortest(ShortestDigits(neg ? -v : v), neg);
}

// On return v holds the integer part, which the caller then passes to AppendIntRev. With v 1500
// and prec 3, the two zeros are skipped, "5." is added to rev and v becomes 1.
void AppendFrac(std::string& rev, std::uint64_t& v, int prec) {
  // Writes the fraction of v/10^prec reversed into rev, without trailing zeros.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  // The point is written only after some nonzero digit, so a whole value such as 2s gets no
  // fraction at all.
  if (print) rev += '.';
}

void AppendIntRev(std::string& rev, std::uint64_t v) {
  // The loop below writes nothing for zero, yet texts like "1h30m0s" need the digit.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatFloat(double v) { return FormatShortest(v); }
std::string FormatFloat32(float v) { return FormatShortest(v); }

// NaN and infinities are settled before fmt sees them, so their spelling is the same for every
// verb and f and F can share one case. A negative precision means shortest digits for g and v, and
// 6 for the other verbs.
std::string FormatFloatVerb(double v, char verb, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (precision < 0) {
    if (verb == 'g' || verb == 'v') return FormatFloat(v);
    precision = 6;
  }
  switch (verb) {
    case 'e': return fmt::format("{:.{}e}", v, precision);
    case 'E': return fmt::format("{:.{}E}", v, precision);
    case 'f':
    case 'F': return fmt::format("{:.{}f}", v, precision);
    default: return fmt::format("{:.{}g}", v, precision);
  }
}

// Builds the text from the last character to the first, because the smallest unit comes off by
// division first, and reverses it at the end. For 1500000 ns it collects "sm", then "5.", then
// "1", which reads "1.5ms" when turned round.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negates in unsigned arithmetic, so the smallest int64 gives 2^63 instead of overflowing.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string rev;  // built backwards
  if (u < 1'000'000'000ULL) {
    int prec;
    rev += 's';
    if (u < 1'000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The final reversal works on bytes, so a two-byte character has to go in back to front or
      // it would come out as invalid UTF-8.
      rev += "\xb5\xc2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    AppendFrac(rev, u, prec);
    AppendIntRev(rev, u);
  } else {
    rev += 's';
    // Takes off nine digits and leaves u in whole seconds, which the steps below split by 60.
    AppendFrac(rev, u, 9);
    AppendIntRev(rev, u % 60);
    u /= 60;
    // Minutes appear once there is at least one, hours likewise, and hours are not split into
    // days. 5400 s gives 0 seconds, 30 minutes and 1 hour, so "1h30m0s"; exactly one hour still
    // shows "1h0m0s".
    if (u > 0) {
      rev += 'm';
      AppendIntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendIntRev(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Valid multi-byte characters are copied through, while ASCII control bytes and undecodable bytes
// are escaped. FormatRune relies on the result always having a quote mark at both ends.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = DecodeRune(s, i);
      // A zero length means no character could be decoded here. Just this one byte is escaped, so
      // scanning resumes at the next byte and later valid text is kept.
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, and DEL, become two hex digits: byte 1 is
        // written as \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace detail {

// Last step for nearly all placeholders: it widens text to spec.width and never shortens it.
void AppendPadded(std::string& out, const FormatSpec& spec, std::string_view text) {
  // Width counts characters, not bytes.
  std::size_t chars = 0;
  // Skips UTF-8 continuation bytes, which have the form 10xxxxxx, so a two-byte letter counts
  // once.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // The sign test must come first: an unset width of -1 cast to size_t would be a huge number.
  if (spec.width < 0 || chars >= static_cast<std::size_t>(spec.width)) {
    out += text;
    return;
  }
  const std::size_t pad = static_cast<std::size_t>(spec.width) - chars;
  // Left alignment wins over zero fill, since zeros on the right would change a number.
  if (spec.minus) {
    out += text;
    out.append(pad, ' ');
  } else if (spec.zero) {
    // Zeros go after a sign.
    std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    out += text.substr(0, sign);
    // For "-42" and width 6 the three zeros go between sign and digits, giving "-00042".
    out.append(pad, '0');
    out += text.substr(sign);
  } else {
    out.append(pad, ' ');
    out += text;
  }
}

// Marks a verb that does not suit the argument, for example "%!d(string=abc)" for a text under %d.
// Width and flags are not applied.
void FormatBadVerb(std::string& out, const FormatSpec& spec, std::string_view type,
                   std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void FormatBool(std::string& out, const FormatSpec& spec, bool v) {
  if (spec.verb != 'v' && spec.verb != 't') {
    FormatBadVerb(out, spec, "bool", v ? "true" : "false");
    return;
  }
  AppendPadded(out, spec, v ? "true" : "false");
}

namespace {

// Takes a magnitude without sign; the callers add that. With sharp, 255 under x becomes "0xff",
// while O carries its prefix regardless. Verbs not listed, v and d among them, print in decimal.
std::string UnsignedText(std::uint64_t u, char verb, bool sharp) {
  switch (verb) {
    case 'x': return (sharp ? "0x" : "") + fmt::format("{:x}", u);
    case 'X': return (sharp ? "0X" : "") + fmt::format("{:X}", u);
    case 'o': return (sharp ? "0" : "") + fmt::format("{:o}", u);
    case 'O': return "0o" + fmt::format("{:o}", u);
    case 'b': return fmt::format("{:b}", u);
    default: return std::to_string(u);
  }
}

// Gate for FormatSigned and FormatUnsigned. A verb added here without a case in UnsignedText
// prints in decimal instead of being reported as bad.
bool IntVerb(char verb) {
  return verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'O' ||
         verb == 'b' || verb == 'c' || verb == 'q' || verb == 'U';
}

// Encodes r as UTF-8 by range: 0x20AC is below 0x10000 and becomes the bytes E2 82 AC. A negative
// number arrives from FormatSigned as a huge unsigned one and so ends in the replacement character
// U+FFFD.
void FormatRune(std::string& out, const FormatSpec& spec, std::uint64_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s = "\xEF\xBF\xBD";
  }
  if (spec.verb == 'q') {
    std::string q = Quote(s);
    q.front() = '\'';
    q.back() = '\'';
    AppendPadded(out, spec, q);
  } else {
    AppendPadded(out, spec, s);
  }
}

}  // namespace

void FormatSigned(std::string& out, const FormatSpec& spec, std::int64_t v) {
  if (!IntVerb(spec.verb)) {
    FormatBadVerb(out, spec, "int", std::to_string(v));
    return;
  }
  if (spec.verb == 'c' || spec.verb == 'q') {
    FormatRune(out, spec, static_cast<std::uint64_t>(v));
    return;
  }
  const bool neg = v < 0;
  // The magnitude is formatted apart from the sign, so -255 under x reads "-ff" and not as two's
  // complement. Unsigned negation also covers the smallest int64.
  const std::uint64_t mag = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  std::string text = UnsignedText(mag, spec.verb, spec.sharp);
  // Precision is a minimum length, filled before the sign is added so that the sign does not
  // count: -5 with precision 3 gives "-005".
  if (spec.precision >= 0 && text.size() < static_cast<std::size_t>(spec.precision)) {
    text.insert(0, static_cast<std::size_t>(spec.precision) - text.size(), '0');
  }
  if (neg) {
    text.insert(0, 1, '-');
  } else if (spec.plus) {
    text.insert(0, 1, '+');
  } else if (spec.space) {
    text.insert(0, 1, ' ');
  }
  AppendPadded(out, spec, text);
}

// Follows the same steps as FormatSigned, without a negative case.
void FormatUnsigned(std::string& out, const FormatSpec& spec, std::uint64_t v) {
  if (!IntVerb(spec.verb)) {
    FormatBadVerb(out, spec, "uint", std::to_string(v));
    return;
  }
  if (spec.verb == 'c' || spec.verb == 'q') {
    FormatRune(out, spec, v);
    return;
  }
  std::string text = UnsignedText(v, spec.verb, spec.sharp);
  if (spec.precision >= 0 && text.size() < static_cast<std::size_t>(spec.precision)) {
    text.insert(0, static_cast<std::size_t>(spec.precision) - text.size(), '0');
  }
  if (spec.plus) text.insert(0, 1, '+');
  AppendPadded(out, spec, text);
}

void FormatDouble(std::string& out, const FormatSpec& spec, double v, bool is32) {
  std::string text;
  switch (spec.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (spec.precision < 0) {
        // A 32-bit value was widened to double on the way here, so narrowing restores it exactly
        // and 0.1f prints as "0.1".
        text = is32 ? FormatFloat32(static_cast<float>(v)) : FormatFloat(v);
      } else {
        text = FormatFloatVerb(v, 'g', spec.precision);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': text = FormatFloatVerb(v, spec.verb, spec.precision); break;
    default: FormatBadVerb(out, spec, is32 ? "float32" : "float64", FormatFloat(v)); return;
  }
  // The check on the first character keeps "+Inf" from getting a second plus.
  if (spec.plus && !text.empty() && text[0] != '-' && text[0] != '+') text.insert(0, 1, '+');
  AppendPadded(out, spec, text);
}

void FormatText(std::string& out, const FormatSpec& spec, std::string_view v) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      if (spec.precision >= 0 && v.size() > static_cast<std::size_t>(spec.precision)) {
        v = v.substr(0, static_cast<std::size_t>(spec.precision));
      }
      AppendPadded(out, spec, v);
      return;
    }
    // Precision is not applied to the quoted form, so the closing quote is never cut off.
    case 'q': AppendPadded(out, spec, Quote(v)); return;
    case 'x':
    case 'X': {
      std::string hex;
      // Each byte gives two digits, so "hi" becomes "6869"; the width then applies to the digits.
      for (unsigned char c : v) hex += spec.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      AppendPadded(out, spec, hex);
      return;
    }
    default: FormatBadVerb(out, spec, "string", v);
  }
}

// Null reads "<nil>" under v only; other verbs print it as "0x0".
void FormatPointer(std::string& out, const FormatSpec& spec, const void* p) {
  if (p == nullptr && spec.verb == 'v') {
    AppendPadded(out, spec, "<nil>");
    return;
  }
  AppendPadded(out, spec, fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(p)));
}

// The demangler allocates its result with malloc, so it is copied into s and then released with
// free, not delete. If demangling fails, the raw name is returned.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string s(d);
  std::free(d);
  return s;
}

// Walks f once, with i as the read position and next as the next unused argument; each argument is
// used at most once, in order.
void Format(std::string& out, std::string_view f, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    const std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    // Flags may come in any order. A leading 0 is a flag, so "%08d" is zero fill with width 8,
    // while in "%10d" the 1 ends this loop and the 0 belongs to the width.
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    auto read_number = [&](int& into) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        into = -1;  // width from arguments is not used by the system's texts
        return;
      }
      // Stays -1 when there are no digits, which callers read as not given.
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (f[i] - '0');
        // The cap keeps n * 10 within int however many digits follow.
        if (n > 1'000'000) n = 1'000'000;
        ++i;
      }
      into = n;
    };
    read_number(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      read_number(spec.precision);
      // A point without digits means precision 0, as in "%.f"; left at -1 it would select the
      // default precision.
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    // Consumes no argument, and any flags or width before it have no effect.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a mark such as "%!d(MISSING)", and the rest of the text is still
    // written.
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    if (spec.verb == 'T') {
      AppendPadded(out, spec, a.type_name(a.ptr));
    } else if (spec.verb == 'p') {
      FormatPointer(out, spec, a.ptr);
    } else {
      a.format(out, spec, a.ptr);
    }
  }
  // Leftover arguments are listed with type and value, so a text "x" with the int 5 gives
  // "x%!(EXTRA int32=5)". The NOVERB exits also come through here.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name(args[k].ptr);
      out += '=';
      args[k].format(out, FormatSpec{}, args[k].ptr);
    }
    out += ')';
  }
}

}  // namespace detail

// Chooses by the kind held at run time and forwards s, so a Value reads like the plain type it
// holds. Null ignores the verb and prints "<nil>".
void Formatter<Value>::Format(std::string& out, const FormatSpec& s, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: detail::AppendPadded(out, s, "<nil>"); return;
    case Kind::kBool: detail::FormatBool(out, s, v.AsBool()); return;
    case Kind::kInt: detail::FormatSigned(out, s, v.AsInt()); return;
    case Kind::kUint: detail::FormatUnsigned(out, s, v.AsUint()); return;
    case Kind::kFloat: detail::FormatDouble(out, s, v.AsFloat(), v.type() == Type::kFloat32); return;
    case Kind::kString: detail::FormatText(out, s, v.AsString()); return;
    // The spec goes to the elements, not to the bracketed whole; the same holds for maps.
    case Kind::kList: FormatSequence(out, s, v.AsList()); return;
    case Kind::kMap: FormatMapSorted(out, s, v.AsMap()); return;
    case Kind::kTime: Formatter<Timestamp>::Format(out, s, v.AsTime()); return;
    case Kind::kObject: {
      const Object* o = v.IfObject();
      auto text = o->Text();
      // An object without a text of its own shows its type name in angle brackets, and both forms
      // follow the string verbs.
      detail::FormatText(out, s, text ? *text : "<" + o->TypeName() + ">");
      return;
    }
  }
}

std::string Formatter<Value>::TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    // Qualified because the plain name would find this member function. It names the exact numeric
    // type, which the kind alone does not tell.
    case Kind::kFloat: return std::string(base::TypeName(v.type()));
    case Kind::kString: return "string";
    case Kind::kList: return "[]" + std::string(base::TypeName(v.AsList().elem_type()));
    case Kind::kMap: return "map[string]" + std::string(base::TypeName(v.AsMap().elem_type()));
    case Kind::kTime: return "time.Time";
    case Kind::kObject: return v.IfObject()->TypeName();
  }
  // Reached only if the kind matches none of the cases.
  return "?";
}

void Formatter<Timestamp>::Format(std::string& out, const FormatSpec& s, const Timestamp& v) {
  // The time is turned into text first, so string verbs such as q and s apply and d is reported as
  // a bad verb for a string.
  detail::FormatText(out, s, FormatUTCMillis(v));
}

}  // namespace base
