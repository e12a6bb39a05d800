#pragma once

// The parts of the in-memory queue shared by the threads that call into it.
// There is no event-loop thread: the loop state (ring buffer or flush
// buffers, event counts, cancelled producers) sits under one mutex and is
// driven by the producers, the consumer and the acknowledgement thread
// themselves. Batches are views of that storage; an acknowledged batch only
// raises its flag, and the acknowledgement thread releases batches strictly
// in hand-out order, calling back outside the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "keelson/logp/logp.h"
#include "keelson/prom/client.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::queue::memqueue::internal {

using Clock = std::chrono::steady_clock;

// One producer with acknowledgement. The queue owns it from the producer's
// creation until the producer is gone and none of its events is held, so
// the callbacks outlive the producer while its events are queued.
struct produceState {
  std::function<void(int)> cb;
  std::function<void(const drift::Event&)> dropCB;
  // Under the queue lock.
  bool cancelled = false;
  bool detached = false;     // the producer is gone
  std::int64_t queued = 0;   // events held: neither released nor removed
  produceState* prev = nullptr;
  produceState* next = nullptr;
  // The acknowledgement thread's: the newest number already reported.
  std::uint32_t lastACK = 0;
};

// Beside every buffered event; no state for producers without
// acknowledgement.
struct clientState {
  std::uint32_t seq = 0;
  produceState* state = nullptr;
};

struct Core;
struct batchBuffer;

enum class ackState : int { batchActive = 0, batchACK = 1 };

// One batch handed out: what the consumer receives and what the
// acknowledgement thread releases. Records are pooled per queue.
class batchRecord final : public queue::Batch {
 public:
  void bind(Core* core) { core_ = core; }

  // Raises the flag and wakes the acknowledgement thread; nothing else.
  void ACK() override;
  std::span<Event> Events() override;

  bool acked() const { return state.load(std::memory_order_acquire) == static_cast<int>(ackState::batchACK); }

  batchRecord* next = nullptr;                 // in a batchList
  std::atomic<batchRecord*> handedNext{nullptr};  // in the hand-out list
  std::atomic<int> state{static_cast<int>(ackState::batchActive)};
  std::uint64_t seq = 0;
  int start = 0;  // first slot in the ring, or first index in the flush buffer
  int count = 0;
  std::span<Event> events;
  std::span<clientState> clients;
  batchBuffer* buffer = nullptr;  // the buffering loop's flush buffer viewed

 private:
  Core* core_ = nullptr;
};

// Singly linked list of batch records, oldest first. Moving leaves the
// source empty.
class batchList {
 public:
  batchList() = default;
  batchList(batchList&& o) noexcept : head_(o.head_), tail_(o.tail_) { o.head_ = o.tail_ = nullptr; }
  batchList& operator=(batchList&& o) noexcept {
    head_ = o.head_;
    tail_ = o.tail_;
    o.head_ = o.tail_ = nullptr;
    return *this;
  }
  batchList(const batchList&) = delete;
  batchList& operator=(const batchList&) = delete;

  void append(batchRecord* c);
  void concat(batchList& other);
  batchRecord* pop();
  batchRecord* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  // Batches, and the sum of their counts.
  std::pair<int, int> count() const;
  void reverse();

 private:
  batchRecord* head_ = nullptr;
  batchRecord* tail_ = nullptr;
};

// The batches handed out, oldest first: appended under the queue lock,
// taken by the acknowledgement thread without it. The record taken last
// stays the list's anchor until the next one is taken, so it must not be
// handed out again before (see Core::releaseAcked).
class handOutList {
 public:
  handOutList() = default;
  handOutList(const handOutList&) = delete;
  handOutList& operator=(const handOutList&) = delete;

  // Under the queue lock.
  void append(batchRecord* c) {
    c->handedNext.store(nullptr, std::memory_order_relaxed);
    tail_->handedNext.store(c, std::memory_order_release);
    tail_ = c;
  }
  // The acknowledgement thread's: the oldest batch not taken yet, or null.
  batchRecord* front() const { return head_->handedNext.load(std::memory_order_acquire); }
  // Takes front(); it becomes the anchor.
  batchRecord* take() {
    batchRecord* c = front();
    anchor_ = c;
    head_ = c;
    return c;
  }
  bool isAnchor(const batchRecord* c) const { return c == anchor_; }

 private:
  batchRecord stub_;
  batchRecord* tail_ = &stub_;
  batchRecord* head_ = &stub_;
  batchRecord* anchor_ = nullptr;
};

// What one release reported to one producer.
struct reported {
  produceState* state;
  int count;
};

// One visited entry of a released range of n events (newest first): the
// producer's callback with every event released since its last one; total
// counts what was reported. Reported producers are appended to out.
void reportACK(const logp::Logger& log, clientState& st, int n, int& total, std::vector<reported>& out);

// What an insert changed for a waiting consumer.
inline constexpr unsigned kOffered = 1;     // a batch can be formed now
inline constexpr unsigned kTimerArmed = 2;  // the flush timer started

