#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::json {

// A push parser: bytes arrive in pieces of any size and are reported as
// visitor events without building a tree. Strings and numbers cut between
// pieces are collected in a literal buffer until they end.
//
// Errors of the input itself name the byte offset where it went wrong (see
// input_error.h), counted from the start of the document: from the parser's
// making or the end of the last Parse. Errors of the visitor come back
// unchanged.
class Parser {
 public:
  // Containers nested deeper than this are refused ("nesting too deep").
  static constexpr std::size_t kMaxDepth = 2000;

  explicit Parser(shapewire::Visitor& v);

  // Parses one complete input: resets, feeds and checks the end.
  Status Parse(std::string_view in);
  Status ParseString(std::string_view in) { return Parse(in); }
  // Feeds a continuing stream; leaves the end-of-input check to the caller.
  base::Result<std::size_t> Write(std::string_view in);
  // The result of the last Parse or Write.
  const std::optional<base::Error>& err() const { return err_; }

  enum class State : std::uint8_t {
    failedState,
    startState,
    arrState,
    arrStateValue,
    arrStateNext,
    dictState,
    dictFieldState,
    dictNextFieldState,
    dictFieldValue,
    dictFieldValueSep,
    dictFieldStateEnd,
    nullState,
    trueState,
    falseState,
    stringState,
    numberState,
  };

 private:
  using Bytes = std::string_view;
  // Each step consumes from the front of in; done is set when a value ended.
  Status Feed(Bytes in);
  Status Step(Bytes& in);
  Status Finalize();
  Status StepValue(Bytes& in, State ret);
  Status StepKind(Bytes& in);
  Status StepString(Bytes& in, bool key);
  Status StepNumber(Bytes& in);
  Status ReportNumber(std::string_view text, bool is_double);
  Status EndContainer(Bytes& in, bool array);
  void PushState(State next);
  void PopState();
  void Reset();
  Status Fail(const base::Error& e);
  // A parser error about the string or number that began at value_at_.
  Status FailValue(const base::Error& e);
  // A parser error of st at its offset; visitor errors unchanged.
  Status AtFed(Status st) const;
  std::uint64_t PosOf(Bytes in) const { return fed_ + static_cast<std::uint64_t>(in.data() - feed_begin_); }

  shapewire::Visitor* visitor_;
  StringRefHandle str_visitor_;
  std::optional<base::Error> err_;
  std::vector<State> states_;
  State current_ = State::failedState;
  std::size_t depth_ = 0;
  std::string literal_;
  bool in_escape_ = false;
  bool is_double_ = false;
  std::int64_t required_ = 0;
  std::uint64_t fed_ = 0;    // bytes consumed of the current document
  bool own_fail_ = false;    // the last error came from the parser itself
  bool at_value_ = false;    // ... about the value that began at value_at_
  std::uint64_t value_at_ = 0;
  const char* feed_begin_ = nullptr;  // start of the piece being fed
};

std::string String(Parser::State s);

}  // namespace shapewire::json
