#pragma once

// The text templates of module files: text copied as it stands between
// actions, actions between two delimiters ("{{" "}}" or, for pipeline files,
// "{<" ">}"). An action is a pipeline of commands joined by "|": a value
// (".", ".a.b" looked up through maps, a quoted text, a number, true, false,
// nil, a parenthesised pipeline) or a call of a table function with its
// arguments, the value piped in coming last. "if", "else", "else if",
// "range" and "end" choose and repeat; "/* */" is a comment; a "-" beside a
// delimiter trims the blanks on that side. A name the data lacks prints
// "<no value>".

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace marram::fileset {

using TemplateFunc = std::function<base::Result<base::Value>(std::span<const base::Value> args)>;
using FuncMap = std::map<std::string, TemplateFunc, std::less<>>;

class TextTemplate {
 public:
  // Blocks and parentheses nest at most this deep.
  static constexpr int kMaxDepth = 100;

  static base::Result<TextTemplate> Parse(std::string_view text, std::string_view left, std::string_view right,
                                          FuncMap funcs);

  base::Result<std::string> Execute(const base::Value& data) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const FuncMap> funcs_;
};

}  // namespace marram::fileset
