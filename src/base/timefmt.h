#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

#include "base/value.h"

namespace base {

// "2024-03-04T23:08:09.123Z": the instant in UTC, milliseconds truncated.
std::string FormatUTCMillis(const Timestamp& t);

// RFC 3339: date "T" time, an optional fraction (kept to the nanosecond) and
// a zone, "Z" or a numeric offset, which is kept.
Result<Timestamp> ParseRFC3339(std::string_view text);

// Calendar fields of an instant shifted by its UTC offset.
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int64_t nanos;
  int weekday;  // 0 = Sunday
  int yearday;  // 1-based
};
CivilTime ToCivil(std::int64_t unix_nanos, std::int32_t offset_seconds);

// Now as a timestamp in the local zone of the process.
Timestamp NowLocal();
// The same for callers that ask many times a second (once per line read): the
// zone's offset can only change at a second boundary, so each thread looks it
// up once per second. A zone change made within the second shows next second.
Timestamp NowLocalCached();
Timestamp NowUTC();

}  // namespace base
