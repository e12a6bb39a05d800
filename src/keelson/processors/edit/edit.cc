/*
 * Writes to an event while keeping notes from which the writes can be undone. Put and Delete sort
 * a key into timestamp, metadata or fields; the path walkers putPath and deletePath then change
 * one entry and note its previous state through push. RollbackTo takes the notes from the last to
 * the first and applies undo to each. The order matters: a note may point into a map that an
 * earlier write brought in, so it has to be undone while that map is still in place.
 */
#include "keelson/processors/edit/edit.h"

#include <new>
#include <utility>

#include "base/format.h"

namespace keelson::processors::edit {

namespace {

base::Error expectedMap(const base::Value& v) { return base::Errorf("expected map but type is %T", v); }

enum class Route { kTimestamp, kWholeMeta, kMetaPath, kField };

// The routing of drift::Event's GetValue and PutValue.
struct Routed {
  Route route;
  std::string_view path;
  std::string built;  // "meta_tags.<name>" of "@tag_" keys
};

Routed route(std::string_view key) {
  constexpr std::string_view kTag = "@tag_";
  constexpr std::string_view kMeta = "@metadata";
  if (key == "@timestamp") return {Route::kTimestamp, {}, {}};
  if (key.starts_with(kTag)) {
    // The path is assembled in built while path stays empty; a view into built could dangle once
    // the struct is moved. As built then holds at least "meta_tags.", callers can tell by
    // built.empty() which of the two to use.
    Routed r{Route::kMetaPath, {}, "meta_tags." + std::string(key.substr(kTag.size()))};
    return r;
  }
  if (key.starts_with(kMeta)) {
    if (key.size() == kMeta.size()) return {Route::kWholeMeta, {}, {}};
    // "@metadata.a" gives the path "a" and "@metadata." means the whole metadata, while
    // "@metadatax" falls through and is an ordinary field.
    if (key[kMeta.size()] == '.') {
      if (key.size() == kMeta.size() + 1) return {Route::kWholeMeta, {}, {}};
      return {Route::kMetaPath, key.substr(kMeta.size() + 1), {}};
    }
  }
  return {Route::kField, key, {}};
}

}  // namespace

bool IsKeyNotFound(const base::Error& e) { return e.Is(common::ErrKeyNotFound()); }

Journal::Journal(drift::Event* event, bool record) : event_(event), record_(record) {}

Journal::~Journal() {
  // A Slot does not destroy its note, so the notes in use are destroyed by hand. Slots from size_
  // on hold no object and must not be touched; overflow_ cleans up after itself.
  const std::size_t n = size_ < kInline ? size_ : kInline;
  for (std::size_t i = 0; i < n; ++i) inline_[i].note.~Note();
}

Journal::Note& Journal::at(std::size_t i) { return i < kInline ? inline_[i].note : overflow_[i - kInline]; }

// The caller must fill the note before the next push, since growing overflow_ can move the notes
// stored there.
Journal::Note& Journal::push() {
  Note* n;
  if (size_ < kInline) {
    n = new (&inline_[size_].note) Note();
  } else {
    n = &overflow_.emplace_back();
  }
  ++size_;
  return *n;
}

// Keys, values and handles are moved out of the note, so a note can be undone only once;
// RollbackTo discards it right after.
void Journal::undo(Note& n) {
  switch (n.op) {
    case Note::Op::kReplaced:
      n.map->insert_or_assign(std::move(n.key), std::move(n.old));
      break;
    case Note::Op::kInserted:
      n.map->erase(n.key.view());
      break;
    case Note::Op::kErased:
      n.map->try_emplace(std::move(n.key), std::move(n.old));
      break;
    case Note::Op::kFields:
      event_->fields = common::MapStr(std::move(n.old_map));
      break;
    case Note::Op::kMeta:
      event_->meta = common::MapStr(std::move(n.old_map));
      event_->meta_shared = n.old_shared;
      break;
    case Note::Op::kTimestamp:
      event_->timestamp = n.old_ts;
      break;
  }
}

void Journal::RollbackTo(std::size_t mark) {
  if (!record_) return;
  // With 8 notes and mark 5, the two in overflow_ are undone first (indexes 7 and 6), then inline
  // slot 5, which leaves size_ at 5.
  while (size_ > mark) {
    --size_;
    if (size_ < kInline) {
      undo(inline_[size_].note);
      inline_[size_].note.~Note();
    } else {
      undo(overflow_.back());
      overflow_.pop_back();
    }
  }
}

base::ValueMap& Journal::fieldsForWrite() {
  // A note of the whole map is needed only when the block itself is about to be replaced. A map
  // that can be written in place has its entries noted one by one by the path walkers.
  if (record_ && (event_->fields.IsNull() || event_->fields.Frozen())) {
    Note& n = push();
    n.op = Note::Op::kFields;
    n.old_map = event_->fields.Handle();
  }
  if (event_->fields.IsNull()) event_->fields = common::MapStr();
  return event_->fields.Map();
}

base::ValueMap& Journal::metaForWrite() {
  // These are the cases in which the event is given another metadata block. The shared flag is
  // noted with the handle, because a roll-back must restore both together.
  if (record_ && (event_->meta.IsNull() || event_->meta_shared || event_->meta.Frozen())) {
    Note& n = push();
    n.op = Note::Op::kMeta;
    n.old_map = event_->meta.Handle();
    n.old_shared = event_->meta_shared;
  }
  return event_->MutableMeta().Map();
}

base::ValueMap* Journal::descend(base::ValueMap* m, base::ValueMap::iterator it) {
  // Asked through as_const so that the question does not itself replace the frozen map; the note
  // must hold the old value before the non-const IfMap below hands out a writable one.
  if (record_ && std::as_const(it->second).IfMap()->frozen()) {
    Note& n = push();
    n.op = Note::Op::kReplaced;
    n.map = m;
    n.key = it->first;
    n.old = it->second;
  }
  return it->second.IfMap();
}

base::Status Journal::putPath(base::ValueMap& root, std::string_view key, base::Value value) {
  // Checked before the first change, so a refused put leaves neither entries nor notes behind.
  if (auto st = common::CheckPut(root, key, value); !st) return st;
  base::ValueMap* m = &root;
  for (;;) {
    // The whole remaining key is tried before it is split, so an existing entry named "a.b" is
    // replaced rather than a map a being entered.
    if (auto it = m->find(key); it != m->end()) {
      if (record_) {
        Note& n = push();
        n.op = Note::Op::kReplaced;
        n.map = m;
        n.key = it->first;
        n.old = std::exchange(it->second, std::move(value));
      } else {
        it->second = std::move(value);
      }
      return {};
    }
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) {
      auto it = m->try_emplace(key, std::move(value)).first;
      if (record_) {
        Note& n = push();
        n.op = Note::Op::kInserted;
        n.map = m;
        n.key = it->first;
      }
      return {};
    }
    const std::string_view head = key.substr(0, dot);
    auto it = m->find(head);
    if (it == m->end()) {
      // Putting "err.raw" into empty fields creates err here and raw on the next pass, with one
      // note each; undoing removes raw first, then err.
      it = m->try_emplace(head, base::Value::Map()).first;
      if (record_) {
        Note& n = push();
        n.op = Note::Op::kInserted;
        n.map = m;
        n.key = it->first;
      }
    } else if (!it->second.IsMap()) {
      // Cannot happen after a map was created on the way, since below a new, empty map every
      // further head is new too.
      return base::Unexpected(expectedMap(it->second));
    }
    m = descend(m, it);
    key = key.substr(dot + 1);
  }
}

