#pragma once

// Data: one event and the file state that goes with it, the unit a harvester
// hands to an outlet. An event without fields is a state-only update.

#include <utility>

#include "keelson/drift/event.h"
#include "marram/input/file/state.h"

namespace marram::util {

class Data {
 public:
  keelson::drift::Event Event;

  void SetState(input::file::State s) { state_ = std::move(s); }
  input::file::State GetState() const { return state_; }
  const input::file::State& State() const { return state_; }
  bool HasState() const { return !state_.IsEmpty(); }
  keelson::drift::Event GetEvent() const { return Event; }
  keelson::common::MapStr GetMetadata() const { return Event.meta; }
  bool HasEvent() const { return !Event.fields.IsNull(); }

 private:
  input::file::State state_;
};

}  // namespace marram::util
