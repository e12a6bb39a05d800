/*
 * Converts between nanoseconds since 1970 and calendar dates, reads the clock and parses RFC 3339
 * text. A time stamp carries the UTC instant and a zone offset side by side: parsing subtracts the
 * offset to reach the instant, and splitting into calendar fields adds it back. Parsing uses
 * hand-written day arithmetic, splitting the std::chrono calendar.
 */
#include "base/timefmt.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "base/format.h"

namespace base {

namespace {

// Days from 1970-01-01 to a Gregorian date. The year is counted from March, so the leap day comes
// last and one formula gives the day of the year. For 1970-01-01: y = 1969, era = 4, yoe = 369,
// doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n digits at pos and fails when the text ends too early, so callers may probe any
// position.
bool Num(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace


CivilTime ToCivil(std::int64_t unix_nanos, std::int32_t offset_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kNs = 1'000'000'000;
  std::int64_t secs = unix_nanos / kNs;
  std::int64_t ns = unix_nanos % kNs;
  // Division truncates towards zero, so instants before 1970 have to be rounded down: -1 ns
  // becomes second -1 with 999999999 ns. The same is done for days below.
  if (ns < 0) {
    ns += kNs;
    secs -= 1;
  }
  secs += offset_seconds;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const sys_days sd{std::chrono::days{days}};
  const year_month_day ymd{sd};
  const weekday wd{sd};
  const sys_days jan1 = sys_days{ymd.year() / January / 1};
  CivilTime c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = ns;
  c.weekday = static_cast<int>(wd.c_encoding());
  c.yearday = static_cast<int>((sd - jan1).count()) + 1;
  return c;
}

std::string FormatUTCMillis(const Timestamp& t) {
  const CivilTime c = ToCivil(t.unix_nanos, 0);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanos / 1'000'000);
}

Timestamp NowUTC() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return Timestamp{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 0};
}

Timestamp NowLocal() {
  Timestamp t = NowUTC();
  const time_t secs = static_cast<time_t>(t.unix_nanos / 1'000'000'000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  t.offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

Timestamp NowLocalCached() {
  Timestamp t = NowUTC();
  const time_t secs = static_cast<time_t>(t.unix_nanos / 1'000'000'000);
  thread_local time_t cached_secs = -1;
  thread_local std::int32_t cached_offset = 0;
  // The cache belongs to the thread, so it needs no lock.
  if (secs != cached_secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    cached_offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    cached_secs = secs;
  }
  t.offset_seconds = cached_offset;
  return t;
}

base::Result<base::Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("cannot parse %v as RFC 3339: %s", base::Quote(s), why));
  };
  int y, mo, d, h, mi, se;
  // The size test stands before the first direct index, so s[4] to s[16] exist by the time they
  // are read.
  if (!Num(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Num(s, 5, 2, mo) || s[7] != '-' || !Num(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !Num(s, 11, 2, h) || s[13] != ':' || !Num(s, 14, 2, mi) || s[16] != ':' ||
      !Num(s, 17, 2, se)) {
    return bad("bad date or time");
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. Second 60 is refused, so leap seconds do not
  // parse.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && IsLeap(y)) || h > 23 || mi > 59 || se > 59) {
    return bad("value out of range");
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const std::size_t n = i - start;
    if (n == 0) return bad("empty fraction");
    // Pads or cuts the fraction to nine digits: ".5" gives 500000000, and a tenth digit is
    // dropped.
    for (std::size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < n ? s[start + k] - '0' : 0);
  }
  if (i >= s.size()) return bad("missing time zone");
  std::int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Num(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Num(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad("bad time zone offset");
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("missing time zone");
  }
  if (i != s.size()) return bad("extra text after the time stamp");
  // The written time is local, so the offset comes off: 01:00:00+02:00 is 23:00:00 UTC of the day
  // before.
  const std::int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                            h * 3600 + mi * 60 + se - offset;
  return base::Timestamp{secs * 1000000000 + nanos, offset};
}

}  // namespace base
