#pragma once

// JSON of the records in model.h, walked through their field tables: keys
// from Wire(), "omitempty" leaves out empty values, "-" never travels.
// Decoding matches member names to keys without regard to case (the
// service writes what it likes), ignores unknown members and leaves fields
// of missing members as they were.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "tvcsdk/util/json.h"

namespace tvcsdk::kiv::api {

namespace codec_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class C>
struct IsStringMap<std::map<std::string, std::string, C>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    static_assert(base::Record<T>);
    bool empty = true;
    base::ForEachField(v, [&](const auto& d, const auto& m) {
      if (base::ParseTag(d.wire).key != "-") empty = empty && IsEmpty(m);
    });
    return empty;
  }
}

inline base::Error TypeError(const util::Json& j, std::string_view field, std::string_view want) {
  return base::Error(base::Sprintf("json: cannot read %s into field %s of type %s", j.type_name(), field, want));
}

}  // namespace codec_detail

template <class T>
util::Json EncodeValue(const T& v);

template <base::Record T>
util::Json EncodeRecord(const T& r) {
  util::Json o = util::Json::object();
  base::ForEachField(r, [&](const auto& d, const auto& m) {
    const base::TagOptions tag = base::ParseTag(d.wire);
    if (tag.key == "-" || tag.key.empty()) return;
    if (tag.Has("omitempty") && codec_detail::IsEmpty(m)) return;
    o[std::string(tag.key)] = EncodeValue(m);
  });
  return o;
}

template <class T>
util::Json EncodeValue(const T& v) {
  using namespace codec_detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return util::Json(v);
  } else if constexpr (IsVector<T>::value) {
    util::Json a = util::Json::array();
    for (const auto& e : v) a.push_back(EncodeValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    util::Json o = util::Json::object();
    for (const auto& [k, e] : v) o[k] = e;
    return o;
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : util::Json(nullptr);
  } else {
    return EncodeRecord(v);
  }
}

// The record's JSON with no blanks or line breaks; bytes that are not UTF-8
// become U+FFFD.
template <base::Record T>
std::string ToJSONText(const T& r) {
  return EncodeRecord(r).dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

template <class T>
base::Status DecodeValue(const util::Json* j, std::string_view field, T& out);

template <base::Record T>
base::Status DecodeRecord(const util::Json& obj, T& out) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return base::Unexpected(codec_detail::TypeError(obj, "(record)", "object"));
  return base::ForEachField(out, [&](const auto& d, auto& m) -> base::Status {
    const base::TagOptions tag = base::ParseTag(d.wire);
    if (tag.key == "-" || tag.key.empty()) return {};
    return DecodeValue(util::FindField(obj, tag.key), tag.key, m);
  });
}

template <class T>
base::Status DecodeValue(const util::Json* j, std::string_view field, T& out) {
  using namespace codec_detail;
  if (!j || j->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    return util::ReadString(j, field, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return util::ReadBool(j, field, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return util::ReadInt(j, field, out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j->is_number()) return base::Unexpected(TypeError(*j, field, "float64"));
    out = j->get<double>();
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j->is_array()) return base::Unexpected(TypeError(*j, field, "array"));
    out.clear();
    out.reserve(j->size());
    for (const auto& e : *j) {
      auto& slot = out.emplace_back();
      if (auto st = DecodeValue(&e, field, slot); !st) return st;
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!j->is_object()) return base::Unexpected(TypeError(*j, field, "object"));
    for (auto it = j->begin(); it != j->end(); ++it) {
      std::string v;
      if (auto st = util::ReadString(&it.value(), field, v); !st) return st;
      out[it.key()] = std::move(v);
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeValue(j, field, *out);
  } else {
    return DecodeRecord(*j, out);
  }
}

}  // namespace tvcsdk::kiv::api
