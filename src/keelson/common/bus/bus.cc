/*
 * Publish walks the listeners under a shared lock and sends the event into each interested
 * listener's bounded channel, waiting where one is full. Subscribe and Remove change the list
 * under the exclusive lock, so they wait for deliveries in progress. Stop breaks a blocked
 * delivery through the listener's stop source, then has the bus remove the listener and close its
 * channel.
 */
#include "keelson/common/bus/bus.h"

#include <algorithm>
#include <shared_mutex>
#include <stop_token>

#include "keelson/logp/logp.h"

namespace keelson::common::bus {

namespace {

class BusImpl;

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(std::vector<std::string> filter, std::weak_ptr<BusImpl> bus)
      : filter_(std::move(filter)), channel_(kListenerQueueSize), bus_(std::move(bus)) {}

  chan::Chan<Event> Events() override { return channel_; }
  void Stop() override;

  bool Interested(const Event& e) const {
    if (filter_.empty()) return true;
    // A null event has no keys to match, so it reaches only listeners without a filter.
    if (e.IsNull()) return false;
    return std::any_of(filter_.begin(), filter_.end(),
                       [&](const std::string& k) { return e.Map().contains(k); });
  }

  // Waits for room, or until the listener stops (the notice is then
  // dropped for it).
  void Deliver(const Event& e) { (void)channel_.Send(e, stop_.get_token()); }

 private:
  friend class BusImpl;
  const std::vector<std::string> filter_;
  chan::Chan<Event> channel_;
  // Weak, because the bus holds its listeners by shared_ptr and a strong pointer back would keep
  // both alive forever.
  std::weak_ptr<BusImpl> bus_;
  std::stop_source stop_;
};

class BusImpl final : public Bus, public std::enable_shared_from_this<BusImpl> {
 public:
  explicit BusImpl(std::string name) : name_(std::move(name)) {}

  void Publish(Event e) override {
    if (logp::IsDebug("bus")) logp::Debug("bus", "%s: %+v", name_, base::Value(e.Map()));
    // Held during the sends: other publishers may go on, but a full queue also holds up Subscribe
    // until it is read or its listener stops.
    std::shared_lock lock(mu_);
    for (const auto& l : listeners_) {
      if (l->Interested(e)) l->Deliver(e);
    }
  }

  std::shared_ptr<Listener> Subscribe(std::vector<std::string> filter) override {
    // weak_from_this gives a usable pointer only when a shared_ptr owns the bus, which New
    // ensures.
    auto l = std::make_shared<ListenerImpl>(std::move(filter), weak_from_this());
    std::unique_lock lock(mu_);
    listeners_.push_back(l);
    return l;
  }

  void Remove(ListenerImpl* l) {
    std::unique_lock lock(mu_);
    std::erase_if(listeners_, [&](const auto& p) { return p.get() == l; });
    // Closed under the exclusive lock, when no publisher can be in the middle of a send to this
    // channel.
    l->channel_.Close();
  }

 private:
  std::shared_mutex mu_;
  const std::string name_;
  std::vector<std::shared_ptr<ListenerImpl>> listeners_;
};

void ListenerImpl::Stop() {
  // Raising the signal first wakes a publisher blocked on this queue, which
  // holds the bus lock that the removal needs.
  if (!stop_.request_stop()) return;
  // If the bus is already gone there is no list to leave, and the channel is closed directly.
  if (auto b = bus_.lock()) {
    b->Remove(this);
  } else {
    channel_.Close();
  }
}

}  // namespace

std::shared_ptr<Bus> New(std::string name) { return std::make_shared<BusImpl>(std::move(name)); }

}  // namespace keelson::common::bus
