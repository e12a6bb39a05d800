/*
 * Stores the bytes a parser accepted in a record, judges whether the record is usable, and turns
 * its calendar fields into an instant. Number fields a frame does not set keep their initial
 * value, which IsValid tests. Timestamp works through InstantNanos: WallSeconds adds up the wall
 * reading, then the frame's own offset or the given zone turns it into UTC. These sums are made in
 * 128 bits and clamped to 64, so extreme fields saturate. The caches are per thread and need no
 * lock.
 */
#include "marram/input/syslog/event.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/timefmt.h"

namespace marram::input::syslog {
namespace {

// The message storage a reused record keeps between frames.
constexpr std::size_t kKeptMessage = std::size_t{64} << 10;

using keelson::common::cfgtype::Zone;

constexpr std::array<std::string_view, 8> kSeverityLabels{
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Informational", "Debug",
};

constexpr std::array<std::string_view, 24> kFacilityLabels{
    "kernel",   "user-level",          "mail",    "system",   "security/authorization",
    "syslogd",  "line printer",        "network news", "UUCP", "clock",
    "security/authorization", "FTP",   "NTP",     "log audit", "log alert",
    "clock",    "local0",              "local1",  "local2",   "local3",
    "local4",   "local5",              "local6",  "local7",
};

constexpr std::array<std::string_view, 12> kMonths{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

constexpr std::int64_t kNanos = 1'000'000'000;
constexpr std::int64_t kDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds towards zero; this steps down when the signs differ, so -2 by 12 gives -1
  // rather than 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, month 1-12.
__int128 DaysFromCivil(__int128 y, int m, int d) {
  // Years are counted from March, which puts a leap day last. For 1970-01-01: y 1969, era 4, yoe
  // 369, mp 10, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const int mp = (m + 9) % 12;
  const __int128 doy = (153 * mp + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t Clamp64(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// Wall seconds of the record's date and time in the given year; months and
// days out of range carry over as on a calendar (a month of -1 is December
// of the year before).
__int128 WallSeconds(const event& ev, std::int64_t year) {
  const std::int64_t m0 = ev.Month() - 1;
  const __int128 y = static_cast<__int128>(year) + FloorDiv(m0, 12);
  // Month() 0 gives m0 -1 and December of the year before; an unset month, -1, gives m0 -2 and
  // November.
  const int month = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  // Frames of a stream share their month: the calendar sum is kept per thread.
  struct LastMonth {
    __int128 y = 0;
    int month = 0;
    __int128 days = 0;
  };
  thread_local LastMonth last;
  if (last.month != month || last.y != y) last = LastMonth{y, month, DaysFromCivil(y, month, 1)};
  const __int128 days = last.days + (static_cast<__int128>(ev.Day()) - 1);
  return days * kDay + static_cast<__int128>(ev.Hour()) * 3600 + static_cast<__int128>(ev.Minute()) * 60 +
         ev.Second();
}

// The instant of a wall reading in zone. Frames of one connection share
// their second, so each thread keeps the last answer per zone and second
// (and asks again each new second, so a changed local zone shows).
std::int64_t FromWallCached(std::int64_t wall, const Zone& zone, std::int64_t now_seconds) {
  if (zone.Fixed()) return zone.FromWall(wall);
  struct Cached {
    std::uint64_t zone_id = 0;
    std::int64_t wall = 0;
    std::int64_t now = 0;
    std::int64_t instant = 0;
  };
  thread_local Cached c;
  if (c.zone_id != zone.Id() || c.wall != wall || c.now != now_seconds) {
    c = Cached{zone.Id(), wall, now_seconds, zone.FromWall(wall)};
  }
  return c.instant;
}

std::int64_t InstantNanos(const event& ev, std::int64_t year, const Zone& zone, std::int64_t now_seconds) {
  const std::int64_t wall = Clamp64(WallSeconds(ev, year));
  // An offset east of UTC is subtracted: 11:32:18 at +01:00 is 10:32:18 UTC. With such an offset
  // zone is not consulted.
  const std::int64_t secs = ev.Loc() ? Clamp64(static_cast<__int128>(wall) - *ev.Loc())
                                     : FromWallCached(wall, zone, now_seconds);
  return Clamp64(static_cast<__int128>(secs) * kNanos + ev.Nanosecond());
}

std::int64_t Distance(std::int64_t a, std::int64_t b) {
  const __int128 d = static_cast<__int128>(a) - b;
  return Clamp64(d < 0 ? -d : d);
}

}  // namespace

// The mappers hold only a span, so the arrays above must keep static storage.
const mapper severityLabels(kSeverityLabels);
const mapper facilityLabels(kFacilityLabels);

base::Result<std::string_view> mapper::Get(std::int64_t i) const {
  if (i < 0 || static_cast<std::uint64_t>(i) >= labels_.size()) {
    return base::Unexpected(base::Sprintf("value out of bound: %d", i));
  }
  return labels_[static_cast<std::size_t>(i)];
}

Received ReceivedAt(base::Timestamp t) {
  // Rounds down before 1970 too: -1 ns belongs to second -1, not 0.
  const time_t secs = static_cast<time_t>(FloorDiv(t.unix_nanos, kNanos));
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return Received{t, 1970};
  return Received{base::Timestamp{t.unix_nanos, 0}, static_cast<std::int64_t>(tm.tm_year) + 1900};
}

Received ReceiveNow() {
  const base::Timestamp now = base::NowUTC();
  const std::int64_t secs = FloorDiv(now.unix_nanos, kNanos);
  // No instant divides down to this minimum, so a thread's first call looks the year up.
  thread_local std::int64_t cached_secs = std::numeric_limits<std::int64_t>::min();
  thread_local std::int64_t cached_year = 0;
  if (secs != cached_secs) {
    cached_year = ReceivedAt(now).year;
    cached_secs = secs;
  }
  return Received{now, cached_year};
}

event::event(const Received& received) : year_(received.year), received_(received) {}

void event::Reset(const Received& received) {
  // Taken out first, because the assignment below replaces message_ with an empty string.
  std::string keep = std::move(message_);
  *this = event(received);
  if (keep.capacity() <= kKeptMessage) {
    // Clearing keeps the capacity; above the limit, keep is freed on return instead.
    keep.clear();
    message_ = std::move(keep);
  }
}

void event::DropScratch() {
  data_.reset();
  // Swapping with an empty string frees the storage, which clear() would keep.
  if (message_.capacity() > kKeptMessage) std::string().swap(message_);
}

event newEvent() { return event(ReceiveNow()); }
event newEvent(const Received& received) { return event(received); }

void event::SetMessage(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  message_.assign(b);
}

void event::SetMonth(std::string_view b) {
  if (b.size() < 3) return;
  // The three bytes as one number, against the names as numbers.
  constexpr auto key = [](std::string_view m) {
    // The unsigned casts stop bytes from 0x80 up from spreading sign bits over the others. "Jan"
    // becomes 0x4A616E.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(m[0])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(m[1])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(m[2]));
  };
  const std::uint32_t k = key(b);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (key(kMonths[i]) == k) {
      month_ = static_cast<std::int64_t>(i) + 1;
      return;
    }
  }
}

void event::SetMonthNumeric(std::string_view b) {
  // As unsigned, a value that would be negative is large and fails the one test. 0 is stored, and
  // IsValid turns it down.
  const auto v = static_cast<std::uint64_t>(Decimal(b));
  if (v <= 12) month_ = static_cast<std::int64_t>(v);
}

void event::SetNanosecond(std::string_view b) {
  const std::size_t digits = std::min<std::size_t>(b.size(), 9);
  std::int64_t v = Decimal(b.substr(0, digits));
  // Scales a short fraction: "003" is 3, times 10 six times, 3000000.
  for (std::size_t i = digits; i < 9; ++i) v *= 10;
  nanosecond_ = v;
}

void event::SetTimeZone(std::string_view b) {
  if (b.empty()) return;
  if (b[0] == 'Z' || b[0] == 'z') {
    loc_ = 0;
    return;
  }
  auto two = [&](std::size_t at) {
    return static_cast<std::int32_t>(static_cast<unsigned char>(b[at]) - '0') * 10 +
           static_cast<std::int32_t>(static_cast<unsigned char>(b[at + 1]) - '0');
  };
  std::int32_t offset = 0;
  // The length is known before two() reads, so its indexes stay inside b. "-05:30" gives 5 * 3600
  // + 30 * 60 = 19800, negated below.
  switch (b.size()) {
    case 3:
      offset = two(1) * 3600;
      break;
    case 5:
      offset = two(1) * 3600 + two(3) * 60;
      break;
    case 6:
      offset = two(1) * 3600 + two(4) * 60;
      break;
    default:
      return;
  }
  loc_ = b[0] == '-' ? -offset : offset;
}

void event::SetData(std::string_view id, std::string_view key, std::string_view data, std::size_t start,
                    std::size_t end, std::span<const std::size_t> bs) {
  // InitData and AddDataID must have run for id; otherwise the value is dropped.
  if (!data_) return;
  auto it = data_->find(id);
  if (it == data_->end()) return;
  end = std::min(end, data.size());
  start = std::min(start, end);
  std::string value;
  value.reserve(end - start);
  std::size_t from = start;
  // Copies the runs between the dropped positions, which must ascend, as one behind from is
  // skipped. With the bytes x, backslash, quote, y and bs {1}: x is copied, from becomes 2, and
  // quote and y follow.
  for (std::size_t at : bs) {
    if (at < from || at >= end) continue;
    value.append(data.substr(from, at - from));
    from = at + 1;
  }
  value.append(data.substr(from, end - from));
  auto p = it->second.find(key);
  if (p == it->second.end()) {
    it->second.emplace(std::string(key), std::move(value));
  } else {
    p->second = std::move(value);
  }
}

bool event::IsValid() const {
  // Day 31 passes in any month; WallSeconds carries the excess over. Hour, minute and second are
  // only tested for being set.
  const bool timed = time_nil_ || (day_ != -1 && hour_ != -1 && minute_ != -1 && second_ != -1 && month_ >= 1 &&
                                   month_ <= 12 && day_ >= 1 && day_ <= 31);
  return timed && (!message_.empty() || !IsDataEmpty());
}

base::Timestamp event::Timestamp(const Zone& zone) const {
  const std::int64_t now = received_.now.unix_nanos;
  if (time_nil_) return base::Timestamp{now, 0};
  const std::int64_t now_seconds = FloorDiv(now, kNanos);
  std::int64_t t = InstantNanos(*this, year_, zone, now_seconds);
  if (!year_set_) {
    // Neighbouring years lie at least 365 days apart, so within half a
    // year of the receive time the receive year is the nearest.
    constexpr std::int64_t kHalfYear = 182 * kDay * kNanos;
    const std::int64_t d = Distance(t, now);
    if (d >= kHalfYear) {
      // Dec 31 23:59 received at 2024-01-01 00:01 lies nearly a year ahead in 2024, so 2023 is
      // tried and is two minutes away.
      const std::int64_t other_year = t > now ? year_ - 1 : year_ + 1;
      const std::int64_t other = InstantNanos(*this, other_year, zone, now_seconds);
      if (Distance(other, now) < d) t = other;
    }
  }
  return base::Timestamp{t, 0};
}

}  // namespace marram::input::syslog
