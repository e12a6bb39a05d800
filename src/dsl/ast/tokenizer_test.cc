#include "dsl/ast/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace dsl::ast {
namespace {

// "KIND:text" per token, up to and including the end of input.
std::string Tokens(std::string_view input) {
  Tokenizer tok(input);
  std::string out;
  for (int guard = 0; guard < 100; ++guard) {
    TokenText text{nullptr, 0};
    const int t = tok.Scan(&text);
    if (!out.empty()) out += ' ';
    out += TokenName(t);
    if (text.present()) out += ":" + std::string(text.view());
    if (t == kEndOfInput) break;
  }
  return out;
}

TEST(Tokenizer, TokenKindsAndTexts) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      // Quoted literals: doubled delimiters fold, backslashes stay.
      {"'it''s'", "TERMS_L:it's $end"},
      {R"("a""b")", R"(TERMS:a"b $end)"},
      {R"('a\'b')", R"(TERMS_L:a\'b $end)"},
      {R"("x\"" y)", R"(TERMS:x\" TERM:y $end)"},
      {"''", "TERMS_L: $end"},
      {"'x''", "LEX_ERROR:x' $end"},
      {"'abc", "LEX_ERROR:abc $end"},
      {"'ab\\", "LEX_ERROR:ab $end"},
      {"'a(b)'", "TERMS_L:a(b) $end"},
      // Keywords are looked up lower-cased and carry the lower-cased text.
      {"AND And && and", "AND:and AND:and AND:&& AND:and $end"},
      {"OR || Not IS", "OR:or OR:|| NOT:not IS:is $end"},
      {"Null TRUE false", "NULL:null TRUE:true FALSE:false $end"},
      {"e_SET a&&b", "TERM:e_SET TERM:a&&b $end"},
      // Numbers carry no sign; a number running into term characters is a term.
      {"1.5 15 .5 1e5 1E+5 1. 1e", "FLOAT:1.5 INTEGRAL:15 FLOAT:.5 FLOAT:1e5 FLOAT:1E+5 FLOAT:1. FLOAT:1e $end"},
      {"-5", "'-' INTEGRAL:5 $end"},
      {"123abc 0x1F 1.2.3", "TERM:123abc TERM:0x1F TERM:1.2.3 $end"},
      {".5x", "LEX_ERROR:.5 TERM:x $end"},
      {"1_", "TERM:1_ $end"},
      {"5)", "INTEGRAL:5 ')' $end"},
      // Operators.
      {"<> != = => == <= >= < >", "NE NE '=' '=' '>' EQ LE GE '<' '>' $end"},
      {"!x", "'!' TERM:x $end"},
      {"%()*+,-/:[]{}", "'%' '(' ')' '*' '+' ',' '-' '/' ':' '[' ']' '{' '}' $end"},
      {". .a", "'.' '.' TERM:a $end"},
      // Terms: backslashes take the next character as written.
      {"a\\ b", "TERM:a\\ b $end"},
      {"ab\\", "LEX_ERROR:ab $end"},
      {"h\xc3\xa9llo @x #y $z", "TERM:h\xc3\xa9llo TERM:@x TERM:#y TERM:$z $end"},
      // Blanks, line feeds included, are skipped.
      {" \t\r\n f \n", "TERM:f $end"},
      {"", "$end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Tokens(c.input), c.want);
  }
}

TEST(Tokenizer, PositionCountsCharactersReadAndTheEndOnce) {
  Tokenizer tok("ab (");
  TokenText text{nullptr, 0};
  EXPECT_EQ(tok.Scan(&text), kTerm);
  EXPECT_EQ(tok.position(), 3);  // one past the term
  EXPECT_EQ(tok.Scan(&text), '(');
  EXPECT_EQ(tok.position(), 5);  // the end of input counts once
  EXPECT_EQ(tok.Scan(&text), kEndOfInput);
  EXPECT_EQ(tok.Scan(&text), kEndOfInput);
  EXPECT_EQ(tok.position(), 5);
}

TEST(Tokenizer, ErrorTextNamesPositionAndLastTokenAsData) {
  struct Case {
    std::string input;
    int tokens;  // how many to lex before the error
    std::string want;
  };
  const Case cases[] = {
      {"'50%'", 1, "syntax error at position 6 near '50%'"},
      {"'%s%v%d'", 1, "syntax error at position 9 near '%s%v%d'"},
      {"f(", 2, "syntax error at position 3"},     // punctuation has no text
      {"''", 1, "syntax error at position 3"},      // neither has an empty literal
      {"f", 2, "syntax error at position 2"},       // nor the end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Tokenizer tok(c.input);
    TokenText text{nullptr, 0};
    for (int i = 0; i < c.tokens; ++i) tok.Lex(&text);
    tok.Error("syntax error");
    ASSERT_TRUE(tok.last_error());
    EXPECT_EQ(tok.last_error()->Text(), c.want);
  }
}

TEST(Tokenizer, TermCharacters) {
  for (int c : std::initializer_list<int>{'\t', '\n', '\r', ' ', '!', '"', '%', '\'', '(', ')', '*', '+', ',', '-', '/', ':', '<', '=', '>',
                '[', ']', '{', '}', 256}) {
    EXPECT_FALSE(IsValidTermChar(c)) << c;
  }
  for (int c : std::initializer_list<int>{'a', 'Z', '0', '_', '.', '@', '#', '$', '&', '|', ';', '?', '\\', '^', '`', '~', 0, 0x0b, 0x80, 0xff}) {
    EXPECT_TRUE(IsValidTermChar(c)) << c;
  }
}

}  // namespace
}  // namespace dsl::ast
