#pragma once

// An in-process publish/subscribe bus for small notices. Delivery is
// synchronous and lossless for subscribers that keep reading: Publish waits
// until every interested listener's queue (capacity 100) has taken the
// notice. A listener that stops releases a publisher blocked on its full
// queue; the notice is then dropped for that listener only.

#include <memory>
#include <string>
#include <vector>

#include "keelson/common/chan/chan.h"
#include "keelson/common/mapstr.h"

namespace keelson::common::bus {

// A notice; subscribers share it and must not change it.
using Event = MapStr;

inline constexpr std::size_t kListenerQueueSize = 100;

class Listener {
 public:
  virtual ~Listener() = default;
  // The listener's queue, the same every time; closed once the listener
  // stopped, after the notices still in it.
  virtual chan::Chan<Event> Events() = 0;
  // Removes the listener from its bus and closes its queue; a second call
  // does nothing.
  virtual void Stop() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Delivers to every interested listener in subscription order.
  virtual void Publish(Event e) = 0;
  // A listener without keys takes every notice; one with keys takes the
  // notices that hold at least one of them as a top-level key (whatever its
  // value, null included). Notices published before are never seen.
  virtual std::shared_ptr<Listener> Subscribe(std::vector<std::string> filter = {}) = 0;
};

std::shared_ptr<Bus> New(std::string name);

}  // namespace keelson::common::bus
