#pragma once

// The line filter: keeps or drops lines by a boolean expression over the
// decoded fields, such as ($level = "ERROR" || $code >= 500) && !($path =
// "health"). The expression is tokenized, put in postfix order and validated
// once; each line is then evaluated against its "json" map.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/match/matcher.h"
#include "keelson/reader/logline.h"
#include "keelson/reader/message.h"

namespace keelson::reader::filter {

// The "filter" section of a log input or of the syslog input.
struct Config {
  std::string Expr;
  static constexpr auto Fields() { return std::tuple{base::Field("Expr", &Config::Expr).Config("expr")}; }
};

// An operand token or an operator's result; absent when taken from an empty
// stack.
using Item = std::variant<std::string, bool>;
using Operand = std::optional<Item>;

class Stack {
 public:
  void Push(std::string v) { items_.emplace_back(std::in_place_type<std::string>, std::move(v)); }
  void Push(bool v) { items_.emplace_back(std::in_place_type<bool>, v); }
  Operand Pop() {
    if (items_.empty()) return std::nullopt;
    Item v = std::move(items_.back());
    items_.pop_back();
    return v;
  }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

class FilterReader final : public Reader {
 public:
  // reader may be absent (the syslog input calls Filter itself).
  static base::Result<std::shared_ptr<FilterReader>> NewFilterReader(std::shared_ptr<Reader> reader,
                                                                     const Config& config);

  // A message without a "json" map passes; otherwise ErrLineFiltered when
  // the expression is false and ErrExecLineFilter when evaluating it failed,
  // each with the unchanged message.
  base::Status Next(Message& msg) override;
  void Close() override {
    if (reader_) reader_->Close();
  }
  // Evaluation on fields the caller holds; absent fields act as empty.
  std::pair<common::MapStr, base::Status> Filter(const common::MapStr& fields) const;

  base::Status Tokenizer();
  base::Status GetPostfixExp();
  base::Status ValidatePostfixExp();
  base::Result<bool> Traversal(const common::MapStr& fields) const;
  // "token" or "postfix": the list, one item a line, on standard output.
  void PrintList(std::string_view which) const;

  const std::vector<std::string>& tokenList() const { return tokenList_; }
  const std::vector<std::string>& postfixList() const { return postfixList_; }

 private:
  FilterReader(std::shared_ptr<Reader> r, Config c) : reader_(std::move(r)), config_(std::move(c)) {}
  base::Status Evaluate(const common::MapStr& fields) const;
  void CompilePatterns();
  base::Result<common::match::Matcher> Pattern(const std::string& literal) const;

  std::shared_ptr<Reader> reader_;
  Config config_;
  std::vector<std::string> tokenList_;
  std::vector<std::string> postfixList_;
  // The "=" literals, compiled once; a failure is reported per evaluation.
  std::map<std::string, base::Result<common::match::Matcher>, std::less<>> patterns_;
  mutable LogThrottle throttle_;
};

base::Result<std::shared_ptr<FilterReader>> NewFilterReader(std::shared_ptr<Reader> reader, const Config& config);

}  // namespace keelson::reader::filter
