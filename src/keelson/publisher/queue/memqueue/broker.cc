/*
 * Keeps producers' events in a bounded in-memory queue and hands them to consumers in batches.
 * Producers and consumers are thin handles on one shared Core, whose mutex mu guards the loop, the
 * producer states and the record pool; blocked publishers wait on notFull, readers on notEmpty. An
 * event enters the loop through push or pushAll, leaves it in a batch record filled by takeLocked,
 * and counts as queued until the batch is acknowledged and the thread started by Broker::start
 * releases it. Closing refuses new events and wakes the waiters.
 */
#include "keelson/publisher/queue/memqueue/broker.h"

#include "base/io.h"
#include "keelson/common/timeline.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue {

using namespace internal;

namespace internal {

// States left here belong to producers that were destroyed with events still outstanding. A
// producer holds a reference to the Core, so none is alive now and no lock is needed.
Core::~Core() {
  while (states_) unregister(states_);
}

// The Core owns the state; the caller may use the pointer until it calls detach. lastACK is the
// number just before the first event's, so the first acknowledgement counts from there.
produceState* Core::newState(std::function<void(int)> cb, std::function<void(const drift::Event&)> dropCB,
                             std::uint32_t lastACK) {
  auto* st = new produceState;
  st->cb = std::move(cb);
  st->dropCB = std::move(dropCB);
  st->lastACK = lastACK;
  std::lock_guard lock(mu);
  st->next = states_;
  if (states_) states_->prev = st;
  states_ = st;
  return st;
}

// Needs mu held, except in the destructor. It deletes st, so the caller must not touch it
// afterwards.
void Core::unregister(produceState* st) {
  if (st->prev) {
    st->prev->next = st->next;
  } else {
    states_ = st->next;
  }
  if (st->next) st->next->prev = st->prev;
  delete st;
}

// With events outstanding the state has to survive its producer, because their acknowledgement
// still reads it and calls its callback. In that case releaseAcked unregisters it once queued
// reaches 0.
void Core::detach(produceState* st) {
  std::lock_guard lock(mu);
  st->detached = true;
  if (st->queued <= 0) unregister(st);
}

pushResult Core::push(Event& ev, clientState st, bool block, const std::atomic<bool>* open, std::stop_token cancel) {
  std::unique_lock lock(mu);
  if (closed) return pushResult::refused;
  if (st.state && st.state->cancelled) return pushResult::dropped;
  if (loop->full()) {
    if (!block) return pushResult::full;
    ++producersWaiting;
    // room is false when cancel ended the wait. A true result can also mean closing or the
    // producer's own cancel, so both are tested again before inserting.
    const bool room = notFull.wait(lock, cancel, [&] {
      return closed || (open && !open->load(std::memory_order_relaxed)) || !loop->full();
    });
    --producersWaiting;
    if (!room || closed || (open && !open->load(std::memory_order_relaxed))) return pushResult::refused;
  }
  if (st.state) ++st.state->queued;
  const unsigned r = loop->insert(ev, st);
  // An armed timer matters to consumers that sleep without a deadline: they must wake and wait
  // again, this time until the flush is due.
  const bool wake = ((r & kOffered) && consumersWaiting > 0) || ((r & kTimerArmed) && untimedConsumers > 0);
  lock.unlock();
  if (wake) notEmpty.notify_all();
  return pushResult::taken;
}

// Returns the length of the stored prefix. Event i gets number seq + i, so with seq 10 and 3 of 5
// events stored the caller goes on with 13. dropped tells the caller that the producer was
// cancelled and that the rest counts as dropped, not refused.
std::size_t Core::pushAll(std::span<Event> evs, std::uint32_t seq, produceState* st, const std::atomic<bool>* open,
                          std::stop_token cancel, bool& dropped) {
  dropped = false;
  std::size_t i = 0;
  bool wake = false;
  std::unique_lock lock(mu);
  while (i < evs.size()) {
    if (closed || (open && !open->load(std::memory_order_relaxed))) break;
    if (st && st->cancelled) {
      dropped = true;
      break;
    }
    if (loop->full()) {
      // What is stored already can go out while this run waits for room.
      if (wake) notEmpty.notify_all();
      wake = false;
      ++producersWaiting;
      const bool room = notFull.wait(lock, cancel, [&] {
        return closed || (open && !open->load(std::memory_order_relaxed)) || !loop->full();
      });
      --producersWaiting;
      if (!room) break;
      // The wait also ends on closing or on the producer's cancel, so the tests at the top must
      // run again before anything is stored.
      continue;
    }
    if (st) ++st->queued;
    const unsigned r = loop->insert(evs[i], clientState{seq + static_cast<std::uint32_t>(i), st});
    wake = wake || ((r & kOffered) && consumersWaiting > 0) || ((r & kTimerArmed) && untimedConsumers > 0);
    ++i;
  }
  lock.unlock();
  if (wake) notEmpty.notify_all();
  return i;
}

// Needs mu held and a loop that has something to offer; both callers check this first.
batchRecord* Core::takeLocked(int n) {
  if (freeRecords_.empty()) {
    // The pool doubles as it grows: 8, 16, 32 records. Earlier blocks stay where they are, so
    // pointers to their records remain valid.
    const std::size_t block = records_ == 0 ? 8 : records_;
    recordBlocks_.push_back(std::make_unique<batchRecord[]>(block));
    records_ += block;
    // Makes room for every existing record, so that releaseAcked can return them to the pool
    // without allocating.
    freeRecords_.reserve(records_);
    for (std::size_t i = block; i-- > 0;) {
      recordBlocks_.back()[i].bind(this);
      freeRecords_.push_back(&recordBlocks_.back()[i]);
    }
  }
  batchRecord* rec = freeRecords_.back();
  freeRecords_.pop_back();
  loop->take(n, *rec);
  rec->seq = ackSeq_++;
  // Known to the acknowledgement thread before the consumer sees it, so
  // every batch older than an acknowledged one is always there to release.
  handed_.append(rec);
  return rec;
}

// Does not wait for events: an overdue flush is carried out here, and if there is still nothing to
// offer the result is null, as it is after closing.
batchRecord* Core::tryGet(int n, Clock::time_point now) {
  std::lock_guard lock(mu);
  if (closed) return nullptr;
  if (!loop->offerable()) {
    if (auto dl = loop->flushDeadline(); dl && now >= *dl) loop->flushTimer();
    if (!loop->offerable()) return nullptr;
  }
  return takeLocked(n);
}

// Blocks until events are offered. Null means that the queue or this consumer was closed, even if
// events are left in the loop.
batchRecord* Core::get(int n, const std::atomic<bool>& closedFlag) {
  batchRecord* rec = nullptr;
  {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed || closedFlag.load()) return nullptr;
      if (loop->offerable()) break;
      // The consumer's wait is the flush timer.
      const auto dl = loop->flushDeadline();
      if (dl && Clock::now() >= *dl) {
        loop->flushTimer();
        continue;
      }
      ++consumersWaiting;
      if (dl) {
        notEmpty.wait_until(lock, *dl);
      } else {
        // Counted apart so that a push that arms the timer knows whether someone must wake to take
        // up the deadline.
        ++untimedConsumers;
        notEmpty.wait(lock);
        --untimedConsumers;
      }
      --consumersWaiting;
    }
    rec = takeLocked(n);
  }
  if (loop->timelineStamps() && common::EnableTimeline()) {
    for (Event& e : rec->events) e.content.AddTimeline("pipelineEventConsumed");
  }
  return rec;
}

