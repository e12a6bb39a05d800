// The text exposition format 0.0.4.

#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "keelson/prom/client.h"

namespace keelson::prom {

namespace {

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
    } else if (const std::size_t len = base::DecodeRune(s, i); len == 0) {
      // One bad byte gives one replacement character: the loop then moves on by a single byte, so
      // "bad\xff" ends in EF BF BD and the text after it is still decoded.
      out += "\xef\xbf\xbd";
    } else {
      // A well-formed sequence is copied whole and skipped by its own length; the continue keeps
      // the one-byte step below from being added to it.
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
}

void AppendFloat(std::string& out, double v) { out += base::FormatFloat(v); }

// An empty le means the line is not a bucket line. le itself is written unescaped, which fits the
// two kinds of text passed here: a formatted number or +Inf.
void AppendLabels(std::string& out, const Metric& m, std::string_view le = {}) {
  // Without labels the braces are left out too, giving "h_sum 3.5".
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
      // The +Inf bucket is not among the stored ones. Its cumulative value is the total count, so
      // this line and _count below print the same number.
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
