#pragma once

// Field-definition texts registered per agent name, in the least form the
// processing chain needs.

#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::asset {

// Files text for the agent beat under name with priority.
void SetFields(std::string_view beat, std::string_view name, int priority, std::string text);

// Every text registered for beat, by ascending priority and, within one
// priority, by name; empty when there is none.
base::Result<std::string> GetFields(std::string_view beat);

}  // namespace keelson::asset
