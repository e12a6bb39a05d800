// The text exposition format 0.0.4.

#include <cmath>

#include "base/format.h"
#include "keelson/prom/client.h"

namespace keelson::prom {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Backslash and newline always; the double quote inside label values.
// Bytes that are not UTF-8 become U+FFFD, which readers require.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else if (const std::size_t len = Utf8Len(s, i); len == 0) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
}

void AppendFloat(std::string& out, double v) { out += base::FormatFloat(v); }

void AppendLabels(std::string& out, const Metric& m, std::string_view le = {}) {
  if (m.labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : m.labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

}  // namespace

std::string WriteText(std::span<const MetricFamily> families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += f.type == MetricType::Histogram ? " histogram\n" : " gauge\n";
    for (const auto& m : f.metrics) {
      if (f.type == MetricType::Gauge) {
        out += f.name;
        AppendLabels(out, m);
        out += ' ';
        AppendFloat(out, m.value);
        out += '\n';
        continue;
      }
      for (const auto& b : m.buckets) {
        out += f.name;
        out += "_bucket";
        AppendLabels(out, m, base::FormatFloat(b.upper_bound));
        out += ' ';
        out += std::to_string(b.cumulative_count);
        out += '\n';
      }
      out += f.name;
      out += "_bucket";
      AppendLabels(out, m, "+Inf");
      out += ' ';
      out += std::to_string(m.count);
      out += '\n';
      out += f.name;
      out += "_sum";
      AppendLabels(out, m);
      out += ' ';
      AppendFloat(out, m.sum);
      out += '\n';
      out += f.name;
      out += "_count";
      AppendLabels(out, m);
      out += ' ';
      out += std::to_string(m.count);
      out += '\n';
    }
  }
  return out;
}

}  // namespace keelson::prom
