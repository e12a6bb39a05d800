/*
 * Cuts statement text into tokens for the parser, always holding one character read ahead in
 * last_char_. The parser calls Lex, which runs Scan and remembers the token's text so that Error
 * can quote it; calling Scan directly leaves that memory alone. Token texts are views into buf_,
 * into a string kept in owned_ or into the keyword table, so they last no longer than what they
 * point to.
 */
#include "dsl/ast/tokenizer.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace dsl::ast {

namespace {

struct Keyword {
  std::string_view text;
  int token;
};

// Looked up with the term's text in lower case.
constexpr std::array<Keyword, 9> kKeywords = {{
    {"and", kAnd},
    {"&&", kAnd},
    {"or", kOr},
    {"||", kOr},
    {"not", kNot},
    {"is", kIs},
    {"true", kTrue},
    {"false", kFalse},
    {"null", kNull},
}};

// Any byte is part of a term unless listed here, so UTF-8 letters, dots and & or | all are. The
// operators && and || are therefore read as terms and then found as keywords, and "a&&b" without
// blanks is a single term.
constexpr std::array<bool, 256> kTermChars = [] {
  std::array<bool, 256> t{};
  for (auto& b : t) b = true;
  for (unsigned char c : std::string_view("\t\n\r !\"%'()*+,-/:<=>[]{}")) t[c] = false;
  return t;
}();

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores ASCII case without consulting the locale. The result points into the constant table and
// stays valid.
const Keyword* findKeyword(std::string_view text) {
  for (const Keyword& k : kKeywords) {
    if (k.text.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) same = lowerASCII(text[i]) == k.text[i];
    if (same) return &k;
  }
  return nullptr;
}

TokenText noText() { return TokenText{nullptr, 0}; }

}  // namespace

// The range check must come before the lookup, as last_char_ can hold kEnd as well as a byte.
bool IsValidTermChar(int c) { return c >= 0 && c < 256 && kTermChars[static_cast<std::size_t>(c)]; }

// Expects text already in lower case: "AND" is not found.
bool IsKeyword(std::string_view lowered) {
  for (const Keyword& k : kKeywords) {
    if (k.text == lowered) return true;
  }
  return false;
}

std::string TokenName(int token) {
  switch (token) {
    case kEndOfInput: return "$end";
    case kLexError: return "LEX_ERROR";
    case kIntegral: return "INTEGRAL";
    case kFloat: return "FLOAT";
    case kTerm: return "TERM";
    case kTerms: return "TERMS";
    case kTermsL: return "TERMS_L";
    case kTrue: return "TRUE";
    case kFalse: return "FALSE";
    case kNull: return "NULL";
    case kOr: return "OR";
    case kAnd: return "AND";
    case kNot: return "NOT";
    case kLE: return "LE";
    case kGE: return "GE";
    case kNE: return "NE";
    case kIs: return "IS";
    case kEQ: return "EQ";
    default:
      // A single-character token is its own character code, so '(' is named with the character in
      // quotes.
      if (token > 0 && token < 256) return std::string{'\'', static_cast<char>(token), '\''};
      return "token " + std::to_string(token);
  }
}

// The end counts as one position, once: "ab" gives 1, 2, 3 and then stays at 3 however often this
// is called.
void Tokenizer::next() {
  if (buf_pos_ < buf_.size()) {
    ++position_;
    // Without the cast, bytes from 0x80 up could turn negative and fail the term check.
    last_char_ = static_cast<unsigned char>(buf_[buf_pos_]);
    ++buf_pos_;
  } else if (last_char_ != kEnd) {
    ++position_;
    last_char_ = kEnd;
  }
}

void Tokenizer::skipBlank() {
  while (last_char_ == ' ' || last_char_ == '\t' || last_char_ == '\r' || last_char_ == '\n') next();
}

TokenText Tokenizer::slice(std::size_t start) const {
  return TokenText{buf_.data() + start, current() - start};
}

int Tokenizer::Lex(TokenText* slot) {
  const int token = Scan(slot);
  last_token_ = *slot;
  return token;
}

int Tokenizer::Scan(TokenText* text) {
  *text = noText();
  if (!started_) {
    // Loads the first character; until then last_char_ holds nothing from the input to decide on.
    started_ = true;
    next();
  }
  skipBlank();
  switch (last_char_) {
    case '!':
      next();
      if (last_char_ == '=') {
        next();
        return kNE;
      }
      return '!';
    case '"':
    case '\'': {
      const int delim = last_char_;
      next();
      return scanLiteral(delim, text);
    }
    case '%':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '/':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}': {
      const int c = last_char_;
      next();
      return c;
    }
    case '.': {
      const std::size_t start = current();
      next();
      if (isDigit(last_char_)) {
        const int token = scanNumber(true, text);
        // The text starts at the decimal point.
        *text = slice(start);
        return token;
      }
      return '.';
    }
    case '<':
      next();
      if (last_char_ == '=') {
        next();
        return kLE;
      }
      if (last_char_ == '>') {
        next();
        return kNE;
      }
      return '<';
    case '=':
      next();
      if (last_char_ == '=') {
        next();
        return kEQ;
      }
      return '=';
    case '>':
      next();
      if (last_char_ == '=') {
        next();
        return kGE;
      }
      return '>';
    case kEnd:
      return kEndOfInput;
    default:
      return scanTerm(text);
  }
}

