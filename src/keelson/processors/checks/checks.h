#pragma once

// Option checks that processor packages wrap around their constructors, so
// a section with missing, unknown or conflicting keys is refused before the
// processor is built.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::checks {

// A check of one section's direct keys.
using Check = std::function<base::Status(const common::Config& section)>;

// Runs the checks in order before c; the first failure reads "%v in %v"
// with the check's message and the section's path, and c is not called.
Constructor ConfigChecked(Constructor c, std::vector<Check> checks);
template <class... C>
Constructor ConfigChecked(Constructor c, C... checks) {
  return ConfigChecked(std::move(c), std::vector<Check>{Check(std::move(checks))...});
}

// Each name must be a direct key: "missing %v option".
Check RequireFields(std::vector<std::string> names);
// Every direct key must be one of the names: "unexpected %v option".
Check AllowedFields(std::vector<std::string> names);
// Exactly one of the names must be a direct key: "field %s and %s are
// mutually exclusive", or "missing option, select one from %v".
Check MutuallyExclusiveRequiredFields(std::vector<std::string> names);

template <class... S>
Check RequireFields(const S&... names) {
  return RequireFields(std::vector<std::string>{std::string(names)...});
}
template <class... S>
Check AllowedFields(const S&... names) {
  return AllowedFields(std::vector<std::string>{std::string(names)...});
}
template <class... S>
Check MutuallyExclusiveRequiredFields(const S&... names) {
  return MutuallyExclusiveRequiredFields(std::vector<std::string>{std::string(names)...});
}

}  // namespace keelson::processors::checks
