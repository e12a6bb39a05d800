#pragma once

// Time zones for settings and for turning wall-clock readings into instants:
// Zone (UTC, the process's local zone through libc, a fixed offset, or a
// named zone of the system tzdata) and Timezone, the setting type that reads
// "+08", "-0700", "-07:00", "", "UTC", "Local" or a zone name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace keelson::common::cfgtype {

// An immutable zone, shared between threads.
class Zone {
 public:
  virtual ~Zone() = default;

  // "UTC", "Local", the zone name, or "+05:30" for a fixed offset.
  const std::string& Name() const { return name_; }
  // Distinct for every zone made in the process; lets callers cache results
  // per zone without holding it.
  std::uint64_t Id() const { return id_; }
  // True when the offset never changes (UTC and fixed offsets).
  virtual bool Fixed() const { return false; }

  // Offset east of UTC, in seconds, in force at the instant.
  virtual std::int32_t OffsetAt(std::int64_t unix_seconds) const = 0;
  // The instant at which the zone's clocks read wall (seconds since
  // 1970-01-01 00:00:00 of the wall clock). A reading that occurs twice
  // gives the earlier instant; one skipped by a change is read with the
  // offset before the change (02:30 on a spring-forward morning in New
  // York is 07:30 UTC, 03:30 EDT).
  std::int64_t FromWall(std::int64_t wall_seconds) const;
  // The offset the zone's clocks have while they show the abbreviation
  // ("EST"), under the rules in force near the instant: that period or the
  // one before or after it, so that a summer name is found in winter. None
  // when the zone uses no such abbreviation there; fixed offsets use none,
  // UTC only "UTC".
  virtual std::optional<std::int32_t> AbbreviationOffset(std::string_view abbrev,
                                                         std::int64_t near_unix_seconds) const = 0;

 protected:
  explicit Zone(std::string name);

 private:
  std::string name_;
  std::uint64_t id_;
};

using ZonePtr = std::shared_ptr<const Zone>;

ZonePtr UTCZone();
// The process's local zone as libc sees it (TZ, /etc/localtime).
ZonePtr LocalZone();
// offset east of UTC in seconds.
ZonePtr FixedZone(std::int32_t offset_seconds);
// "" and "UTC", "Local", or a name of the system tzdata ("Europe/Berlin");
// "unknown time zone <name>" otherwise.
base::Result<ZonePtr> LoadLocation(std::string_view name);

class Timezone {
 public:
  // Missing: UTC wherever a zone is needed.
  Timezone() = default;
  explicit Timezone(ZonePtr zone) : zone_(std::move(zone)) {}
  static Timezone Local() { return Timezone(LocalZone()); }

  base::Status Unpack(const std::string& text);

  bool IsNull() const { return zone_ == nullptr; }
  // The zone to compute with; UTC when missing.
  const Zone& Location() const;
  ZonePtr Ptr() const { return zone_ ? zone_ : UTCZone(); }
  // The zone's name as a JSON string; null when missing.
  std::string MarshalJSON() const;

 private:
  ZonePtr zone_;
};

// A fixed offset in the layouts "-07", "-0700" or "-07:00" (the sign is
// required), else a zone name as LoadLocation takes it; fails with
// "failed to parse timezone %q: <cause>".
base::Result<Timezone> NewTimezone(std::string_view text);

}  // namespace keelson::common::cfgtype

template <>
struct base::Formatter<keelson::common::cfgtype::Timezone> {
  static void Format(std::string& out, const FormatSpec& s, const keelson::common::cfgtype::Timezone& t) {
    detail::FormatText(out, s, t.IsNull() ? std::string_view("UTC") : std::string_view(t.Location().Name()));
  }
  static std::string TypeName(const keelson::common::cfgtype::Timezone&) { return "cfgtype.Timezone"; }
};
