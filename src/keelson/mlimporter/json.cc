#include "keelson/mlimporter/json.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace keelson::mlimporter {
namespace {

base::Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return base::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return base::Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return base::Value(static_cast<std::int64_t>(u));
      return base::Value(u);
    }
    case nlohmann::json::value_t::number_float: return base::Value(j.get<double>());
    case nlohmann::json::value_t::string: return base::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      base::ValueList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJSON(e));
      return base::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      base::ValueMap m;
      for (const auto& [k, v] : j.items()) m[k] = FromJSON(v);
      return base::Value(std::move(m));
    }
    default: return base::Value();
  }
}

}  // namespace

base::Result<base::Value> DecodeJSON(std::string_view text) {
  bool tooDeep = false;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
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
  return FromJSON(j);
}

}  // namespace keelson::mlimporter
