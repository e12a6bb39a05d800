#pragma once

// Time layouts in the reference-moment notation: a layout writes the moment
// Mon Jan 2 15:04:05 MST 2006 (seven hours behind UTC) the way the input
// writes its times, and each element of that rendering stands for that
// element of the time being read:
//
//   2006 06 | 01 1 Jan January | 02 2 _2 | 002 __2 (day of year) | Mon Monday
//   15 03 3 PM pm | 04 4 | 05 5 | .000 ,000 (exactly so many digits)
//   .999 ,999 (optional, any digits) | MST | -0700 -07:00 -07 -070000
//   -07:00:00, and the same with Z in place of "-" (Z also reads UTC)
//
// Every other byte must appear as it is, except that a run of blanks in the
// layout takes a run of blanks in the text. A layout is compiled once; Parse
// keeps no state, so one layout serves any number of threads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::processors::timestamp {

// What a text gave: a wall-clock reading, and its offset when the text named
// one.
struct Parsed {
  int year = 0;  // 0: the layout has no year
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
  bool has_offset = false;
  std::int32_t offset_seconds = 0;  // east of UTC
  // A zone abbreviation other than UTC and GMT ("EST"), which only the zone
  // the time is read in can give an offset.
  std::array<char, 5> abbrev{};
  std::uint8_t abbrev_len = 0;
  std::string_view Abbreviation() const { return std::string_view(abbrev.data(), abbrev_len); }
  // Seconds of the wall clock since 1970-01-01 00:00:00; the year taken
  // as given.
  std::int64_t WallSeconds() const;
};

class Layout {
 public:
  explicit Layout(std::string_view layout);

  // "failed using layout [L] cannot parse [rest] as [element]", or the
  // parser's own message ("day out of range", "extra text: ...").
  base::Result<Parsed> Parse(std::string_view text) const;

  const std::string& Text() const { return text_; }

 private:
  enum class Kind : std::uint8_t {
    kLiteral,
    kLongMonth, kMonth, kNumMonth, kZeroMonth,
    kLongWeekDay, kWeekDay,
    kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
    kHour, kHour12, kZeroHour12,
    kMinute, kZeroMinute, kSecond, kZeroSecond,
    kLongYear, kYear,
    kPM, kpm,
    kTZ,
    kNumTZ, kNumColonTZ, kNumShortTZ, kNumSecondsTZ, kNumColonSecondsTZ,
    kISONumTZ, kISONumColonTZ, kISONumShortTZ, kISONumSecondsTZ, kISONumColonSecondsTZ,
    kFracZero, kFracNine,
  };
  struct Element {
    Kind kind;
    std::string text;  // as written in the layout
    int digits = 0;    // fractions
  };

  std::string text_;
  std::vector<Element> elements_;
};

// Days since 1970-01-01 of a civil date; day may run past the month's end
// (the 29th of February of a common year is the 1st of March).
std::int64_t DaysFromCivil(int year, int month, int day);
// The civil year of a day count since 1970-01-01.
int YearOfDays(std::int64_t days);

}  // namespace keelson::processors::timestamp
