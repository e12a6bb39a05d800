#pragma once

// Field-definition texts registered per agent name, in the least form the
// processing chain needs.

#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::asset {

// Files text for the agent named agent_name under name with priority.
void SetFields(std::string_view agent_name, std::string_view name, int priority, std::string text);

// Every text registered for the agent named agent_name, by ascending
// priority and, within one priority, by name; empty when there is none.
base::Result<std::string> GetFields(std::string_view agent_name);

}  // namespace keelson::asset
