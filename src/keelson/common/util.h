#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace keelson::common {

// length bytes from the system's cryptographic random source; its error
// when the source fails (never a weaker fallback).
base::Result<std::vector<std::uint8_t>> RandomBytes(std::size_t length);

// The value as a signed 64-bit integer: integers that fit, and texts that
// parse as signed decimal integers. Unsigned values of 2^63 or more, floats,
// booleans and null give nothing.
std::optional<std::int64_t> TryToInt(const base::Value& v);

// val rounded to precision decimal places, halves away from zero.
double Round(double val, int precision);

// A random (version 4) UUID.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  static base::Result<UUID> NewV4();
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
  bool IsZero() const { return bytes == std::array<std::uint8_t, 16>{}; }
  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace keelson::common
