#pragma once

#include <string>
#include <string_view>

#include "agentkit/logp/logp.h"
#include "base/format.h"

namespace agentkit::logp::cfgwarn {

// "DEPRECATED: <format>[ Will be removed in version: <version>]", at warning
// level on the logger "cfgwarn" of the discarding facade.
template <class... A>
void Deprecate(std::string_view version, std::string_view format, const A&... args) {
  std::string f = "DEPRECATED: " + std::string(format);
  if (!version.empty()) f += " Will be removed in version: " + std::string(version);
  NewLogger("cfgwarn").Warnf(f, args...);
}

}  // namespace agentkit::logp::cfgwarn
