#pragma once

// The parts of the in-memory queue shared by its threads: the messages
// between producers, consumers and the two loops, the batch records that
// travel to the acknowledgement loop, and the two event loops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "keelson/common/chan/chan.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::queue::memqueue::internal {

namespace chan = common::chan;

// One producer with acknowledgement. cb and dropCB never change; cancelled
// belongs to the event loop, lastACK to the acknowledgement loop.
struct produceState {
  std::function<void(int)> cb;
  std::function<void(const drift::Event&)> dropCB;
  bool cancelled = false;
  std::uint32_t lastACK = 0;
};

// Beside every buffered event. The shared reference keeps a producer's
// callbacks alive while its events are queued, even after it is gone.
struct clientState {
  std::uint32_t seq = 0;
  std::shared_ptr<produceState> state;
};

struct pushRequest {
  Event event;
  std::uint32_t seq = 0;
  std::shared_ptr<produceState> state;
};

struct producerCancelResponse {
  int removed = 0;
};

struct producerCancelRequest {
  std::shared_ptr<produceState> state;
  chan::Chan<producerCancelResponse> resp;  // may be nil
};

class ackChan;

struct getResponse {
  ackChan* ack = nullptr;
};

struct getRequest {
  int sz = 0;
  chan::Chan<getResponse> resp;
};

struct Core;

enum class ackState : int { batchActive = 0, batchACK = 1 };

// One batch given out: the queue batch the consumer receives and the record
// the acknowledgement loop releases. Records are pooled per queue; a batch
// acknowledged early only raises its flag, the loop waits on the oldest.
class ackChan final : public queue::Batch {
 public:
  explicit ackChan(Core* core) : core_(core) {}

  void ACK() override;
  std::span<Event> Events() override;

  ackChan* next = nullptr;
  std::atomic<bool> acked{false};
  std::atomic<int> state{static_cast<int>(ackState::batchActive)};
  std::uint64_t seq = 0;
  int start = 0;
  int count = 0;
  // The events handed out: ring slots of the direct loop, or own below.
  std::span<Event> events;
  // The buffering loop's batches own their events and client states.
  std::vector<Event> ownEvents;
  std::vector<clientState> ownStates;

 private:
  Core* core_;
};

// Singly linked list of batch records, oldest first. Moving leaves the
// source empty, so a list taken over is gone from the one that gave it.
class chanList {
 public:
  chanList() = default;
  chanList(chanList&& o) noexcept : head_(o.head_), tail_(o.tail_) { o.head_ = o.tail_ = nullptr; }
  chanList& operator=(chanList&& o) noexcept {
    head_ = o.head_;
    tail_ = o.tail_;
    o.head_ = o.tail_ = nullptr;
    return *this;
  }
  chanList(const chanList&) = delete;
  chanList& operator=(const chanList&) = delete;

  void append(ackChan* c);
  void concat(chanList& other);
  ackChan* pop();
  ackChan* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  // Batches, and the sum of their counts.
  std::pair<int, int> count() const;
  void reverse();

 private:
  ackChan* head_ = nullptr;
  ackChan* tail_ = nullptr;
};

class ackChanPool {
 public:
  explicit ackChanPool(Core* core) : core_(core) {}
  ackChan* get(std::uint64_t seq, int start, int count);
  void put(ackChan* c);

 private:
  Core* core_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ackChan>> all_;
  std::vector<ackChan*> free_;
};

// What every thread of one queue shares.
struct Core {
  explicit Core(int push_request_size)
      : events(static_cast<std::size_t>(push_request_size)), pool(this) {}

  std::stop_source done;
  logp::Logger logger;
  chan::Chan<pushRequest> events;
  chan::Chan<getRequest> requests{0};
  chan::Chan<producerCancelRequest> pubCancel{5};
  chan::Chan<int> acks{0};
  // Batches given out, in order, not yet taken by the acknowledgement loop.
  // A batch is put here before its consumer can see it, so the loop always
  // knows every batch older than an acknowledged one and releases a run of
  // acknowledged batches together.
  std::mutex givenMu;
  chanList given;
  void schedule(ackChan* c) {
    std::lock_guard lock(givenMu);
    given.append(c);
  }
  chanList takeGiven() {
    std::lock_guard lock(givenMu);
    return std::move(given);
  }
  // Raised by every batch ACK; coalesces while the loop is busy.
  chan::Chan<std::monostate> ackSignal{1};
  Eventer* eventer = nullptr;
  ackChanPool pool;
};

// The common part of both event loops.
class eventLoop {
 public:
  virtual ~eventLoop() = default;
  virtual void run() = 0;
  // On the acknowledgement loop's thread: producer callbacks for a released
  // list of n events.
  virtual void processACK(chanList& lst, int n) = 0;
};

// Pushes waiting behind the one just served are taken in a short run
// before the loop selects again, so a busy queue pays for one select per
// run instead of one per event.
inline constexpr int kPushRun = 64;

// One visited entry of a released range of n events (newest first): the
// producer's callback with every event released since its last one; total
// counts what was reported.
void reportACK(Core& core, clientState& st, int n, int& total);
// An event of a cancelled producer: logged and handed to its drop callback.
void dropCancelled(Core& core, pushRequest& req);

struct region {
  int index = 0;
  int size = 0;
};

// Ring of slots with two regions: events are given out from region A;
// region B fills from slot 0 once region A has reached the array's end.
class ringBuffer {
 public:
  explicit ringBuffer(int size) : events_(static_cast<std::size_t>(size)), clients_(static_cast<std::size_t>(size)) {}

