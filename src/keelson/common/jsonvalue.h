#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/value.h"

namespace keelson::common {

// A parser's failure as it may be shown: nlohmann's message ends in the
// bytes it read last ("; last read: '...'"), which may be a secret or part
// of a file that is not ours to show.
inline std::string JSONFailureText(std::string_view what) {
  return std::string(what.substr(0, what.find("; last read:")));
}

// A parsed JSON document (nlohmann::json or ordered_json) as a value:
// integers stay signed 64-bit where they fit (larger ones unsigned), other
// numbers are floats, objects maps.
template <class Json>
base::Value ValueFromJSON(const Json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean: return base::Value(j.template get<bool>());
    case T::number_integer: return base::Value(j.template get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return base::Value(static_cast<std::int64_t>(u));
      return base::Value(u);
    }
    case T::number_float: return base::Value(j.template get<double>());
    case T::string: return base::Value(j.template get<std::string>());
    case T::array: {
      base::ValueList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(ValueFromJSON(e));
      return base::Value(std::move(l));
    }
    case T::object: {
      base::ValueMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.insert_or_assign(it.key(), ValueFromJSON(it.value()));
      return base::Value(std::move(m));
    }
    default: return base::Value();
  }
}

}  // namespace keelson::common