// The state of one event loop. Every member runs under the queue lock
// unless it says otherwise.
class eventLoop {
 public:
  virtual ~eventLoop() = default;

  // No room for another event: producers wait.
  virtual bool full() const = 0;
  // Stores the event (moved from); kOffered / kTimerArmed.
  virtual unsigned insert(Event& ev, clientState st) = 0;
  // A batch can be handed out now.
  virtual bool offerable() const = 0;
  // Fills rec with the next batch of at most n events (no limit for
  // n <= 0); only while offerable.
  virtual void take(int n, batchRecord& rec) = 0;
  // Removes the events of st not handed out yet; how many.
  virtual int cancel(const produceState* st) = 0;
  // The flush timer's deadline while it is armed over waiting events.
  virtual std::optional<Clock::time_point> flushDeadline() const { return std::nullopt; }
  // The flush timer fired.
  virtual void flushTimer() {}
  // Without the lock, on the acknowledgement thread: producer callbacks for
  // a released list of n events.
  virtual void processACK(batchList& lst, int n, std::vector<reported>& out) = 0;
  // Without the lock: empties the released slots, so contents are freed
  // outside it; nothing else touches slots of unreleased batches.
  void clearReleased(batchList& lst);
  // Frees the room of a released list of n events.
  virtual void release(batchList& lst, int n) = 0;
  // Closes the files of the events never handed out.
  virtual void closeWaitingFiles(const logp::Logger& log) = 0;
  // Events get the timeline stamps "pipelineEventInserted" and
  // "pipelineEventConsumed" (by their producer and consumer).
  virtual bool timelineStamps() const { return false; }
};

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
  int insert(Event& event, clientState st);
  // The next n events after the reserved ones; start is the first slot.
  void reserve(int n, int& start);
  // Frees the first n events of region A (their slots already emptied).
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

  Event* events() { return events_.data(); }
  clientState* clients() { return clients_.data(); }
  // Events not given out yet: region A after the reserved ones, then region B.
  template <class F>
  void forEachWaiting(F&& f) {
    for (int i = regA_.index + reserved_; i < regA_.index + regA_.size; ++i) f(events_[static_cast<std::size_t>(i)]);
    for (int i = regB_.index; i < regB_.index + regB_.size; ++i) f(events_[static_cast<std::size_t>(i)]);
  }

 private:
  int cancelRegion(region& r, int from, const produceState* st);

  std::vector<Event> events_;
  std::vector<clientState> clients_;
  region regA_, regB_;
  int reserved_ = 0;
};

class directLoop final : public eventLoop {
 public:
  directLoop(const logp::Logger* log, int size) : log_(log), buf_(size) {}

  bool full() const override { return paused_; }
  unsigned insert(Event& ev, clientState st) override;
  bool offerable() const override { return buf_.Avail() > 0; }
  void take(int n, batchRecord& rec) override;
  int cancel(const produceState* st) override;
  void processACK(batchList& lst, int n, std::vector<reported>& out) override;
  void release(batchList& lst, int n) override;
  void closeWaitingFiles(const logp::Logger& log) override;

  ringBuffer& buf() { return buf_; }

 private:
  const logp::Logger* log_;
  ringBuffer buf_;
  // Set by an insert that leaves no slot to insert at next; the count
  // ignores the room before region A while region A reaches the array's
  // end, so that pauses pushes too, until the next release.
  bool paused_ = false;
};

// A flush buffer: fixed storage, so views handed out stay valid while more
// events are appended to a buffer already on offer.
struct batchBuffer {
  std::unique_ptr<Event[]> events;
  std::unique_ptr<clientState[]> clients;
  int cap = 0;
  int size = 0;
  int offset = 0;    // events before it were handed out
  int released = 0;  // handed-out events released
  bool flushed = false;
  bool retired = false;  // no longer on offer nor current
  batchBuffer* next = nullptr;

  int length() const { return size - offset; }
};

class bufferingLoop final : public eventLoop {
 public:
  bufferingLoop(const logp::Logger* log, const std::string& taskID, int maxEvents, int minEvents,
                std::chrono::nanoseconds flushTimeout);

  bool full() const override { return paused_; }
  unsigned insert(Event& ev, clientState st) override;
  bool offerable() const override { return flushHead_ != nullptr; }
  void take(int n, batchRecord& rec) override;
  int cancel(const produceState* st) override;
  std::optional<Clock::time_point> flushDeadline() const override;
  void flushTimer() override;
  void processACK(batchList& lst, int n, std::vector<reported>& out) override;
  void release(batchList& lst, int n) override;
  void closeWaitingFiles(const logp::Logger& log) override;
  bool timelineStamps() const override { return true; }

  bool timerArmed() const { return timerArmed_; }
  std::size_t flushListCount() const { return flushCount_; }
  const batchBuffer& current() const { return *cur_; }
  std::int64_t eventCount() const { return eventCount_; }
  // Buffers made so far, in use or spare.
  std::size_t buffersMade() const { return all_.size(); }

