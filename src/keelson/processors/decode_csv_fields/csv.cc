#include "keelson/processors/decode_csv_fields/csv.h"

#include "base/format.h"
#include "base/utf8.h"

namespace keelson::processors::decode_csv_fields {

namespace {

bool validSeparator(char32_t r) {
  return r != 0 && r != U'"' && r != U'\r' && r != U'\n' && r <= 0x10FFFF && !(r >= 0xD800 && r < 0xE000) &&
         r != base::kReplacementChar;
}

// Unicode white space at s[i]: its length, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  char32_t r = 0;
  const std::size_t n = base::DecodeRune(s, i, &r);
  if (n == 0) return 0;
  const bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
                     r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? n : 0;
}

// The next line of text from pos, its "\r\n" ending read as "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool Next(std::string& line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    line.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    } else if (nl == std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.pop_back();  // a carriage return just before the end
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<std::vector<std::string>> ReadRecord(std::string_view text, const CSVOptions& opts) {
  if (!validSeparator(opts.separator)) return base::Unexpected(base::Error("invalid field separator"));
  std::string sep;
  base::AppendRune(sep, opts.separator);

  Lines lines(text);
  std::string line;
  // Empty lines before the record do not count.
  for (;;) {
    if (!lines.Next(line)) return base::Unexpected(base::Error("end of input"));
    if (line != "\n") break;
  }
  auto lineEnd = [](const std::string& l) { return l.size() - (!l.empty() && l.back() == '\n' ? 1 : 0); };

  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    if (opts.trim_leading_space) {
      while (i < line.size()) {
        const std::size_t n = spaceAt(line, i);
        if (n == 0) break;
        i += n;
      }
    }
    std::string field;
    if (i >= line.size() || line[i] != '"') {
      // An unquoted field runs to the next separator or the line's end.
      const std::size_t end = lineEnd(line);
      const std::size_t at = line.find(sep, i);
      if (at != std::string::npos && at < end) {
        fields.emplace_back(line.substr(i, at - i));
        i = at + sep.size();
        continue;
      }
      fields.emplace_back(line.substr(i, i < end ? end - i : 0));
      return fields;
    }
    // A quoted field.
    ++i;
    for (;;) {
      const std::size_t q = line.find('"', i);
      if (q != std::string::npos) {
        field.append(line, i, q - i);
        i = q + 1;
        if (i < line.size() && line[i] == '"') {  // "" is one quote
          field += '"';
          ++i;
        } else if (line.compare(i, sep.size(), sep) == 0) {
          i += sep.size();
          fields.push_back(std::move(field));
          break;
        } else if (i >= lineEnd(line)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          field += '"';  // a lone quote is part of the field
        }
        continue;
      }
      // No closing quote on this line: the field goes on on the next one.
      field.append(line, i, std::string::npos);
      if (!lines.Next(line)) {
        fields.push_back(std::move(field));
        return fields;
      }
      i = 0;
    }
  }
}

}  // namespace keelson::processors::decode_csv_fields