int Tokenizer::scanTerm(TokenText* text) {
  const std::size_t start = current();
  if (isDigit(last_char_)) {
    const int token = scanNumber(false, text);
    // A kLexError from scanNumber is dropped when a term character follows: in 12x the x makes the
    // whole a term.
    if (!IsValidTermChar(last_char_)) return token;
    // 123abc, 0x1F and 1.2.3 go on as terms.
  }
  while (IsValidTermChar(last_char_)) {
    // The character after a backslash is taken whatever it is, so a blank can be part of a term;
    // the backslash stays in the text.
    if (last_char_ == '\\') {
      next();
      if (last_char_ == kEnd) {
        // The text so far, without the backslash.
        *text = TokenText{buf_.data() + start, buf_.size() - 1 - start};
        return kLexError;
      }
    }
    next();
  }
  *text = slice(start);
  // A keyword's text becomes the table's spelling, so NOT is passed on as "not".
  if (const Keyword* k = findKeyword(text->view())) {
    *text = TokenText{k->text.data(), k->text.size()};
    return k->token;
  }
  return kTerm;
}

void Tokenizer::scanMantissa() {
  while (isDigit(last_char_)) next();
}

int Tokenizer::scanNumber(bool seen_decimal_point, TokenText* text) {
  // With a decimal point already seen, the caller has read past it and
  // supplies the start of the text.
  const std::size_t start = current();
  int token = kIntegral;
  if (seen_decimal_point) {
    token = kFloat;
    scanMantissa();
  } else {
    scanMantissa();
    if (last_char_ == '.') {
      token = kFloat;
      next();
      scanMantissa();
    }
  }
  if (last_char_ == 'e' || last_char_ == 'E') {
    token = kFloat;
    next();
    // A sign belongs to the number only directly after the e: 1e-5 is one token, 1-5 is three.
    if (last_char_ == '+' || last_char_ == '-') next();
    scanMantissa();
  }
  *text = slice(start);
  // Decides the result for numbers that start with a point: .5x is an error with the text .5,
  // since scanTerm is not there to go on with it.
  if (isLetter(last_char_) || last_char_ == '_' || last_char_ == '@') return kLexError;
  return token;
}

// Entered with the opening quote already consumed. For 'a''b' the second inner quote starts folded
// as a' and b is added; the closing quote is added too and then popped, leaving a'b. Without a
// doubled quote nothing is copied.
int Tokenizer::scanLiteral(int delim, TokenText* text) {
  const std::size_t start = current();
  // Set once a doubled delimiter makes the text differ from the source.
  std::string* folded = nullptr;
  auto textUpTo = [&](std::size_t end) {
    if (folded) return TokenText{folded->data(), folded->size()};
    return TokenText{buf_.data() + start, end - start};
  };
  // Whether a delimiter closes the literal or is half of a pair shows only at the next character,
  // so the decision waits one round.
  bool seen_delim = false;
  for (;;) {
    if (seen_delim) {
      if (last_char_ == delim) {
        // A doubled delimiter stands for one: the first of the pair is
        // already in the text, the second is dropped.
        if (!folded) folded = &owned_.emplace_front(buf_.substr(start, current() - start));
        seen_delim = false;
        next();
        continue;
      }
      // Complete; the closing delimiter is not part of the text.
      if (folded) folded->pop_back();
      *text = textUpTo(current() - 1);
      return delim == '"' ? kTerms : kTermsL;
    }
    if (last_char_ == delim) {
      seen_delim = true;
    } else if (last_char_ == kEnd) {
      *text = textUpTo(buf_.size());
      return kLexError;
    } else if (last_char_ == '\\') {
      // Reading past the backslash here keeps an escaped delimiter from closing the literal.
      next();
      if (last_char_ == kEnd) {
        // The text so far, without the backslash.
        *text = textUpTo(buf_.size() - 1);
        return kLexError;
      }
      // The backslash and the character after it stay as written.
      if (folded) folded->push_back('\\');
    }
    if (folded) folded->push_back(static_cast<char>(last_char_));
    next();
  }
}

void Tokenizer::Error(std::string_view message) {
  // An empty literal is present but has no size, so it is not quoted. The message goes in as an
  // argument, so a percent sign in it is not taken as a verb.
  if (last_token_.present() && last_token_.size > 0) {
    last_error_ = base::Errorf("%s at position %v near '%s'", message, position_, last_token_.view());
  } else {
    last_error_ = base::Errorf("%s at position %v", message, position_);
  }
}

}  // namespace dsl::ast
