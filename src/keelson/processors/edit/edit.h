#pragma once

// What the field-editing processors share: the ignore_missing rule, and an
// undo journal that gives a failed processor "the event as before" back
// without copying the event first.
//
// A Journal routes each write as the event does (event access: "@timestamp",
// "@metadata", "@metadata.<path>", "@tag_<name>", otherwise a path in the
// fields, none below "@timestamp") or into the fields (field-map access),
// with MapStr's path rule, and notes what it replaced, created or removed.
// Rolling back undoes the writes in reverse order, so the event's maps come
// back exactly: entries removed are put back as the same nodes, maps a write
// created disappear, and metadata shared with other events is never written
// (the event gets its own copy, and a roll-back gives the shared map back).
//
// A journal lives on the stack of one Run: processors keep no per-event
// state. Notes sit in an inline buffer first, so a Run that writes a few
// keys allocates nothing for them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"

namespace keelson::processors::edit {

// Whether a failed look-up failed because the key is absent (the only
// failure that ignore_missing passes over).
bool IsKeyNotFound(const base::Error& e);

class Journal {
 public:
  // Without record the journal writes through to the event and keeps no
  // notes; Mark and RollbackTo then do nothing.
  explicit Journal(drift::Event* event, bool record = true);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  drift::Event& Event() const { return *event_; }
  bool Recording() const { return record_; }

  // Event access, with the results and failures of drift::Event's PutValue
  // and Delete.
  base::Status Put(std::string_view key, base::Value value);
  base::Status Delete(std::string_view key);

  // Field-map access: key is a path in the fields (created when absent),
  // except that "@timestamp" and the keys below it are routed as Put
  // routes them, so that no field of that name is made.
  base::Status PutField(std::string_view key, base::Value value);
  base::Status DeleteField(std::string_view key);
  // Appends tag to the list at key in the fields, as common::AddTagsWithKey
  // (the list is replaced by an extended copy).
  base::Status AddTag(std::string_view key, std::string_view tag);

  // The position to roll back to.
  std::size_t Mark() const { return size_; }
  // Undoes every write made after mark, latest first.
  void RollbackTo(std::size_t mark);
  void Rollback() { RollbackTo(0); }

 private:
  // One undone step: what a write replaced, created or removed.
  // Maps are noted by their block, which stays put while the entries in it
  // move; a block replaced by a write is kept alive by the note of that write.
  struct Note {
    enum class Op : std::uint8_t { kReplaced, kInserted, kErased, kFields, kMeta, kTimestamp };
    Op op = Op::kReplaced;
    bool old_shared = false;
    base::ValueMap* map = nullptr;            // kReplaced, kInserted, kErased
    base::Key key;                            // kReplaced, kInserted, kErased
    base::Value old;                          // kReplaced, kErased
    base::Ref<base::ValueMap> old_map;        // kFields, kMeta
    base::Timestamp old_ts;                   // kTimestamp
  };
  union Slot {
    Slot() {}
    ~Slot() {}
    Note note;
  };

  base::Status putPath(base::ValueMap& root, std::string_view key, base::Value value);
  // The nested map of it->second for writing, noting the copy that replaces
  // a frozen one.
  base::ValueMap* descend(base::ValueMap* m, base::ValueMap::iterator it);
  base::Status deletePath(base::ValueMap& root, std::string_view key);
  base::ValueMap& fieldsForWrite();
  base::ValueMap& metaForWrite();
  Note& push();
  Note& at(std::size_t i);
  void undo(Note& n);

  static constexpr std::size_t kInline = 6;

  drift::Event* event_;
  bool record_;
  std::size_t size_ = 0;
  Slot inline_[kInline];
  std::vector<Note> overflow_;
};

}  // namespace keelson::processors::edit
