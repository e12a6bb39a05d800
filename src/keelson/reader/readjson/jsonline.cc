/*
 * Decodes the first JSON value of a text by recursive descent. DecodeFirst builds a Parser and
 * calls Value, which picks a routine by the first byte after any space; Object and Array call
 * Value again for their members. The routines share the offset i_: a routine starts at the byte
 * that chose it and, on success, leaves i_ just past what it read. Errors travel up as results and
 * end the parse, so no partial value is returned.
 */
#include "keelson/reader/readjson/jsonline.h"

#include "base/format.h"
#include "base/utf8.h"
#include "keelson/common/jsontransform/jsontransform.h"

namespace keelson::reader::readjson {

namespace {

class Parser {
 public:
  Parser(std::string_view s, int max) : s_(s), max_(max) {}

  // depth is the number of containers already open. Object and Array get depth + 1 and refuse it
  // above max_, which bounds the recursion and so the stack: with max_ 1, {} is read but {"a":[]}
  // fails at the inner array.
  base::Result<base::Value> Value(int depth) {
    SkipSpace();
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    const char c = s_[i_];
    switch (c) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"': {
        auto str = String();
        if (!str) return base::Unexpected(str.error());
        return base::Value(*str);
      }
      case 't':
        return Literal("true", base::Value(true));
      case 'f':
        return Literal("false", base::Value(false));
      case 'n':
        return Literal("null", base::Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Invalid("looking for beginning of value");
    }
  }

  std::size_t Offset() const { return i_; }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  base::Result<base::Value> Fail(std::string_view what) const { return base::Unexpected(base::Error(std::string(what))); }
  base::Result<base::Value> Invalid(std::string_view context) const {
    // Input that ran out gets its own message, and the substr below is sure of a byte to quote.
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    return base::Unexpected(base::Errorf("invalid character %v %s at offset %d", base::Quote(s_.substr(i_, 1)), context, i_));
  }
  base::Result<base::Value> Literal(std::string_view word, base::Value v) {
    if (s_.substr(i_, word.size()) != word) {
      // Moves i_ to the first byte that differs, so that the error names it: for trux that is the
      // x at offset 3. For tru the input ends first and Invalid reports that instead.
      std::size_t k = 0;
      while (k < word.size() && i_ + k < s_.size() && s_[i_ + k] == word[k]) ++k;
      i_ += k;
      return Invalid("in literal");
    }
    i_ += word.size();
    return v;
  }
  bool Digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  base::Result<base::Value> Number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    // A leading 0 ends the integer part, so 012 reads as 0 and the 12 is left over: an error
    // inside an array, ignored after a top-level value.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return Invalid("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return Invalid("after decimal point in numeric literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return Invalid("in exponent of numeric literal");
    }
    return common::jsontransform::MakeNumber(s_.substr(start, i_ - start));
  }
  // Reads four hex digits and moves past them. On -1 i_ has not moved, so the error offset in
  // String points at the first of the four.
  int Hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    i_ += 4;
    return v;
  }
  // The text of a string literal: a view of the input when it holds no
  // escape and no byte above 0x7f, else the decoded text in a buffer that the
  // next call reuses.
  base::Result<std::string_view> String() {
    ++i_;  // opening quote
    // Fast path: i_ stays at the first byte of the text until a closing quote is found, so after a
    // break the loop below starts over from there and loses nothing.
    for (std::size_t j = i_; j < s_.size(); ++j) {
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        const std::string_view plain = s_.substr(i_, j - i_);
        i_ = j + 1;
        return plain;
      }
      if (c < 0x20 || c == '\\' || c >= 0x80) break;
    }
    std::string& out = scratch_;
    out.clear();
    for (;;) {
      if (i_ >= s_.size()) return base::Unexpected(base::Error("unexpected end of JSON input"));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) {
        return base::Unexpected(base::Errorf("invalid character %v in string literal at offset %d",
                                             base::Quote(s_.substr(i_, 1)), i_));
      }
      if (c == '\\') {
        if (++i_ >= s_.size()) return base::Unexpected(base::Error("unexpected end of JSON input"));
        const char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int cp = Hex4();
            if (cp < 0) return base::Unexpected(base::Errorf("invalid \\u escape in string literal at offset %d", i_));
            if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
              const std::size_t save = i_;
              i_ += 2;
              const int lo = Hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;  // the next escape stands on its own
              }
            }
            if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
            base::AppendRune(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            return base::Unexpected(base::Errorf("invalid character %v in string escape code at offset %d",
                                                 base::Quote(std::string_view(&e, 1)), i_ - 1));
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      const std::size_t n = base::DecodeRune(s_, i_);
      // A length of 0 stands for bytes that are not valid UTF-8. Moving on by a single byte lets
      // decoding pick up again at the next valid sequence.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        i_ += 1;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }
  base::Result<base::Value> Object(int depth) {
    if (depth > max_) return Fail("exceeded max depth");
    ++i_;
    base::ValueMap m;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return base::Value(std::move(m));
    }
    for (;;) {
      SkipSpace();
      // A comma leads back here and a key must follow, so the trailing comma in {"a":1,} is an
      // error.
      if (i_ >= s_.size() || s_[i_] != '"') return Invalid("looking for beginning of object key string");
      auto text = String();
      if (!text) return base::Unexpected(text.error());
      // The key has to be built before Value runs: text may be a view of scratch_, which a string
      // inside the value can overwrite.
      base::Key key(*text);
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Invalid("after object key");
      ++i_;
      auto v = Value(depth);
      if (!v) return v;
      // Appended as they come and sorted once (the last of equal keys wins,
      // as JSON decoders do).
      m.AppendUnsorted(std::move(key), std::move(*v));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        m.Sort();
        return base::Value(std::move(m));
      }
      return Invalid("after object key:value pair");
    }
  }
  base::Result<base::Value> Array(int depth) {
    if (depth > max_) return Fail("exceeded max depth");
    ++i_;
    base::ValueList l;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return base::Value(std::move(l));
    }
    for (;;) {
      // Value does not accept a closing bracket, so [1,] fails here; the empty array was handled
      // above.
      auto v = Value(depth);
      if (!v) return v;
      l.push_back(std::move(*v));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return base::Value(std::move(l));
      }
      return Invalid("after array element");
    }
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  std::string scratch_;
  int max_;
  // Stays at or below s_.size(), which the substr calls rely on, since substr throws for a start
  // past the end.
  std::size_t i_ = 0;
};

}  // namespace

base::Result<base::Value> DecodeFirst(std::string_view text, int max_nesting, std::size_t* end) {
  Parser p(text, max_nesting);
  auto v = p.Value(0);
  // Stored on failure too, where it is the spot at which parsing stopped and not the end of a
  // value.
  if (end != nullptr) *end = p.Offset();
  return v;
}

}  // namespace keelson::reader::readjson
