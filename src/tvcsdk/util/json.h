#pragma once

// Reading the JSON the maker's services answer: one value, nesting bounded,
// and members matched to a record's fields by name without regard to ASCII
// case (the services write "code" where the records say Code). The agent
// manager and the object-storage client read their replies the same way.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::util {

// Members keep the order they were written in, so "the last one wins" means
// the last in the text.
using Json = nlohmann::ordered_json;

inline constexpr int kMaxJSONDepth = 512;

// Exactly one JSON value (white space around it allowed). Nesting beyond
// kMaxJSONDepth fails with "json: nesting exceeds 512 levels"; other
// failures read "json: <parser message>".
base::Result<Json> ParseJSON(std::string_view text);

// For each field name, the member of obj that lands on it: a member goes to
// the field of exactly its name, else to a field whose name matches ignoring
// ASCII case; when several land on one field the last one wins. Members that
// land nowhere are ignored. Entries are null where nothing landed, and all
// are null when obj is not an object.
std::vector<const Json*> MatchFields(const Json& obj, std::span<const std::string_view> fields);
// The member landing on the one field name.
const Json* FindField(const Json& obj, std::string_view name);

// Typed reads of a matched member in the manner of a record decoder: an
// absent member or a JSON null leaves out unchanged; a member of another
// type fails with "json: cannot read <type> into field <field> of type
// <want>".
base::Status ReadString(const Json* member, std::string_view field, std::string& out);
base::Status ReadInt(const Json* member, std::string_view field, std::int64_t& out);
base::Status ReadBool(const Json* member, std::string_view field, bool& out);

}  // namespace tvcsdk::util
