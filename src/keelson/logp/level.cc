/*
 * Translates between configured levels, core levels and their names through small tables. Both
 * kinds of level start at -1 for debug, so a level's table index is its value plus one.
 */
#include "keelson/logp/level.h"

#include <array>

#include "base/format.h"

namespace keelson::logp {
namespace {

// The position in this table gives the level's value, and kCoreLevels must keep the same order.
// "critical" is index 4, value 3, and maps to kError.
constexpr std::array<std::string_view, 5> kLevelStrings = {"debug", "info", "warning", "error", "critical"};
constexpr std::array<CoreLevel, 5> kCoreLevels = {CoreLevel::kDebug, CoreLevel::kInfo, CoreLevel::kWarn,
                                                  CoreLevel::kError, CoreLevel::kError};

}  // namespace

std::string_view CapitalName(CoreLevel l) {
  static constexpr std::array<std::string_view, 7> names = {"DEBUG", "INFO", "WARN", "ERROR",
                                                            "DPANIC", "PANIC", "FATAL"};
  // There is no range check: l must lie between kDebug, index 0, and kFatal, index 6. kNoLevel is
  // not a valid argument.
  return names[static_cast<std::size_t>(static_cast<int>(l) + 1)];
}

std::string_view LowerName(CoreLevel l) {
  static constexpr std::array<std::string_view, 7> names = {"debug", "info", "warn", "error",
                                                            "dpanic", "panic", "fatal"};
  return names[static_cast<std::size_t>(static_cast<int>(l) + 1)];
}

std::string Level::String() const {
  const int i = v_ + 1;
  if (i >= 0 && i < static_cast<int>(kLevelStrings.size())) return std::string(kLevelStrings[i]);
  return base::Sprintf("Level(%d)", v_);
}

// "WARNING" is lowered to "warning", found at index 2 and stored as 1. On an unknown name the
// level keeps its old value.
base::Status Level::Unpack(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < kLevelStrings.size(); ++i) {
    if (lower == kLevelStrings[i]) {
      v_ = static_cast<std::int8_t>(static_cast<int>(i) - 1);
      return {};
    }
  }
  return base::Unexpected(base::Errorf("invalid level '%v'", lower));
}

CoreLevel Level::ToCore() const {
  const int i = v_ + 1;
  if (i >= 0 && i < static_cast<int>(kCoreLevels.size())) return kCoreLevels[i];
  return CoreLevel::kInfo;
}

}  // namespace keelson::logp
