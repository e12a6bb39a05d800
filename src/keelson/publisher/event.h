#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "keelson/drift/event.h"

namespace keelson::publisher {

using EventFlags = std::uint8_t;
// Marks guaranteed delivery.
inline constexpr EventFlags GuaranteedSend = 1;

// An event in the publisher's queue.
struct Event {
  drift::Event content;
  EventFlags flags = 0;

  bool Guaranteed() const { return (flags & GuaranteedSend) != 0; }
};

// What an output client receives with each batch; the pipeline makes it and
// gives the operations their meaning.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual void ACK() = 0;
  virtual void Cancelled() = 0;
  virtual void CancelledEvents(std::vector<Event> events) = 0;
  virtual void Drop() = 0;
  virtual std::span<Event> Events() = 0;
  virtual void FreeFD() = 0;
  virtual void Retry() = 0;
  virtual void RetryEvents(std::vector<Event> events) = 0;
};

}  // namespace keelson::publisher
