#pragma once

// Scanners for the number, boolean and duration syntax that settings, flags
// and field conversions share. Nothing is trimmed: " 1" is a syntax error.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// Reasons of scan failures; the returned errors read like
// `"abc" is not a valid integer` and are Is(ErrSyntax) or Is(ErrRange).
extern const Error ErrSyntax;
extern const Error ErrRange;

// Integers: optional sign (ParseUint takes none), then decimal digits, or
// base 16 after 0x, base 8 after 0o or a plain leading 0, base 2 after 0b.
// One underscore may stand between two digits or after a base prefix.
Result<std::int64_t> ParseInt(std::string_view s);
Result<std::uint64_t> ParseUint(std::string_view s);

// Floats: optional sign, decimal mantissa with optional fraction and
// exponent, or a hexadecimal mantissa with a binary exponent (0x1p-2),
// underscores as for integers; Inf, Infinity (signed) and NaN in any case.
Result<double> ParseFloat(std::string_view s);

// Exactly 1 t T TRUE true True and 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// A signed sequence of number+unit pairs (h m s ms us µs μs ns), e.g.
// "1h30m", "1.5s", "-250ms"; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base
