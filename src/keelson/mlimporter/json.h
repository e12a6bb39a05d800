#pragma once

// JSON text into the dynamic value, nesting bounded before anything is built.

#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace keelson::mlimporter {

inline constexpr int kMaxJSONNesting = 512;

base::Result<base::Value> DecodeJSON(std::string_view text);

}  // namespace keelson::mlimporter
