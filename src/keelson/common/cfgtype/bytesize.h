#pragma once

// ByteSize: a byte count read from a setting's text, a number with an
// optional unit: "10240", "10 KiB", "1.5MB", "1,000". Decimal units ("k",
// "kb", ...) count in thousands, binary ones ("ki", "kib", ...) in 1024s.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace keelson::common::cfgtype {

// The count in bytes; refuses a leading blank ("unhandled size name" never
// hides a missing number), a sign, unknown units, and 2^63 bytes or more.
base::Result<std::int64_t> ParseByteSize(std::string_view text);

struct ByteSize {
  std::int64_t value = 0;

  // A number in the configuration reaches this as its decimal text.
  base::Status Unpack(const std::string& text);

  friend bool operator==(const ByteSize&, const ByteSize&) = default;
};

}  // namespace keelson::common::cfgtype

template <>
struct base::Formatter<keelson::common::cfgtype::ByteSize> {
  static void Format(std::string& out, const FormatSpec& s, const keelson::common::cfgtype::ByteSize& b) {
    detail::FormatSigned(out, s, b.value);
  }
  static std::string TypeName(const keelson::common::cfgtype::ByteSize&) { return "cfgtype.ByteSize"; }
};