 private:
  batchBuffer* takeBuffer();
  void retire(batchBuffer* b);
  void recycle(batchBuffer* b);
  void newCurrent() { cur_ = takeBuffer(); }
  // Puts b on offer; kOffered when nothing was.
  unsigned flush(batchBuffer* b);
  void updateGauge() { gauge_->Set(static_cast<double>(eventCount_)); }

  const logp::Logger* log_;
  int maxEvents_;
  int minEvents_;
  std::chrono::nanoseconds flushTimeout_;
  prom::Gauge* gauge_;

  batchBuffer* cur_ = nullptr;
  batchBuffer* flushHead_ = nullptr;
  batchBuffer* flushTail_ = nullptr;
  std::size_t flushCount_ = 0;
  batchBuffer* spare_ = nullptr;  // with storage
  std::size_t spareCount_ = 0;
  batchBuffer* bare_ = nullptr;   // without

  // Every buffer made; retired ones stay viewed by their batches until released.
  std::vector<std::unique_ptr<batchBuffer>> all_;
  std::int64_t eventCount_ = 0;
  bool paused_ = false;
  bool timerArmed_ = false;
  Clock::time_point deadline_{};
};

// Wakes the acknowledgement thread; raises coalesce while it is busy.
class wakeSignal {
 public:
  void raise() {
    if (pending_.exchange(true)) return;
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
  // False once stop is requested.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return pending_.load(); })) return false;
    pending_.store(false);
    return true;
  }

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

enum class pushResult { taken, full, dropped, refused };

// What every caller of one queue shares.
struct Core {
  Core(logp::Logger logger, Eventer* eventer) : logger(std::move(logger)), eventer(eventer) {
    reported_.reserve(64);
  }
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A producer state owned by the queue until release (see produceState).
  produceState* newState(std::function<void(int)> cb, std::function<void(const drift::Event&)> dropCB,
                         std::uint32_t lastACK);
  // The producer is gone.
  void detach(produceState* st);

  // One event in. block: wait while full until there is room, open turns
  // false, the queue closes or cancel is requested. dropped: st's producer
  // was cancelled, the caller reports the event to its drop callback.
  pushResult push(Event& ev, clientState st, bool block, const std::atomic<bool>* open, std::stop_token cancel);
  // A run of events in, in order, under one lock while there is room, each
  // waiting as a blocking push does; event i gets number seq + i. The
  // number taken; dropped: st's producer was cancelled before the rest
  // could be stored, and the caller drops them as push's dropped says.
  std::size_t pushAll(std::span<Event> evs, std::uint32_t seq, produceState* st, const std::atomic<bool>* open,
                      std::stop_token cancel, bool& dropped);
  // The next batch; waits while nothing can be offered, until closed (by
  // the consumer's flag or the queue) and then null.
  batchRecord* get(int n, const std::atomic<bool>& closedFlag);
  // A batch if one can be offered now (the flush timer is read at now).
  batchRecord* tryGet(int n, Clock::time_point now);
  // drop: removes st's events not handed out and marks it cancelled.
  // Always wakes blocked producers, so a cancelled one returns.
  int cancel(produceState* st, bool drop);
  // Offers the events waiting for the flush timer now, as if it fired.
  void flush();
  // Wakes every waiting Get.
  void wakeConsumers();
  // Refuses every later call, wakes every waiter and closes the files of the
  // events never handed out.
  void close();

  // The acknowledgement thread "memq-ack".
  void runACK(std::stop_token stop);
  // Releases every run of acknowledged batches at the head of the handed-out
  // list, each with its own OnACK and callbacks, then frees their room under
  // one lock; the number of events released. Stops early once stop is
  // requested. One thread at a time.
  int releaseAcked(std::stop_token stop = {});

  logp::Logger logger;
  Eventer* eventer = nullptr;

  // What every push reads sits on the lock's cache line.
  alignas(64) std::mutex mu;
  bool closed = false;
  int producersWaiting = 0;
  int consumersWaiting = 0;
  int untimedConsumers = 0;  // waiting without a flush deadline
  std::unique_ptr<eventLoop> loop;
  std::condition_variable_any notFull;
  std::condition_variable notEmpty;

  // Raised from output threads: kept off the lock's line.
  alignas(64) wakeSignal wake;

 private:
  batchRecord* takeLocked(int n);
  void unregister(produceState* st);

  handOutList handed_;
  // Released, but still the hand-out list's anchor: pooled once it is not.
  batchRecord* heldBack_ = nullptr;
  std::uint64_t ackSeq_ = 0;
  // Blocks of doubling size: a queue reaching a new number of batches in
  // flight allocates rarely, a warm one never.
  std::vector<std::unique_ptr<batchRecord[]>> recordBlocks_;
  std::size_t records_ = 0;
  std::vector<batchRecord*> freeRecords_;
  produceState* states_ = nullptr;
  // The acknowledgement thread's.
  std::vector<reported> reported_;
  std::vector<produceState*> gone_;
};

// An event of a cancelled producer: logged and handed to its drop callback.
void dropCancelled(const logp::Logger& log, const Event& ev, const clientState& st);

}  // namespace keelson::publisher::queue::memqueue::internal