int Core::cancel(produceState* st, bool drop) {
  std::lock_guard lock(mu);
  int removed = 0;
  if (!closed && drop && st) {
    removed = loop->cancel(st);
    st->cancelled = true;
    // Removed events will bring no acknowledgement, so they are taken off here; otherwise queued
    // would not reach 0 and a detached state would stay registered.
    st->queued -= removed;
  }
  // Notified even if no room was made, because a publisher blocked on a full queue has to see that
  // its open flag was cleared.
  if (producersWaiting > 0) notFull.notify_all();
  if (consumersWaiting > 0 && loop->offerable()) notEmpty.notify_all();
  return removed;
}

void Core::flush() {
  std::unique_lock lock(mu);
  if (closed || !loop->flushDeadline()) return;
  loop->flushTimer();
  const bool wake = consumersWaiting > 0 && loop->offerable();
  lock.unlock();
  if (wake) notEmpty.notify_all();
}

// A consumer tests its closed flag and goes to sleep under mu. Taking mu here keeps the
// notification from falling between the two and being lost.
void Core::wakeConsumers() {
  std::lock_guard lock(mu);
  notEmpty.notify_all();
}

// Blocked publishers return refused and waiting consumers null. Events not yet handed out stay
// undelivered, while batches already out can be released until the acknowledgement thread is told
// to stop.
void Core::close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  loop->closeWaitingFiles(logger);
  notFull.notify_all();
  notEmpty.notify_all();
}

}  // namespace internal

