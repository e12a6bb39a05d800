/*
 * Implements dotted-key access to an event. GetValue and PutValue take "@timestamp" first;
 * otherwise metadataKey sorts the key into whole metadata, a metadata path or a field path, and
 * each accessor switches on that route. Writes to a metadata path go through MutableMeta, which
 * creates an absent map or clones a shared one, so that other events do not see the change.
 */
#include "keelson/drift/event.h"

#include <memory>

#include "base/timefmt.h"
#include "keelson/common/timeline.h"

namespace keelson::drift {

const base::Error& GracefulExit() {
  static const base::Error e("graceful exit");
  return e;
}
const base::Error& ErrValueNotTimestamp() {
  static const base::Error e("value is no timestamp");
  return e;
}
const base::Error& ErrValueNotMapStr() {
  static const base::Error e("value is no map[string]interface{} type");
  return e;
}

namespace {

enum class Route { kField, kWholeMeta, kMetaPath };

// The view points into the caller's key, which must outlive this object.
struct Routed {
  Route route;
  std::string_view view;
  std::string owned;  // the built path of "@tag_" keys
  bool built = false;

  // The path in the metadata or the fields.
  std::string_view path() const { return built ? std::string_view(owned) : view; }
};

// "@tag_x" gives the path "meta_tags.x" and "@metadata.a.b" gives "a.b". "@metadata" and
// "@metadata." both mean the whole map, while "@metadatax" is an ordinary field.
Routed metadataKey(std::string_view key) {
  constexpr std::string_view kTag = "@tag_";
  constexpr std::string_view kMeta = "@metadata";
  if (key.starts_with(kTag)) {
    return {Route::kMetaPath, {}, "meta_tags." + std::string(key.substr(kTag.size())), true};
  }
  if (key.starts_with(kMeta)) {
    if (key.size() == kMeta.size()) return {Route::kWholeMeta, {}, {}};
    if (key[kMeta.size()] == '.') {
      if (key.size() == kMeta.size() + 1) return {Route::kWholeMeta, {}, {}};
      return {Route::kMetaPath, key.substr(kMeta.size() + 1), {}};
    }
  }
  return {Route::kField, key, {}};
}

}  // namespace

base::Result<base::Value> Event::GetValue(std::string_view key) const {
  if (key == "@timestamp") return base::Value(timestamp);
  const Routed r = metadataKey(key);
  switch (r.route) {
    case Route::kWholeMeta: return meta.AsValue();
    case Route::kMetaPath: return meta.GetValue(r.path());
    case Route::kField: break;
  }
  return fields.GetValue(r.path());
}

base::Result<base::Value> Event::PutValue(std::string_view key, base::Value value) {
  if (key == "@timestamp") {
    const std::optional<base::Timestamp> t = value.IfTime();
    if (!t) return base::Unexpected(ErrValueNotTimestamp());
    timestamp = *t;
    return base::Value();
  }
  const Routed r = metadataKey(key);
  switch (r.route) {
    case Route::kWholeMeta: {
      auto handle = value.MapHandle();
      if (!handle) return base::Unexpected(ErrValueNotMapStr());
      // Checked before meta is touched, so a refused value leaves the metadata as it was.
      if (auto st = base::CheckStorable(value, key); !st) return base::Unexpected(std::move(st.error()));
      base::Value old = meta.AsValue();
      meta = common::MapStr(std::move(handle));
      // The flag described the map just replaced; left set, it would cause a needless clone at the
      // next write.
      meta_shared = false;
      return old;
    }
    case Route::kMetaPath: return MutableMeta().Put(r.path(), std::move(value));
    case Route::kField: break;
  }
  // Runs before the map is created, so a refused write leaves absent fields absent.
  if (WritesBelowTimestamp(fields, key)) return base::Unexpected(common::ErrTimestampHoldsNoKeys());
  if (fields.IsNull()) fields = common::MapStr();
  return fields.Put(r.path(), std::move(value));
}

base::Result<bool> Event::HasKey(std::string_view key) const {
  const Routed r = metadataKey(key);
  switch (r.route) {
    case Route::kWholeMeta: return false;
    case Route::kMetaPath:
      // Absent metadata is an answer of false, not an error.
      if (meta.IsNull()) return false;
      return meta.HasKey(r.path());
    case Route::kField: break;
  }
  return fields.HasKey(r.path());
}

base::Status Event::Delete(std::string_view key) {
  const Routed r = metadataKey(key);
  switch (r.route) {
    case Route::kWholeMeta:
      meta = common::MapStr(nullptr);
      meta_shared = false;
      return {};
    case Route::kMetaPath:
      // Returning here keeps a delete from creating an empty map through MutableMeta.
      if (meta.IsNull()) return {};
      return MutableMeta().Delete(r.path());
    case Route::kField: break;
  }
  return fields.Delete(r.path());
}

void Event::SetID(std::string_view id) { MutableMeta().Map().insert_or_assign("id", base::Value(id)); }

// Clears the flag after the clone, so later writes through this event do not copy again.
common::MapStr& Event::MutableMeta() {
  if (meta.IsNull()) {
    meta = common::MapStr();
  } else if (meta_shared) {
    meta = meta.Clone();
  }
  meta_shared = false;
  return meta;
}

void Event::addTimeline(std::string_view stamp) {
  // A stored timeline is never changed: the stamp goes into a copy.
  auto timeline = std::make_shared<common::Timeline>();
  if (!meta.IsNull()) {
    auto it = meta.Map().find(std::string_view("timeline"));
    if (it != meta.Map().end()) {
      // Starts from the existing stamps. If the entry holds another kind of object, the cast gives
      // null and the new timeline starts empty.
      if (const auto* old = dynamic_cast<const common::Timeline*>(it->second.IfObject())) *timeline = *old;
    }
  }
  timeline->Set(stamp, base::NowLocal());
  (void)PutValue("@metadata.timeline", base::Value(std::shared_ptr<const base::Object>(std::move(timeline))));
}

}  // namespace keelson::drift
