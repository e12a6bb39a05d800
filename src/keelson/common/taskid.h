#pragma once

#include <string_view>

#include "base/error.h"

namespace keelson::common {

// Task IDs become directory names, metric names and labels, so they are
// limited to 1 to 128 of A-Z, a-z, 0-9, '_' and '-' wherever they come from.
base::Status CheckTaskID(std::string_view id);

}  // namespace keelson::common
