#pragma once

// Hiding credential-like settings before a map is logged.

#include <string_view>

#include "base/value.h"

namespace agentkit::config {

// Replaces, in place, the values of keys that name secrets or addresses (the
// rule of a log line, keelson::common::IsSecretPath) or the authorization
// headers (authorization, proxy-authorization, without regard to case) by
// "xxxxx"; a list under such a key keeps its length with every element
// "xxxxx". Other map values and list elements are masked recursively. Mask a
// clone: the value itself changes.
void ApplyLoggingMask(base::Value& value);

// Whether the mask applies to key.
bool IsMaskedKey(std::string_view key);

}  // namespace agentkit::config
