#pragma once

// The record that registers one language function, and the context of a
// program's check.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dsl/ast/value.h"
#include "dsl/model/event.h"

namespace dsl::model {

// The family of a function.
enum class FunctionType { kCondition, kEvent, kLogical, kField, kFieldValue, kMapRich };

// "Condition", "Event", "Logical", "Field", "FieldValue", "MapRich".
std::string_view FunctionTypeName(FunctionType t);

// A function's body: the event and the evaluated arguments (named ones as
// DefaultArgs after the positional ones) in, a value (possibly none) out.
using Function = std::function<base::Result<ast::Value>(Event& event, std::span<const ast::Value> args)>;

struct FunctionMeta {
  FunctionType type = FunctionType::kEvent;
  // One entry per required leading argument; an argument matches its entry
  // when it matches any descriptor in it.
  std::vector<std::vector<ast::ArgsReturnValueType>> required_args_type;
  // What arguments after the required ones must match.
  std::vector<ast::ArgsReturnValueType> variadic_args_type;
  // The named arguments the function accepts.
  std::vector<ast::ArgsReturnValueType> default_args_type;
  // The kind of the call's result when the call is itself an argument.
  ast::ArgsReturnValueType return_type = ast::NullArgsReturnValueType;
  Function function;
};

struct DSLContext {
  std::string pipeline_id;
  bool is_rewritten = false;
};

}  // namespace dsl::model
