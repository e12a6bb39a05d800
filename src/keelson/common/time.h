#pragma once

// Time: a point in time with its own fixed text form,
// "2024-03-05T07:08:09.123Z" (UTC, milliseconds truncated). Inside field
// maps a time is a base::Timestamp; Time gives it its text forms.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace keelson::common {

class Time {
 public:
  Time() = default;
  Time(base::Timestamp t) : t_(t) {}

  const base::Timestamp& Timestamp() const { return t_; }
  Time UTC() const { return Time(base::Timestamp{t_.unix_nanos, 0}); }

  // The JSON string, quotes included.
  std::string MarshalJSON() const;
  // Accepts exactly a quoted "YYYY-MM-DDTHH:MM:SS.mmmZ"; "Not quoted" when
  // the quotes are missing.
  base::Status UnmarshalJSON(std::string_view data);
  // The text form in UTC, as MarshalJSON without quotes.
  std::string String() const;

  // Feeds the nanoseconds since the epoch, as a little-endian int64, into h
  // (anything with Write(std::span<const std::uint8_t>)) and returns what the
  // write returns.
  template <class Hash>
  auto Hash32(Hash& h) const {
    std::uint8_t buf[8];
    auto u = static_cast<std::uint64_t>(t_.unix_nanos);
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return h.Write(std::span<const std::uint8_t>(buf, 8));
  }

  friend bool operator==(const Time&, const Time&) = default;

 private:
  base::Timestamp t_;
};

// Parses "YYYY-MM-DDTHH:MM:SS.mmmZ" as a UTC time.
base::Result<base::Timestamp> ParseTimeLayout(std::string_view text);

}  // namespace keelson::common
