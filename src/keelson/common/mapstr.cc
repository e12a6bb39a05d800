#include "keelson/common/mapstr.h"

#include <algorithm>

#include "base/jsontext.h"

namespace keelson::common {

using base::Value;
using base::ValueMap;

const base::Error& ErrKeyNotFound() {
  static const base::Error e("key not found");
  return e;
}

namespace {

// Where a dotted key ends up: the map holding the last segment, the segment,
// and the entry when it is present.
struct Found {
  ValueMap* map;
  std::string_view key;
  ValueMap::iterator it;
  bool present() const { return it != map->end(); }
};

const ValueMap& EmptyMap() {
  static const ValueMap empty;
  return empty;
}

base::Error ExpectedMap(const Value& v) {
  return base::Errorf("expected map but type is %T", v);
}

// The read walk: nothing is created or copied.
base::Result<const Value*> mapGet(std::string_view key, const ValueMap* m) {
  for (;;) {
    if (auto it = m->find(key); it != m->end()) return &it->second;
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return static_cast<const Value*>(nullptr);
    auto it = m->find(key.substr(0, dot));
    if (it == m->end()) return base::Unexpected(ErrKeyNotFound());
    m = it->second.IfMap();
    if (m == nullptr) return base::Unexpected(ExpectedMap(it->second));
    key = key.substr(dot + 1);
  }
}

// The write walk: frozen maps on the way are replaced by copies of their
// own, and missing ones created when asked.
base::Result<Found> mapFind(std::string_view key, ValueMap* m, bool createMissing) {
  for (;;) {
    if (auto it = m->find(key); it != m->end()) return Found{m, key, it};
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return Found{m, key, m->end()};
    const std::string_view head = key.substr(0, dot);
    auto it = m->find(head);
    if (it == m->end()) {
      if (!createMissing) return base::Unexpected(ErrKeyNotFound());
      it = m->try_emplace(head, Value::Map()).first;
    } else if (!it->second.IsMap()) {
      return base::Unexpected(ExpectedMap(it->second));
    }
    m = it->second.IfMap();
    key = key.substr(dot + 1);
  }
}

void DeepUpdateMap(ValueMap& dst, const ValueMap& src) {
  for (const auto& [k, v] : src) {
    if (const ValueMap* sub = v.IfMap()) {
      auto it = dst.find(k);
      if (it != dst.end()) {
        if (it->second.IsMap()) {
          if (std::as_const(it->second).IfMap() != sub) DeepUpdateMap(*it->second.IfMap(), *sub);
          continue;
        }
        it->second = v;
        continue;
      }
    }
    dst.insert_or_assign(k, v);
  }
}

ValueMap CloneMap(const ValueMap& src) {
  ValueMap out;
  out.reserve(src.size());
  for (const auto& [k, v] : src) {
    if (const ValueMap* sub = v.IfMap()) {
      out.emplace_hint(out.end(), k, Value(CloneMap(*sub)));
    } else {
      out.emplace_hint(out.end(), k, v);
    }
  }
  return out;
}

void FlattenInto(ValueMap& out, const std::string& prefix, const ValueMap& m) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? std::string(k) : prefix + "." + std::string(k);
    if (const ValueMap* sub = v.IfMap()) {
      FlattenInto(out, key, *sub);
    } else {
      out.insert_or_assign(std::move(key), v);
    }
  }
}

void MarshalMap(ObjectEncoder& enc, const ValueMap& m) {
  for (const auto& [k, v] : m) {
    if (const ValueMap* sub = v.IfMap()) {
      enc.OpenObject(k);
      MarshalMap(enc, *sub);
      enc.CloseObject();
    } else {
      enc.AddAny(k, v);
    }
  }
}

std::string JSONText(const MapStr& m, bool indent) {
  if (m.IsNull()) return "{}";
  auto text = base::ToJSON(m.AsValue(), base::JSONOptions{.indent = indent});
  if (!text) return "Not valid json: " + text.error().Text();
  return std::move(*text);
}

}  // namespace

