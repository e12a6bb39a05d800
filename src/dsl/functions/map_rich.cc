// e_dict_map and e_table_map: values looked up in a dictionary or a table.

#include "base/unicase.h"
#include "dsl/functions/extract.h"
#include "dsl/resource/resource.h"

namespace dsl::functions::internal {

namespace {

// The value of a text key of a literal map; with fold_case the key is
// already lower-cased and also finds a key of other case, the first such key
// in byte order, as a registered map's twin would.
const base::Value* literalLookup(const ast::PlainMap& map, std::string_view key, bool fold_case) {
  // An exact match wins over one that differs only in case, whatever the order of the entries.
  if (const base::Value* v = map.FindText(key)) return v;
  if (!fold_case) return nullptr;
  // Uses the map's folded index when it has one. Otherwise the loop below lowers each text key and
  // returns the first that fits, so the key "ab" finds an entry "Ab". The result then depends on
  // the order of entries().
  if (map.folded_indexed()) return map.FindFolded(key);
  for (const auto& [k, v] : map.entries()) {
    auto text = k.IfString();
    if (text && base::UnicodeLower(*text) == key) return &v;
  }
  return nullptr;
}

// Tries the source fields in order and writes the value of the first one whose text is a key of
// the map. Only when none of them gives a hit is the missing value written, so the target is
// written at most once per call.
base::Result<ast::Value> eDictMap(model::Event& event, std::span<const ast::Value> args) {
  static constexpr std::string_view kName = "e_dict_map";
  if (args.size() < 3 || args.size() > 6) return Fail(CountError(kName, 3, 6, args.size()));
  std::vector<std::string> sources;
  if (auto s = args[1].IfString()) {
    sources.push_back(*s);
  } else if (const base::ValueList* items = args[1].IfTuple()) {
    // Items that are not texts are turned into text and used as field names, where e_table_map
    // refuses such a tuple.
    for (const base::Value& item : *items) sources.push_back(ast::PlainText(item));
  } else {
    return Fail(TypeError(kName, 1, "ast.String or ast.Tuple", args[1]));
  }
  std::string target;
  if (auto st = SetStringValueWithError(kName, args[2], target, 2); !st) return Fail(st.error());
  // The setting keeps its published meaning: true means the case counts.
  bool case_sensitive = true;
  std::string missing, mode = "overwrite";
  const int named = FindDefaultArgIndex(args);
  const std::size_t positional = named < 0 ? args.size() : static_cast<std::size_t>(named);
  if (positional > 3) {
    if (auto st = SetBoolValueWithError(kName, args[3], case_sensitive, 3); !st) return Fail(st.error());
  } else {
    SetBoolValue(GetDefaultArgsValue(args, named, "case_insensitive"), case_sensitive);
  }
  if (positional > 4) {
    if (auto st = SetStringValueWithError(kName, args[4], missing, 4); !st) return Fail(st.error());
  } else {
    SetStringValue(GetDefaultArgsValue(args, named, "missing"), missing);
  }
  if (positional > 5) {
    if (auto st = SetStringValueWithError(kName, args[5], mode, 5); !st) return Fail(st.error());
  } else {
    SetStringValue(GetDefaultArgsValue(args, named, "mode"), mode);
  }
  // The map comes either as a literal or as the id of a registered one. Any other kind is a type
  // error, raised only after the other arguments have been read.
  const ast::PlainMap* literal = args[0].IfMap();
  const std::string* id = args[0].IfMapID();
  if (!literal && !id) return Fail(TypeError(kName, 0, "ast.Map", args[0]));

  std::string key;
  for (const std::string& name : sources) {
    auto got = event.GetValue(name);
    // An absent source is no failure. With sources a and b, the search goes on to b both when a is
    // missing and when its value is not in the map.
    if (!got) continue;
    key = ast::PlainText(*got);
    // Lowered once here, since literalLookup expects a lowered key when it folds case.
    if (!case_sensitive) key = base::UnicodeLower(key);
    std::optional<base::Value> found;
    if (literal) {
      // Copies the value, so the move into PutField below does not empty the literal map.
      if (const base::Value* v = literalLookup(*literal, key, !case_sensitive)) found = *v;
    } else {
      found = resource::GetMapValue(*id, key);
    }
    if (found) {
      if (auto put = PutField(event, target, std::move(*found), mode); !put) return Fail(put.error());
      return ast::Value();
    }
  }
  // missing is the empty text unless set, so a lookup without a hit under the default "overwrite"
  // replaces the target with "".
  if (auto put = PutField(event, target, base::Value(std::move(missing)), mode); !put) return Fail(put.error());
  return ast::Value();
}

base::Result<ast::Value> eTableMap(model::Event& event, std::span<const ast::Value> args) {
  static constexpr std::string_view kName = "e_table_map";
  if (args.size() < 3 || args.size() > 5) return Fail(CountError(kName, 3, 5, args.size()));
  const ast::Table* table = args[0].IfTable();
  if (!table) return Fail(TypeError(kName, 0, "ast.Table", args[0]));
  auto sources = GetStringOrTupleValueWithError(kName, args[1], 1);
  if (!sources) return Fail(sources.error());
  auto outputs = GetStringOrTupleValueWithError(kName, args[2], 2);
  if (!outputs) return Fail(outputs.error());
  const int named = FindDefaultArgIndex(args);
  const std::size_t positional = named < 0 ? args.size() : static_cast<std::size_t>(named);
  std::string mode = "overwrite";
  // A named missing of a wrong kind, such as a number, fails the call here, whereas a named mode
  // of a wrong kind is ignored.
  auto missing = GetStringOrTupleValueWithError(
      kName, positional > 3 ? args[3] : GetDefaultArgsValue(args, named, "missing"), 3);
  if (!missing) return Fail(missing.error());
  if (positional > 4) {
    if (auto st = SetStringValueWithError(kName, args[4], mode, 4); !st) return Fail(st.error());
  } else {
    SetStringValue(GetDefaultArgsValue(args, named, "mode"), mode);
  }
  // Outputs and missing values are paired by index, and the loop below reads (*missing)[i] for
  // each output, so the counts have to agree before it runs. Two outputs need two missing values.
  if (missing->size() != outputs->size()) return Fail(base::Error("missing count not equal output_fields count"));

  std::vector<std::string> keys;
  keys.reserve(sources->size());
  for (const std::string& name : *sources) {
    auto got = event.GetValue(name);
    // One absent source is enough to give up the lookup: every output gets its own missing value
    // and the table is not searched. A field that exists with null still counts as present.
    if (!got) {
      for (std::size_t i = 0; i < outputs->size(); ++i) {
        if (auto put = PutField(event, (*outputs)[i], base::Value((*missing)[i]), mode); !put) return Fail(put.error());
      }
      return ast::Value();
    }
    keys.push_back(ast::PlainText(*got));
  }
  // Reached only when each source gave a key, so keys and sources have the same length and keys[i]
  // belongs to (*sources)[i].
  base::ValueMap found = GetTableValues(table->headers, table->rows, *sources, keys, *outputs);
  for (auto& [name, value] : found) {
    // A refused write ends the call and leaves the outputs written before it in the event.
    if (auto put = PutField(event, name, std::move(value), mode); !put) return Fail(put.error());
  }
  return ast::Value();
}

}  // namespace

// Registers both lookups. Where s and strings stand together, the argument may be one name or a
// tuple of names, which is what the handlers accept. The options follow the handlers' positions:
// missing is at 4 and mode at 5 for e_dict_map, 3 and 4 for e_table_map.
void RegisterMapRich(Table& t) {
  using ast::ArgsReturnValueType;
  using ast::ValueType;
  using model::FunctionType;
  const auto s = ast::StringArgsReturnValueType;
  const auto strings = ast::StringTupleArgsReturnValueType;
  const auto null = ast::NullArgsReturnValueType;
  const ArgsReturnValueType mode("mode", ValueType::kStringType);
  const ArgsReturnValueType missing("missing", ValueType::kStringType);
  t["e_dict_map"] = model::FunctionMeta{FunctionType::kMapRich,
                                        {{ast::MapArgsReturnValueType}, {s, strings}, {s}},
                                        {},
                                        {ArgsReturnValueType("case_insensitive", ValueType::kBoolType), missing, mode},
                                        null,
                                        &eDictMap};
  t["e_table_map"] = model::FunctionMeta{FunctionType::kMapRich,
                                         {{ast::TableArgsReturnValueType}, {s, strings}, {s, strings}},
                                         {},
                                         {missing, mode},
                                         null,
                                         &eTableMap};
}

}  // namespace dsl::functions::internal
