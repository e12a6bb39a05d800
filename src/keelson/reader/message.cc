#include "keelson/reader/message.h"

#include "base/format.h"
#include "base/timefmt.h"

namespace keelson::reader {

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

std::atomic<bool>& EnableTimeline() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

void Message::AddFields(const std::shared_ptr<base::ValueMap>& f) {
  if (!f) return;
  if (!fields) fields = std::make_shared<base::ValueMap>();
  for (const auto& [k, v] : *f) (*fields)[k] = v;
}

base::Status Message::AddFlagsWithKey(std::string_view key, std::initializer_list<std::string_view> flags) {
  if (flags.size() == 0) return {};
  if (!fields) fields = std::make_shared<base::ValueMap>();
  return AddTagsWithKey(*fields, key, flags);
}

void Message::AddTimeline(std::string_view key) {
  if (!EnableTimeline().load(std::memory_order_relaxed)) return;
  if (!meta) meta = std::make_shared<base::ValueMap>();
  base::Value& tl = (*meta)["timeline"];
  if (!tl.IsMap()) tl = base::Value::Map();
  tl.AsMap()[std::string(key)] = base::NowLocal();
}

bool Message::IsEmpty() const {
  if (bytes == 0) return true;
  if (!content.empty()) return false;
  return !fields || fields->empty();
}

base::Status AddTagsWithKey(base::ValueMap& fields, std::string_view key,
                            std::initializer_list<std::string_view> tags) {
  if (tags.size() == 0) return {};
  base::ValueMap* m = &fields;
  for (;;) {
    if (m->find(key) != m->end()) break;
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) break;
    base::Value& next = (*m)[std::string(key.substr(0, dot))];
    if (next.IsNull()) next = base::Value::Map();
    if (!next.IsMap()) return base::Unexpected(base::Errorf("expected map but type is %T", next));
    m = &next.AsMap();
    key = key.substr(dot + 1);
  }
  const auto it = m->find(key);
  if (it == m->end()) {
    base::ValueList list;
    for (std::string_view t : tags) list.emplace_back(t);
    m->emplace(std::string(key), base::Value(std::move(list)));
    return {};
  }
  base::Value& v = it->second;
  if (!v.IsList()) return base::Unexpected(base::Errorf("expected string array by type is %T", v));
  for (std::string_view t : tags) v.AsList().emplace_back(t);
  return {};
}

}  // namespace keelson::reader
