// libFuzzer target for Parse: every input either gives a statement no deeper
// than the parser's limit that prints, or an "invalid argument" error; the
// tokenizer alone reaches the end of any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsl/ast/parser.h"
#include "dsl/ast/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tree = dsl::ast::Parse(in);
  if (tree) {
    if (!*tree || (*tree)->depth() > dsl::ast::kMaxNodeDepth) __builtin_trap();
    if (dsl::ast::PrintAstNode(tree->get()).empty()) __builtin_trap();
  } else if (!tree.error().Text().starts_with("invalid argument ")) {
    __builtin_trap();
  }
  dsl::ast::Tokenizer tok(in);
  dsl::ast::TokenText text{nullptr, 0};
  for (std::size_t n = 0; tok.Scan(&text) != dsl::ast::kEndOfInput; ++n) {
    if (n > size) __builtin_trap();  // every token takes at least one byte
  }
  return 0;
}
