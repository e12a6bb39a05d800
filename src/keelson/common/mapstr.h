#pragma once

// MapStr is the field map of events, notices and settings documents: a
// shared handle to a base::ValueMap with dotted-key access.
//
// Path rule: a key is at once a literal key and a path of "."-separated
// segments. At every level an entry whose key equals the whole remaining key
// wins; otherwise the key is split at its first "." and the walk descends
// into the nested map under the head. So "a.b.c" finds a literal "a.b.c", or
// "b.c" inside the map at "a", or "c" inside the map at "a" then "b", but
// never "c" inside a map stored under a literal "a.b". The walk slices the
// key and allocates nothing unless it creates maps.
//
// Nested maps are base::Value map handles: copies of a MapStr, and values
// taken out of it, share entries; only Clone() copies. A frozen map (Freeze)
// is never changed: the first write through a MapStr holding one gives the
// MapStr its own copy of each level it writes, so a map published to many
// events (a processor's fields, a client's metadata) goes into each of them
// without a copy.

#include <mutex>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "base/value.h"

namespace keelson::common {

// "key not found": the shared error of every dotted-key look-up; recognise
// it with Is(ErrKeyNotFound()).
const base::Error& ErrKeyNotFound();

// The structured-log side of a map (MarshalLogObject): nested maps open
// objects, every other value goes through AddAny.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddAny(std::string_view key, const base::Value& value) = 0;
  virtual void OpenObject(std::string_view key) = 0;
  virtual void CloseObject() = 0;
};

class MapStr {
 public:
  using Entry = base::ValueMap::Entry;

  // A new, empty map.
  MapStr() : m_(base::ValueMap::Share({})) {}
  // The absent map: look-ups behave as in an empty map; writing into it is
  // a programming error.
  MapStr(std::nullptr_t) {}
  MapStr(std::initializer_list<Entry> entries) : m_(base::ValueMap::Share(base::ValueMap(entries))) {}
  explicit MapStr(base::Ref<base::ValueMap> handle) : m_(std::move(handle)) {}
  explicit MapStr(base::ValueMap entries) : m_(base::ValueMap::Share(std::move(entries))) {}

  bool IsNull() const { return m_ == nullptr; }
  std::size_t Size() const { return m_ ? m_->size() : 0; }
  bool Empty() const { return Size() == 0; }

  // The entries; a programming error on the absent map. Writing: a frozen
  // map is first replaced by this MapStr's own copy.
  const base::ValueMap& Map() const;
  base::ValueMap& Map();
  const base::Ref<base::ValueMap>& Handle() const { return m_; }
  // Publishes the map, and every map and list in it, as never changing
  // again.
  void Freeze() const {
    if (m_) base::Value(m_).Freeze();
  }
  bool Frozen() const { return m_ && m_->frozen(); }
  // The map as a value sharing its entries (null for the absent map).
  base::Value AsValue() const { return base::Value(m_); }
  operator base::Value() const { return AsValue(); }

  // The value at key, sharing nested containers.
  base::Result<base::Value> GetValue(std::string_view key) const;
  // The value at key inside the map itself: no copy, no allocation. The
  // pointer is valid until the map holding it is changed.
  base::Result<const base::Value*> Find(std::string_view key) const;
  // (false, ErrKeyNotFound) when an intermediate segment is absent, false
  // without error when only the last one is.
  base::Result<bool> HasKey(std::string_view key) const;
  // Stores value, creating missing intermediate maps; gives the previous
  // value (null when the key was new). Maps created before a failing segment
  // stay in place. A value no output could encode there is refused first
  // (CheckPut), changing nothing.
  base::Result<base::Value> Put(std::string_view key, base::Value value);
  base::Status Delete(std::string_view key);
  base::Status CopyFieldsTo(MapStr& to, std::string_view key) const;

  // Nested maps are cloned recursively; every other value is shared.
  MapStr Clone() const;
  // Top-level entries of other overwrite this map's; no descent.
  void Update(const MapStr& other);
  // Recursive merge: a nested map of other merges into a nested map here,
  // otherwise other's value (a nested map by its own handle) replaces ours.
  void DeepUpdate(const MapStr& other);
  // A one-level map with dotted keys; empty nested maps leave no key.
  MapStr Flatten() const;

  // Compact JSON with sorted keys, or "Not valid json: <cause>".
  std::string String() const;
  // The same, indented by two spaces per level.
  std::string StringToPrint() const;
  base::Status MarshalLogObject(ObjectEncoder& enc) const;

