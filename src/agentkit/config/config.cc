#include "agentkit/config/config.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/unicase.h"

namespace agentkit::config {
namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr std::array<std::string_view, 11> kMaskList = {
    "password", "passphrase", "key_passphrase", "pass",          "proxy_url",           "url",
    "urls",     "host",       "hosts",          "authorization", "proxy-authorization",
};

}  // namespace

bool IsMaskedKey(std::string_view key) {
  const std::string lower = base::UnicodeLower(key);
  return std::find(kMaskList.begin(), kMaskList.end(), lower) != kMaskList.end();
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