base::Status Journal::deletePath(base::ValueMap& root, std::string_view key) {
  base::ValueMap* m = &root;
  for (;;) {
    // As in putPath, an entry whose name contains the dots wins over the nested path.
    if (auto it = m->find(key); it != m->end()) {
      if (record_) {
        Note& n = push();
        n.op = Note::Op::kErased;
        n.map = m;
        n.key = std::move(it->first);
        n.old = std::move(it->second);
      }
      m->erase(it);
      return {};
    }
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return base::Unexpected(common::ErrKeyNotFound());
    auto it = m->find(key.substr(0, dot));
    if (it == m->end()) return base::Unexpected(common::ErrKeyNotFound());
    if (!it->second.IsMap()) return base::Unexpected(expectedMap(it->second));
    // Enclosing maps stay even if the delete empties them; only the entry at the end of the path
    // is removed.
    m = descend(m, it);
    key = key.substr(dot + 1);
  }
}

base::Status Journal::Put(std::string_view key, base::Value value) {
  if (!record_) {
    auto r = event_->PutValue(key, std::move(value));
    if (!r) return base::Unexpected(std::move(r.error()));
    return {};
  }
  Routed r = route(key);
  switch (r.route) {
    case Route::kTimestamp: {
      // The value is checked before push, so a failed put adds no note.
      const std::optional<base::Timestamp> t = value.IfTime();
      if (!t) return base::Unexpected(drift::ErrValueNotTimestamp());
      Note& n = push();
      n.op = Note::Op::kTimestamp;
      n.old_ts = event_->timestamp;
      event_->timestamp = *t;
      return {};
    }
    case Route::kWholeMeta: {
      auto handle = value.MapHandle();
      if (!handle) return base::Unexpected(drift::ErrValueNotMapStr());
      // Also ahead of push: once the note exists, the metadata has to be replaced as well.
      if (auto st = base::CheckStorable(value, key); !st) return st;
      Note& n = push();
      n.op = Note::Op::kMeta;
      n.old_map = event_->meta.Handle();
      n.old_shared = event_->meta_shared;
      event_->meta = common::MapStr(std::move(handle));
      event_->meta_shared = false;
      return {};
    }
    case Route::kMetaPath:
      return putPath(metaForWrite(), r.built.empty() ? r.path : std::string_view(r.built), std::move(value));
    case Route::kField:
      break;
  }
  // Refused before fieldsForWrite, which might otherwise create or copy the field map for a write
  // that does not take place.
  if (drift::WritesBelowTimestamp(event_->fields, r.path)) return base::Unexpected(common::ErrTimestampHoldsNoKeys());
  return putPath(fieldsForWrite(), r.path, std::move(value));
}

