#include "agentkit/config/config.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/unicase.h"
#include "keelson/common/config.h"

namespace agentkit::config {
namespace {

constexpr std::string_view kMask = keelson::common::kMask;
// Request headers the client logs beside its settings.
constexpr std::array<std::string_view, 2> kHeaders = {"authorization", "proxy-authorization"};

}  // namespace

bool IsMaskedKey(std::string_view key) {
  if (keelson::common::IsSecretPath(key)) return true;
  const std::string lower = base::UnicodeLower(key);
  return std::find(kHeaders.begin(), kHeaders.end(), lower) != kHeaders.end();
}

void ApplyLoggingMask(base::Value& value) {
  if (base::ValueList* list = value.IfList()) {
    for (base::Value& v : *list) ApplyLoggingMask(v);
    return;
  }
  base::ValueMap* map = value.IfMap();
  if (!map) return;
  for (auto& [key, v] : *map) {
    if (!IsMaskedKey(key)) {
      ApplyLoggingMask(v);
    } else if (const base::ValueList* list = v.IfList()) {
      // A new list: the old one may be shared with unmasked values.
      v = base::Value(base::ValueList(list->size(), base::Value(kMask)));
    } else {
      v = base::Value(kMask);
    }
  }
}

}  // namespace agentkit::config