namespace {

// Serves producers without an ACK callback: its events carry a null state, which reportACK skips.
class forgetfulProducer final : public queue::Producer {
 public:
  explicit forgetfulProducer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  int Cancel() override {
    if (!open_.exchange(false)) return 0;
    (void)core_->cancel(nullptr, false);
    return 0;
  }
  bool Publish(Event&& event, std::stop_token cancel) override { return publish(event, true, std::move(cancel)); }
  bool TryPublish(Event&& event) override { return publish(event, false, {}); }
  std::size_t PublishAll(std::span<Event> events, std::stop_token cancel) override {
    if (!open_.load(std::memory_order_relaxed)) return 0;
    if (stamp_) {
      for (Event& e : events) e.content.AddTimeline("pipelineEventInserted");
    }
    bool dropped = false;
    return core_->pushAll(events, 0, nullptr, &open_, std::move(cancel), dropped);
  }
  void Flush() override { core_->flush(); }

 private:
  bool publish(Event& event, bool block, std::stop_token cancel) {
    if (!open_.load(std::memory_order_relaxed)) return false;
    if (stamp_) event.content.AddTimeline("pipelineEventInserted");
    const auto r = core_->push(event, clientState{}, block, &open_, std::move(cancel));
    if (r == pushResult::full) core_->logger.Debugf("Dropping event, queue is blocked (seq=%v) ", 0);
    return r == pushResult::taken;
  }

  std::shared_ptr<Core> core_;
  // Reads core_ during construction, so core_ must stay declared before it.
  bool stamp_ = core_->loop->timelineStamps();
  std::atomic<bool> open_{true};
};

// Numbers its events so that acknowledgements can be counted by difference. seq_ has no lock, so
// publishing must come from one thread at a time; Cancel may run on another, as it uses the atomic
// open_ and the Core's mutex.
class ackProducer final : public queue::Producer {
 public:
  ackProducer(std::shared_ptr<Core> core, ProducerConfig cfg, std::uint32_t seq)
      : core_(std::move(core)),
        cancel_(cfg.DropOnCancel),
        seq_(seq),
        state_(core_->newState(std::move(cfg.ACK), std::move(cfg.OnDrop), seq - 1)) {}
  ~ackProducer() override { core_->detach(state_); }
  ackProducer(const ackProducer&) = delete;
  ackProducer& operator=(const ackProducer&) = delete;

  int Cancel() override {
    if (!open_.exchange(false)) return 0;
    return core_->cancel(state_, cancel_);
  }
  bool Publish(Event&& event, std::stop_token cancel) override { return publish(event, true, std::move(cancel)); }
  bool TryPublish(Event&& event) override { return publish(event, false, {}); }
  std::size_t PublishAll(std::span<Event> events, std::stop_token cancel) override {
    if (!open_.load(std::memory_order_relaxed)) return 0;
    if (stamp_) {
      for (Event& e : events) e.content.AddTimeline("pipelineEventInserted");
    }
    bool dropped = false;
    std::size_t taken = core_->pushAll(events, seq_, state_, &open_, std::move(cancel), dropped);
    seq_ += static_cast<std::uint32_t>(taken);
    if (!dropped) return taken;
    // Reached the queue after the producer's cancel: taken and dropped there.
    for (; taken < events.size(); ++taken) dropCancelled(core_->logger, events[taken], clientState{seq_++, state_});
    return taken;
  }
  void Flush() override { core_->flush(); }

 private:
  bool publish(Event& event, bool block, std::stop_token cancel) {
    if (!open_.load(std::memory_order_relaxed)) return false;
    if (stamp_) event.content.AddTimeline("pipelineEventInserted");
    const clientState st{seq_, state_};
    switch (core_->push(event, st, block, &open_, std::move(cancel))) {
      case pushResult::taken:
        ++seq_;
        return true;
      case pushResult::dropped:
        // Reached the queue after its producer's cancel: it was taken and
        // dropped there.
        ++seq_;
        dropCancelled(core_->logger, event, st);
        return true;
      // Full and refused events leave seq_ unchanged: if number 5 is refused, the next event taken
      // is 5 again, so the difference in reportACK has no gaps.
      case pushResult::full:
        core_->logger.Debugf("Dropping event, queue is blocked (seq=%v) ", seq_);
        return false;
      case pushResult::refused:
        return false;
    }
    return false;
  }