base::Status Journal::Delete(std::string_view key) {
  if (!record_) return event_->Delete(key);
  Routed r = route(key);
  switch (r.route) {
    case Route::kWholeMeta: {
      Note& n = push();
      n.op = Note::Op::kMeta;
      n.old_map = event_->meta.Handle();
      n.old_shared = event_->meta_shared;
      // The metadata becomes null rather than an empty map; metaForWrite treats that state as one
      // to note before the next write.
      event_->meta = common::MapStr(nullptr);
      event_->meta_shared = false;
      return {};
    }
    case Route::kMetaPath:
      // Deleting below absent metadata succeeds, whereas the same on absent fields further down
      // reports the key as not found.
      if (event_->meta.IsNull()) return {};
      return deletePath(metaForWrite(), r.built.empty() ? r.path : std::string_view(r.built));
    case Route::kTimestamp:
    case Route::kField:
      break;
  }
  // Checked first because fieldsForWrite would create the missing map just to search it.
  if (event_->fields.IsNull()) return base::Unexpected(common::ErrKeyNotFound());
  return deletePath(fieldsForWrite(), key);
}

base::Status Journal::PutField(std::string_view key, base::Value value) {
  // The time is no field, even by field-map access.
  if (!key.empty() && key[0] == '@' && (key == "@timestamp" || common::IsBelowTimestamp(key))) {
    return Put(key, std::move(value));
  }
  return putPath(fieldsForWrite(), key, std::move(value));
}

base::Status Journal::DeleteField(std::string_view key) {
  if (event_->fields.IsNull()) return base::Unexpected(common::ErrKeyNotFound());
  return deletePath(fieldsForWrite(), key);
}

base::Status Journal::AddTag(std::string_view key, std::string_view tag) {
  const common::MapStr& fields = event_->fields;
  if (fields.IsNull()) return {};  // as AddTagsWithKey: nothing to tag
  {
    auto found = fields.Find(key);
    // A failed look-up is not reported here: for an absent key the put below starts a list of one
    // tag, and a path blocked by something other than a map fails in that put.
    if (found) {
      const base::ValueList* old = (*found)->IfList();
      if (!old) return base::Unexpected(base::Errorf("expected string array by type is %T", **found));
      // The extended list is a new one, so the old value that the put notes stays unchanged for a
      // roll-back.
      base::ValueList list;
      list.reserve(old->size() + 1);
      list.insert(list.end(), old->begin(), old->end());
      list.emplace_back(tag);
      return PutField(key, base::Value(std::move(list)));
    }
  }
  return PutField(key, base::Value(base::ValueList{base::Value(tag)}));
}

}  // namespace keelson::processors::edit
