// v, e_set, e_drop_fields and e_rename: reading and editing fields.

#include "dsl/functions/register.h"

namespace dsl::functions::internal {

namespace {

// Compared with args.size(), so named arguments count too: 50 name and value pairs plus one named
// setting make 101. The CountError calls spell the 101 out again, so a new limit has to be set in
// both places.
constexpr std::size_t kMaxArgs = 101;

base::Result<ast::Value> fieldValue(model::Event& event, std::span<const ast::Value> args) {
  if (args.empty() || args.size() > 2) return Fail(CountError("v", 1, 2, args.size()));
  const int named = FindDefaultArgIndex(args);
  // Without a named "default" this is null, which is then what a search that finds nothing
  // returns.
  const ast::Value& def = GetDefaultArgsValue(args, named, "default");
  const auto names = Positional(args);
  // The first field that exists ends the search, even when it holds null, so the default does not
  // replace a stored null.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto name = names[i].IfString();
    if (!name) return Fail(TypeError("v", i, "ast.String", names[i]));
    // A missing key or a path through a non-object counts as missing.
    if (auto got = event.GetValue(*name)) return ast::ParseTypeWithAny(*got);
  }
  return def;
}

base::Result<ast::Value> setFields(model::Event& event, std::span<const ast::Value> args) {
  if (args.size() < 2 || args.size() > kMaxArgs) return Fail(CountError("e_set", 2, 101, args.size()));
  const int named = FindDefaultArgIndex(args);
  // One trailing named argument makes a complete call odd: name, value, mode is 3. Without one the
  // count has to be even, so name, value, name is refused and the error gives 4 as both min and
  // max.
  const bool whole = named >= 0 ? args.size() % 2 == 1 : args.size() % 2 == 0;
  if (!whole) {
    const auto n = static_cast<std::int64_t>(args.size()) + 1;
    return Fail(CountError("e_set", n, n, args.size()));
  }
  std::string mode = "overwrite";
  SetStringValue(GetDefaultArgsValue(args, named, "mode"), mode);
  const auto pairs = Positional(args);
  // Each pair is written as soon as it is checked. A bad name in the third pair leaves the first
  // two in the event, as nothing is rolled back.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    auto name = pairs[i].IfString();
    if (!name) return Fail(TypeError("e_set", i, "ast.String", pairs[i]));
    if (auto put = PutField(event, *name, ast::GetValue(pairs[i + 1]), mode); !put) return Fail(put.error());
  }
  return ast::Value();
}

base::Result<ast::Value> dropFields(model::Event& event, std::span<const ast::Value> args) {
  if (args.empty() || args.size() > kMaxArgs) return Fail(CountError("e_drop_fields", 1, 101, args.size()));
  // The names are exact keys; "regex" is accepted and has no effect.
  const auto names = Positional(args);
  // All names are checked before the first delete, so a wrong type leaves the event untouched. A
  // delete can still fail halfway, and the names before it are then gone.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].IfString()) return Fail(TypeError("e_drop_fields", i, "ast.String", names[i]));
  }
  for (const ast::Value& name : names) {
    if (auto st = event.Delete(*name.IfString()); !st) return Fail(st.error());
  }
  return ast::Value();
}

base::Result<ast::Value> rename(model::Event& event, std::span<const ast::Value> args) {
  if (args.size() < 2 || args.size() > kMaxArgs) return Fail(CountError("e_rename", 2, 101, args.size()));
  const auto pairs = Positional(args);
  if (pairs.size() % 2 != 0) {
    const auto n = static_cast<std::int64_t>(args.size()) + 1;
    return Fail(CountError("e_rename", n, n, args.size()));
  }
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    auto from = pairs[i].IfString();
    if (!from) return Fail(TypeError("e_rename", i, "ast.String", pairs[i]));
    auto to = pairs[i + 1].IfString();
    if (!to) return Fail(TypeError("e_rename", i + 1, "ast.String", pairs[i + 1]));
    // The value has to be read before the delete. Deleting before writing is what lets a field be
    // renamed to itself: the other order would remove the value just written.
    auto value = event.GetValue(*from);
    if (!value) return Fail(value.error());
    if (auto st = event.Delete(*from); !st) return Fail(st.error());
    // The value is not moved into this call because the failure branch still needs it to restore
    // the source.
    if (auto put = PutField(event, *to, *value, "overwrite"); !put) {
      // A target the event refuses leaves the source where it was.
      (void)event.PutValue(*from, std::move(*value));
      return Fail(put.error());
    }
  }
  return ast::Value();
}

}  // namespace

// Each entry ties a name to its handler and describes its arguments; the handlers still check
// counts and types themselves when called.
void RegisterLogicalAndField(Table& t) {
  using model::FunctionType;
  using ast::ArgsReturnValueType;
  using ast::ValueType;
  const auto s = ast::StringArgsReturnValueType;
  const auto any = ast::AnyArgsReturnValueType;
  const auto null = ast::NullArgsReturnValueType;
  const ArgsReturnValueType regex("regex", ValueType::kBoolType);
  t["v"] = model::FunctionMeta{FunctionType::kLogical, {{any}}, {}, {ArgsReturnValueType("default", ValueType::kAnyType)},
                               any, &fieldValue};
  t["e_set"] = model::FunctionMeta{FunctionType::kField, {{s}, {any}}, {s, any},
                                   {ArgsReturnValueType("mode", ValueType::kStringType)}, null, &setFields};
  t["e_drop_fields"] = model::FunctionMeta{FunctionType::kField, {{s}}, {s}, {regex}, null, &dropFields};
  t["e_rename"] = model::FunctionMeta{FunctionType::kField, {{s}, {s}}, {s, s}, {regex}, null, &rename};
}

}  // namespace dsl::functions::internal
