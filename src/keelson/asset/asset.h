#pragma once

// The field definitions compiled into the program: per application, one
// fields.yml text per contributing package, kept as Base64 of a zlib stream
// and registered while the program starts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::asset {

// Lower comes first.
using Priority = std::int32_t;
inline constexpr Priority Highest = 1;
inline constexpr Priority KFMFieldsPri = 5;
inline constexpr Priority KeelsonFieldsPri = 10;
inline constexpr Priority DriftFieldsPri = 50;
inline constexpr Priority ModuleFieldsPri = 100;
inline constexpr Priority Lowest = 2147483647;

// Stores what asset returns under (drift, p, name), replacing an earlier
// registration of the same three keys.
base::Status SetFields(std::string_view drift, std::string_view name, Priority p,
                       const std::function<std::string()>& asset);

// The decoded texts of drift, by ascending priority and, within one, by the
// byte order of their names, joined without separator. None at all for an
// application without registrations; the first asset that does not decode
// fails the whole request.
base::Result<std::optional<std::string>> GetFields(std::string_view drift);

// Base64 (standard alphabet, padding checked) of a zlib stream, inflated;
// an inflated text above 64 MiB is refused.
base::Result<std::string> DecodeData(std::string_view data);

// The encoded form of text, for the build and the tests.
std::string EncodeData(std::string_view text);

}  // namespace keelson::asset
