#pragma once

// The view of an event that the pipeline language works on, and an event
// that holds nothing.

#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/drift/event.h"

namespace dsl::model {

// Keys are field paths as the agent's event routes them ("@timestamp",
// "@metadata.x", "@tag_x", dotted field paths).
class Event {
 public:
  virtual ~Event() = default;
  virtual base::Status Delete(std::string_view key) = 0;
  // A missing key is an error; no value is null.
  virtual base::Result<base::Value> GetValue(std::string_view key) const = 0;
  virtual base::Result<bool> HasKey(std::string_view key) const = 0;
  // Gives the previous value.
  virtual base::Result<base::Value> PutValue(std::string_view key, base::Value value) = 0;
};

// The agent's event through the language's view; it refers to the event,
// which must outlive it.
class AgentEvent final : public Event {
 public:
  explicit AgentEvent(keelson::drift::Event& event) : event_(&event) {}

  base::Status Delete(std::string_view key) override { return event_->Delete(key); }
  base::Result<base::Value> GetValue(std::string_view key) const override { return event_->GetValue(key); }
  base::Result<bool> HasKey(std::string_view key) const override { return event_->HasKey(key); }
  base::Result<base::Value> PutValue(std::string_view key, base::Value value) override {
    return event_->PutValue(key, std::move(value));
  }

  keelson::drift::Event& event() const { return *event_; }

 private:
  keelson::drift::Event* event_;
};

// Holds nothing: reads give no value and no error, writes and deletions do
// nothing. Constant map literals are evaluated against it.
class EmptyEvent final : public Event {
 public:
  base::Status Delete(std::string_view) override { return {}; }
  base::Result<base::Value> GetValue(std::string_view) const override { return base::Value(); }
  base::Result<bool> HasKey(std::string_view) const override { return false; }
  base::Result<base::Value> PutValue(std::string_view, base::Value) override { return base::Value(); }
};

}  // namespace dsl::model