  std::shared_ptr<Core> core_;
  bool cancel_;
  std::uint32_t seq_;
  produceState* state_;
  bool stamp_ = core_->loop->timelineStamps();
  std::atomic<bool> open_{true};
};

class consumer final : public queue::Consumer {
 public:
  explicit consumer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Unexpected("already closed");
    core_->wakeConsumers();
    return {};
  }
  // The batch remains the Core's. Its record may be pooled and reused after ACK, so the caller
  // must not use the pointer from then on.
  base::Result<queue::Batch*> Get(int n) override {
    if (closed_.load()) return base::Unexpected(base::ErrEOF());
    batchRecord* rec = core_->get(n, closed_);
    if (!rec) return base::Unexpected(base::ErrEOF());
    return rec;
  }

 private:
  std::shared_ptr<Core> core_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Broker::Broker(const logp::Logger* logger, const Settings& s)
    : core_(std::make_shared<Core>(logger ? *logger : logp::NewLogger("memqueue"), s.eventer)),
      bufSize_(s.Events),
      waitOnClose_(s.WaitOnClose) {
  // Settles the minimum, which then picks the loop. With 100 events, a minimum of 500 and a
  // timeout of one second it becomes 100 and the queue buffers; a minimum of 10 with a zero
  // timeout becomes 1 and the queue is direct.
  int m = s.FlushMinEvents;
  auto timeout = s.FlushTimeout;
  if (m < 1) m = 1;
  if (m > 1 && timeout <= std::chrono::nanoseconds::zero()) {
    m = 1;
    timeout = std::chrono::nanoseconds::zero();
  }
  if (m > s.Events) m = s.Events;
  minEvents_ = m;
  buffering_ = m >= 2;
  if (buffering_) {
    core_->loop = std::make_unique<bufferingLoop>(&core_->logger, s.TaskID, s.Events, m, timeout);
  } else {
    core_->loop = std::make_unique<directLoop>(&core_->logger, s.Events);
  }
}

// The thread gets a bare pointer, which holds because the destructor joins the thread before core_
// is released.
void Broker::start() {
  ackThread_ = std::jthread([core = core_.get()](std::stop_token st) { core->runACK(std::move(st)); });
}

void Broker::join() {
  if (ackThread_.joinable()) ackThread_.join();
}

Broker::~Broker() {
  (void)Close();
  join();
}

// With waitOnClose_ set this returns after the acknowledgement thread has ended, so it must not be
// called from that thread. Later calls do nothing.
base::Status Broker::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  core_->close();
  ackThread_.request_stop();
  if (waitOnClose_) join();
  return {};
}

std::unique_ptr<queue::Consumer> Broker::Consumer() { return std::make_unique<consumer>(core_); }

// Without cfg.ACK the other settings in cfg have no effect.
std::unique_ptr<queue::Producer> Broker::Producer(ProducerConfig cfg) {
  if (!cfg.ACK) return std::make_unique<forgetfulProducer>(core_);
  return std::make_unique<ackProducer>(core_, std::move(cfg), 1);
}

// cfg.ACK must be set, since reportACK calls it without a test. Numbers may wrap: after 4294967295
// comes 0, and the unsigned difference is still 1.
std::unique_ptr<queue::Producer> Broker::ProducerStartingAt(ProducerConfig cfg, std::uint32_t seq) {
  return std::make_unique<ackProducer>(core_, std::move(cfg), seq);
}

std::shared_ptr<Broker> NewBroker(const logp::Logger* logger, const Settings& s) {
  auto b = std::make_shared<Broker>(logger, s);
  b->start();
  return b;
}

// eventer is passed on as a bare pointer and called as batches are released, so it must outlive
// the queue's acknowledgement thread.
base::Result<std::shared_ptr<Broker>> Create(Eventer* eventer, const logp::Logger* logger, const Config& cfg,
                                             std::string taskID) {
  if (auto st = CheckConfig(cfg); !st) return base::Unexpected(st.error());
  Settings s;
  s.TaskID = std::move(taskID);
  s.eventer = eventer;
  s.Events = cfg.Events;
  s.FlushMinEvents = cfg.FlushMinEvents;
  s.FlushTimeout = cfg.FlushTimeout;
  s.PushRequestSize = cfg.PushRequestSize;
  s.WaitOnClose = true;
  return NewBroker(logger ? logger : &logp::L(), s);
}

}  // namespace keelson::publisher::queue::memqueue
