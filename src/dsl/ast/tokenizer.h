#pragma once

// The pipeline language's tokenizer: turns one statement's text into the
// tokens of the generated parser, counts characters for error positions and
// builds the parser's error texts. It works on bytes; text outside ASCII
// passes through inside terms and quoted literals.

#include <cstddef>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dsl/ast/ast.h"

namespace dsl::ast {

// Token kinds; single characters are their own codes. The grammar declares
// the same numbers.
enum Token : int {
  kEndOfInput = 0,
  kLexError = 57346,
  kIntegral = 57347,
  kFloat = 57348,
  kTerm = 57349,
  kTerms = 57350,   // a literal in double quotes
  kTermsL = 57351,  // a literal in single quotes
  kTrue = 57352,
  kFalse = 57353,
  kNull = 57354,
  kOr = 57355,
  kAnd = 57356,
  kNot = 57357,
  kLE = 57358,
  kGE = 57359,
  kNE = 57360,
  kIs = 57361,
  kEQ = 57362,
};

// "LEX_ERROR", "TERM", "'('", ... for messages and tests.
std::string TokenName(int token);

// A token's text as the parser's value slot holds it: trivially copyable,
// pointing into the statement text or into the tokenizer's own storage.
// data is null for tokens without text (operators, punctuation, the end).
struct TokenText {
  const char* data;
  std::size_t size;

  bool present() const { return data != nullptr; }
  std::string_view view() const { return present() ? std::string_view(data, size) : std::string_view(); }
};

// One per statement, owned by the Parse call. The texts it hands out stay
// valid as long as the tokenizer and the statement text live.
class Tokenizer {
 public:
  // Nesting of open parentheses at which the parser gives up.
  static constexpr int kMaxParenNesting = 200;

  explicit Tokenizer(std::string_view text) : buf_(text) {}
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token kind; *text is its text (absent for operators,
  // punctuation and the end of input).
  int Scan(TokenText* text);
  // Scan, remembering the text as the last token for error messages.
  int Lex(TokenText* slot);
  // Records a parse failure as "%s at position %v near '%s'" (without the
  // near part when the last token has no text).
  void Error(std::string_view message);

  // Characters read so far, the end of input counting once.
  int position() const { return position_; }
  const std::optional<base::Error>& last_error() const { return last_error_; }

  // Maintained by the parser.
  NodePtr<Process> parse_tree;
  int nesting = 0;        // open parentheses
  int bracket_depth = 0;  // open brackets and braces

 private:
  static constexpr int kEnd = 256;

  void next();
  void skipBlank();
  int scanTerm(TokenText* text);
  int scanNumber(bool seen_decimal_point, TokenText* text);
  void scanMantissa();
  int scanLiteral(int delim, TokenText* text);
  // Text from byte index start up to (not including) the current character.
  TokenText slice(std::size_t start) const;
  // Index of the current character in buf_ (buf_.size() at the end).
  std::size_t current() const { return last_char_ == kEnd ? buf_.size() : buf_pos_ - 1; }

  std::string_view buf_;
  std::size_t buf_pos_ = 0;
  int last_char_ = 0;  // a byte value, or kEnd once the input is exhausted
  bool started_ = false;
  int position_ = 0;
  TokenText last_token_{nullptr, 0};
  std::optional<base::Error> last_error_;
  // Literals whose text differs from the source (doubled delimiters).
  std::forward_list<std::string> owned_;
};

// Term characters: every byte but blanks, the operators and punctuation, the
// quotes and the end marker.
bool IsValidTermChar(int c);

// True for the texts of the keyword table ("and", "&&", "null", ...); the
// caller lower-cases first.
bool IsKeyword(std::string_view lowered);

}  // namespace dsl::ast
