#pragma once

// The YAML front end: one YAML 1.1 document into a tree. Plain scalars are
// typed (null, booleans, integers with base prefixes and underscores,
// floats); quoted scalars stay text; anchors, aliases and << merge keys are
// resolved, with nesting and alias expansion bounded.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

#include "vine/vine.h"

namespace vine::yaml {

inline constexpr int kMaxDepth = kMaxTreeDepth;
// Nodes of the document with every alias expanded; beyond this the document
// is refused rather than expanded.
inline constexpr std::size_t kMaxNodes = 1 << 20;

// The document as a generic value (null for an empty document).
base::Result<base::Value> Parse(std::string_view text);

// A mapping with a key other than a text, as ParseAnyKeys delivers it: the
// entries in document order (keys merged in with "<<" after them).
struct AnyKeyMap final : base::Object {
  std::vector<std::pair<base::Value, base::Value>> entries;
  std::string TypeName() const override { return "map[interface {}]interface {}"; }
};

// Parse, except that mappings with keys of other types than text are kept,
// as AnyKeyMap objects, instead of refused.
base::Result<base::Value> ParseAnyKeys(std::string_view text);

base::Result<ConfigPtr> NewConfig(std::string_view text, const OptionList& opts = {});
// Every node carries the path as its source, exactly as given.
base::Result<ConfigPtr> NewConfigWithFile(const std::string& path, const OptionList& opts = {});

}  // namespace vine::yaml
