/*
 * Turns a timestamp into its fixed UTC text and back. Both text forms come from the same
 * formatter, while UnmarshalJSON strips the quotes and leaves the rest to ParseTimeLayout, which
 * checks the shape first, then the ranges, and then computes.
 */
#include "keelson/common/time.h"

#include <chrono>

#include "base/format.h"
#include "base/timefmt.h"

namespace keelson::common {

std::string Time::MarshalJSON() const {
  std::string out(1, '"');
  out.append(base::FormatUTCMillis(t_));
  out.push_back('"');
  return out;
}

std::string Time::String() const { return base::FormatUTCMillis(t_); }

base::Status Time::UnmarshalJSON(std::string_view data) {
  // The size check also turns away a lone quote, which would be both front and back.
  if (data.size() < 2 || data.front() != '"' || data.back() != '"') {
    return base::Unexpected("Not quoted");
  }
  auto t = ParseTimeLayout(data.substr(1, data.size() - 2));
  if (!t) return base::Unexpected(std::move(t.error()));
  // Reached only after a full parse, so a failed one leaves the old time in place.
  t_ = *t;
  return {};
}

base::Result<base::Timestamp> ParseTimeLayout(std::string_view text) {
  // Positions of the digits in "YYYY-MM-DDTHH:MM:SS.mmmZ".
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd.dddZ";
  auto bad = [&] {
    return base::Unexpected(base::Sprintf(
        "parsing time %s: expected the layout YYYY-MM-DDTHH:MM:SS.mmmZ", base::Quote(text)));
  };
  if (text.size() != kLayout.size()) return bad();
  for (std::size_t i = 0; i < kLayout.size(); ++i) {
    const char c = text[i];
    if (kLayout[i] == 'd' ? (c < '0' || c > '9') : c != kLayout[i]) return bad();
  }
  auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[pos + i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  const int hh = num(11, 2), mm = num(14, 2), ss = num(17, 2), ms = num(20, 3);
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. A leap
  // second, written as :60, is refused.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) {
    return base::Unexpected(base::Sprintf("parsing time %s: value out of range", base::Quote(text)));
  }
  // For example, 1970-01-02T00:00:00.500Z is 1 day plus 500 ms, which gives 86400500000000
  // nanoseconds.
  const auto tp = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
  return base::Timestamp{duration_cast<nanoseconds>(tp.time_since_epoch()).count(), 0};
}

}  // namespace keelson::common
