/*
 * Turns a date-time pattern into a byte program and runs that program for an instant. ParsePattern
 * splits the text into elements, Optimize joins neighbouring literals, Requires records which
 * groups of calendar values are needed, and Compile appends opcodes with their operands. At run
 * time InitTime fills the recorded groups of a Ctx and Eval walks the bytes, appending text.
 * Compile and Eval must agree on each operand layout, and Requires must see the same elements as
 * Compile, because a group it did not record is never filled in.
 */
#include "keelson/common/dtfmt/prog.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/timefmt.h"

namespace keelson::common::dtfmt {
namespace {

// TextOf cuts short names from the first three bytes of these, so a name must be at least that
// long and plain ASCII there.
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
// Sunday comes first because the weekday number that indexes this table counts from 0 for Sunday.
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// 2024 and 2000 are leap years, 1900 is not. The tests compare remainders with zero only, so they
// also hold for negative years.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInYear(std::int64_t y) { return IsLeap(y) ? 366 : 365; }

// Does not check its argument; Compile calls ValidRune first. For 0xE9 the two-byte branch gives
// 0xC0|3 and 0x80|0x29, that is C3 A9.
void AppendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The surrogate range is excluded because UTF-8 has no valid encoding for it.
bool ValidRune(std::int32_t r) { return r >= 0 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Length of the valid UTF-8 character at the start of s, or 1 for a byte that
// does not start one.
std::size_t CharLen(std::string_view s) {
  // Plain char may be signed, so bytes are widened through unsigned char before the range
  // comparisons.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t r;
  // C0 and C1 are left out because they could only start overlong two-byte forms. That is why the
  // check after the loop has no two-byte case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
  } else {
    return 1;
  }
  // A character cut off by the end of the text counts as a lone byte, and this test also keeps the
  // loop below inside the view.
  if (s.size() < n) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past 0x10FFFF. E0 80 80, for example, has
  // well-formed continuation bytes but decodes to 0, below 0x800.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 1;
  }
  return n;
}

// width is a minimum count of digits: longer values are written in full and the sign is not
// counted. For v = -5 and width 4 the result is "-0005".
void AppendPadded(std::string& out, std::int64_t v, int width) {
  // Sign, zeros and digits are laid out in one block and appended at once.
  char buf[1 + 255 + 20];
  // Twenty digits hold any 64-bit magnitude. The output block allows 255 zeros, so width must not
  // exceed 255; Eval keeps to that by passing 0, 2 or a one-byte operand.
  char digits[20];
  int nd = 0;
  // Work on the magnitude as unsigned so that the minimum value has one.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  // Negating in unsigned arithmetic gives 2^63 for the smallest value, where negating the signed
  // number would overflow.
  if (v < 0) u = ~u + 1;
  // The body runs at least once, so zero yields the digit "0". Digits come out lowest first and
  // are reversed when copied.
  do {
    digits[nd++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  std::size_t n = 0;
  if (v < 0) buf[n++] = '-';
  for (int z = width - nd; z > 0; --z) buf[n++] = '0';
  while (nd > 0) buf[n++] = digits[--nd];
  out.append(buf, n);
}

// Picks the shortest instruction that can hold the length, with the text stored inline behind it.
// Empty text emits nothing, and a text that is too long fails before prog is changed.
base::Status MakeCopy(std::string& prog, std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return {};
  if (n <= 4) {
    // Relies on the four short copy opcodes being consecutive; Eval recovers the length with the
    // reverse calculation.
    prog += static_cast<char>(opCopy1 + n - 1);
  } else if (n <= 255) {
    prog += static_cast<char>(opCopyShort);
    prog += static_cast<char>(n);
  } else if (n <= 65535) {
    prog += static_cast<char>(opCopyLong);
    // High byte first, matching the way Eval reads it: 300 becomes 01 2C.
    prog += static_cast<char>(n >> 8);
    prog += static_cast<char>(n & 0xFF);
  } else {
    return base::Unexpected("literal too long");
  }
  prog.append(s);
  return {};
}

// Only ever switches flags on, so one config can collect the needs of a whole element list in any
// order.
base::Status NumRequires(std::uint8_t ft, CtxConfig& c) {
  switch (ft) {
    case ftYear:
    case ftMonthOfYear:
    case ftDayOfMonth:
      c.date = true;
      break;
    case ftDayOfYear:
      c.yearday = true;
      break;
    case ftWeekyear:
    case ftWeekOfWeekyear:
      c.iso = true;
      break;
    case ftDayOfWeek:
      c.weekday = true;
      break;
    // This value is built from hour, minute, second and milliseconds, so it needs two groups.
    case ftMillisOfDay:
      c.clock = true;
      c.millis = true;
      break;
    case ftMillisOfSecond:
      c.millis = true;
      break;
    default:
      // The range test depends on the field constants for half-days, hours, minutes and seconds
      // lying between these two. A constant outside it that has no case above sets no flag and is
      // not an error.
      if (ft >= ftHalfdayOfDay && ft <= ftSecondOfMinute) c.clock = true;
      break;
  }
  return {};
}

// Merges several lambdas into one callable for std::visit. An element type that none of them
// accepts stops the build, so a new type must be handled in each visitor.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The returned views point at static text and stay valid after the call. ok turns false for a
// field that has no names.
std::string_view TextOf(std::uint8_t ft, const Ctx& ctx, bool is_short, bool& ok) {
  ok = true;
  std::string_view s;
  switch (ft) {
    case ftMonthOfYear:
      // Clamping keeps the index inside the table even if the context holds a month outside 1 to
      // 12; a 0 would print as January.
      s = kMonths[std::clamp(ctx.month, 1, 12) - 1];
      break;
    case ftDayOfWeek:
      s = kDays[std::clamp(ctx.weekday, 0, 6)];
      break;
    case ftHalfdayOfDay:
      // Returns at once, so the short and long forms are the same.
      return ctx.hour < 12 ? "AM" : "PM";
    default:
      ok = false;
      return {};
  }
  return is_short ? s.substr(0, 3) : s;
}

}  // namespace

// Writes only the groups set in config and leaves the other members of ctx as they were.
void InitTime(Ctx& ctx, const CtxConfig& config, const base::Timestamp& t) {
  // A pattern made only of literals needs no calendar values and skips the conversion.
  if (!(config.date || config.clock || config.weekday || config.yearday || config.millis ||
        config.iso)) {
    return;
  }
  const base::CivilTime c = base::ToCivil(t.unix_nanos, t.offset_seconds);
  if (config.date) {
    ctx.year = c.year;
    ctx.month = c.month;
    ctx.day = c.day;
  }
  if (config.clock) {
    ctx.hour = c.hour;
    ctx.min = c.minute;
    ctx.sec = c.second;
  }
  // Drops the rest of the fraction without rounding: 123,999,999 nanoseconds give 123.
  if (config.millis) ctx.millis = static_cast<int>(c.nanos / 1'000'000);
  if (config.yearday) ctx.yearday = c.yearday;
  if (config.weekday) ctx.weekday = c.weekday;
  if (config.iso) {
    // The ISO week belongs to the year holding its Thursday.
    const int iso_wd = c.weekday == 0 ? 7 : c.weekday;
    // Day-of-year number of the Thursday in the same Monday-to-Sunday week. It can fall below 1 or
    // past the end of the year. Sunday has to count as 7 here, or it would land in the following
    // week.
    int thursday = c.yearday - iso_wd + 4;
    std::int64_t y = c.year;
    // For 1 January 2021, a Friday, the result is 1 - 5 + 4 = 0. Adding the 366 days of 2020 gives
    // day 366, hence week 53. The year must step back first, so that the length added is that of
    // the earlier year.
    if (thursday < 1) {
      --y;
      thursday += DaysInYear(y);
    } else if (thursday > DaysInYear(y)) {
      // Here the length of the old year is subtracted before y moves on. 30 December 2024 is day
      // 365 and a Monday, so its Thursday is 368, or day 2 of 2025.
      thursday -= DaysInYear(y);
      ++y;
    }
    ctx.iso_year = y;
    // Days 1 to 7 hold the first Thursday and give week 1, days 8 to 14 week 2, and so on.
    ctx.iso_week = (thursday - 1) / 7 + 1;
  }
}

// Derives each value from the members InitTime filled, so the result is meaningful only if
// Requires saw the field. An unknown field yields 0, not an error.
std::int64_t GetIntField(std::uint8_t ft, const Ctx& ctx) {
  switch (ft) {
    case ftYear: return ctx.year;
    case ftDayOfYear: return ctx.yearday;
    case ftMonthOfYear: return ctx.month;
    case ftDayOfMonth: return ctx.day;
    case ftWeekyear: return ctx.iso_year;
    case ftWeekOfWeekyear: return ctx.iso_week;
    case ftDayOfWeek: return ctx.weekday;
    case ftHalfdayOfDay: return ctx.hour < 12 ? 0 : 1;
    case ftHourOfHalfday: return ctx.hour % 12;
    // Hours 0 and 12 both leave remainder 0 and are shown as 12.
    case ftClockhourOfHalfday: return ctx.hour % 12 == 0 ? 12 : ctx.hour % 12;
    case ftClockhourOfDay: return ctx.hour == 0 ? 24 : ctx.hour;
    case ftHourOfDay: return ctx.hour;
    case ftMinuteOfDay: return ctx.hour * 60 + ctx.min;
    case ftMinuteOfHour: return ctx.min;
    case ftSecondOfDay: return (ctx.hour * 60 + ctx.min) * 60 + ctx.sec;
    case ftSecondOfMinute: return ctx.sec;
    case ftMillisOfDay:
      return (static_cast<std::int64_t>((ctx.hour * 60 + ctx.min) * 60 + ctx.sec)) * 1000 + ctx.millis;
    case ftMillisOfSecond: return ctx.millis;
    default: return 0;
  }
}

base::Status Eval(std::string& out, std::string_view prog, const Ctx& ctx) {
  // Opcodes, lengths and widths are read as unsigned, since a length above 127 would turn negative
  // in a signed char.
  const auto* p = reinterpret_cast<const unsigned char*>(prog.data());
  const std::size_t n = prog.size();
  std::size_t i = 0;
  // Programs come only from Compile, so every instruction is complete.
  const auto need = [&](std::size_t k) {
    // i never passes n, because each operand is checked before it is consumed, so this subtraction
    // cannot wrap.
    if (n - i < k) base::Panic("dtfmt: truncated instruction in program");
  };
  while (i < n) {
    const unsigned char op = p[i++];
    switch (op) {
      case opNone:
        break;
      case opCopy1:
      case opCopy2:
      case opCopy3:
      case opCopy4: {
        const std::size_t len = op - opCopy1 + 1;
        need(len);
        out.append(prog.data() + i, len);
        i += len;
        break;
      }
      case opCopyShort: {
        // Two checks are needed: one for the length byte, then one for the text whose size that
        // byte gives.
        need(1);
        const std::size_t len = p[i++];
        need(len);
        out.append(prog.data() + i, len);
        i += len;
        break;
      }
      case opCopyLong: {
        need(2);
        const std::size_t len = (std::size_t{p[i]} << 8) | p[i + 1];
        i += 2;
        need(len);
        out.append(prog.data() + i, len);
        i += len;
        break;
      }
      case opNum:
        need(1);
        // Width 0 means no padding, so the value takes as many digits as it needs.
        AppendPadded(out, GetIntField(p[i++], ctx), 0);
        break;
      case opNumPadded:
        need(2);
        AppendPadded(out, GetIntField(p[i], ctx), p[i + 1]);
        i += 2;
        break;
      case opExtNumPadded: {
        need(3);
        const int div = p[i + 1];
        const std::int64_t v = GetIntField(p[i], ctx);
        // A divisor of 0 stands for no division. With 123 milliseconds, divisor 100 gives 1 and
        // divisor 10 gives 12.
        AppendPadded(out, div == 0 ? v : v / div, p[i + 2]);
        i += 3;
        break;
      }
      case opZeros:
        need(1);
        out.append(p[i++], '0');
        break;
      case opTwoDigit:
        need(1);
        // Keeps the last two digits, padded: 2024 prints 24 and 2005 prints 05. The remainder has
        // the sign of the year, so -5 prints -05.
        AppendPadded(out, GetIntField(p[i++], ctx) % 100, 2);
        break;
      case opTextShort:
      case opTextLong: {
        need(1);
        bool ok;
        const std::string_view s = TextOf(p[i++], ctx, op == opTextShort, ok);
        // Text from earlier instructions stays in out, since nothing is rolled back.
        if (!ok) return base::Unexpected("no text field");
        out.append(s);
        break;
      }
      default:
        return base::Unexpected("unknown opcode");
    }
  }
  return {};
}

// Appends to prog, so calling it once per element in order builds the program. An element that
// fails adds no bytes of its own.
base::Status Compile(const Element& e, std::string& prog) {
  return std::visit(
      Overload{
          [&](const RuneLiteral& l) -> base::Status {
            if (!ValidRune(l.r)) return base::Unexpected("invalid rune");
            std::string s;
            AppendUtf8(s, static_cast<std::uint32_t>(l.r));
            return MakeCopy(prog, s);
          },
          [&](const StringLiteral& l) { return MakeCopy(prog, l.s); },
          [&](const UnpaddedNumber& u) -> base::Status {
            prog += static_cast<char>(opNum);
            prog += static_cast<char>(u.ft);
            return {};
          },
          [&](const PaddedNumber& pn) -> base::Status {
            // The divisor operand is present only in the extended form. In both forms the width
            // comes last, which is where Eval expects it.
            if (pn.div == 0) {
              prog += static_cast<char>(opNumPadded);
              prog += static_cast<char>(pn.ft);
            } else {
              prog += static_cast<char>(opExtNumPadded);
              prog += static_cast<char>(pn.ft);
              prog += static_cast<char>(pn.div);
            }
            // max_digits is the width Eval pads to. The cast keeps one byte, and LetterElements
            // rejects pattern runs whose width would exceed that.
            prog += static_cast<char>(pn.max_digits);
            return {};
          },
          [&](const TwoDigitYear& y) -> base::Status {
            prog += static_cast<char>(opTwoDigit);
            prog += static_cast<char>(y.ft);
            return {};
          },
          [&](const TextField& t) -> base::Status {
            prog += static_cast<char>(t.is_short ? opTextShort : opTextLong);
            prog += static_cast<char>(t.ft);
            return {};
          },
          [&](const PaddingZeros& z) -> base::Status {
            prog += static_cast<char>(opZeros);
            prog += static_cast<char>(z.count);
            return {};
          },
      },
      e);
}

// Adds up to a buffer size hint in the formatter. Numbers reserve an extra byte where a sign is
// possible.
int EstimateSize(const Element& e) {
  return std::visit(
      Overload{
          [](const RuneLiteral&) { return 1; },
          [](const StringLiteral& l) { return static_cast<int>(l.s.size()); },
          [](const UnpaddedNumber& u) { return u.max_digits + (u.is_signed ? 1 : 0); },
          [](const PaddedNumber& p) { return p.max_digits + (p.is_signed ? 1 : 0); },
          [](const TwoDigitYear&) { return 2; },
          [](const TextField& t) {
            switch (t.ft) {
              case ftMonthOfYear: return t.is_short ? 6 : 9;
              // Nine is the length of "Wednesday", the longest day name.
              case ftDayOfWeek: return t.is_short ? 3 : 9;
              case ftHalfdayOfDay: return 2;
              default: return 0;
            }
          },
          [](const PaddingZeros& z) { return z.count; },
      },
      e);
}

base::Status Requires(const Element& e, CtxConfig& c) {
  return std::visit(
      Overload{
          [](const RuneLiteral&) -> base::Status { return {}; },
          [](const StringLiteral&) -> base::Status { return {}; },
          [&](const UnpaddedNumber& u) { return NumRequires(u.ft, c); },
          [&](const PaddedNumber& p) { return NumRequires(p.ft, c); },
          [&](const TwoDigitYear& y) { return NumRequires(y.ft, c); },
          [&](const TextField& t) -> base::Status {
            // Only the three fields TextOf can name are accepted, so a formatter built from a
            // pattern does not meet the text error in Eval.
            switch (t.ft) {
              case ftMonthOfYear: c.date = true; return {};
              case ftDayOfWeek: c.weekday = true; return {};
              case ftHalfdayOfDay: c.clock = true; return {};
              default:
                return base::Unexpected(base::Errorf("time field %v not supported by text", int{t.ft}));
            }
          },
          [](const PaddingZeros&) -> base::Status { return {}; },
      },
      e);
}

namespace {

// Widths and counts travel as one-byte operands.
constexpr int kMaxWidth = 255;

// Appends the elements of a run of n identical letters.
base::Status LetterElements(char c, int n, std::size_t pos, std::vector<Element>& out) {
  // One letter prints the bare number. A longer run pads to at least pad_min digits, so "DD" on
  // day 65 prints 065, just like "DDD".
  const auto numeric = [&](std::uint8_t ft, int plain_est, int pad_min) {
    if (n == 1) {
      out.emplace_back(UnpaddedNumber{ft, plain_est, false});
    } else {
      out.emplace_back(PaddedNumber{ft, 0, n, std::max(n, pad_min), false});
    }
  };
  // Holds the number that has to fit in a one-byte operand. Cases that emit a text field reset it
  // to 0, which lets such runs be of any length.
  int width = n;
  switch (c) {
    case 'y':
    case 'Y':
    case 'x': {
      const std::uint8_t ft = c == 'x' ? ftWeekyear : ftYear;
      const bool sig = c != 'x';
      if (n == 1) {
        out.emplace_back(UnpaddedNumber{ft, 4, sig});
      } else if (n == 2) {
        // Exactly two letters mean the year modulo 100; three or more print the whole year with at
        // least four digits.
        out.emplace_back(TwoDigitYear{ft});
      } else {
        out.emplace_back(PaddedNumber{ft, 0, n, std::max(n, 4), sig});
      }
      break;
    }
    case 'w': numeric(ftWeekOfWeekyear, 2, 2); break;
    case 'e': numeric(ftDayOfWeek, 1, 2); break;
    // Up to three letters give the short name, and longer runs the full one.
    case 'E': out.emplace_back(TextField{ftDayOfWeek, n <= 3}); width = 0; break;
    case 'D': numeric(ftDayOfYear, 3, 3); break;
    case 'M':
      // One or two letters print the month as a number, three the short name, four or more the
      // full name.
      if (n >= 3) {
        out.emplace_back(TextField{ftMonthOfYear, n == 3});
        width = 0;
      } else {
        numeric(ftMonthOfYear, 2, 2);
      }
      break;
    case 'd': numeric(ftDayOfMonth, 2, 2); break;
    case 'a': out.emplace_back(TextField{ftHalfdayOfDay, false}); width = 0; break;
    case 'K': numeric(ftHourOfHalfday, 2, 2); break;
    case 'h': numeric(ftClockhourOfHalfday, 2, 2); break;
    case 'H': numeric(ftHourOfDay, 2, 2); break;
    case 'k': numeric(ftClockhourOfDay, 2, 2); break;
    case 'm': numeric(ftMinuteOfHour, 2, 2); break;
    case 's': numeric(ftSecondOfMinute, 2, 2); break;
    case 'S':
      if (n == 1) {
        // Dividing keeps the leading digits of the fraction. For 45 milliseconds "S" prints 0,
        // "SS" prints 04 and "SSS" prints 045.
        out.emplace_back(PaddedNumber{ftMillisOfSecond, 100, 1, 1, false});
      } else if (n == 2) {
        out.emplace_back(PaddedNumber{ftMillisOfSecond, 10, 2, 2, false});
      } else {
        out.emplace_back(PaddedNumber{ftMillisOfSecond, 0, 3, 3, false});
        if (n > 3) out.emplace_back(PaddingZeros{n - 3});
      }
      // Only the zeros after the third digit depend on the run length. The result is negative for
      // shorter runs, which passes the check below.
      width = n - 3;
      break;
    default:
      return base::Unexpected(base::Errorf("unsupport format '%c'", c));
  }
  // Runs after the element has been added, so on failure out must be thrown away, as ParsePattern
  // does.
  if (width > kMaxWidth) {
    return base::Unexpected(base::Errorf(
        "pattern letter '%c' repeated %d times at byte %d: at most %d digits can be written", c, n,
        pos, kMaxWidth));
  }
  return {};
}

// A single byte becomes a code point of the same value, so E9 is later written as C3 A9. Longer
// text is copied byte for byte, and empty text adds nothing.
void AddLiteral(std::string_view lit, std::vector<Element>& out) {
  if (lit.size() == 1) {
    out.emplace_back(RuneLiteral{static_cast<unsigned char>(lit[0])});
  } else if (!lit.empty()) {
    out.emplace_back(StringLiteral{std::string(lit)});
  }
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Returns either the complete list or an error. Each pass of the loop consumes a run of equal
// letters, a quoted section or one other character.
base::Result<std::vector<Element>> ParsePattern(std::string_view pattern) {
  std::vector<Element> out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (IsAsciiLetter(c)) {
      std::size_t j = i + 1;
      while (j < pattern.size() && pattern[j] == c) ++j;
      if (auto st = LetterElements(c, static_cast<int>(j - i), i, out); !st) return base::Unexpected(st.error());
      i = j;
    } else if (c == '\'') {
      const std::size_t close = pattern.find('\'', i + 1);
      if (close == std::string_view::npos) return base::Unexpected("missing closing '");
      // Two apostrophes with nothing between them stand for one literal apostrophe.
      if (close == i + 1) {
        AddLiteral("'", out);
        i = close + 1;
      } else if (close + 1 < pattern.size() && pattern[close + 1] == '\'') {
        // 'o''clock': the doubled apostrophe is literal and opens the next
        // quoted section.
        std::string lit(pattern.substr(i + 1, close - i - 1));
        lit += '\'';
        AddLiteral(lit, out);
        // Continues at the second apostrophe of the pair. In 'o''clock' this adds "o'" and resumes
        // at index 3, where 'clock' is read as a new section.
        i = close + 1;
      } else {
        AddLiteral(pattern.substr(i + 1, close - i - 1), out);
        i = close + 1;
      }
    } else {
      // The length is at least 1 even for a malformed byte, so the loop always moves forward.
      // Whole characters are kept together and reach the output unchanged.
      const std::size_t len = CharLen(pattern.substr(i));
      AddLiteral(pattern.substr(i, len), out);
      i += len;
    }
  }
  return out;
}

// Joins each stretch of adjacent literals so that Compile emits one copy for it; other elements
// keep their order. The 65535-byte limit in MakeCopy then applies to the joined text.
std::vector<Element> Optimize(std::vector<Element> elements) {
  std::vector<Element> out;
  out.reserve(elements.size());
  const auto literal_text = [](const Element& e, std::string& text) {
    if (const auto* r = std::get_if<RuneLiteral>(&e)) {
      // Encodes the rune just as Compile would, so joining does not change the output.
      AppendUtf8(text, static_cast<std::uint32_t>(r->r));
      return true;
    }
    if (const auto* s = std::get_if<StringLiteral>(&e)) {
      text += s->s;
      return true;
    }
    return false;
  };
  for (auto& e : elements) {
    const bool is_lit = std::holds_alternative<RuneLiteral>(e) || std::holds_alternative<StringLiteral>(e);
    if (!out.empty() && is_lit &&
        (std::holds_alternative<RuneLiteral>(out.back()) ||
         std::holds_alternative<StringLiteral>(out.back()))) {
      // From the third literal of a stretch onwards the text is appended in place.
      if (auto* kept = std::get_if<StringLiteral>(&out.back())) {
        literal_text(e, kept->s);
      } else {
        // The previous literal is a rune, which can hold one code point only, so it is replaced by
        // a string that starts with its encoded form.
        std::string text;
        literal_text(out.back(), text);
        literal_text(e, text);
        out.back() = StringLiteral{std::move(text)};
      }
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace keelson::common::dtfmt
