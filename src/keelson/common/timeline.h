#pragma once

// Per-event latency stamps. While tracing is enabled, components stamp the
// current time under fixed names into an event's metadata ("timeline"); the
// output statistics render the stamps in the fixed order below.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/value.h"

namespace keelson::common {

// The reporting order; other names may be stored but are never reported.
inline constexpr std::array<std::string_view, 14> kTimelineOrder = {
    "lineReader",
    "multiLineFirstLine",
    "limitReader",
    "harvesterRun",
    "pipelineClientBeforeProcessor",
    "pipelineClientAfterProcessor",
    "pipelineClientPublished",
    "pipelineEventInserted",
    "pipelineEventConsumed",
    "beforeOutputPublish",
    "beforeParseLogRecord",
    "afterParseLogRecord",
    "beforeSinkLogRecord",
    "afterSinkLogRecord",
};

// Stored in event metadata as an opaque object: it is never descended into,
// and a new timeline replaces the old one on every stamp, so a stored
// timeline never changes.
class Timeline : public base::Object {
 public:
  using Stamps = std::unordered_map<std::string, base::Timestamp>;

  Timeline() = default;
  explicit Timeline(Stamps stamps) : stamps_(std::move(stamps)) {}

  const Stamps& stamps() const { return stamps_; }
  void Set(std::string_view name, base::Timestamp t) { stamps_.insert_or_assign(std::string(name), t); }

  // The present names, joined by "," and ended by "\n".
  std::string Keys() const;
  // The first present stamp in nanoseconds since the epoch, each later one as
  // the signed nanoseconds since the previous present stamp; "," and "\n".
  std::string Values() const;
  // Keys(), then the present stamps as 2024-03-05T07:08:09+08:00 (or ...Z in UTC).
  std::string String() const;

  std::string TypeName() const override { return "common.Timeline"; }
  std::optional<std::string> Json() const override;

 private:
  Stamps stamps_;
};

// The process-wide switch of timeline tracing, off by default; the command
// line sets it before events flow.
namespace detail {
extern std::atomic<bool> g_enable_timeline;
}
// Asked several times per event: one relaxed load, inlined.
inline bool EnableTimeline() { return detail::g_enable_timeline.load(std::memory_order_relaxed); }
void SetEnableTimeline(bool on);

}  // namespace keelson::common
