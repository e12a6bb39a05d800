/*
 * Holds the shared skip errors and the message operations that create absent maps on first write,
 * stamp timelines and build the outgoing event.
 */
#include "keelson/reader/message.h"

#include <memory>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "keelson/common/timeline.h"

namespace keelson::reader {

// One static object per error, so the returned reference stays valid after the call.
const base::Error& ErrLineUnparsable() {
  static const base::Error err("line is unparsable");
  return err;
}
const base::Error& ErrLineFiltered() {
  static const base::Error err("line has been filtered");
  return err;
}
const base::Error& ErrExecLineFilter() {
  static const base::Error err("execute line filter error");
  return err;
}

void Message::AddFields(const common::MapStr& f) {
  if (f.IsNull()) return;
  if (fields.IsNull()) fields = common::MapStr();
  // A key already present is overwritten by the value from f.
  for (const auto& [k, v] : f) fields.Map().insert_or_assign(k, v);
}

base::Status Message::AddFlagsWithKey(std::string_view key, std::initializer_list<std::string_view> flags) {
  if (flags.size() == 0) return {};
  if (fields.IsNull()) fields = common::MapStr();
  return common::AddTagsWithKey(fields, key, std::vector<std::string>(flags.begin(), flags.end()));
}

void Message::addTimeline(std::string_view key) {
  // A stored timeline never changes (events may share it): stamp a copy.
  auto timeline = std::make_shared<common::Timeline>();
  if (!meta.IsNull()) {
    const auto it = meta.Map().find(std::string_view("timeline"));
    if (it != meta.Map().end()) {
      // A "timeline" entry of another type is not copied; the new timeline then replaces it.
      if (const auto* old = dynamic_cast<const common::Timeline*>(it->second.IfObject())) *timeline = *old;
    }
  } else {
    meta = common::MapStr();
  }
  timeline->Set(key, base::NowLocal());
  meta.Map().insert_or_assign("timeline", base::Value(std::shared_ptr<const base::Object>(std::move(timeline))));
}

bool Message::IsEmpty() const {
  // Zero bytes means empty even if content or fields are set; with bytes counted, either one makes
  // the message non-empty.
  if (bytes == 0) return true;
  if (!content.empty()) return false;
  return fields.Empty();
}

drift::Event Message::ToEvent() {
  if (!content.empty()) {
    if (fields.IsNull()) fields = common::MapStr();
    // Replaces an existing "message" field, and writes to this message's own map, which its copies
    // share. With empty content the fields stay as they are, possibly absent.
    fields.Map().insert_or_assign("message", base::Value(std::string_view(content.data(), content.size())));
  }
  drift::Event ev;
  ev.timestamp = ts;
  ev.meta = meta;
  ev.fields = fields;
  ev.private_data = private_data;
  return ev;
}

}  // namespace keelson::reader
