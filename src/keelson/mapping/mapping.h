#pragma once

// Field definitions, in the least form the processing chain needs: names,
// types, the dimension mark and nested fields.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::mapping {

struct Field {
  std::string Name;
  std::string Type;
  std::optional<bool> Dimension;
  std::vector<Field> Fields;
};

using Fields = std::vector<Field>;

// Parses field-definition YAML: a list of entries with "name", "type",
// "dimension" and nested "fields"; entries with a "key" (field sets) give
// their nested fields at the top level.
base::Result<Fields> LoadFields(std::string_view text);

}  // namespace keelson::mapping
