/*
 * Builds closures that test a configuration section's keys, and joins them to a processor
 * constructor. Each factory moves its names into the closure it returns, so a check stays usable
 * after the caller's arguments are gone. ConfigChecked yields another Constructor that runs its
 * checks and then the wrapped one, so the result can be wrapped again or used wherever a plain
 * constructor fits.
 */
#include "keelson/processors/checks/checks.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace keelson::processors::checks {

namespace {

base::Status checkAll(const common::Config& section, const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    if (auto st = c(section); !st) return st;
  }
  return {};
}

}  // namespace

Constructor ConfigChecked(Constructor c, std::vector<Check> checks) {
  return [c = std::move(c), checks = std::move(checks)](const common::Config& section) -> base::Result<ProcessorPtr> {
    if (auto st = checkAll(section, checks); !st) {
      // The check's error goes in twice: as text, and as the reason, so the cause stays attached
      // to the new error.
      return base::Unexpected(base::Error::WithReason(base::Sprintf("%v in %v", st.error(), section.Path()), st.error()));
    }
    return c(section);
  };
}

Check RequireFields(std::vector<std::string> names) {
  return [names = std::move(names)](const common::Config& section) -> base::Status {
    for (const std::string& n : names) {
      if (!section.HasField(n)) return base::Unexpected(base::Errorf("missing %v option", n));
    }
    return {};
  };
}

Check AllowedFields(std::vector<std::string> names) {
  return [names = std::move(names)](const common::Config& section) -> base::Status {
    for (const std::string& key : section.GetFields()) {
      if (std::find(names.begin(), names.end(), key) == names.end()) {
        return base::Unexpected(base::Errorf("unexpected %v option", key));
      }
    }
    return {};
  };
}

Check MutuallyExclusiveRequiredFields(std::vector<std::string> names) {
  return [names = std::move(names)](const common::Config& section) -> base::Status {
    const std::string* found = nullptr;
    for (const std::string& n : names) {
      if (!section.HasField(n)) continue;
      if (found != nullptr) {
        return base::Unexpected(base::Errorf("field %s and %s are mutually exclusive", *found, n));
      }
      // Points into the captured names, which do not change during the call. Names must be
      // distinct: one listed twice and present would conflict with itself.
      found = &n;
    }
    if (found == nullptr) return base::Unexpected(base::Errorf("missing option, select one from %v", names));
    return {};
  };
}

}  // namespace keelson::processors::checks
