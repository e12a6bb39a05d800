#pragma once

// Variable expansion: ${name}, ${name:default}, ${name:+alt},
// ${name:?error}, nested, mixed with text; $$ is a literal $.

#include <memory>
#include <string>
#include <string_view>

#include "vine/config.h"
#include "vine/path.h"

namespace vine {

// Bounds on text from outside: nesting of ${...} and the length of one
// expanded value.
inline constexpr int kMaxExpansionDepth = 64;
inline constexpr std::size_t kMaxExpandedLength = 1 << 20;

class VarEvaler {
 public:
  virtual ~VarEvaler() = default;
  virtual base::Result<std::string> Eval(const ConfigPtr& tree, Options& opts) const = 0;
  virtual std::string String() const = 0;
};
using ExprPtr = std::shared_ptr<const VarEvaler>;

base::Result<ExprPtr> ParseSplice(std::string_view text, std::string_view sep);

// A text that ParseSplice reads as the constant text: text itself when it
// reads so, else text with every "$" doubled.
std::string EscapeExpansions(std::string_view text);

// The text of a constant expression, or nullptr.
const std::string* AsConstant(const VarEvaler& e);

// The dynamic value of a parsed non-constant expression: a lone reference
// keeps the referenced node's kind, everything else is typed text. written
// is the text e was parsed from, which the value's String() gives back.
std::shared_ptr<const DynValue> MakeDynValue(const ExprPtr& e, std::string_view written);

// Types a resolved text by the setting-value grammar.
base::Result<NodePtr> ParseValue(const Context& ctx, const MetaPtr& meta, Options& opts, std::string_view text);

}  // namespace vine
