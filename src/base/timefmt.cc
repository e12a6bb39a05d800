#include "base/timefmt.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

namespace base {

CivilTime ToCivil(std::int64_t unix_nanos, std::int32_t offset_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kNs = 1'000'000'000;
  std::int64_t secs = unix_nanos / kNs;
  std::int64_t ns = unix_nanos % kNs;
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
  if (secs != cached_secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    cached_offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    cached_secs = secs;
  }
  t.offset_seconds = cached_offset;
  return t;
}

}  // namespace base
