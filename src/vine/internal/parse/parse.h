#pragma once

// The setting-value grammar shared by -E arguments and expanded ${...}
// texts: a, b | [list] | {key: value} | "double" | 'single' | typed words.

#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace vine::internal::parse {

// Nesting of lists and objects beyond this is refused.
inline constexpr int kMaxDepth = 100;

// The parsed value; a null Value means none (the empty text, null, [] or {}).
base::Result<base::Value> Value(std::string_view text);

}  // namespace vine::internal::parse
