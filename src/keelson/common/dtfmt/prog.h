#pragma once

// Internals of the date-time formatter: pattern elements, the calendar
// context and the byte-code program. Public only for the package's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace keelson::common::dtfmt {

// Calendar field identifiers as they appear in the byte code.
enum FieldType : std::uint8_t {
  ftYear = 0,
  ftDayOfYear = 1,
  ftMonthOfYear = 2,
  ftDayOfMonth = 3,
  ftWeekyear = 4,
  ftWeekOfWeekyear = 5,
  ftDayOfWeek = 6,
  ftHalfdayOfDay = 7,
  ftHourOfHalfday = 8,
  ftClockhourOfHalfday = 9,
  ftClockhourOfDay = 10,
  ftHourOfDay = 11,
  ftMinuteOfDay = 12,
  ftMinuteOfHour = 13,
  ftSecondOfDay = 14,
  ftSecondOfMinute = 15,
  ftMillisOfDay = 16,
  ftMillisOfSecond = 17,
};

enum Opcode : std::uint8_t {
  opNone = 0,
  opCopy1 = 1,
  opCopy2 = 2,
  opCopy3 = 3,
  opCopy4 = 4,
  opCopyShort = 5,
  opCopyLong = 6,
  opNum = 7,
  opNumPadded = 8,
  opExtNumPadded = 9,
  opZeros = 10,
  opTwoDigit = 11,
  opTextShort = 12,
  opTextLong = 13,
};

// Which calendar parts a program reads.
struct CtxConfig {
  bool date = false;
  bool clock = false;
  bool weekday = false;
  bool yearday = false;
  bool millis = false;
  bool iso = false;
  friend bool operator==(const CtxConfig&, const CtxConfig&) = default;
};

// Calendar values of one instant; only the parts a program needs are filled.
struct Ctx {
  std::int64_t year = 0;
  int month = 0, day = 0, weekday = 0, yearday = 0, iso_week = 0;
  std::int64_t iso_year = 0;
  int hour = 0, min = 0, sec = 0, millis = 0;
};

void InitTime(Ctx& ctx, const CtxConfig& config, const base::Timestamp& t);
std::int64_t GetIntField(std::uint8_t ft, const Ctx& ctx);
// Runs a compiled program, appending to out; on error out keeps what the
// instructions before the failing one appended.
base::Status Eval(std::string& out, std::string_view prog, const Ctx& ctx);

struct RuneLiteral {
  std::int32_t r;
};
struct StringLiteral {
  std::string s;
};
struct UnpaddedNumber {
  std::uint8_t ft;
  int max_digits;
  bool is_signed;
};
struct PaddedNumber {
  std::uint8_t ft;
  int div;         // 0: no division
  int min_digits;  // the letter count; the width written is max_digits
  int max_digits;
  bool is_signed;
};
struct TwoDigitYear {
  std::uint8_t ft;
};
struct TextField {
  std::uint8_t ft;
  bool is_short;
};
struct PaddingZeros {
  int count;
};

using Element = std::variant<RuneLiteral, StringLiteral, UnpaddedNumber, PaddedNumber, TwoDigitYear,
                             TextField, PaddingZeros>;

base::Status Compile(const Element& e, std::string& prog);
int EstimateSize(const Element& e);
base::Status Requires(const Element& e, CtxConfig& config);

// The pattern's elements in order, before merging.
base::Result<std::vector<Element>> ParsePattern(std::string_view pattern);
// Merges adjacent literals into one string literal.
std::vector<Element> Optimize(std::vector<Element> elements);

}  // namespace keelson::common::dtfmt
