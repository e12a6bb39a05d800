/*
 * Parses JSON text and converts it to a base::Value, with a parser callback that enforces the
 * nesting limit.
 */
#include "keelson/mlimporter/json.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/common/jsonvalue.h"

namespace keelson::mlimporter {

base::Result<base::Value> DecodeJSON(std::string_view text) {
  bool tooDeep = false;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    // Past the limit, further values are discarded but parsing runs on, so a later syntax error is
    // reported in place of the depth.
    if (depth > kMaxJSONNesting) tooDeep = true;
    return !tooDeep;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(base::Sprintf("invalid JSON: %s", e.what()));
  }
  if (tooDeep) return base::Unexpected(base::Sprintf("JSON nested deeper than %d levels", kMaxJSONNesting));
  return keelson::common::ValueFromJSON(j);
}

}  // namespace keelson::mlimporter