  // Stores the event; the free slots left for the next insert.
  int insert(Event event, clientState st);
  // The next n events after the reserved ones, as a view of the slots.
  std::span<Event> reserve(int n, int& start);
  // Frees the first n events of region A.
  void ack(int n);
  // Removes the unreserved events of st's producer; how many.
  int cancel(const produceState* st);

  int Avail() const { return regA_.size - reserved_; }
  bool Full() const;
  bool Empty() const { return regA_.size == reserved_; }
  int TotalAvail() const { return regA_.size + regB_.size - reserved_; }
  std::pair<int, int> RegionSizes() const { return {regA_.size, regB_.size}; }
  bool RegionBActive() const { return regB_.size > 0; }
  int Size() const { return static_cast<int>(events_.size()); }
  int Reserved() const { return reserved_; }
  region RegA() const { return regA_; }

  std::vector<clientState>& clients() { return clients_; }
  // Events not given out yet: region A after the reserved ones, then region B.
  void forEachWaiting(const std::function<void(Event&)>& f);

 private:
  int cancelRegion(region& r, int from, const produceState* st);

  std::vector<Event> events_;
  std::vector<clientState> clients_;
  region regA_, regB_;
  int reserved_ = 0;
};

// A select whose nil cases follow a bit mask; one select is built per mask
// actually used and kept, so a warm loop allocates nothing per pass.
template <std::size_t Bits>
class maskedSelect {
 public:
  template <class Build>
  chan::Select& get(unsigned mask, Build&& build) {
    auto& s = sels_[mask];
    if (!s) {
      s.emplace();
      build(*s, mask);
    }
    return *s;
  }
  void reset() {
    for (auto& s : sels_) s.reset();
  }

 private:
  std::optional<chan::Select> sels_[1u << Bits];
};

class directEventLoop final : public eventLoop {
 public:
  directEventLoop(std::shared_ptr<Core> core, int size);
  void run() override;
  void processACK(chanList& lst, int n) override;

  // One message each; the loop's thread only (tests call them directly).
  void handleInsert(pushRequest& req);
  void handleGetRequest(getRequest& req);
  void handleCancel(producerCancelRequest& req);
  void handleACK(int n);
  void drainPushes() {
    for (int i = 0; i < kPushRun && pushActive_; ++i) {
      auto r = core_->events.TryRecv();
      if (!r) return;
      handleInsert(*r.value);
    }
  }
  // Closes the files of the events never given out.
  void shutdown();

  ringBuffer& buf() { return buf_; }
  bool pushActive() const { return pushActive_; }
  bool getActive() const { return buf_.Avail() > 0; }

 private:
  std::shared_ptr<Core> core_;
  ringBuffer buf_;
  bool pushActive_ = true;
  std::uint64_t ackSeq_ = 0;
};

struct batchBuffer {
  bool flushed = false;
  std::vector<Event> events;
  std::vector<clientState> clients;
  std::size_t offset = 0;  // events before it were given out

  std::size_t length() const { return events.size() - offset; }
  void reset(std::size_t room);
};

class bufferingEventLoop final : public eventLoop {
 public:
  bufferingEventLoop(std::shared_ptr<Core> core, std::string taskID, int maxEvents, int minEvents,
                     std::chrono::nanoseconds flushTimeout);
  void run() override;
  void processACK(chanList& lst, int n) override;

  void handleInsert(pushRequest& req);
  void handleTimer();
  void handleGetRequest(getRequest& req);
  void handleCancel(producerCancelRequest& req);
  void handleACK(int n);
  void drainPushes() {
    for (int i = 0; i < kPushRun && pushActive_; ++i) {
      auto r = core_->events.TryRecv();
      if (!r) return;
      handleInsert(*r.value);
    }
  }
  void shutdown();

  // Every 10 s until the queue closes: the size gauge.
  void collectMetrics(std::stop_token st, std::chrono::nanoseconds period);

  bool pushActive() const { return pushActive_; }
  bool getActive() const { return !flushList_.empty(); }
  bool timerArmed() const { return timerArmed_; }
  std::size_t flushListCount() const { return flushList_.size(); }
  const batchBuffer& current() const { return *buf_; }
  std::int64_t eventCount() const { return eventCount_.load(); }

 private:
  void newCurrent();
  void flushBuffer(batchBuffer* b);
  void startFlushTimer();
  void stopFlushTimer() { timerArmed_ = false; }
  std::unique_ptr<batchBuffer> takeBuffer();
  void recycle(std::unique_ptr<batchBuffer> b);

  std::shared_ptr<Core> core_;
  std::string taskID_;
  int maxEvents_;
  int minEvents_;
  std::chrono::nanoseconds flushTimeout_;

  // The current buffer: owned here until flushed, then by the flush list.
  batchBuffer* buf_ = nullptr;
  std::unique_ptr<batchBuffer> unflushed_;
  std::deque<std::unique_ptr<batchBuffer>> flushList_;
  std::vector<std::unique_ptr<batchBuffer>> spare_;
  std::atomic<std::int64_t> eventCount_{0};
  bool pushActive_ = true;
  bool timerArmed_ = false;
  chan::Clock::time_point deadline_{};
  std::uint64_t ackSeq_ = 0;
};

class ackLoop {
 public:
  ackLoop(std::shared_ptr<Core> core, eventLoop* loop) : core_(std::move(core)), loop_(loop) {}
  void run();
  int handleBatchSig();
  chanList collectAcked();

 private:
  std::shared_ptr<Core> core_;
  eventLoop* loop_;
  chanList lst_;
};

}  // namespace keelson::publisher::queue::memqueue::internal
