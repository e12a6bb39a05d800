/*
 * Reads the text of one setting into a typed value: null, bool, number, string, list or map. Value
 * trims the text and hands it to a Parser, whose methods share one view, in_, and cut from its
 * front what they have read, so each starts where the last one stopped. ParseValue picks the
 * reader by the first character, and List and Object call it again for their items, passing the
 * depth down. Errors travel up unchanged until Value adds the text being parsed.
 */
#include "vine/internal/parse/parse.h"

#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/strconv.h"

namespace vine::internal::parse {

namespace {

// Length of the white-space character at s[i], 0 if none. Covers the ASCII
// blanks and the Unicode space characters encoded in UTF-8.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The size checks come before the later bytes are read, so a character cut off at the end of the
  // text counts as no space.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    const auto e = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  s.remove_prefix(b);
  // Trailing: scan forward remembering where the last non-space ended.
  std::size_t end = 0;
  std::size_t i = 0;
  // The end is found from the front because the last byte of a UTF-8 space can also end an
  // ordinary character: 0xA0 closes both 0xC2 0xA0 and 0xC3 0xA0.
  while (i < s.size()) {
    const std::size_t n = SpaceAt(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, std::uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes the body of a double-quoted literal (without the quotes).
base::Result<std::string> Unquote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') return base::Unexpected("invalid syntax");
    if (c == '"') return base::Unexpected("invalid syntax");
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return base::Unexpected("invalid syntax");
    const char e = s[i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        // Exactly two, four or eight hex digits are required; eight still fit the 32 bits of v, so
        // the sum cannot wrap.
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          if (i + k >= s.size()) return base::Unexpected("invalid syntax");
          const int h = HexValue(s[i + k]);
          if (h < 0) return base::Unexpected("invalid syntax");
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return base::Unexpected("invalid syntax");
          AppendUtf8(out, v);
        }
        break;
      }
      default: {
        if (e >= '0' && e <= '7') {
          std::uint32_t v = 0;
          for (std::size_t k = 0; k < 3; ++k) {
            if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') return base::Unexpected("invalid syntax");
            v = v * 8 + static_cast<std::uint32_t>(s[i + k] - '0');
          }
          // Three octal digits reach 511, but a byte holds 255: \101 is 64 + 1, the letter A,
          // while \400 is 256 and refused.
          if (v > 255) return base::Unexpected("invalid syntax");
          out.push_back(static_cast<char>(v));
          // i stands on the first digit here, not on a letter before the digits, so two steps plus
          // the loop's own pass all three.
          i += 2;
          break;
        }
        return base::Unexpected("invalid syntax");
      }
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Reads values separated by commas: 1,2 becomes a list of two, while a single value is returned
  // itself, not as a list of one. Empty text gives null, and a trailing comma adds a null item,
  // because ParseValue answers null at the end of input.
  base::Result<base::Value> TopLevel() {
    base::ValueList values;
    while (true) {
      auto v = ParseValue(",", 0);
      if (!v) return v;
      values.push_back(std::move(*v));
      SkipSpace();
      if (in_.empty()) break;
      if (in_[0] != ',') return base::Unexpected(base::Sprintf("expected '%v'", ','));
      in_.remove_prefix(1);
    }
    if (values.size() == 1) return std::move(values[0]);
    return base::Value(std::move(values));
  }

 private:
  void SkipSpace() {
    while (!in_.empty()) {
      const std::size_t n = SpaceAt(in_, 0);
      if (n == 0) break;
      in_.remove_prefix(n);
    }
  }

  base::Result<base::Value> ParseValue(std::string_view stops, int depth) {
    SkipSpace();
    // Running out of input is null here, not an error; Object notices it afterwards by the missing
    // brace.
    if (in_.empty()) return base::Value();
    switch (in_[0]) {
      case '"': return DoubleQuoted();
      case '\'': return SingleQuoted();
      case '[': return List(depth + 1);
      case '{': return Object(depth + 1);
      default: return Primitive(stops);
    }
  }

  base::Result<base::Value> List(int depth) {
    // Lists and maps count towards the same depth, and the check comes before any deeper call, so
    // the bound also limits the recursion.
    if (depth > kMaxDepth) return base::Unexpected("nesting too deep");
    in_.remove_prefix(1);
    base::ValueList out;
    while (true) {
      SkipSpace();
      if (in_.empty()) return base::Unexpected("array closing ']' missing");
      // Tested at the top of each turn, this also ends a list after a trailing comma: [a,] has one
      // item. [a,,b] is an error, since Token refuses to start on a stop character.
      if (in_[0] == ']') {
        in_.remove_prefix(1);
        break;
      }
      auto v = ParseValue(",]", depth);
      if (!v) return v;
      out.push_back(std::move(*v));
      SkipSpace();
      if (in_.empty()) return base::Unexpected("array closing ']' missing");
      const char c = in_[0];
      in_.remove_prefix(1);
      if (c == ',') continue;
      if (c == ']') break;
      return base::Unexpected("array expected ',' or ']'");
    }
    // An empty list turns into null, so [] and null cannot be told apart afterwards; Object does
    // the same for {}.
    if (out.empty()) return base::Value();
    return base::Value(std::move(out));
  }

  base::Result<base::Value> Object(int depth) {
    if (depth > kMaxDepth) return base::Unexpected("nesting too deep");
    in_.remove_prefix(1);
    base::ValueMap out;
    while (true) {
      SkipSpace();
      if (in_.empty()) return base::Unexpected("expected key");
      if (in_[0] == '}') {
        in_.remove_prefix(1);
        break;
      }
      std::string key;
      if (in_[0] == '"' || in_[0] == '\'') {
        auto k = in_[0] == '"' ? DoubleQuoted() : SingleQuoted();
        if (!k) return k;
        key = k->AsString();
      } else {
        auto k = Token(":");
        if (!k) return base::Unexpected(k.error());
        key = std::string(*k);
      }
      SkipSpace();
      if (in_.empty() || in_[0] != ':') return base::Unexpected(base::Sprintf("expected '%v'", ':'));
      in_.remove_prefix(1);
      auto v = ParseValue(",}", depth);
      if (!v) return v;
      // A key given twice keeps the last value: {a: 1, a: 2} gives a the value 2.
      out[std::move(key)] = std::move(*v);
      if (in_.empty() || (in_[0] != ',' && in_[0] != '}')) {
        return base::Unexpected("dictionary expected ',' or '}'");
      }
      const char c = in_[0];
      in_.remove_prefix(1);
      if (c == '}') break;
    }
    if (out.empty()) return base::Value();
    return base::Value(std::move(out));
  }

  base::Result<base::Value> DoubleQuoted() {
    std::size_t i = 1;
    for (;; ++i) {
      i = in_.find('"', i);
      if (i == std::string_view::npos) return base::Unexpected("Missing \" to close string ");
      if (in_[i - 1] != '\\') break;
    }
    auto s = Unquote(in_.substr(1, i - 1));
    if (!s) return base::Unexpected(s.error());
    in_.remove_prefix(i + 1);
    return base::Value(std::move(*s));
  }

  base::Result<base::Value> SingleQuoted() {
    // No escapes here: a backslash is an ordinary character, and a single quote cannot be part of
    // the text.
    const std::size_t i = in_.find('\'', 1);
    if (i == std::string_view::npos) return base::Unexpected("missing ' to close string");
    base::Value v(std::string(in_.substr(1, i - 1)));
    in_.remove_prefix(i + 1);
    return v;
  }

  // The input up to the first stop character, trimmed.
  base::Result<std::string_view> Token(std::string_view stops) {
    const std::size_t at = in_.find_first_of(stops);
    if (at == 0) return base::Unexpected(base::Sprintf("unexpected '%v'", in_[0]));
    const std::string_view tok = in_.substr(0, at);
    // The untrimmed length is removed, so in_ now starts at the stop character, which is left for
    // the caller to check.
    in_.remove_prefix(tok.size());
    return TrimSpace(tok);
  }

  base::Result<base::Value> Primitive(std::string_view stops) {
    auto tok = Token(stops);
    if (!tok) return base::Unexpected(tok.error());
    const std::string_view t = *tok;
    // These words count only when unquoted: 'null' or "true" in quotes stays a string, because the
    // quoted readers do not come here.
    if (t == "null") return base::Value();
    if (t == "t" || t == "T" || t == "true" || t == "True" || t == "TRUE" || t == "on" || t == "ON") {
      return base::Value(true);
    }
    if (t == "f" || t == "F" || t == "false" || t == "False" || t == "FALSE" || t == "off" || t == "OFF") {
      return base::Value(false);
    }
    // The order sets the type: the first parser that accepts the text wins, and what all three
    // refuse stays a string.
    if (auto u = base::ParseUint(t)) return base::Value(*u);
    if (auto i = base::ParseInt(t)) return base::Value(*i);
    if (auto f = base::ParseFloat(t)) return base::Value(*f);
    return base::Value(std::string(t));
  }

  std::string_view in_;
};

}  // namespace

base::Result<base::Value> Value(std::string_view text) {
  Parser p(TrimSpace(text));
  auto v = p.TopLevel();
  // Quotes the text as given, outer blanks included, not the trimmed view that was parsed.
  if (!v) return base::Unexpected(base::Sprintf("%v when parsing '%v'", v.error().Text(), text));
  return v;
}

}  // namespace vine::internal::parse
