#include "keelson/common/cfgtype/timezone.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include <date/tz.h>

#include "base/jsontext.h"

namespace keelson::common::cfgtype {
namespace {

std::atomic<std::uint64_t> next_zone_id{1};

// Beyond about ±31,000 years the zone rules mean nothing and the calendar
// arithmetic of the libraries below would overflow.
constexpr std::int64_t kMaxSeconds = 1'000'000'000'000;

std::int64_t ClampSeconds(std::int64_t s) { return std::clamp(s, -kMaxSeconds, kMaxSeconds); }

std::string OffsetName(std::int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  return base::Sprintf("%c%02d:%02d", sign, a / 3600, a % 3600 / 60);
}

class FixedOffsetZone final : public Zone {
 public:
  FixedOffsetZone(std::string name, std::int32_t offset) : Zone(std::move(name)), offset_(offset) {}
  bool Fixed() const override { return true; }
  std::int32_t OffsetAt(std::int64_t) const override { return offset_; }
  std::optional<std::int32_t> AbbreviationOffset(std::string_view abbrev, std::int64_t) const override {
    if (Name() == "UTC" && abbrev == "UTC") return offset_;
    return std::nullopt;
  }

 private:
  std::int32_t offset_;
};

class LibcLocalZone final : public Zone {
 public:
  LibcLocalZone() : Zone("Local") {}
  std::int32_t OffsetAt(std::int64_t unix_seconds) const override {
    const time_t t = static_cast<time_t>(ClampSeconds(unix_seconds));
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
  }
  std::optional<std::int32_t> AbbreviationOffset(std::string_view abbrev, std::int64_t near) const override {
    // libc tells no periods: the instant itself, and half a year on either
    // side, where the other name of a zone with summer time is in force.
    constexpr std::int64_t kHalfYear = 182 * 86400;
    for (const std::int64_t at : {near, near - kHalfYear, near + kHalfYear}) {
      const time_t t = static_cast<time_t>(ClampSeconds(at));
      struct tm tm {};
      if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) continue;
      if (abbrev == tm.tm_zone) return static_cast<std::int32_t>(tm.tm_gmtoff);
    }
    return std::nullopt;
  }
};

class TzdbZone final : public Zone {
 public:
  TzdbZone(std::string name, const date::time_zone* tz) : Zone(std::move(name)), tz_(tz) {}
  std::int32_t OffsetAt(std::int64_t unix_seconds) const override {
    try {
      const date::sys_seconds at{std::chrono::seconds{ClampSeconds(unix_seconds)}};
      return static_cast<std::int32_t>(tz_->get_info(at).offset.count());
    } catch (const std::exception&) {
      // The zone's file was read when the zone was loaded; failing now means
      // it vanished meanwhile.
      return 0;
    }
  }
  std::optional<std::int32_t> AbbreviationOffset(std::string_view abbrev, std::int64_t near) const override {
    try {
      const date::sys_seconds at{std::chrono::seconds{ClampSeconds(near)}};
      const date::sys_info info = tz_->get_info(at);
      if (info.abbrev == abbrev) return static_cast<std::int32_t>(info.offset.count());
      // The first and last periods reach the ends of time: clamp before
      // stepping out of them.
      const std::int64_t begin = ClampSeconds(info.begin.time_since_epoch().count());
      const std::int64_t end = ClampSeconds(info.end.time_since_epoch().count());
      for (const std::int64_t probe : {begin - 1, end}) {
        const date::sys_info other = tz_->get_info(date::sys_seconds{std::chrono::seconds{probe}});
        if (other.abbrev == abbrev) return static_cast<std::int32_t>(other.offset.count());
      }
    } catch (const std::exception&) {
      // As in OffsetAt: the rules were read when the zone was loaded.
    }
    return std::nullopt;
  }

 private:
  const date::time_zone* tz_;
};

// Zone names are file names below the tzdata directory; anything that could
// step outside it is no zone name.
bool PlausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-' || c == '+';
  });
}

