// e_drop and e_keep: whether the event survives.

#include "dsl/functions/register.h"

namespace dsl::functions::internal {

namespace {

// The condition of e_drop/e_keep: only a Bool true holds.
base::Result<bool> condition(std::string_view name, std::span<const ast::Value> args, bool none) {
  if (args.size() > 1) return base::Unexpected(CountError(name, 0, 1, args.size()));
  if (args.empty()) return none;
  const ast::Value* v = &args[0];
  // A named argument comes wrapped, so its value is unwrapped first; the name itself is not looked
  // at here. A text "true" has no Bool to give, so it counts as false.
  if (const ast::DefaultArgs* d = v->IfDefaultArgs()) v = &d->default_value;
  const bool* b = v->IfBool();
  return b && *b;
}

}  // namespace

void RegisterEvent(Table& t) {
  using model::FunctionType;
  const std::vector<ast::ArgsReturnValueType> cond{ast::ArgsReturnValueType("condition", ast::ValueType::kBoolType)};
  t["e_drop"] = model::FunctionMeta{
      FunctionType::kEvent, {}, {}, cond, ast::NullArgsReturnValueType,
      [](model::Event&, std::span<const ast::Value> args) -> base::Result<ast::Value> {
        auto holds = condition("e_drop", args, true);
        if (!holds) return Fail(holds.error());
        // The drop travels as an error, so callers must tell it apart from a failed call; Null
        // means the event stays.
        if (*holds) return Fail(model::DropEvent{"e_drop"}.Err());
        return ast::Value::Null();
      }};
  t["e_keep"] = model::FunctionMeta{
      FunctionType::kEvent, {}, {}, cond, ast::NullArgsReturnValueType,
      [](model::Event&, std::span<const ast::Value> args) -> base::Result<ast::Value> {
        auto holds = condition("e_keep", args, true);
        if (!holds) return Fail(holds.error());
        // The test is the reverse of e_drop's while the default is the same true: without
        // arguments e_drop drops and e_keep keeps. A condition that is not a Bool drops the event
        // here.
        if (!*holds) return Fail(model::DropEvent{"e_keep"}.Err());
        return ast::Value::Null();
      }};
}

}  // namespace dsl::functions::internal
