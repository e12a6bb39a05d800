#pragma once

// Event: one line or record on its way from an input to the outputs.
//
// One dotted-key syntax reaches all of it: "@timestamp" (in GetValue and
// PutValue only) is the time stamp, which holds no keys below it;
// "@metadata" is the whole metadata map and "@metadata.<path>" a path inside
// it; "@tag_<name>" is the metadata path "meta_tags.<name>"; every other key
// is a path in the fields.

#include "base/inline_any.h"
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/timeline.h"

namespace keelson::drift {

// "graceful exit": start-up code returns it to end the process without an
// error.
const base::Error& GracefulExit();
// "value is no timestamp"
const base::Error& ErrValueNotTimestamp();
// "value is no map[string]interface{} type"
const base::Error& ErrValueNotMapStr();

// Whether a write of key into fields would store below "@timestamp", the
// event's time, which holds no keys (common::ErrTimestampHoldsNoKeys): key
// is "@timestamp.<path>" and fields hold no entry of that whole key, which
// the path rule would take first.
inline bool WritesBelowTimestamp(const common::MapStr& fields, std::string_view key) {
  return common::IsBelowTimestamp(key) && !(!fields.IsNull() && fields.Map().contains(key));
}

struct Event {
  base::Timestamp timestamp;
  // Metadata beside the fields ("id", "timeline", "meta_tags", ...); may be
  // absent.
  common::MapStr meta{nullptr};
  // May be absent; created by the first write.
  common::MapStr fields{nullptr};
  // State of the producing input that travels with the event to its
  // acknowledgement; never encoded.
  base::InlineAny private_data;
  // The event belongs to a time series.
  bool time_series = false;
  // The payload is the raw line in the field "@raw".
  bool text_only = false;
  // The metadata maps are shared with other events (a harvester's events
  // share their file meta): the first write through this event copies them.
  // Writers go through PutValue, Delete, SetID or MutableMeta.
  bool meta_shared = false;

  base::Result<base::Value> GetValue(std::string_view key) const;
  // "@timestamp" takes a time stamp, "@metadata" a map that replaces the
  // metadata (giving the former one); other keys give the previous value.
  // A key below "@timestamp" is refused (WritesBelowTimestamp).
  base::Result<base::Value> PutValue(std::string_view key, base::Value value);
  // "@metadata" itself is never reported present.
  base::Result<bool> HasKey(std::string_view key) const;
  base::Status Delete(std::string_view key);
  // Stores id under the metadata key "id".
  void SetID(std::string_view id);
  // The metadata for writing: created when absent, copied (deeply) when
  // shared.
  common::MapStr& MutableMeta();
  // Stamps the current time under stamp in the metadata's timeline while
  // timeline tracing is enabled.
  void AddTimeline(std::string_view stamp) {
    if (common::EnableTimeline()) addTimeline(stamp);
  }

 private:
  void addTimeline(std::string_view stamp);
};

}  // namespace keelson::drift
