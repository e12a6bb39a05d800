/*
 * Turns a size text into whole bytes in one pass from left to right: the leading run of digits,
 * points and commas becomes the number, and the rest, trimmed and lower-cased, is looked up as a
 * unit. Their product is checked against the int64 range before it is converted. ByteSize::Unpack
 * stores the result and leaves its value as it was on failure.
 */
#include "keelson/common/cfgtype/bytesize.h"

#include <array>
#include <cctype>
#include <string>

#include "base/strconv.h"

namespace keelson::common::cfgtype {
namespace {

struct Unit {
  std::string_view name;
  double multiplier;
};

constexpr double kK = 1000.0;
constexpr double kKi = 1024.0;

// Names are in lower case because the parser lowers the text before the look-up. Every multiplier
// is exact in a double, even 1000^6, which is 2^18 times 5^18.
constexpr std::array<Unit, 26> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", kK},
    {"kb", kK},
    {"ki", kKi},
    {"kib", kKi},
    {"m", kK * kK},
    {"mb", kK * kK},
    {"mi", kKi * kKi},
    {"mib", kKi * kKi},
    {"g", kK * kK * kK},
    {"gb", kK * kK * kK},
    {"gi", kKi * kKi * kKi},
    {"gib", kKi * kKi * kKi},
    {"t", kK * kK * kK * kK},
    {"tb", kK * kK * kK * kK},
    {"ti", kKi * kKi * kKi * kKi},
    {"tib", kKi * kKi * kKi * kKi},
    {"p", kK * kK * kK * kK * kK},
    {"pb", kK * kK * kK * kK * kK},
    {"pi", kKi * kKi * kKi * kKi * kKi},
    {"pib", kKi * kKi * kKi * kKi * kKi},
    {"e", kK * kK * kK * kK * kK * kK},
    {"eb", kK * kK * kK * kK * kK * kK},
    {"ei", kKi * kKi * kKi * kKi * kKi * kKi},
    {"eib", kKi * kKi * kKi * kKi * kKi * kKi},
}};

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Matches the whole name, so "kbytes" does not pass as "k"; null when no unit has that name.
const Unit* FindUnit(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

}  // namespace

base::Result<std::int64_t> ParseByteSize(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  number.reserve(end);
  // Commas are dropped wherever they stand in the number, not checked as thousands separators:
  // "1,000" and "10,00" both give 1000.
  for (char c : text.substr(0, end)) {
    if (c != ',') number += c;
  }
  auto num = base::ParseFloat(number);
  // The number part alone is empty for "-1" or "kb": the message names the
  // whole text.
  if (!num) {
    return base::Unexpected(base::Error(base::Quote(text) +
                                        " is not a valid size (a number of bytes, zero or more, with an optional unit)"));
  }

  std::string_view rest = text.substr(end);
  while (!rest.empty() && IsSpace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  std::string unit(rest);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Unit* u = FindUnit(unit);
  if (u == nullptr) return base::Unexpected(base::Sprintf("unhandled size name: %v", unit));

  // int64 holds less than 2^63; the float product is compared before it is
  // converted, since converting an out-of-range float is undefined.
  const double value = *num * u->multiplier;
  // 7 EiB is 7 * 2^60 and passes; 8 EiB is exactly 2^63 and is refused. The negated comparison
  // would refuse a NaN as well.
  if (!(value < 9223372036854775808.0)) return base::Unexpected(base::Sprintf("too large: %v", text));
  // The conversion drops the fraction of a byte: "1.9" gives 1, while "0.5 ki" is a whole 512.
  return static_cast<std::int64_t>(value);
}

base::Status ByteSize::Unpack(const std::string& text) {
  auto v = ParseByteSize(text);
  if (!v) return base::Unexpected(v.error());
  value = *v;
  return {};
}

}  // namespace keelson::common::cfgtype
