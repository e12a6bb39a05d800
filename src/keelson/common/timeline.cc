/*
 * Renders a timeline's stamps as text and holds the tracing switch. Join walks the fixed order
 * rather than the unordered map, so Keys, Values and String list the same stamps in the same
 * positions. Json goes over the map itself and so includes names outside that order.
 */
#include "keelson/common/timeline.h"

#include <atomic>

#include <fmt/format.h>

#include "base/jsontext.h"
#include "base/timefmt.h"

namespace keelson::common {

namespace detail {
std::atomic<bool> g_enable_timeline{false};
}  // namespace detail

namespace {

template <class F>
std::string Join(const Timeline::Stamps& stamps, F&& each) {
  std::string out;
  bool first = true;
  for (std::string_view name : kTimelineOrder) {
    auto it = stamps.find(std::string(name));
    if (it == stamps.end()) continue;
    if (!first) out += ',';
    first = false;
    each(out, name, it->second);
  }
  // Added even when no stamp is present, so an empty timeline gives a lone line feed.
  out += '\n';
  return out;
}

}  // namespace

void SetEnableTimeline(bool on) { detail::g_enable_timeline.store(on, std::memory_order_relaxed); }

std::string Timeline::Keys() const {
  return Join(stamps_, [](std::string& out, std::string_view name, const base::Timestamp&) { out += name; });
}

std::string Timeline::Values() const {
  const base::Timestamp* prev = nullptr;
  return Join(stamps_, [&](std::string& out, std::string_view, const base::Timestamp& t) {
    // Stamps 100, 250 and 240 give 100,150,-10. prev points into stamps_, which nothing changes
    // while Join runs.
    out += std::to_string(prev ? t.unix_nanos - prev->unix_nanos : t.unix_nanos);
    prev = &t;
  });
}

std::string Timeline::String() const {
  return Keys() + Join(stamps_, [](std::string& out, std::string_view, const base::Timestamp& t) {
           const base::CivilTime c = base::ToCivil(t.unix_nanos, t.offset_seconds);
           out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                              c.minute, c.second);
           if (t.offset_seconds == 0) {
             out += 'Z';
           } else {
             const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
             // An offset of -19800 seconds gives -05:30: the sign is taken off first, so the
             // division and remainder work on 19800.
             out += fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
           }
         });
}

std::optional<std::string> Timeline::Json() const {
  base::ValueMap m;
  for (const auto& [k, t] : stamps_) m.emplace(k, base::Value(t));
  auto text = base::ToJSON(base::Value(std::move(m)));
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace keelson::common
