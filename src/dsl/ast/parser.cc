/*
 * Runs the generated parser over a Tokenizer, which also carries the outcome back: parse_tree on
 * success, last_error on failure.
 */
#include "dsl/ast/parser.h"

#include "base/format.h"
#include "dsl/ast/tokenizer.h"
#include "grammar.h"

namespace dsl::ast {

const base::Error& ErrEmpty() {
  static const base::Error e("empty statement");
  return e;
}

base::Result<NodePtr<Process>> Parse(std::string_view text) {
  Tokenizer tok(text);
  if (dslyyparse(&tok) != 0) {
    // The plain "syntax error" stands in when the parser fails without having recorded an error in
    // the tokenizer.
    base::Error cause = tok.last_error().value_or(base::Error("syntax error"));
    return base::Unexpected(base::Error::WithReason(base::Sprintf("invalid argument %v", cause), cause));
  }
  if (!tok.parse_tree) return base::Unexpected(ErrEmpty());
  return std::move(tok.parse_tree);
}

}  // namespace dsl::ast