int LandingDepth(const ValueMap* m, std::string_view key, bool mapTakesValue) {
  for (int depth = 1;; ++depth) {
    if (auto it = m->find(key); it != m->end()) return mapTakesValue && it->second.IsMap() ? depth + 1 : depth;
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return depth;
    auto it = m->find(key.substr(0, dot));
    key = key.substr(dot + 1);
    m = it == m->end() ? nullptr : it->second.IfMap();
    if (m == nullptr) return depth + 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
  }
}

const ValueMap& MapStr::Map() const {
  if (!m_) base::Panic("write into an absent MapStr");
  return *m_;
}

ValueMap& MapStr::Map() {
  if (!m_) base::Panic("write into an absent MapStr");
  return m_.Mutable();
}

base::Result<const Value*> MapStr::Find(std::string_view key) const {
  auto v = mapGet(key, m_ ? m_.get() : &EmptyMap());
  if (!v) return base::Unexpected(std::move(v.error()));
  if (*v == nullptr) return base::Unexpected(ErrKeyNotFound());
  return *v;
}

base::Result<Value> MapStr::GetValue(std::string_view key) const {
  auto v = Find(key);
  if (!v) return base::Unexpected(std::move(v.error()));
  return **v;
}

base::Result<bool> MapStr::HasKey(std::string_view key) const {
  auto v = mapGet(key, m_ ? m_.get() : &EmptyMap());
  if (!v) return base::Unexpected(std::move(v.error()));
  return *v != nullptr;
}

base::Result<Value> MapStr::Put(std::string_view key, Value value) {
  if (auto st = CheckPut(std::as_const(*this).Map(), key, value); !st) return base::Unexpected(std::move(st.error()));
  auto f = mapFind(key, &Map(), true);
  if (!f) return base::Unexpected(std::move(f.error()));
  if (f->present()) return std::exchange(f->it->second, std::move(value));
  f->map->try_emplace(std::string(f->key), std::move(value));
  return Value();
}

base::Status MapStr::Delete(std::string_view key) {
  if (!m_) return base::Unexpected(ErrKeyNotFound());
  auto f = mapFind(key, &Map(), false);
  if (!f) return base::Unexpected(std::move(f.error()));
  if (!f->present()) return base::Unexpected(ErrKeyNotFound());
  f->map->erase(f->it);
  return {};
}

base::Status MapStr::CopyFieldsTo(MapStr& to, std::string_view key) const {
  auto v = GetValue(key);
  if (!v) return base::Unexpected(std::move(v.error()));
  auto put = to.Put(key, std::move(*v));
  if (!put) return base::Unexpected(std::move(put.error()));
  return {};
}

MapStr MapStr::Clone() const {
  if (!m_) return MapStr(nullptr);
  return MapStr(CloneMap(*m_));
}

void MapStr::Update(const MapStr& other) {
  if (other.IsNull() || m_ == other.m_) return;
  ValueMap& dst = Map();
  for (const auto& [k, v] : *other.m_) dst.insert_or_assign(k, v);
}

void MapStr::DeepUpdate(const MapStr& other) {
  if (other.IsNull() || m_ == other.m_) return;
  ValueMap& dst = Map();
  DeepUpdateMap(dst, *other.m_);
}

MapStr MapStr::Flatten() const {
  MapStr out;
  if (m_) FlattenInto(out.Map(), std::string(), *m_);
  return out;
}

std::string MapStr::String() const { return JSONText(*this, false); }
std::string MapStr::StringToPrint() const { return JSONText(*this, true); }

base::Status MapStr::MarshalLogObject(ObjectEncoder& enc) const {
  if (m_) MarshalMap(enc, *m_);
  return {};
}

bool operator==(const MapStr& a, const MapStr& b) {
  if (a.m_ == b.m_) return true;
  if (!a.m_ || !b.m_) return false;
  return *a.m_ == *b.m_;
}

base::Result<MapStr> toMapStr(const Value& v) {
  if (auto h = v.MapHandle()) return MapStr(std::move(h));
  return base::Unexpected(ExpectedMap(v));
}

base::Status CheckPut(const ValueMap& root, std::string_view key, const Value& value) {
  // Every segment a level is the deepest the key can go: exact unless a
  // whole dotted key on the way ends the walk higher.
  const int segments = 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
  auto st = base::CheckStorable(value, key, segments);
  if (st || segments == 1) return st;
  const int depth = LandingDepth(&root, key);
  return depth == segments ? st : base::CheckStorable(value, key, depth);
}

