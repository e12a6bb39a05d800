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
  keelson::drift::Event Event;

  // An empty state leaves the item without one.
  void SetState(input::file::State s) {
    if (s.IsEmpty()) {
      state_ = {};
      return;
    }
    const std::int64_t offset = s.Offset;
    state_ = {std::make_shared<const input::file::State>(std::move(s)), offset};
  }
  // The state of a run shared with the harvester's other items, at offset.
  void SetState(std::shared_ptr<const input::file::State> base, std::int64_t offset) {
    state_ = {std::move(base), offset};
  }
  input::file::State GetState() const { return state_.base ? state_.Get() : input::file::State{}; }
  input::file::State State() const { return GetState(); }
  const input::file::EventState& StateRef() const { return state_; }
  input::file::EventState TakeState() { return std::move(state_); }
  bool HasState() const { return state_.base != nullptr; }
  keelson::drift::Event GetEvent() const { return Event; }
  keelson::common::MapStr GetMetadata() const { return Event.meta; }
  bool HasEvent() const { return !Event.fields.IsNull(); }

 private:
  input::file::EventState state_;
};

}  // namespace marram::util
