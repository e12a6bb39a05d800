/*
 * Decides when a new time period has begun, and names and orders the backups made for the periods.
 * The interval length picks a kind of period once, in the constructor; that kind then drives the
 * comparison in NewInterval, the text of FormatPeriod and the pattern that IsIntervalBackup
 * accepts, so the three must change together. Rotate records the time of the last rotation, which
 * NewInterval compares with the clock and LogPrefix puts into the name. Nothing here takes a lock:
 * Rotator calls in with its own mutex held.
 */
#include <time.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/common/file/rotator.h"

namespace keelson::common::file {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

class SystemClock final : public Clock {
 public:
  base::Timestamp Now() const override { return base::NowLocal(); }
};

// Rounds down also before the epoch, where plain division would round towards zero: -1 ns gives
// quotient 0 and remainder -1, so the result is second -1.
std::int64_t UnixSeconds(const base::Timestamp& t) {
  std::int64_t s = t.unix_nanos / kNanos;
  if (t.unix_nanos % kNanos < 0) --s;
  return s;
}

// The offset is the one in force at that very second, so times on the two sides of a daylight
// saving change get different offsets.
base::Timestamp LocalAt(std::int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return base::Timestamp{unix_seconds * kNanos, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

base::CivilTime Civil(const base::Timestamp& t) { return base::ToCivil(t.unix_nanos, t.offset_seconds); }

// Division rounded down for either sign: for -1 and 4 the quotient is 0 with a remainder and
// unlike signs, so the result is -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// p gives the weekday of a year's last day, with 0 for Sunday. A year has 53 weeks when it ends on
// a Thursday or when the year before ended on a Wednesday. For year 4, p(4) is 5 and p(3) is 3, so
// it has 53.
int WeeksInYear(std::int64_t y) {
  auto p = [](std::int64_t v) {
    return ((v + FloorDiv(v, 4) - FloorDiv(v, 100) + FloorDiv(v, 400)) % 7 + 7) % 7;
  };
  return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

struct IsoWeek {
  std::int64_t year;
  int week;
};

// Takes yearday as counted from 1 and makes Sunday day 7. If day 1 is a Friday, (1 - 5 + 10) / 7
// is 0, so the day belongs to the last week of the year before. Day 363 on a Monday gives 372 / 7
// = 53, which in a year of 52 weeks becomes week 1 of the next.
IsoWeek IsoWeekOf(const base::CivilTime& c) {
  const int wd = c.weekday == 0 ? 7 : c.weekday;
  int week = (c.yearday - wd + 10) / 7;
  std::int64_t year = c.year;
  if (week < 1) {
    --year;
    week = WeeksInYear(year);
  } else if (week > WeeksInYear(year)) {
    ++year;
    week = 1;
  }
  return {year, week};
}

// The digit-and-hyphen shape of a period text; 'd' is a digit.
std::string_view ShapeOf(IntervalRotator::Period p) {
  using P = IntervalRotator::Period;
  // Has to mirror the formats in FormatPeriod, or the rotator would not recognise its own backups.
  // Weeks and months share a shape, so the name alone does not tell them apart.
  switch (p) {
    case P::kSecond:
    case P::kArbitrary: return "dddd-dd-dd-dd-dd-dd";
    case P::kMinute: return "dddd-dd-dd-dd-dd";
    case P::kHour: return "dddd-dd-dd-dd";
    case P::kDay: return "dddd-dd-dd";
    case P::kWeek:
    case P::kMonth: return "dddd-dd";
    case P::kYear: return "dddd";
  }
  return "";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string_view RotateReasonName(std::uint32_t reason) {
  switch (reason) {
    case rotateReasonInitializing: return "initializing";
    case rotateReasonFileSize: return "file size";
    case rotateReasonManualTrigger: return "manual trigger";
    case rotateReasonTimeInterval: return "time interval";
    default: return "unknown";
  }
}

// The interval is cut to whole seconds before it is compared, so 1.5 s counts as one second. It
// must be at least a second, as an arbitrary period divides by the count; NewFileRotator refuses
// shorter ones.
IntervalRotator::IntervalRotator(std::chrono::nanoseconds interval, std::shared_ptr<Clock> clock)
    : interval_(std::chrono::duration_cast<std::chrono::seconds>(interval)), clock_(std::move(clock)) {
  using namespace std::chrono_literals;
  if (!clock_) clock_ = RealClock();
  if (interval_ == 1s) {
    period_ = Period::kSecond;
  } else if (interval_ == 1min) {
    period_ = Period::kMinute;
  } else if (interval_ == 1h) {
    period_ = Period::kHour;
  } else if (interval_ == 24h) {
    period_ = Period::kDay;
  } else if (interval_ == 168h) {
    period_ = Period::kWeek;
  } else if (interval_ == 720h) {
    // 720 hours selects calendar months and 8760 hours calendar years, whatever their real
    // lengths.
    period_ = Period::kMonth;
  } else if (interval_ == 8760h) {
    period_ = Period::kYear;
  } else {
    period_ = Period::kArbitrary;
  }
}

bool IntervalRotator::NewInterval() const {
  // Until the first rotation the answer is yes, so a write to a file that was opened without
  // rotating moves that file aside first.
  if (!last_rotate_) return true;
  const base::Timestamp now = clock_->Now();
  if (period_ == Period::kArbitrary) {
    // Slots are counted from the epoch, not from the last rotation: with 900 s, seconds 899 and
    // 900 lie in slots 0 and 1, a new interval after a single second.
    const std::int64_t s = interval_.count();
    return UnixSeconds(*last_rotate_) / s != UnixSeconds(now) / s;
  }
  const base::CivilTime a = Civil(*last_rotate_);
  const base::CivilTime b = Civil(now);
  if (period_ == Period::kWeek) {
    const IsoWeek wa = IsoWeekOf(a);
    const IsoWeek wb = IsoWeekOf(b);
    // The week number alone is not enough, as the same number returns a year later.
    return wa.week != wb.week || wa.year != wb.year;
  }
  // Each finer period also differs when a coarser one does.
  const bool year = a.year != b.year;
  const bool month = year || a.month != b.month;
  const bool day = month || a.day != b.day;
  const bool hour = day || a.hour != b.hour;
  const bool minute = hour || a.minute != b.minute;
  const bool second = minute || a.second != b.second;
  switch (period_) {
    case Period::kYear: return year;
    case Period::kMonth: return month;
    case Period::kDay: return day;
    case Period::kHour: return hour;
    case Period::kMinute: return minute;
    default: return second;
  }
}

void IntervalRotator::Rotate() { last_rotate_ = clock_->Now(); }

std::string IntervalRotator::FormatPeriod(const base::Timestamp& ref) const {
  if (period_ == Period::kWeek) {
    const IsoWeek w = IsoWeekOf(Civil(ref));
    return base::Sprintf("%04d-%02d", w.year, w.week);
  }
  base::Timestamp t = ref;
  if (period_ == Period::kArbitrary) {
    const std::int64_t s = interval_.count();
    // Goes back to the start of the slot, so all times in one slot share a name: with 900 s,
    // second 1000 becomes 900.
    t = LocalAt(UnixSeconds(ref) / s * s);
  }
  const base::CivilTime c = Civil(t);
  switch (period_) {
    case Period::kYear: return base::Sprintf("%04d", c.year);
    case Period::kMonth: return base::Sprintf("%04d-%02d", c.year, c.month);
    case Period::kDay: return base::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
    case Period::kHour: return base::Sprintf("%04d-%02d-%02d-%02d", c.year, c.month, c.day, c.hour);
    case Period::kMinute:
      return base::Sprintf("%04d-%02d-%02d-%02d-%02d", c.year, c.month, c.day, c.hour, c.minute);
    default:
      return base::Sprintf("%04d-%02d-%02d-%02d-%02d-%02d", c.year, c.month, c.day, c.hour, c.minute,
                           c.second);
  }
}

std::string IntervalRotator::LogPrefix(std::string_view filename, const base::Timestamp& mod_time) const {
  // The backup is named after the period in which its file was begun, which is the last rotation;
  // before there was one, the caller's time stands in.
  const base::Timestamp& ref = last_rotate_ ? *last_rotate_ : mod_time;
  std::string prefix(filename);
  prefix += '-';
  prefix += FormatPeriod(ref);
  prefix += '-';
  return prefix;
}

bool IntervalRotator::IsIntervalBackup(std::string_view base_name, std::string_view name) const {
  if (!name.starts_with(base_name) || name.size() <= base_name.size() || name[base_name.size()] != '-') {
    return false;
  }
  name.remove_prefix(base_name.size() + 1);
  const std::string_view shape = ShapeOf(period_);
  // The 2 leaves room for the closing hyphen and at least one digit, which also keeps the indexing
  // below within the name.
  if (name.size() < shape.size() + 2) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !IsDigit(name[i]) : name[i] != shape[i]) return false;
  }
  if (name[shape.size()] != '-') return false;
  return AllDigits(name.substr(shape.size() + 1));
}

base::Result<IntervalLogIndexResult> IntervalLogIndex(std::string_view filename) {
  std::size_t pos = filename.size();
  while (pos > 0 && IsDigit(filename[pos - 1])) --pos;
  if (pos == filename.size()) return base::Unexpected(base::Errorf("no trailing number in %v", filename));
  std::uint64_t n = 0;
  const auto digits = filename.substr(pos);
  // "app.12" gives index 12 and position 4. A run of digits too large for 64 bits is an error and
  // is not wrapped round.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::Unexpected(base::Errorf("number out of range in %v", filename));
  }
  return IntervalLogIndexResult{n, pos};
}

// Pads the number to 20 digits, the length of the largest 64-bit value, so that comparing text
// orders by number: "app.9" comes before "app.10". A name without a usable number gives an empty
// key and sorts first.
std::string OrderIntervalLogs(std::string_view filename) {
  const auto idx = IntervalLogIndex(filename);
  if (!idx) return "";
  return std::string(filename.substr(0, idx->position)) + base::Sprintf("%020d", idx->index);
}

void SortIntervalLogs(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is a mere cast here: the key is computed from the name before the pair's constructor
  // takes the name over.
  for (auto& n : names) keyed.emplace_back(OrderIntervalLogs(n), std::move(n));
  // Names with equal keys, such as "app.1" and "app.01", keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& [k, n] : keyed) names.push_back(std::move(n));
}

}  // namespace keelson::common::file
