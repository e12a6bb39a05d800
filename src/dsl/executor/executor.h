#pragma once

// Evaluation of compiled statements against one event. Calls of library
// functions get their arguments evaluated left to right first; the
// Condition family (e_if, e_if_else, e_switch, e_compose) is evaluated here,
// lazily, since its arguments are actions that run only when their
// condition holds. Trees are only read, so one tree may be evaluated for
// several events at once.

#include "base/error.h"
#include "dsl/ast/ast.h"
#include "dsl/ast/value.h"
#include "dsl/model/event.h"

namespace dsl::executor {

// Runs one statement. A DropEvent error (model::IsDropEvent) means the
// event is to be dropped; any other error ends the statement with its
// effects so far left in the event. A statement whose call yields a value
// fails with "first function must be global function in any row". A C++
// exception thrown below is caught and becomes the error (its what(), else
// "unknown failure").
base::Status ResolveProcessExpression(model::Event& event, const ast::Statement& statement);

// The value of one expression (possibly no value, which counts as Null).
base::Result<ast::Value> ResolveExpression(model::Event& event, const ast::Expr& expr);

// Comparison and arithmetic on evaluated values, as the expressions use
// them.
base::Result<bool> CompareValues(const ast::Value& left, const ast::Value& right, std::string_view op);
base::Result<ast::Value> BinaryValues(const ast::Value& left, const ast::Value& right, std::string_view op);

// The integral and fractional number literals; "invalid number %s" or
// "number %s out of range".
base::Result<std::int64_t> ParseIntLiteral(std::string_view text);
base::Result<double> ParseFloatLiteral(std::string_view text);

}  // namespace dsl::executor