bool TwoDigits(std::string_view s, std::int32_t& v) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  v = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// "-07", "-0700" and "-07:00", tried in this order; the whole text must fit.
bool ParseFixedOffset(std::string_view text, std::int32_t& offset) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  switch (text.size()) {
    case 3:
      if (!TwoDigits(text.substr(1, 2), hours)) return false;
      break;
    case 5:
      if (!TwoDigits(text.substr(1, 2), hours) || !TwoDigits(text.substr(3, 2), minutes)) return false;
      break;
    case 6:
      if (!TwoDigits(text.substr(1, 2), hours) || text[3] != ':' || !TwoDigits(text.substr(4, 2), minutes)) {
        return false;
      }
      break;
    default:
      return false;
  }
  if (hours > 24 || minutes > 59) return false;
  offset = hours * 3600 + minutes * 60;
  if (text[0] == '-') offset = -offset;
  return true;
}

}  // namespace

Zone::Zone(std::string name) : name_(std::move(name)), id_(next_zone_id.fetch_add(1, std::memory_order_relaxed)) {}

std::int64_t Zone::FromWall(std::int64_t wall_seconds) const {
  const std::int64_t wall = ClampSeconds(wall_seconds);
  if (Fixed()) return wall - OffsetAt(0);
  // Offsets differ from a day by less than a day, so the offsets in force a
  // day before and after the reading bracket the instant sought.
  const std::int32_t before = OffsetAt(wall - 86400);
  const std::int32_t after = OffsetAt(wall + 86400);
  const std::int64_t early = wall - before;
  const std::int64_t late = wall - after;
  const bool early_fits = OffsetAt(early) == before;
  const bool late_fits = OffsetAt(late) == after;
  if (early_fits && late_fits) return std::min(early, late);
  if (late_fits) return late;
  // Fits with the earlier offset, or falls into a skipped hour: read with
  // the offset before the change.
  return early;
}

ZonePtr UTCZone() {
  static const ZonePtr utc = std::make_shared<FixedOffsetZone>("UTC", 0);
  return utc;
}

ZonePtr LocalZone() {
  static const ZonePtr local = std::make_shared<LibcLocalZone>();
  return local;
}

ZonePtr FixedZone(std::int32_t offset_seconds) {
  return std::make_shared<FixedOffsetZone>(OffsetName(offset_seconds), offset_seconds);
}

base::Result<ZonePtr> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return UTCZone();
  if (name == "Local") return LocalZone();
  const base::Error unknown(base::Sprintf("unknown time zone %v", name));
  if (!PlausibleZoneName(name)) return base::Unexpected(unknown);
  try {
    const date::time_zone* tz = date::locate_zone(name);
    // Reads the zone's rules now, so later look-ups cannot fail.
    (void)tz->get_info(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    return ZonePtr(std::make_shared<TzdbZone>(std::string(name), tz));
  } catch (const std::exception&) {
    return base::Unexpected(unknown);
  }
}

const Zone& Timezone::Location() const { return zone_ ? *zone_ : *UTCZone(); }

std::string Timezone::MarshalJSON() const {
  if (!zone_) return "null";
  std::string out;
  base::AppendJSONString(out, zone_->Name());
  return out;
}

base::Status Timezone::Unpack(const std::string& text) {
  auto tz = NewTimezone(text);
  if (!tz) return base::Unexpected(tz.error());
  *this = *tz;
  return {};
}

base::Result<Timezone> NewTimezone(std::string_view text) {
  std::int32_t offset = 0;
  if (ParseFixedOffset(text, offset)) return Timezone(FixedZone(offset));
  auto zone = LoadLocation(text);
  if (!zone) return base::Unexpected(base::Error(base::Sprintf("failed to parse timezone %q", text), zone.error()));
  return Timezone(*zone);
}

}  // namespace keelson::common::cfgtype
