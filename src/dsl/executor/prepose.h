#pragma once

// Compiling a program: splitting it into statements, parsing each and
// checking it against the function table before any event is seen. The one
// rewrite, under a context that asks for it, replaces the literal map given
// to e_dict_map by a map registered once for the pipeline.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dsl/ast/ast.h"
#include "dsl/ast/value.h"
#include "dsl/model/function.h"

namespace dsl::executor {

using Statements = std::vector<ast::NodePtr<ast::Process>>;

// Splits dsl at every separator (an empty one after every character), trims
// each piece, skips empty ones, parses and checks the rest in order. The
// first bad statement ends compiling: "parse dsl failed with dsl: %s,
// error: %v" for a parse error, the check's own error otherwise. context
// may be null (no rewriting).
base::Result<Statements> ParseDSLWithOptimized(const model::DSLContext* context, std::string_view dsl,
                                               std::string_view separator);

// Checks one statement, rewriting it in place when the context asks for it.
base::Status CheckAndRewriteProcessExpression(const model::DSLContext* context, ast::Statement& statement);

// A kind descriptor as the check computes it; none for an expression that
// has none.
using Descriptor = std::optional<ast::ArgsReturnValueType>;

// The descriptor of one expression, or the check's error; the name of a
// named argument's descriptor refers to the tree.
base::Result<Descriptor> CheckAndRewriteExpression(const model::DSLContext* context, ast::Expr& expr);

// Whether an argument described by right fits where left is expected (the
// rule is not symmetric).
bool CheckArgsReturnValueTypeEqual(const Descriptor& left, const Descriptor& right);

// Whether the named arguments actual match the entries expected; when not,
// the index of the first that fails.
std::optional<std::size_t> CheckDefaultArgsReturnValueTypeEqual(std::span<const ast::ArgsReturnValueType> expected,
                                                                std::span<const Descriptor> actual);

// "<nil>" for none, else the descriptor's text.
std::string DescriptorText(const Descriptor& d);
// "[" + the texts joined by blanks + "]".
std::string DescriptorListText(std::span<const ast::ArgsReturnValueType> list);

}  // namespace dsl::executor
