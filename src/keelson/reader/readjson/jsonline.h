#pragma once

// The JSON decoder of log lines: the first value of a text, numbers kept as
// their text (jsontransform::Number), invalid UTF-8 and lone surrogates
// replaced by U+FFFD, nesting bounded.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/nesting.h"
#include "base/value.h"

namespace keelson::reader::readjson {

inline constexpr int kMaxNesting = base::kMaxValueNesting;

// Anything after the first value is ignored; with end, the offset just past
// the first value is stored there.
base::Result<base::Value> DecodeFirst(std::string_view text, int max_nesting = kMaxNesting,
                                      std::size_t* end = nullptr);

}  // namespace keelson::reader::readjson
