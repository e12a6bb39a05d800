#pragma once

// The generic layer of format strings: parsing a token stream into literal
// text and expansions, and compiling it into a StringFormatter. What an
// expansion means is supplied by a VariableCompiler, so the same syntax
// serves events and any other evaluation context.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "keelson/common/fmtstr/lexer.h"

namespace keelson::common::fmtstr {

// "format string variables can not be nested"
const base::Error& ErrNestedVar();
// "unexpected formatter operator"
const base::Error& ErrUnexpectedOperator();
// "missing closing '}'"
const base::Error& ErrMissingClose();
// "empty format expansion"
const base::Error& ErrEmptyFormat();
// "more parameters then ops parsed"
const base::Error& ErrParamsOpsMismatch();

// What a compiled template is evaluated against; each variable compiler
// knows the concrete kind it compiled for.
class EvalContext {
 public:
  virtual ~EvalContext() = default;
};

// One compiled part of a template; appends its text to out.
class FormatEvaler {
 public:
  virtual ~FormatEvaler() = default;
  virtual base::Status Eval(const EvalContext& ctx, std::string& out) const = 0;
};

struct StringElement {
  std::string s;
  friend bool operator==(const StringElement&, const StringElement&) = default;
};

struct VariableOp {
  std::string op;
  std::string param;  // empty when nothing follows the operator
  friend bool operator==(const VariableOp&, const VariableOp&) = default;
};

// One expansion: its first text as the lexer delivered it (untrimmed) and
// its operators, each paired with the text after it.
struct VariableElement {
  std::string field;
  std::vector<VariableOp> ops;
  friend bool operator==(const VariableElement&, const VariableElement&) = default;
};

using FormatElement = std::variant<StringElement, VariableElement>;

base::Result<std::vector<FormatElement>> Parse(std::span<const Token> tokens);

using VariableCompiler = std::function<base::Result<std::shared_ptr<const FormatEvaler>>(
    std::string_view field, std::span<const VariableOp> ops)>;

// A compiled template: one constant text, or a list of evaluators run in
// order. Immutable; copies share the evaluators.
class StringFormatter {
 public:
  bool IsConst() const { return is_const_; }
  // The text of a constant template (empty otherwise).
  const std::string& ConstText() const { return text_; }
  // Appends the result to out; stops at the first failing evaluator, leaving
  // what the ones before it appended.
  base::Status Eval(const EvalContext& ctx, std::string& out) const;
  base::Result<std::string> Run(const EvalContext& ctx) const;
  // The bytes of the literal parts: a sizing hint.
  std::size_t LiteralSize() const { return literal_size_; }

 private:
  friend base::Result<StringFormatter> Compile(std::string_view text, const VariableCompiler& compile);

  bool is_const_ = false;
  std::string text_;
  std::vector<std::shared_ptr<const FormatEvaler>> evalers_;
  std::size_t literal_size_ = 0;
};

// Lexes, parses and compiles text. Adjacent literal parts are merged; a
// template that is exactly one literal text is constant, while the empty
// template is not.
base::Result<StringFormatter> Compile(std::string_view text, const VariableCompiler& compile);

}  // namespace keelson::common::fmtstr
