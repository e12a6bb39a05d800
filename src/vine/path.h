/*
 * Callers parse text into a CfgPath first and then run its walks, which pass each node found to
 * the next PathStep.
 */
#pragma once

// Parsed setting paths ("output.hosts.0") and the walks that read, test,
// create and remove nodes along them.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vine/config.h"

namespace vine {

// is_index decides which member counts: index when true, name when false.
struct PathStep {
  bool is_index = false;
  std::string name;
  std::int64_t index = 0;

  std::string String() const { return is_index ? std::to_string(index) : name; }
  base::Result<NodePtr> GetValue(Options& opts, const NodePtr& node) const;  // null: absent
  base::Result<bool> Remove(Options& opts, const NodePtr& node) const;
  base::Status SetValue(Options& opts, const NodePtr& node, const NodePtr& v) const;
};

struct CfgPath {
  // Must hold at least one step, since the walks read the last one directly.
  std::vector<PathStep> fields;
  // Used for printing only; the walks go by fields.
  std::string sep;

  std::string String() const;
  base::Result<NodePtr> GetValue(Config& tree, Options& opts) const;  // null: absent
  base::Result<bool> Has(Config& tree, Options& opts) const;
  base::Status SetValue(Config& tree, Options& opts, NodePtr v) const;
  base::Result<bool> Remove(Config& tree, Options& opts) const;
};

PathStep ParseField(std::string_view text);
CfgPath ParsePath(std::string_view text, std::string_view sep);
CfgPath ParsePathIdx(std::string_view name, std::string_view sep, std::int64_t idx);

}  // namespace vine
