#pragma once

// Tokens of format-string templates. Outside an expansion only % and the
// backslash are special; inside one ("%{" ... "}") also ":" and "}". A
// backslash makes the character after it literal (and disappears before any
// other character); a trailing backslash is dropped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keelson::common::fmtstr {

enum TokenType : std::uint16_t {
  tokErr = 1,
  tokString = 2,
  tokOpen = 3,
  tokClose = 4,
  tokOperator = 5,
};

struct Token {
  TokenType typ;
  std::string val;
  friend bool operator==(const Token&, const Token&) = default;
};

// The whole token stream of a template. A % not followed by {, and a : or }
// outside an expansion, are plain text; an unterminated expansion ends in a
// string token.
std::vector<Token> Lex(std::string_view text);

}  // namespace keelson::common::fmtstr
