// The Condition family: registered for the check; their arguments are
// actions evaluated lazily by the executor, so they have no body.

#include "dsl/functions/register.h"

namespace dsl::functions::internal {

void RegisterCondition(Table& t) {
  using model::FunctionType;
  const auto b = ast::BoolArgsReturnValueType;
  const auto n = ast::NullArgsReturnValueType;
  t["e_if"] = model::FunctionMeta{FunctionType::kCondition, {{b}, {n}}, {b, n}, {}, n, nullptr};
  t["e_if_else"] = model::FunctionMeta{FunctionType::kCondition, {{b}, {n}, {n}}, {}, {}, n, nullptr};
  t["e_switch"] = model::FunctionMeta{
      FunctionType::kCondition, {{b}, {n}}, {b, n}, {ast::ArgsReturnValueType("default", ast::ValueType::kNullType)}, n,
      nullptr};
  t["e_compose"] = model::FunctionMeta{FunctionType::kCondition, {{n}}, {n}, {}, n, nullptr};
}

}  // namespace dsl::functions::internal
