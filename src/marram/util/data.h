#pragma once

// Data: one event and the file state that goes with it, the unit a harvester
// hands to an outlet. An event without fields is a state-only update.

#include <memory>
#include <utility>

#include "keelson/drift/event.h"
#include "marram/input/file/state.h"

namespace marram::util {

class Data {
 public:
  // The state travels in the event's private value, where the outlet hands
  // it on: an item carries no second copy of it.
  keelson::drift::Event Event;

  // An empty state leaves the item without one.
  void SetState(input::file::State s) {
    if (s.IsEmpty()) {
      if (HasState()) Event.private_data.reset();
      return;
    }
    const std::int64_t offset = s.Offset;
    Event.private_data = input::file::EventState{std::make_shared<const input::file::State>(std::move(s)), offset};
  }
  // The state of a run shared with the harvester's other items, at offset.
  void SetState(std::shared_ptr<const input::file::State> base, std::int64_t offset) {
    Event.private_data = input::file::EventState{std::move(base), offset};
  }
  input::file::State GetState() const { return HasState() ? StateRef().Get() : input::file::State{}; }
  input::file::State State() const { return GetState(); }
  const input::file::EventState& StateRef() const {
    static const input::file::EventState kNone;
    const auto* s = base::AnyCast<input::file::EventState>(&Event.private_data);
    return s != nullptr ? *s : kNone;
  }
  bool HasState() const {
    const auto* s = base::AnyCast<input::file::EventState>(&Event.private_data);
    return s != nullptr && s->base != nullptr;
  }
  keelson::drift::Event GetEvent() const { return Event; }
  keelson::common::MapStr GetMetadata() const { return Event.meta; }
  bool HasEvent() const { return !Event.fields.IsNull(); }
};

}  // namespace marram::util
