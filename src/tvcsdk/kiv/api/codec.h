/*
 * Converts records to JSON text and back, with the static type of each value choosing the branch
 * at compile time. Writing runs from ToJSONText through AppendRecord to AppendValue, which calls
 * itself or AppendRecord for nested data and appends everything to one string. Reading mirrors
 * this with DecodeRecord and DecodeValue, which fill the caller's object in place and report
 * failures as a status. After a failed read the object may therefore be partly filled.
 */
#pragma once

// JSON of the records in model.h, walked through their field tables: keys
// from Wire() in declaration order, "omitempty" leaves out empty values, "-"
// never travels.
// Decoding matches member names to keys without regard to case (the
// service writes what it likes), ignores unknown members and leaves fields
// of missing members as they were.

#include <charconv>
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
#include "base/jsontext.h"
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
// The comparator is left open, so string maps with a custom key order, such as one ignoring case,
// match as well.
template <class C>
struct IsStringMap<std::map<std::string, std::string, C>> : std::true_type {};

// Decides what "omitempty" drops: 0, false, empty strings and empty containers.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    // An optional holding 0 or "" is not empty, so it can send an explicit zero value that a plain
    // field with "omitempty" would drop.
    return !v.has_value();
  } else {
    static_assert(base::Record<T>);
    // A nested record is empty when all its fields are, leaving aside those keyed "-"; a single
    // non-zero number inside keeps the whole record in the output.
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

// Declared ahead because AppendRecord and AppendValue call each other; for a std::string argument,
// lookup by argument type would not find the later definition.
template <class T>
void AppendValue(std::string& out, const T& v);

template <base::Record T>
void AppendRecord(std::string& out, const T& r) {
  out.push_back('{');
  bool first = true;
  base::ForEachField(r, [&](const auto& d, const auto& m) {
    const base::TagOptions tag = base::ParseTag(d.wire);
    if (tag.key == "-" || tag.key.empty()) return;
    if (tag.Has("omitempty") && codec_detail::IsEmpty(m)) return;
    // The comma depends on what was written, not on the field's position: if the first field is
    // dropped as empty and the second is b with 2, the result is {"b":2}.
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, tag.key);
    out.push_back(':');
    AppendValue(out, m);
  });
  out.push_back('}');
}

template <class T>
void AppendValue(std::string& out, const T& v) {
  using namespace codec_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    base::AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Must be tested before the arithmetic branch, because bool counts as an arithmetic type.
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    if constexpr (std::is_floating_point_v<T>) {
      // JSON has no NaN or infinity. The null written instead leaves the field untouched when read
      // back.
      if (!std::isfinite(v)) {
        out += "null";
        return;
      }
    }
    // Large enough for the types in use: an int64 takes at most 20 characters and the shortest
    // round-trip form of a double at most 24, so ec is not checked.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, end);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendValue(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      base::AppendJSONString(out, k);
      out.push_back(':');
      base::AppendJSONString(out, e);
    }
    out.push_back('}');
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendValue(out, *v);
    } else {
      // Reached by an empty optional whose field lacks "omitempty"; the key is then present with
      // null.
      out += "null";
    }
  } else {
    AppendRecord(out, v);
  }
}

// The record's JSON with no blanks or line breaks, written by the project's
// string writer ("<", ">" and "&" escaped as the standard encoder does,
// bytes that are not UTF-8 as U+FFFD).
template <base::Record T>
std::string ToJSONText(const T& r) {
  std::string out;
  AppendRecord(out, r);
  return out;
}

template <class T>
base::Status DecodeValue(const util::Json* j, std::string_view field, T& out);

template <base::Record T>
base::Status DecodeRecord(const util::Json& obj, T& out) {
  // Matters for a direct call with a null document, which leaves the record as it was and
  // succeeds; for nested values DecodeValue has already returned.
  if (obj.is_null()) return {};
  // The record doesn't know the key it was found under, so the message carries "(record)" instead.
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
  // Null is treated like a missing member, so it doesn't clear a vector or reset an optional.
  // Inside an array it leaves a fresh element: [1,null] read into int64 values gives 1 and 0.
  if (!j || j->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    return util::ReadString(j, field, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return util::ReadBool(j, field, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Only int64_t and double are read as numbers. Another arithmetic type can be written, but
    // here it falls through to DecodeRecord and fails to compile.
    return util::ReadInt(j, field, out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j->is_number()) return base::Unexpected(TypeError(*j, field, "float64"));
    out = j->get<double>();
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j->is_array()) return base::Unexpected(TypeError(*j, field, "array"));
    // An array that is present replaces the old contents. If an element fails, the ones read
    // before it stay, along with the failed slot.
    out.clear();
    out.reserve(j->size());
    for (const auto& e : *j) {
      auto& slot = out.emplace_back();
      if (auto st = DecodeValue(&e, field, slot); !st) return st;
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!j->is_object()) return base::Unexpected(TypeError(*j, field, "object"));
    // Maps are merged, not replaced: entries already in out survive unless the JSON holds the same
    // key.
    for (auto it = j->begin(); it != j->end(); ++it) {
      std::string v;
      if (auto st = util::ReadString(&it.value(), field, v); !st) return st;
      out[it.key()] = std::move(v);
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    // A value already held is kept and decoded into, so for a record the members missing from the
    // JSON keep their contents.
    if (!out) out.emplace();
    return DecodeValue(j, field, *out);
  } else {
    return DecodeRecord(*j, out);
  }
}

}  // namespace tvcsdk::kiv::api
