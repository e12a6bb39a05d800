/*
 * Compiles a layout string into a list of elements and reads times with that list. The constructor
 * cuts the layout at the chunks it knows; Parse then walks the elements in order while one view,
 * the unread rest of the text, shrinks from the front. The reading helpers take that view by
 * reference and shorten it only when they succeed, so a failed step can still quote the text it
 * stopped at. Checks that need the whole date, such as the length of the month, wait until the
 * last element is read. The result is a wall-clock reading, which the caller turns into an
 * instant.
 */
#include "keelson/processors/timestamp/layout.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"

namespace keelson::processors::timestamp {

namespace {

// Index 0 is January, so Parse adds one to get the month. The first three letters differ among all
// twelve names, which lets lookup cut the short form out of the long one.
constexpr std::array<std::string_view, 12> kLongMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
// Only used to tell whether a text starts with a weekday name; Parse does not keep the index
// found.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for a negative argument other than EOF, and a byte above 127 is
    // negative where char is signed, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The index of the name (full or its first three letters) the text starts
// with, letter case aside; -1 when none.
template <std::size_t N>
int lookup(const std::array<std::string_view, N>& names, bool abbreviated, std::string_view& text) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = abbreviated ? names[i].substr(0, 3) : names[i];
    if (text.size() >= name.size() && equalFold(text.substr(0, name.size()), name)) {
      // The view moves only on a hit. With the short form, "Monday" gives up "Mon" and leaves
      // "day" for the next element, which then has to match it.
      text.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// min to max decimal digits.
bool number(std::string_view& text, int min, int max, int& out) {
  // Digits are taken greedily up to max, so "12" under the layout chunk "1" is read as 12. Callers
  // ask for at most four digits, which keeps v well inside an int. With fewer than min digits,
  // both text and out stay as they were.
  int n = 0;
  int v = 0;
  while (n < max && static_cast<std::size_t>(n) < text.size() && isDigit(text[n])) {
    v = v * 10 + (text[n] - '0');
    ++n;
  }
  if (n < min) return false;
  text.remove_prefix(n);
  out = v;
  return true;
}

// A fraction after "." or ",": up to nine digits kept, the rest read and
// dropped; exactly digits of them when exact is set.
bool fraction(std::string_view& text, int exact, std::int32_t& nanos) {
  if (text.size() < 2 || (text[0] != '.' && text[0] != ',') || !isDigit(text[1])) return false;
  // n counts the separator as well, so n - 1 is the number of digits read so far.
  std::size_t n = 1;
  std::int64_t v = 0;
  int kept = 0;
  while (n < text.size() && isDigit(text[n])) {
    if (kept < 9) {
      v = v * 10 + (text[n] - '0');
      ++kept;
    }
    ++n;
    // Stops at the wanted count even when more digits follow: ".1234" under ".000" gives .123 and
    // leaves "4" unread.
    if (exact > 0 && static_cast<int>(n - 1) == exact) break;
  }
  if (exact > 0 && static_cast<int>(n - 1) != exact) return false;
  // Scales what was kept to nanoseconds: ".25" has v = 25 and kept = 2, and seven more factors of
  // ten make 250000000.
  for (; kept < 9; ++kept) v *= 10;
  nanos = static_cast<std::int32_t>(v);
  text.remove_prefix(n);
  return true;
}

// A signed offset: hh, then optional minutes and seconds, each after ":"
// when colons is set.
bool offset(std::string_view& text, bool minutes, bool seconds, bool colons, std::int32_t& out) {
  // Works on a copy, since a failure may come after the hours are already taken; the caller's view
  // moves only once the whole offset is accepted.
  std::string_view t = text;
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return false;
  const int sign = t[0] == '-' ? -1 : 1;
  t.remove_prefix(1);
  int h = 0, m = 0, s = 0;
  if (!number(t, 2, 2, h)) return false;
  // Reads one two-digit part, with its ":" first when the layout has colons. A missing part is a
  // failure, not a zero.
  auto part = [&](int& v) {
    if (colons) {
      if (t.empty() || t[0] != ':') return false;
      t.remove_prefix(1);
    }
    return number(t, 2, 2, v);
  };
  if (minutes && !part(m)) return false;
  if (seconds && !part(s)) return false;
  if (h > 23 || m > 59 || s > 59) return false;
  // The sign covers the whole sum: "-0530" is -(5 * 3600 + 30 * 60) = -19800, not minus five hours
  // plus thirty minutes.
  out = sign * (h * 3600 + m * 60 + s);
  text = t;
  return true;
}

}  // namespace

std::int64_t DaysFromCivil(int year, int month, int day) {
  // Converts the first of the month, which exists for every month from 1 to 12, and adds the days
  // by plain counting. That is how day 60 of January 2024 becomes the 29th of February, and why
  // month must be in range while day need not be.
  const date::sys_days first = date::year{year} / date::month{static_cast<unsigned>(month)} / date::day{1};
  return first.time_since_epoch().count() + (day - 1);
}

int YearOfDays(std::int64_t days) {
  // Counts before the epoch work too: -1 is the 31st of December 1969, so the year is 1969.
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return static_cast<int>(ymd.year());
}

std::int64_t Parsed::WallSeconds() const {
  // DaysFromCivil returns 64 bits, so the product with 86400 is computed in 64 bits as well. No
  // zone is applied here; the caller subtracts an offset to reach UTC.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// At each position a digit-run fraction is tried first, then the chunks in table order, where the
// first match wins. The order therefore matters wherever one chunk begins another: "2006" must
// precede "2", "15" must precede "1", and "-07:00:00" must precede "-07:00" and "-07". Bytes that
// match nothing collect into a literal.
Layout::Layout(std::string_view layout) : text_(layout) {
  // Longest names first, so "January" is not read as "Jan" + "uary".
  static constexpr std::pair<std::string_view, Kind> kChunks[] = {
      {"January", Kind::kLongMonth},  {"Monday", Kind::kLongWeekDay},  {"Jan", Kind::kMonth},
      {"Mon", Kind::kWeekDay},        {"MST", Kind::kTZ},              {"2006", Kind::kLongYear},
      {"002", Kind::kZeroYearDay},    {"__2", Kind::kUnderYearDay},    {"_2", Kind::kUnderDay},
      {"01", Kind::kZeroMonth},       {"02", Kind::kZeroDay},          {"03", Kind::kZeroHour12},
      {"04", Kind::kZeroMinute},      {"05", Kind::kZeroSecond},       {"06", Kind::kYear},
      {"15", Kind::kHour},            {"1", Kind::kNumMonth},          {"2", Kind::kDay},
      {"3", Kind::kHour12},           {"4", Kind::kMinute},            {"5", Kind::kSecond},
      {"PM", Kind::kPM},              {"pm", Kind::kpm},               {"-07:00:00", Kind::kNumColonSecondsTZ},
      {"-070000", Kind::kNumSecondsTZ}, {"-07:00", Kind::kNumColonTZ}, {"-0700", Kind::kNumTZ},
      {"-07", Kind::kNumShortTZ},     {"Z07:00:00", Kind::kISONumColonSecondsTZ},
      {"Z070000", Kind::kISONumSecondsTZ}, {"Z07:00", Kind::kISONumColonTZ}, {"Z0700", Kind::kISONumTZ},
      {"Z07", Kind::kISONumShortTZ},
  };
  std::string_view rest = layout;
  std::string literal;
  auto flush = [&] {
    // Called before each recognised element so that the literal text in front of it keeps its
    // place in the list. The clear that follows matters because a moved-from string has
    // unspecified contents.
    if (!literal.empty()) elements_.push_back({Kind::kLiteral, std::move(literal)});
    literal.clear();
  };
  while (!rest.empty()) {
    // ".000" and ".999" (or with ","): a run of one digit not followed by
    // another digit.
    if ((rest[0] == '.' || rest[0] == ',') && rest.size() > 1 && (rest[1] == '0' || rest[1] == '9')) {
      // Measures the run after the separator. In "2006.002" the run ".00" is followed by the digit
      // 2, so it is no fraction: the "." becomes a literal and "002" is found as the day of the
      // year.
      std::size_t n = 1;
      while (n < rest.size() && rest[n] == rest[1]) ++n;
      if (n == rest.size() || !isDigit(rest[n])) {
        flush();
        // The digit count leaves out the separator: ".000" has n = 4 and stores 3. Parse demands
        // that count for zeros and ignores it for nines.
        elements_.push_back({rest[1] == '0' ? Kind::kFracZero : Kind::kFracNine, std::string(rest.substr(0, n)),
                             static_cast<int>(n - 1)});
        rest.remove_prefix(n);
        continue;
      }
    }
    bool matched = false;
    for (const auto& [chunk, kind] : kChunks) {
      if (rest.starts_with(chunk)) {
        flush();
        // The chunk is kept as text because error messages name the element the way the layout
        // writes it.
        elements_.push_back({kind, std::string(chunk)});
        rest.remove_prefix(chunk.size());
        matched = true;
        break;
      }
    }
    if (matched) continue;
    literal += rest[0];
    rest.remove_prefix(1);
  }
  flush();
}

// Runs the elements over the text from left to right. Fields the layout lacks keep the defaults of
// Parsed, and all working state is local. Each value is range-checked as it is read; the AM/PM
// marker, the day of the year and the length of the month are settled after the loop, since their
// elements may come in any order.
base::Result<Parsed> Layout::Parse(std::string_view text) const {
  Parsed p;
  // Below zero means that no day of the year was read; a real one is at least 1.
  int yday = -1;
  bool pm = false, am = false, month_set = false;
  std::string_view v = text;
  // Quotes v as it stands at the moment of the call, so a case must not move v past the failing
  // spot before calling this.
  auto bad = [&](std::string_view element) {
    return base::Unexpected(
        base::Errorf("failed using layout [%s] cannot parse [%s] as [%s]", text_, v, element));
  };
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    const Element& e = elements_[i];
    int n = 0;
    switch (e.kind) {
      case Kind::kLiteral: {
        // Compares through copies and commits to v only at the end, so that a mismatch in the
        // middle of a literal reports the text from the literal's start.
        std::string_view want = e.text;
        std::string_view got = v;
        while (!want.empty()) {
          if (want[0] == ' ') {
            // A blank in the layout needs a blank in the text, unless the text has ended: trailing
            // blanks of a layout are met by nothing at all.
            if (!got.empty() && got[0] != ' ') return bad(e.text);
            while (!want.empty() && want[0] == ' ') want.remove_prefix(1);
            while (!got.empty() && got[0] == ' ') got.remove_prefix(1);
            continue;
          }
          if (got.empty() || got[0] != want[0]) return bad(e.text);
          want.remove_prefix(1);
          got.remove_prefix(1);
        }
        v = got;
        break;
      }
      case Kind::kLongMonth:
      case Kind::kMonth: {
        const int m = lookup(kLongMonths, e.kind == Kind::kMonth, v);
        if (m < 0) return bad(e.text);
        p.month = m + 1;
        month_set = true;
        break;
      }
      case Kind::kNumMonth:
      case Kind::kZeroMonth:
        // The zero-padded form insists on two digits, the plain form takes one or two. "1-02"
        // under "01" thus fails here, while "13" is read and then refused by the range check.
        if (!number(v, e.kind == Kind::kZeroMonth ? 2 : 1, 2, n)) return bad(e.text);
        if (n < 1 || n > 12) return base::Unexpected(base::Error("month out of range"));
        p.month = n;
        month_set = true;
        break;
      case Kind::kLongWeekDay:
      case Kind::kWeekDay:
        // Read and checked as a name; the date decides the day.
        if (lookup(kLongDays, e.kind == Kind::kWeekDay, v) < 0) return bad(e.text);
        break;
      case Kind::kUnderDay:
        // Drops one padding blank if it is still there. In "Jan _2" the literal blank before this
        // element has already taken the whole run of blanks in "Jan  2", so there is often nothing
        // left to drop.
        if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        [[fallthrough]];
      case Kind::kDay:
      case Kind::kZeroDay:
        if (!number(v, e.kind == Kind::kZeroDay ? 2 : 1, 2, n)) return bad(e.text);
        p.day = n;
        // Only the widest bound is checked here, as the month and year may not have been read yet;
        // the 30th of February is caught at the end.
        if (n < 1 || n > 31) return base::Unexpected(base::Error("day out of range"));
        break;
      case Kind::kUnderYearDay:
        for (int k = 0; k < 2 && !v.empty() && v[0] == ' '; ++k) v.remove_prefix(1);
        [[fallthrough]];
      case Kind::kZeroYearDay:
        if (!number(v, e.kind == Kind::kZeroYearDay ? 3 : 1, 3, n)) return bad(e.text);
        if (n < 1 || n > 366) return base::Unexpected(base::Error("day-of-year out of range"));
        yday = n;
        break;
      case Kind::kHour:
        if (!number(v, 1, 2, n)) return bad(e.text);
        if (n > 23) return base::Unexpected(base::Error("hour out of range"));
        p.hour = n;
        break;
      case Kind::kHour12:
      case Kind::kZeroHour12:
        if (!number(v, e.kind == Kind::kZeroHour12 ? 2 : 1, 2, n)) return bad(e.text);
        // The hour is stored as read, and 0 passes as well as 12. The marker adjusts it after the
        // loop because it may stand before the hour.
        if (n > 12) return base::Unexpected(base::Error("hour out of range"));
        p.hour = n;
        break;
      case Kind::kMinute:
      case Kind::kZeroMinute:
        if (!number(v, e.kind == Kind::kZeroMinute ? 2 : 1, 2, n)) return bad(e.text);
        if (n > 59) return base::Unexpected(base::Error("minute out of range"));
        p.minute = n;
        break;
      case Kind::kSecond:
      case Kind::kZeroSecond: {
        if (!number(v, e.kind == Kind::kZeroSecond ? 2 : 1, 2, n)) return bad(e.text);
        // A leap second written as 60 is refused.
        if (n > 59) return base::Unexpected(base::Error("second out of range"));
        p.second = n;
        // A fraction the layout does not name is read all the same.
        const bool next_is_fraction = i + 1 < elements_.size() && (elements_[i + 1].kind == Kind::kFracZero ||
                                                                  elements_[i + 1].kind == Kind::kFracNine);
        // The result is ignored because the fraction is optional: "05.25" sets 250000000
        // nanoseconds, and "05" leaves nanos at zero. When the layout names a fraction next, it is
        // left for that element, which may demand an exact number of digits.
        if (!next_is_fraction) fraction(v, 0, p.nanos);
        break;
      }
      case Kind::kLongYear:
        if (!number(v, 4, 4, n)) return bad(e.text);
        p.year = n;
        break;
      case Kind::kYear:
        if (!number(v, 2, 2, n)) return bad(e.text);
        // Two digits cover 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        p.year = n >= 69 ? 1900 + n : 2000 + n;
        break;
      case Kind::kPM:
      case Kind::kpm: {
        if (v.size() < 2) return bad(e.text);
        const std::string_view w = v.substr(0, 2);
        if (equalFold(w, "PM")) {
          pm = true;
        } else if (equalFold(w, "AM")) {
          am = true;
        } else {
          return bad(e.text);
        }
        v.remove_prefix(2);
        break;
      }
      case Kind::kTZ: {
        // "UTC" and "GMT" are UTC; another abbreviation (three to five
        // capitals) is kept for the configured zone to give its offset.
        if (v.starts_with("UTC") || v.starts_with("GMT")) {
          v.remove_prefix(3);
          p.has_offset = true;
          p.offset_seconds = 0;
          break;
        }
        // The bound of five matches the size of Parsed::abbrev, so raising it here alone would let
        // the copy below write past the array.
        std::size_t n2 = 0;
        while (n2 < v.size() && n2 < 5 && std::isupper(static_cast<unsigned char>(v[n2]))) ++n2;
        if (n2 < 3) return bad(e.text);
        std::copy_n(v.data(), n2, p.abbrev.data());
        p.abbrev_len = static_cast<std::uint8_t>(n2);
        v.remove_prefix(n2);
        break;
      }
      case Kind::kISONumTZ:
      case Kind::kISONumColonTZ:
      case Kind::kISONumShortTZ:
      case Kind::kISONumSecondsTZ:
      case Kind::kISONumColonSecondsTZ:
        // "Z" completes the element whatever precision the layout asks for. Anything else falls
        // through and is read as a signed number.
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          p.has_offset = true;
          p.offset_seconds = 0;
          break;
        }
        [[fallthrough]];
      case Kind::kNumTZ:
      case Kind::kNumColonTZ:
      case Kind::kNumShortTZ:
      case Kind::kNumSecondsTZ:
      case Kind::kNumColonSecondsTZ: {
        const Kind k = e.kind;
        // The short forms stop after the hours. The forms with seconds require minutes too, so
        // "-07:00:00" reads three parts, each with its colon.
        const bool shortTZ = k == Kind::kNumShortTZ || k == Kind::kISONumShortTZ;
        const bool secs = k == Kind::kNumSecondsTZ || k == Kind::kNumColonSecondsTZ ||
                          k == Kind::kISONumSecondsTZ || k == Kind::kISONumColonSecondsTZ;
        const bool colons = k == Kind::kNumColonTZ || k == Kind::kNumColonSecondsTZ ||
                            k == Kind::kISONumColonTZ || k == Kind::kISONumColonSecondsTZ;
        if (!offset(v, !shortTZ, secs, colons, p.offset_seconds)) return bad(e.text);
        p.has_offset = true;
        break;
      }
      case Kind::kFracZero:
        if (!fraction(v, e.digits, p.nanos)) return bad(e.text);
        break;
      case Kind::kFracNine:
        // Nothing is demanded: without a separator followed by a digit, v and nanos stay as they
        // are.
        fraction(v, 0, p.nanos);
        break;
    }
  }
  if (!v.empty()) return base::Unexpected(base::Errorf("extra text: %q", v));
  // 12 PM stays 12 and 1 PM becomes 13, while 12 AM becomes 0 on the next line. An hour already
  // above 12 is left alone.
  if (pm && p.hour < 12) p.hour += 12;
  if (am && p.hour == 12) p.hour = 0;
  if (yday > 0) {
    // The day of the year wins unless a month was given too.
    const bool leap = p.year % 4 == 0 && (p.year % 100 != 0 || p.year % 400 == 0);
    // Day 366 passed the first check but exists only in a leap year, which is known only now that
    // the year has been read.
    if (yday > (leap ? 366 : 365)) return base::Unexpected(base::Error("day-of-year out of range"));
    if (!month_set) {
      // Lets the day count run past January: for 2024 and day 60 it lands 59 days after the 1st of
      // January, on the 29th of February.
      const std::int64_t days = DaysFromCivil(p.year, 1, yday);
      const date::year_month_day ymd{date::sys_days{date::days{days}}};
      p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
      p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    }
  }
  // The year without a year in the layout is 0, a leap year, so that the
  // 29th of February is still read.
  const date::year_month_day ymd{date::year{p.year}, date::month{static_cast<unsigned>(p.month)},
                                 date::day{static_cast<unsigned>(p.day)}};
  // Needs the final year, month and day together, so it has to come after the day of the year is
  // resolved.
  if (!ymd.ok()) return base::Unexpected(base::Error("day out of range"));
  return p;
}

}  // namespace keelson::processors::timestamp
