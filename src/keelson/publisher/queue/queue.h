#pragma once

// The contract of an event queue between a pipeline's clients and its
// outputs; implemented by the in-memory queue and the spool queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "base/error.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/event.h"

namespace keelson::common {
class Config;
}

namespace keelson::publisher::queue {

struct BufferConfig {
  // Events the queue holds; 0 or less: the queue gives no size.
  int Events = 0;
};

struct ProducerConfig {
  // Told, in order, how many of this producer's events were acknowledged.
  std::function<void(int)> ACK;
  // Told of each event the queue dropped for this producer.
  std::function<void(const drift::Event&)> OnDrop;
  // Cancel removes this producer's events still in the queue.
  bool DropOnCancel = false;
};

class Producer {
 public:
  virtual ~Producer() = default;
  // This producer's events removed from the queue; afterwards it accepts
  // nothing.
  virtual int Cancel() = 0;
  // Blocks while the queue is full; false once the producer or the queue is
  // closed, or cancel is requested while it waits. The event is moved from
  // only when it was taken, so a caller can still report a refused one.
  virtual bool Publish(Event&& event, std::stop_token cancel = {}) = 0;
  // False at once when the queue is full; moved from only when taken.
  virtual bool TryPublish(Event&& event) = 0;
  // Publishes the events in order as Publish would, one after another, and
  // returns how many were taken (moved from); the rest stay as they were,
  // which happens only when the producer or the queue closed or cancel was
  // requested while waiting for room. A queue may take the whole run under
  // one lock.
  virtual std::size_t PublishAll(std::span<Event> events, std::stop_token cancel = {}) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!Publish(std::move(events[i]), cancel)) return i;
    }
    return events.size();
  }
  // Hands out the events the queue holds now without waiting for more or
  // for its flush timer: for a producer that publishes no more until what
  // it published is acknowledged. A queue that never waits does nothing.
  virtual void Flush() {}
};

// A batch handed out by a queue. It stays valid until ACK, which is called
// exactly once when every event is done.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual void ACK() = 0;
  virtual std::span<Event> Events() = 0;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual base::Status Close() = 0;
  // At most n events (no limit for n <= 0); blocks while the queue is empty.
  // base::ErrEOF() once the consumer is closed.
  virtual base::Result<Batch*> Get(int n) = 0;
};

// Told by the queue how many events it released, in order.
class Eventer {
 public:
  virtual ~Eventer() = default;
  virtual void OnACK(int n) = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual queue::BufferConfig BufferConfig() const = 0;
  virtual base::Status Close() = 0;
  virtual std::unique_ptr<queue::Consumer> Consumer() = 0;
  virtual std::unique_ptr<queue::Producer> Producer(ProducerConfig cfg) = 0;
};

// One per queue type: the eventer (may be null; it must outlive the queue),
// the logger and the queue's settings section.
using Factory = base::Result<std::shared_ptr<Queue>> (*)(Eventer* eventer, const logp::Logger* logger,
                                                       const common::Config& settings);

}  // namespace keelson::publisher::queue
