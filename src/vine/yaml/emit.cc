#include "vine/yaml/emit.h"

#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/utf8.h"

namespace vine::yaml {
namespace {

bool LooksLikeOtherType(std::string_view s) {
  static const char* const words[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : words) {
    if (lower == w) return true;
  }
  // Numbers of any YAML form, and things like "1e3" or ".inf".
  if (s.empty()) return true;
  const char c = s.front();
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
}

bool PlainSafe(std::string_view s) {
  if (LooksLikeOtherType(s)) return false;
  for (const char c : s) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-' ||
                    c == '$' || c == '{' || c == '}' || c == '@' || c == '+';
    if (!ok) return false;
  }
  // "@" is reserved and cannot start a plain text; a leading "{" or "}"
  // would open or close a flow mapping.
  const char c = s.front();
  return c != '@' && c != '{' && c != '}';
}

// A backslash, kind and c in that many hex digits.
void AppendEscape(std::string& out, char kind, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
}

// A double-quoted text the reader takes back byte for byte: besides quotes
// and backslashes, every character it would refuse in a document (DEL, C1
// controls, U+FFFE, U+FFFF) or fold as a line break (NEL, U+2028, U+2029)
// is escaped. Bytes that are not UTF-8 cannot be written at all and become
// U+FFFD, as in JSON.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII other than the two escapes goes out as one run.
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '"' && s[run] != '\\') ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendEscape(out, 'x', c, 2);  // the other controls and DEL
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = base::DecodeRune(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) {
      AppendEscape(out, 'u', cp, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// A float in a form both YAML 1.1 readers type as one: with a dot in the
// mantissa ("2.0", "1.0e+06") and the special values by their YAML names.
std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  std::string t = base::FormatFloat(f);
  if (t.find('.') == std::string::npos) {
    const auto e = t.find_first_of("eE");
    t.insert(e == std::string::npos ? t.size() : e, ".0");
  }
  return t;
}

std::string Scalar(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull:
      return "null";
    case base::Kind::kString: {
      std::string_view s = v.AsString();
      if (PlainSafe(s)) return std::string(s);
      std::string out;
      AppendQuoted(out, s);
      return out;
    }
    case base::Kind::kFloat:
      return FloatText(v.AsFloat());
    default: {
      auto j = base::ToJSON(v, base::JSONOptions{.indent = false, .escape_html = false});
      return j ? *j : base::ToText(v);
    }
  }
}

void Emit(std::string& out, const base::Value& v, int indent);

void EmitMapEntries(std::string& out, const base::ValueMap& m, int indent) {
  for (const auto& [k, val] : m) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out += PlainSafe(k) ? std::string(k) : Scalar(base::Value(k));
    out += ":";
    Emit(out, val, indent + 2);
  }
}

void Emit(std::string& out, const base::Value& v, int indent) {
  if (v.IsMap()) {
    const auto& m = v.AsMap();
    if (m.empty()) {
      out += " {}\n";
      return;
    }
    out += "\n";
    EmitMapEntries(out, m, indent);
    return;
  }
  if (v.IsList()) {
    const auto& l = v.AsList();
    if (l.empty()) {
      out += " []\n";
      return;
    }
    out += "\n";
    for (const auto& e : l) {
      out.append(static_cast<std::size_t>(indent), ' ');
      out += "-";
      if (e.IsMap() && !e.AsMap().empty()) {
        // The first entry shares the dash's line.
        std::string nested;
        EmitMapEntries(nested, e.AsMap(), indent + 2);
        out += " " + nested.substr(static_cast<std::size_t>(indent) + 2);
      } else {
        Emit(out, e, indent + 2);
      }
    }
    return;
  }
  out += " " + Scalar(v) + "\n";
}

}  // namespace

std::string ToYAML(const base::Value& v) {
  if (v.IsMap()) {
    if (v.AsMap().empty()) return "{}\n";
    std::string out;
    EmitMapEntries(out, v.AsMap(), 0);
    return out;
  }
  std::string out;
  Emit(out, v, 0);
  return out.substr(1);
}

}  // namespace vine::yaml