base::Result<MapStr> FieldsSetting(const Value& v, std::string_view where) {
  if (auto st = base::CheckStorable(v, where); !st) return base::Unexpected(std::move(st.error()));
  auto m = toMapStr(v);
  if (!m) return base::Unexpected(base::Error(std::string(where), std::move(m.error())));
  return m;
}

base::Error ErrTimestampSetting(std::string_view where) {
  return base::Errorf("%s: @timestamp is the event's time and cannot be set by a setting", where);
}

const base::Error& ErrTimestampHoldsNoKeys() {
  static const base::Error e("@timestamp is the event's time and holds no keys");
  return e;
}

base::Status CheckTargetSetting(std::string_view key, std::string_view where, bool prefix) {
  if (!IsBelowTimestamp(key) && !(prefix && key == "@timestamp")) return {};
  return base::Unexpected(base::Error(std::string(where), ErrTimestampHoldsNoKeys()));
}

base::Status CheckRootFieldsSetting(const MapStr& fields, std::string_view where) {
  if (fields.IsNull() || !fields.Map().contains("@timestamp")) return {};
  return base::Unexpected(ErrTimestampSetting(std::string(where) + ".@timestamp"));
}

base::Status MergeFields(MapStr& eventFields, const MapStr& fields, bool underRoot) {
  if (eventFields.IsNull() || fields.Empty()) return {};
  ValueMap* target = &eventFields.Map();
  if (!underRoot) {
    auto it = target->find(std::string_view("fields"));
    if (it == target->end()) {
      it = target->try_emplace("fields", Value::Map()).first;
    } else if (!it->second.IsMap()) {
      return base::Unexpected(ExpectedMap(it->second));
    }
    target = it->second.IfMap();
  }
  if (target == fields.Handle().get()) return {};
  for (const auto& [k, v] : fields.Map()) target->insert_or_assign(k, v);
  return {};
}

base::Status AddTagsWithKey(MapStr& m, std::string_view key, const std::vector<std::string>& tags) {
  if (m.IsNull() || tags.empty()) return {};
  // A list of texts nests 1 deep wherever it lands: the key's levels are
  // all there is to check, and only a key near the bound needs the walk.
  if (const int segments = 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
      segments + 1 > base::kMaxValueNesting) {
    if (auto st = base::CheckStorable(Value(), key, LandingDepth(&std::as_const(m).Map(), key) + 1); !st) return st;
  }
  auto f = mapFind(key, &m.Map(), true);
  if (!f) return base::Unexpected(std::move(f.error()));
  if (!f->present()) {
    base::ValueList list(tags.begin(), tags.end());
    f->map->try_emplace(std::string(f->key), Value(std::move(list)));
    return {};
  }
  const base::ValueList* old = std::as_const(f->it->second).IfList();
  if (!old) return base::Unexpected(base::Errorf("expected string array by type is %T", f->it->second));
  base::ValueList list;
  list.reserve(old->size() + tags.size());
  list.insert(list.end(), old->begin(), old->end());
  list.insert(list.end(), tags.begin(), tags.end());
  f->it->second = Value(std::move(list));
  return {};
}

base::Status AddTags(MapStr& m, const std::vector<std::string>& tags) {
  return AddTagsWithKey(m, "tags", tags);
}

MapStrPointer NewMapStrPointer(MapStr m) {
  MapStrPointer p;
  p.cell_ = std::make_shared<MapStrPointer::Cell>();
  m.Freeze();
  p.cell_->box = std::make_shared<const MapStr>(std::move(m));
  return p;
}

MapStr MapStrPointer::Get() const {
  if (!cell_) return MapStr(nullptr);
  std::shared_ptr<const MapStr> box;
  {
    std::lock_guard lock(cell_->mu);
    box = cell_->box;
  }
  return box ? *box : MapStr(nullptr);
}

void MapStrPointer::Set(MapStr m) {
  if (!cell_) base::Panic("MapStrPointer::Set on a pointer without a cell");
  m.Freeze();
  auto box = std::make_shared<const MapStr>(std::move(m));
  std::lock_guard lock(cell_->mu);
  cell_->box.swap(box);
}

}  // namespace keelson::common
