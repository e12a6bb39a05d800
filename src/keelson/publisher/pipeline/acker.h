#pragma once

// Acknowledgement tracking: the per-client trackers that turn queue
// acknowledgements (and events the processing chain filtered out) into the
// client's ACK callbacks, and the pipeline-wide callback worker that reports
// each queue release to the pipeline's handler in one call.

#include "base/inline_any.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/drift/event.h"
#include "keelson/factory/factory.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/pipeline/consumer.h"

namespace keelson::publisher::pipeline {

// (total, acked): total is the number of the client's events now done,
// acknowledged plus passed-over filtered ones; acked the acknowledged queued
// events behind the report (0 for a filtered event reported on its own).
using countFn = std::function<void(int total, int acked)>;
using eventsFn = std::function<void(std::vector<base::InlineAny> data, int acked)>;

class acker {
 public:
  virtual ~acker() = default;
  // n more queued events of the client acknowledged (queue's thread).
  virtual void ackEvents(int n) = 0;
  // False: refused; the client reports the event as dropped. A tracker that
  // keeps the event's private value takes it out: the queued event needs none.
  virtual bool addEvent(drift::Event& event, bool published) = 0;
  // A run of published events in order, already wrapped for the queue, as
  // addEvent of each content would take them; how many were taken before
  // the first refusal. One lock for the run where the tracker can.
  virtual std::size_t addEvents(std::span<Event> events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!addEvent(events[i].content, true)) return i;
    }
    return events.size();
  }
  // The event just added as published was not taken by the queue: it is
  // forgotten as if never added, so no acknowledgement is waited for and its
  // private value is never handed out in another event's place. Called under
  // the client's lock, right after that addEvent.
  virtual void forgetLast() {}
  virtual void close() = 0;
};

// The threads of the gap trackers of one pipeline: each ends once the
// pipeline's ackDone is closed, and the pipeline joins them in Close.
class trackerThreads {
 public:
  ~trackerThreads() { joinAll(); }
  void start(std::function<void()> body);
  void joinAll();

 private:
  struct entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<entry> threads_;
};

// What trackers take from their pipeline.
struct ackContext {
  // Declared before the threads, which use it until they are joined.
  std::unique_ptr<sema> eventSema;
  common::chan::Chan<bool> ackDone{0};
  trackerThreads threads;
};

class emptyACK final : public acker {
 public:
  void ackEvents(int) override {}
  bool addEvent(drift::Event&, bool) override { return true; }
  std::size_t addEvents(std::span<Event> events) override { return events.size(); }
  void close() override {}
};

class countACK final : public acker {
 public:
  explicit countACK(countFn fn) : fn_(std::move(fn)) {}
  void ackEvents(int n) override { fn_(n, n); }
  bool addEvent(drift::Event&, bool) override { return true; }
  std::size_t addEvents(std::span<Event> events) override { return events.size(); }
  void close() override {}

 private:
  countFn fn_;
};

// Counts acknowledged and filtered events in publish order on a thread of
// its own: filtered events that follow a published one are reported with
// that event's acknowledgement; filtered events with nothing outstanding
// ahead of them at once, one by one.
class gapCountACK final : public acker {
 public:
  static std::shared_ptr<gapCountACK> make(ackContext* ctx, countFn fn);
  ~gapCountACK() override = default;

  void ackEvents(int n) override;
  bool addEvent(drift::Event& event, bool published) override;
  std::size_t addEvents(std::span<Event> events) override;
  void forgetLast() override;
  void close() override;

 private:
  struct gapInfo {
    int send = 0;     // published events not yet acknowledged
    int dropped = 0;  // filtered events that follow them
  };
  struct state;

  explicit gapCountACK(std::shared_ptr<state> s) : s_(std::move(s)) {}
  static void run(const std::shared_ptr<state>& s);
  static bool handle(state& s, int n);

  std::shared_ptr<state> s_;
};

// A gap tracker that also holds one unit of the pipeline's event semaphore
// per outstanding event.
class boundGapCountACK final : public acker {
 public:
  boundGapCountACK(ackContext* ctx, countFn fn);
  void ackEvents(int n) override { acker_->ackEvents(n); }
  bool addEvent(drift::Event& event, bool published) override;
  std::size_t addEvents(std::span<Event> events) override;
  // The semaphore is lowered when events are reported; a forgotten event is
  // never reported.
  void forgetLast() override { acker_->forgetLast(); }
  void close() override { acker_->close(); }

 private:
  sema* sema_;
  std::shared_ptr<gapCountACK> acker_;
};

// Keeps each event's private value in publish order and hands out those of
// the done events.
class eventDataACK final : public acker {
 public:
  // inner is made by makeInner with this tracker's onACK.
  eventDataACK(eventsFn fn, const std::function<std::shared_ptr<acker>(countFn)>& makeInner);
  void ackEvents(int n) override { acker_->ackEvents(n); }
  bool addEvent(drift::Event& event, bool published) override;
  std::size_t addEvents(std::span<Event> events) override;
  void forgetLast() override;
  void close() override { acker_->close(); }

 private:
  struct dataState {
    std::mutex mutex;
    std::deque<base::InlineAny> data;
    eventsFn fn;
    void onACK(int total, int acked);
  };

  std::shared_ptr<dataState> s_;
  std::shared_ptr<acker> acker_;
};

