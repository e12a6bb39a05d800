/*
 * Parses JSON text under a nesting limit and reads single members out of the result. Callers parse
 * once, look members up with MatchFields or FindField, and pass the pointers found to the Read
 * functions. A null pointer stands for a missing member throughout, so lookups need no check
 * before reading.
 */
#include "tvcsdk/util/json.h"

#include <limits>

#include "base/format.h"
#include "keelson/common/jsonvalue.h"

namespace tvcsdk::util {

namespace {

base::Error TypeError(const Json& member, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot read %s into field %s of type %s", member.type_name(), field, want);
}

}  // namespace

base::Result<Json> ParseJSON(std::string_view text) {
  bool too_deep = false;
  // The parser itself keeps its levels on a heap stack; refusing to build
  // values past the limit keeps the tree (and every walk over it) shallow.
  Json::parser_callback_t keep = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (depth > kMaxJSONDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    // After the first refusal nothing more is kept, however shallow.
    return !too_deep;
  };
  // Without exceptions a syntax error yields a discarded value; the message
  // comes from a second, throwing parse that only runs on failure.
  Json v = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
  // Checked before the syntax error: the second parse below has no depth limit and must not see
  // such a text.
  if (too_deep) return base::Unexpected(base::Errorf("json: nesting exceeds %d levels", kMaxJSONDepth));
  if (v.is_discarded()) {
    try {
      const Json again = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
      return base::Unexpected(base::Errorf("json: %s", keelson::common::JSONFailureText(e.what())));
    }
    return base::Unexpected("json: invalid document");
  }
  return v;
}

// The result runs parallel to fields, with null where nothing matched. The pointers lead into obj,
// so it must outlive them unchanged.
std::vector<const Json*> MatchFields(const Json& obj, std::span<const std::string_view> fields) {
  std::vector<const Json*> out(fields.size(), nullptr);
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    std::size_t hit = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) {
        hit = i;
        break;
      }
      // The first match without regard to case is only provisional: with fields "code" and "Code",
      // the key "Code" first hits 0, then 1 exactly.
      if (hit == fields.size() && EqualFoldASCII(fields[i], key)) hit = i;
    }
    // When several keys match one field, the last one visited wins.
    if (hit < fields.size()) out[hit] = &it.value();
  }
  return out;
}

const Json* FindField(const Json& obj, std::string_view name) {
  const std::string_view one[] = {name};
  return MatchFields(obj, one)[0];
}

base::Status ReadString(const Json* member, std::string_view field, std::string& out) {
  // A missing or null member succeeds and leaves out as it was, so the caller's default stays.
  if (!member || member->is_null()) return {};
  if (!member->is_string()) return base::Unexpected(TypeError(*member, field, "string"));
  out = member->get_ref<const std::string&>();
  return {};
}

base::Status ReadInt(const Json* member, std::string_view field, std::int64_t& out) {
  if (!member || member->is_null()) return {};
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    out = member->get<std::int64_t>();
    return {};
  }
  if (member->is_number_unsigned()) {
    const auto u = member->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is a type error, as is a fraction such as 1.5.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return base::Unexpected(TypeError(*member, field, "int"));
}

base::Status ReadBool(const Json* member, std::string_view field, bool& out) {
  if (!member || member->is_null()) return {};
  if (!member->is_boolean()) return base::Unexpected(TypeError(*member, field, "bool"));
  out = member->get<bool>();
  return {};
}

}  // namespace tvcsdk::util
