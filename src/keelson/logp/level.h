#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::logp {

// Levels of the logging core; Critical entries are written as errors.
enum class CoreLevel : std::int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };
// Above every level: nothing is written.
inline constexpr std::int8_t kNoLevel = 6;

// "DEBUG", "INFO", ... as console lines write them.
std::string_view CapitalName(CoreLevel l);
// "debug", "info", ... as JSON lines write them.
std::string_view LowerName(CoreLevel l);

// The configured minimum level.
class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(std::int8_t v) : v_(v) {}

  // "debug", "info", "warning", "error", "critical", else "Level(%d)".
  std::string String() const;
  // True when l is at or above this level.
  constexpr bool Enabled(Level l) const { return l.v_ >= v_; }
  // Reads a configured name, case-insensitively ("WARNING" yes, "warn" no).
  base::Status Unpack(std::string_view text);
  // The same, as the hook through which settings records read a level.
  template <class S>
    requires std::same_as<S, std::string>
  base::Status Unpack(const S& text) {
    return Unpack(std::string_view(text));
  }
  // The core's level for this one; values outside the table map to info.
  CoreLevel ToCore() const;

  constexpr std::int8_t value() const { return v_; }
  friend constexpr bool operator==(Level, Level) = default;

 private:
  std::int8_t v_ = 0;
};

inline constexpr Level DebugLevel{-1};
inline constexpr Level InfoLevel{0};
inline constexpr Level WarnLevel{1};
inline constexpr Level ErrorLevel{2};
inline constexpr Level CriticalLevel{3};

}  // namespace keelson::logp
