#pragma once

// The YAML writer beside the reader: what it writes, Parse reads back as the
// same value (keys included, whatever characters they hold).

#include <string>

#include "base/value.h"

namespace vine::yaml {

// Block YAML, mapping keys ascending; texts that would read back as another
// type or need escapes are double-quoted.
std::string ToYAML(const base::Value& v);

}  // namespace vine::yaml
