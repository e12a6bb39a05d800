#include "shapewire/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace shapewire::json {

namespace {

struct EscapeTables {
  bool json[128] = {};
  bool html[128] = {};
  EscapeTables() {
    for (int i = 0; i < 0x20; ++i) json[i] = true;
    json['"'] = true;
    json['\\'] = true;
    std::memcpy(html, json, sizeof(json));
    html['&'] = true;
    html['<'] = true;
    html['>'] = true;
  }
};

const EscapeTables& Tables() {
  static const EscapeTables t;
  return t;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (s[i] >= 0x80), 0 when invalid.
std::size_t ValidUTF8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

const base::Error& FloatError(double f) {
  static const base::Error nan("unsupported float value: NaN");
  static const base::Error pos("unsupported float value: +Inf");
  static const base::Error neg("unsupported float value: -Inf");
  if (f != f) return nan;
  return f > 0 ? pos : neg;
}

}  // namespace

void Visitor::BoolStack::pop() {
  if (stack_.empty()) base::Panic("pop from empty stack");
  current = stack_.back();
  stack_.pop_back();
}

Visitor::Visitor(ByteSink& out) : out_(&out), escape_set_(Tables().html) {}

void Visitor::SetEscapeHTML(bool on) { escape_set_ = on ? Tables().html : Tables().json; }

Status Visitor::TryElemNext() {
  if (!in_array_.current) return {};
  if (first_.current) {
    first_.current = false;
    return {};
  }
  return Write(",");
}

Status Visitor::OnObjectStart(std::int64_t, BaseType) {
  if (auto st = TryElemNext(); !st) return st;
  first_.push(true);
  in_array_.push(false);
  return Write("{");
}

Status Visitor::OnArrayStart(std::int64_t, BaseType) {
  if (auto st = TryElemNext(); !st) return st;
  first_.push(true);
  in_array_.push(true);
  return Write("[");
}

Status Visitor::OnObjectFinished() {
  first_.pop();
  in_array_.pop();
  return Write("}");
}

Status Visitor::OnArrayFinished() {
  first_.pop();
  in_array_.pop();
  return Write("]");
}

Status Visitor::OnKeyRef(std::string_view b) {
  if (first_.current) {
    first_.current = false;
  } else if (auto st = Write(","); !st) {
    return st;
  }
  if (auto st = WriteString(b); !st) return st;
  return Write(":");
}

Status Visitor::OnStringRef(std::string_view b) {
  if (auto st = TryElemNext(); !st) return st;
  return WriteString(b);
}

Status Visitor::OnNil() {
  if (auto st = TryElemNext(); !st) return st;
  return Write("null");
}

Status Visitor::OnBool(bool v) {
  if (auto st = TryElemNext(); !st) return st;
  return Write(v ? "true" : "false");
}

Status Visitor::OnIntValue(std::int64_t v) {
  if (auto st = TryElemNext(); !st) return st;
  char* end = scratch_.data() + scratch_.size();
  char* p = end;
  const bool neg = v < 0;
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  return Write(std::string_view(p, static_cast<std::size_t>(end - p)));
}

Status Visitor::OnUintValue(std::uint64_t u) {
  if (auto st = TryElemNext(); !st) return st;
  char* end = scratch_.data() + scratch_.size();
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  return Write(std::string_view(p, static_cast<std::size_t>(end - p)));
}

Status Visitor::OnFloat32(float v) { return OnFloat(static_cast<double>(v), true); }
Status Visitor::OnFloat64(double v) { return OnFloat(v, false); }

Status Visitor::OnFloat(double f, bool is32) {
  if (auto st = TryElemNext(); !st) return st;
  if (!std::isfinite(f)) {
    if (ignore_invalid_float_) return Write("null");
    return base::Unexpected(FloatError(f));
  }
  const std::size_t n = FormatFloat(scratch_.data(), f, is32);
  return Write(std::string_view(scratch_.data(), n));
}

std::size_t FormatFloat(char* out, double f, bool is32) {
  char buf[40];
  const auto r = is32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(f), std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is [-]d[.ddd]e±XX
  const std::size_t epos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::memcpy(out, sci.data(), sci.size());
    return sci.size();
  }
  std::size_t pos = 0;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out[pos++] = '-';
    i = 1;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; i < epos; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  if (exp < 0) {
    out[pos++] = '0';
    out[pos++] = '.';
    for (int z = -1; z > exp; --z) out[pos++] = '0';
    for (std::size_t k = 0; k < nd; ++k) out[pos++] = digits[k];
    return pos;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  for (std::size_t k = 0; k < int_digits; ++k) out[pos++] = k < nd ? digits[k] : '0';
  if (nd > int_digits) {
    out[pos++] = '.';
    for (std::size_t k = int_digits; k < nd; ++k) out[pos++] = digits[k];
  }
  return pos;
}

Status Visitor::WriteString(std::string_view s) {
  if (auto st = Write("\""); !st) return st;
  const bool* esc = escape_set_;
  std::size_t run = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t upto) -> Status {
    if (upto > run) return Write(s.substr(run, upto - run));
    return {};
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!esc[c]) {
        ++i;
        continue;
      }
      if (auto st = flush(i); !st) return st;
      char* e = scratch_.data();
      std::size_t n = 2;
      e[0] = '\\';
      switch (c) {
        case '\t': e[1] = 't'; break;
        case '\n': e[1] = 'n'; break;
        case '\r': e[1] = 'r'; break;
        case '"': e[1] = '"'; break;
        case '\\': e[1] = '\\'; break;
        default:
          e[1] = 'u';
          e[2] = '0';
          e[3] = '0';
          e[4] = kHex[c >> 4];
          e[5] = kHex[c & 0xF];
          n = 6;
      }
      if (auto st = Write(std::string_view(e, n)); !st) return st;
      run = ++i;
      continue;
    }
    const std::size_t len = ValidUTF8(s, i);
    if (len == 0) {
      if (auto st = flush(i); !st) return st;
      if (auto st = Write("\\ufffd"); !st) return st;
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      if (auto st = flush(i); !st) return st;
      const char last = (s[i + 2] & 1) ? '9' : '8';
      const char e[6] = {'\\', 'u', '2', '0', '2', last};
      if (auto st = Write(std::string_view(e, 6)); !st) return st;
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  if (auto st = flush(i); !st) return st;
  return Write("\"");
}

}  // namespace shapewire::json