// Lets close wait until the client's published events are acknowledged,
// at most waitClose.
class waitACK final : public acker {
 public:
  waitACK(std::shared_ptr<acker> inner, std::chrono::nanoseconds waitClose)
      : acker_(std::move(inner)), waitClose_(waitClose) {}
  void ackEvents(int n) override;
  bool addEvent(drift::Event& event, bool published) override;
  std::size_t addEvents(std::span<Event> events) override;
  void forgetLast() override;
  void close() override;

 private:
  std::shared_ptr<acker> acker_;
  common::chan::Chan<bool> signal_{1};
  std::chrono::nanoseconds waitClose_;
  std::atomic<bool> active_{true};
  std::atomic<std::uint64_t> events_{0};
};

// Refuses events and silences the client's callbacks once closed.
class clientACKer final : public acker {
 public:
  clientACKer() : active_(std::make_shared<std::atomic<bool>>(false)) {}
  void ackEvents(int n) override { acker_->ackEvents(n); }
  bool addEvent(drift::Event& event, bool published) override {
    if (!active_->load()) return false;
    return acker_->addEvent(event, published);
  }
  std::size_t addEvents(std::span<Event> events) override {
    if (!active_->load()) return 0;
    return acker_->addEvents(events);
  }
  void forgetLast() override { acker_->forgetLast(); }
  void close() override {
    active_->store(false);
    acker_->close();
  }
  bool Active() const { return active_->load(); }

  void setACKer(std::shared_ptr<acker> a) { acker_ = std::move(a); }
  void activate() { active_->store(true); }
  // The flag the client's callbacks test; shared so that they need not
  // hold the guard.
  const std::shared_ptr<std::atomic<bool>>& activeFlag() const { return active_; }

 private:
  std::shared_ptr<acker> acker_;
  std::shared_ptr<std::atomic<bool>> active_;
};

// A bound gap tracker when canDrop (the client has a chain), else a count
// tracker.
std::shared_ptr<acker> makeCountACK(ackContext* ctx, bool canDrop, countFn fn);

// Calls fn with the last element of a non-empty list.
std::function<void(const std::vector<base::InlineAny>&)> lastEventACK(std::function<void(const base::InlineAny&)> fn);

class ackBuilder {
 public:
  virtual ~ackBuilder() = default;
  virtual std::shared_ptr<acker> createCountACKer(bool canDrop, std::function<void(int)> fn) = 0;
  virtual std::shared_ptr<acker> createEventACKer(bool canDrop,
                                                  std::function<void(const std::vector<base::InlineAny>&)> fn) = 0;
  virtual std::shared_ptr<acker> createPipelineACKer(bool canDrop) = 0;
};

class pipelineEventCB;

// No pipeline-wide handler.
std::shared_ptr<ackBuilder> newEmptyACKBuilder(ackContext* ctx);
// The handler's ACKCount, fed by the worker's count entry.
std::shared_ptr<ackBuilder> newCountACKBuilder(ackContext* ctx, std::shared_ptr<pipelineEventCB> cb);
// The handler's ACKEvents or ACKLastEvents, fed by the worker's events entry.
std::shared_ptr<ackBuilder> newEventsACKBuilder(ackContext* ctx, std::shared_ptr<pipelineEventCB> cb);

enum class pipelineACKMode : std::uint8_t { noACKMode = 0, countACKMode = 1, eventsACKMode = 2, lastEventsACKMode = 3 };

// The pipeline-wide callback worker: the queue tells it how many events it
// released, each client's tracker then reports its share, and the worker
// reports the whole release to the handler in one call before any tracker
// may report further.
class pipelineEventCB {
 public:
  // Nothing (and no error) when the handler sets no callback; "only one
  // callback can be set" when it sets more than one.
  static base::Result<std::shared_ptr<pipelineEventCB>> make(factory::PipelineACKHandler handler);
  ~pipelineEventCB();

  // wait: the report comes from a tracker's own thread and must not be
  // overtaken by its next one, so it returns only once the whole release
  // has been reported. Reports made on the queue's acknowledgement thread
  // pass wait = false: that thread still has to deliver the other clients'
  // shares of the release, and it cannot run ahead to the next release
  // before the worker has taken it.
  void onCounts(int total, int acked, bool wait);
  void onEvents(std::vector<base::InlineAny> data, int acked, bool wait);
  // Blocks until the worker has taken the count.
  void reportQueueACK(int count);
  // Ends the worker and joins it; afterwards entries return at once.
  void close();

  pipelineACKMode mode() const { return mode_; }

 private:
  struct eventsDataMsg {
    std::vector<base::InlineAny> data;
    int total = 0;
    int acked = 0;
    common::chan::Chan<bool> sig;  // nil for reports with acked 0
  };

  pipelineEventCB(pipelineACKMode mode, factory::PipelineACKHandler handler)
      : mode_(mode), handler_(std::move(handler)) {}
  void pushMsg(eventsDataMsg msg, bool wait);
  void worker();
  // False when done was seen.
  bool collect(int count);
  void report(std::vector<base::InlineAny>& data, int total);

  common::chan::Chan<bool> done_{0};
  common::chan::Chan<int> acks_{0};
  common::chan::Chan<eventsDataMsg> events_{0};
  common::chan::Chan<eventsDataMsg> droppedEvents_{0};
  pipelineACKMode mode_;
  factory::PipelineACKHandler handler_;
  std::thread thread_;
  std::once_flag closeOnce_;
};

}  // namespace keelson::publisher::pipeline
