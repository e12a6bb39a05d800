/*
 * Turns a dynamic value into JSON text by appending to one string in a single recursive walk.
 * ToJSON supplies a fresh string and calls AppendJSON, which starts a Writer at depth 0. The
 * Writer recurses through lists and maps and hands strings and keys to AppendJSONString. That
 * function copies runs of harmless bytes in bulk and stops only where an escape or a UTF-8 check
 * is needed. The first value without a JSON form ends the walk, and its error passes up unchanged.
 */
#include "base/jsontext.h"

#include <cmath>

#include "base/format.h"
#include "base/timefmt.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  // Unsigned, because a plain char may be negative and would then pass the ASCII test.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and the loop below may then read n
  // bytes freely.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and code points above the Unicode range. C0 AF, for
  // example, decodes to 0x2F, which must be written as one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void AppendU(std::string& out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

class Writer {
 public:
  Writer(std::string& out, const JSONOptions& opts) : out_(out), opts_(opts) {}

  Status Write(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::kNull: out_ += "null"; return {};
      case Kind::kBool: out_ += v.AsBool() ? "true" : "false"; return {};
      case Kind::kInt: out_ += std::to_string(v.AsInt()); return {};
      case Kind::kUint: out_ += std::to_string(v.AsUint()); return {};
      case Kind::kFloat: {
        const double f = v.AsFloat();
        // JSON has no literal for NaN or infinity, so the options choose between null, quoted text
        // and a failure.
        if (!std::isfinite(f)) {
          if (opts_.nonfinite_as_null) {
            out_ += "null";
            return {};
          }
          if (!opts_.nonfinite_as_text) return Unexpected("unsupported float value: " + FormatFloat(f));
          AppendJSONString(out_, FormatFloat(f), opts_.escape_html);
          return {};
        }
        out_ += FormatFloat(f);
        return {};
      }
      case Kind::kString: AppendJSONString(out_, v.AsString(), opts_.escape_html); return {};
      case Kind::kTime:
        out_ += '"';
        // The callback's output goes between the quotes unescaped, so it must not produce quotes,
        // backslashes or control characters.
        if (opts_.time != nullptr) {
          opts_.time(out_, v.AsTime());
        } else {
          out_ += FormatUTCMillis(v.AsTime());
        }
        out_ += '"';
        return {};
      case Kind::kObject: {
        const Object* o = v.IfObject();
        // An object's own JSON goes out verbatim, neither checked nor indented, and wins over its
        // text form. The type name is the last resort.
        if (auto j = o->Json()) {
          out_ += *j;
          return {};
        }
        if (auto t = o->Text()) {
          AppendJSONString(out_, *t, opts_.escape_html);
          return {};
        }
        if (opts_.objects_by_type_name) {
          AppendJSONString(out_, o->TypeName(), opts_.escape_html);
          return {};
        }
        return Unexpected("unsupported type: " + o->TypeName());
      }
      case Kind::kList: {
        const ValueList& l = v.AsList();
        if (l.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        bool first = true;
        for (const Value& e : l) {
          if (!first) out_ += opts_.spaced ? ", " : ",";
          first = false;
          Newline(depth + 1);
          // A failure leaves the partial text in place: the list 1, infinity without options for
          // it ends as "[1,".
          if (auto s = Write(e, depth + 1); !s) return s;
        }
        // Back at the list's own depth, so the closing bracket lines up with the line that opened
        // it. Empty lists returned earlier and stay "[]".
        Newline(depth);
        out_ += ']';
        return {};
      }
      case Kind::kMap: {
        const ValueMap& m = v.AsMap();
        if (m.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        bool first = true;
        for (const auto& [k, e] : m) {
          if (!first) out_ += opts_.spaced ? ", " : ",";
          first = false;
          Newline(depth + 1);
          AppendJSONString(out_, k, opts_.escape_html);
          out_ += opts_.indent || opts_.spaced ? ": " : ":";
          if (auto s = Write(e, depth + 1); !s) return s;
        }
        Newline(depth);
        out_ += '}';
        return {};
      }
    }
    return {};
  }

 private:
  void Newline(int depth) {
    if (!opts_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  const JSONOptions& opts_;
};

}  // namespace

namespace {

// Bytes written as they are, with and without the HTML escapes: the scan
// over them is the hot loop of every JSON text.
struct PlainBytes {
  // Indexed by byte value. Control characters and bytes from 0x80 up stay false, so they leave the
  // fast scan for closer inspection.
  bool html[256] = {};
  bool text[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      const bool plain = c != '"' && c != '\\';
      text[c] = plain;
      html[c] = plain && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlain;

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t run = 0;  // start of the pending bytes that are written as they are
  std::size_t i = 0;
  // Copies the pending bytes from run up to i but does not move run; each caller sets run past the
  // bytes it replaced.
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  const bool* plain = escape_html ? kPlain.html : kPlain.text;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  while (i < size) {
    while (i < size && plain[bytes[i]]) ++i;
    if (i == size) break;
    const auto c = bytes[i];
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU(out, c);
      }
      // The escaped byte is consumed and the next pending run starts after it.
      run = ++i;
      continue;
    }
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush();
      // One replacement for each bad byte, since only one is skipped: FF C3 at the end of a string
      // gives two. It is written as an ASCII escape.
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      // The two separators end in A8 and A9, so the low bit of the last byte selects 0x2028 or
      // 0x2029.
      AppendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += n;
      run = i;
      continue;
    }
    // A valid sequence joins the pending run and is copied unchanged with it.
    i += n;
  }
  flush();
  out += '"';
}

Result<std::string> ToJSON(const Value& v, const JSONOptions& opts) {
  std::string out;
  // On failure the partial text is dropped with out, and only the error is returned.
  if (auto s = AppendJSON(out, v, opts); !s) return Unexpected(s.error());
  return out;
}

Status AppendJSON(std::string& out, const Value& v, const JSONOptions& opts) {
  Writer w(out, opts);
  return w.Write(v, 0);
}

}  // namespace base
