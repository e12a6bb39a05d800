/*
 * Turns a date written in a letter layout into a UTC timestamp, and holds the log input's
 * process-wide objects: default settings, named layouts, error values and counters. Each of those
 * objects is a function-local static, built on the first call and handed to later callers as the
 * same const reference. The parser keeps no state between calls.
 */
#include "marram/input/log/config.h"

#include <chrono>

#include "base/format.h"
#include "keelson/monitoring/registry.h"

namespace marram::input::log {

const config& defaultConfig() {
  static const config c;
  return c;
}

// Each name maps to the identical layout, so a lookup mainly decides which names are accepted. The
// transparent comparator lets callers search with a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& layoutMap() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"yyyy-MM-dd-HH", "yyyy-MM-dd-HH"}, {"yyyy_MM_dd_HH", "yyyy_MM_dd_HH"}, {"yyyy-MM-dd_HH", "yyyy-MM-dd_HH"},
      {"yyyyMMddHH", "yyyyMMddHH"},       {"yyyy-MM-dd", "yyyy-MM-dd"},       {"yyyy_MM_dd", "yyyy_MM_dd"},
      {"yyyyMMdd", "yyyyMMdd"},
  };
  return m;
}

// Walks layout with l and text with t. For "yyyyMMddHH" and "2024030513" the fields are 2024, 3, 5
// and 13, giving 1709596800 + 46800 seconds. Fields the layout lacks keep their 1970-01-01
// 00:00:00 start values.
base::Result<base::Timestamp> ParseDateLayout(std::string_view layout, std::string_view text) {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::size_t t = 0;
  // Reads exactly width digits at t, without sign or padding. Both t and out change only on
  // success.
  auto number = [&](std::size_t width, int& out, int lo, int hi, std::string_view what) -> base::Status {
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      if (t + k >= text.size() || text[t + k] < '0' || text[t + k] > '9') {
        return base::Unexpected(base::Errorf("parsing time %q as %q: cannot parse %s", text, layout, what));
      }
      v = v * 10 + (text[t + k] - '0');
    }
    if (v < lo || v > hi) return base::Unexpected(base::Errorf("parsing time %q: %s out of range", text, what));
    t += width;
    out = v;
    return {};
  };
  for (std::size_t l = 0; l < layout.size();) {
    const std::string_view rest = layout.substr(l);
    base::Status st;
    if (rest.starts_with("yyyy")) {
      st = number(4, year, 0, 9999, "year");
      l += 4;
    } else if (rest.starts_with("MM")) {
      st = number(2, month, 1, 12, "month");
      l += 2;
    } else if (rest.starts_with("dd")) {
      st = number(2, day, 1, 31, "day");
      l += 2;
    } else if (rest.starts_with("HH")) {
      st = number(2, hour, 0, 23, "hour");
      l += 2;
    } else if (rest.starts_with("mm")) {
      st = number(2, minute, 0, 59, "minute");
      l += 2;
    } else if (rest.starts_with("ss")) {
      st = number(2, second, 0, 59, "second");
      l += 2;
    } else {
      // A literal must match byte for byte, and text that has run out fails here as well.
      if (t >= text.size() || text[t] != layout[l]) {
        return base::Unexpected(base::Errorf("parsing time %q as %q: cannot parse %q", text, layout,
                                             std::string(text.substr(std::min(t, text.size())))));
      }
      ++t;
      ++l;
    }
    if (!st) return base::Unexpected(st.error());
  }
  if (t != text.size()) {
    return base::Unexpected(base::Errorf("parsing time %q: extra text: %q", text, std::string(text.substr(t))));
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // The field check admits days 1 to 31 for each month; this one knows month lengths, so
  // 2024-02-30 is refused here.
  if (!ymd.ok()) return base::Unexpected(base::Errorf("parsing time %q: day out of range", text));
  const auto secs = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
  return base::Timestamp{duration_cast<nanoseconds>(secs).count(), 0};
}

// Each error lives in one static object, which keeps its identity stable for callers that compare
// against it.
#define SKERRY_LOG_ERROR(name, text)  \
  const base::Error& name() {         \
    static const base::Error e(text); \
    return e;                         \
  }
SKERRY_LOG_ERROR(ErrFileTruncate, "detected file being truncated")
SKERRY_LOG_ERROR(ErrNotFindNL, "can not find new line")
SKERRY_LOG_ERROR(ErrRenamed, "file was renamed")
SKERRY_LOG_ERROR(ErrRemoved, "file was removed")
SKERRY_LOG_ERROR(ErrInactive, "file inactive")
SKERRY_LOG_ERROR(ErrClosed, "reader closed")
#undef SKERRY_LOG_ERROR

const Metrics& metrics() {
  // The lambda runs under the language's guard for static initialisation, so concurrent first
  // calls still register the counters once.
  static const Metrics m = [] {
    namespace mon = keelson::monitoring;
    Metrics out;
    out.filesRenamed = mon::NewInt(nullptr, "marram.input.log.files.renamed");
    out.filesTruncated = mon::NewInt(nullptr, "marram.input.log.files.truncated");
    out.harvesterSkipped = mon::NewInt(nullptr, "marram.harvester.skipped");
    auto reg = mon::Default().GetOrNewRegistry("skerry.harvester");
    out.harvesterStarted = mon::NewInt(reg.get(), "started");
    out.harvesterClosed = mon::NewInt(reg.get(), "closed");
    out.harvesterRunning = mon::NewInt(reg.get(), "running");
    out.harvesterOpenFiles = mon::NewInt(reg.get(), "open_files");
    return out;
  }();
  return m;
}

}  // namespace marram::input::log
