#include "vine/yaml/emit.h"

#include <cctype>

#include "base/format.h"
#include "base/jsontext.h"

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
  // A leading "{" would start a flow mapping.
  return s.front() != '{' && s.front() != '}';
}

std::string Scalar(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull:
      return "null";
    case base::Kind::kString: {
      std::string_view s = v.AsString();
      if (PlainSafe(s)) return std::string(s);
      std::string out;
      base::AppendJSONString(out, s, false);
      return out;
    }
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
