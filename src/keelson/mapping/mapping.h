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
  // The type of an object's members ("keyword", ...).
  std::string ObjectType;
  // A later definition of the same name replaces an earlier one.
  bool Overwrite = false;
};

using Fields = std::vector<Field>;

// Parses field-definition YAML: a list of entries with "name", "type",
// "dimension", "object_type", "overwrite" and nested "fields"; entries with a "key" (field sets) give
// their nested fields at the top level.
base::Result<Fields> LoadFields(std::string_view text);

}  // namespace keelson::mapping