  base::ValueMap::const_iterator begin() const { return std::as_const(*this).Map().begin(); }
  base::ValueMap::const_iterator end() const { return std::as_const(*this).Map().end(); }

  // Deep equality of the entries; the absent map equals only itself.
  friend bool operator==(const MapStr& a, const MapStr& b);

 private:
  base::Ref<base::ValueMap> m_;
};

// The value as a nested map, sharing it; "expected map but type is %T"
// otherwise.
base::Result<MapStr> toMapStr(const base::Value& v);

// Refuses value at key of root when no output could encode it there
// (base::CheckStorable), its depth counted as the write walk of key would
// store it: a whole key met at a level ends the walk there.
base::Status CheckPut(const base::ValueMap& root, std::string_view key, const base::Value& value);
// The number of maps from m down to the one the write walk of key stores
// in, m counted: missing maps count as the walk would create them, a whole
// key met at a level ends the walk there. With mapTakesValue a map at the
// whole key takes the value one level down (safemapstr::Put).
int LandingDepth(const base::ValueMap* m, std::string_view key, bool mapTakesValue = false);

// The value of a `fields` setting (of an input, of the root, of add_fields)
// as a map, named in errors by where: refused when it is no map, or holds
// what no output encodes.
base::Result<MapStr> FieldsSetting(const base::Value& v, std::string_view where);

// Refuses a `fields` setting merged at the event's root (fields_under_root,
// add_fields with an empty target) that holds "@timestamp": that key is the
// event's time, which no setting can hold. where names the setting.
base::Status CheckRootFieldsSetting(const MapStr& fields, std::string_view where);
// "<where>: @timestamp is the event's time and cannot be set by a setting"
base::Error ErrTimestampSetting(std::string_view where);

// "@timestamp is the event's time and holds no keys": the refusal of a
// write below the event's time, which would otherwise become a field named
// "@timestamp" that no output writes.
const base::Error& ErrTimestampHoldsNoKeys();
// Whether key names a place below the event's time ("@timestamp.<path>").
constexpr bool IsBelowTimestamp(std::string_view key) {
  return key.size() > 10 && key[0] == '@' && key.starts_with("@timestamp.");
}
// Refuses the setting where of a processor naming the key it writes when
// that key lies below "@timestamp"; with prefix the key is a prefix of the
// keys written, so "@timestamp" itself is refused too:
// "<where>: @timestamp is the event's time and holds no keys".
base::Status CheckTargetSetting(std::string_view key, std::string_view where, bool prefix = false);

// Copies the entries of fields into eventFields["fields"] (created when
// absent) or, with underRoot, into eventFields itself.
base::Status MergeFields(MapStr& eventFields, const MapStr& fields, bool underRoot);

// Appends tags to the list at key, or stores them there when the key is
// absent. The list is replaced by an extended copy, so lists shared with
// other events are never changed. A list that would nest past the bound
// where it lands is refused as CheckPut refuses, changing nothing.
base::Status AddTagsWithKey(MapStr& m, std::string_view key, const std::vector<std::string>& tags);
base::Status AddTags(MapStr& m, const std::vector<std::string>& tags);

// What an input's settings add to its events.
struct EventMetadata {
  MapStr fields;
  bool fields_under_root = false;
  std::vector<std::string> tags;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Fields", &EventMetadata::fields),
        base::Field("FieldsUnderRoot", &EventMetadata::fields_under_root).Config("fields_under_root"),
        base::Field("Tags", &EventMetadata::tags),
    };
  }
};

// A map that many owners share and any of them may replace: copies share one
// cell; Set publishes a new immutable box in one step, Get reads the box
// once. A published map is frozen (MapStr::Freeze). (The cell's swap is
// guarded by a tiny lock rather than an atomic shared pointer, which the
// thread checker cannot follow in this standard library.)
class MapStrPointer {
 public:
  MapStrPointer() = default;
  // The absent map when there is no cell.
  MapStr Get() const;
  void Set(MapStr m);

 private:
  friend MapStrPointer NewMapStrPointer(MapStr m);
  struct Cell {
    mutable std::mutex mu;
    std::shared_ptr<const MapStr> box;
  };
  std::shared_ptr<Cell> cell_;
};

MapStrPointer NewMapStrPointer(MapStr m);

}  // namespace keelson::common

template <>
struct base::Formatter<keelson::common::MapStr> {
  static void Format(std::string& out, const FormatSpec& s, const keelson::common::MapStr& m) {
    detail::FormatText(out, s, m.String());
  }
  static std::string TypeName(const keelson::common::MapStr&) { return "common.MapStr"; }
};
