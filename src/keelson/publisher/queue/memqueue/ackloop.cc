/*
 * Takes finished batches back out of the queue. A consumer's ACK marks its batch and wakes the
 * acknowledgement thread, which runs releaseAcked: it collects the acknowledged batches at the
 * front of handed_, has them reported, and then returns their events and records under mu.
 * Reporting and clearing run without that lock, so they do not hold up producers and consumers.
 * The batchList methods move the records between these stages.
 */
#include "base/error.h"
#include "base/format.h"
#include "keelson/publisher/queue/memqueue/internal.h"
#include "platform/thread.h"

namespace keelson::publisher::queue::memqueue::internal {

// The exchange lets one call alone move the batch from active to acknowledged, so a second ACK
// panics instead of releasing the events twice. The state changes before wake is raised, so the
// woken thread finds it set.
void batchRecord::ACK() {
  int expected = static_cast<int>(ackState::batchActive);
  if (!state.compare_exchange_strong(expected, static_cast<int>(ackState::batchACK), std::memory_order_acq_rel)) {
    if (expected == static_cast<int>(ackState::batchACK)) base::Panic("Can not acknowledge already acknowledged batch");
    base::Panic("inactive batch");
  }
  core_->wake.raise();
}

std::span<Event> batchRecord::Events() {
  if (state.load(std::memory_order_acquire) != static_cast<int>(ackState::batchActive)) {
    base::Panic("Get Events from inactive batch");
  }
  return events;
}

// Links through the record's own next field, so a record can be in one batchList at a time.
void batchList::append(batchRecord* c) {
  c->next = nullptr;
  if (tail_) {
    tail_->next = c;
  } else {
    head_ = c;
  }
  tail_ = c;
}

void batchList::concat(batchList& other) {
  if (other.empty()) return;
  if (tail_) {
    tail_->next = other.head_;
  } else {
    head_ = other.head_;
  }
  tail_ = other.tail_;
  other.head_ = other.tail_ = nullptr;
}

batchRecord* batchList::pop() {
  batchRecord* c = head_;
  if (!c) return nullptr;
  head_ = c->next;
  // With a stale tail_ the next append would link behind the popped record and the list would lose
  // the new one.
  if (!head_) tail_ = nullptr;
  c->next = nullptr;
  return c;
}

std::pair<int, int> batchList::count() const {
  int batches = 0, events = 0;
  for (batchRecord* c = head_; c; c = c->next) {
    ++batches;
    events += c->count;
  }
  return {batches, events};
}

void batchList::reverse() {
  batchRecord* prev = nullptr;
  batchRecord* cur = head_;
  tail_ = head_;
  while (cur) {
    batchRecord* next = cur->next;
    cur->next = prev;
    prev = cur;
    cur = next;
  }
  head_ = prev;
}

// Turns a sequence number into a count of newly acknowledged events: with lastACK 4 and seq 7 the
// callback gets 3. The unsigned subtraction survives wraparound. If seq 6 comes afterwards, the
// difference is 4294967295, which is at least 2^31, so it is ignored.
void reportACK(const logp::Logger& log, clientState& st, int n, int& total, std::vector<reported>& out) {
  if (!st.state) return;
  produceState& ps = *st.state;
  const std::uint32_t count = st.seq - ps.lastACK;
  if (count == 0 || count >= (1u << 31)) {
    // Older than an event already reported in this release.
    st.state = nullptr;
    return;
  }
  log.Debugf("broker ACK events: count=%v, start-seq=%v, end-seq=%v\n", count,
             static_cast<std::uint32_t>(ps.lastACK + 1), st.seq);
  total += static_cast<int>(count);
  if (total > n) base::Panic(base::Sprintf("Too many events acked (expected=%v, total=%v)", n, total));
  ps.cb(static_cast<int>(count));
  ps.lastACK = st.seq;
  // queued is lowered later, by releaseAcked under mu; until then the positive count keeps detach
  // from deleting the state.
  out.push_back(reported{st.state, static_cast<int>(count)});
  st.state = nullptr;
}

void dropCancelled(const logp::Logger& log, const Event& ev, const clientState& st) {
  log.Debugf("cancelled producer - ignore event: %v\t%v\t%p", ev.content.fields, st.seq,
             static_cast<const void*>(st.state));
  if (st.state->dropCB) st.state->dropCB(ev.content);
}

void eventLoop::clearReleased(batchList& lst) {
  for (batchRecord* c = lst.front(); c; c = c->next) {
    for (Event& e : c->events) e = Event{};
    for (clientState& s : c->clients) s = clientState{};
  }
}

int Core::releaseAcked(std::stop_token stop) {
  batchList released;
  int total = 0;
  reported_.clear();
  for (;;) {
    if (stop.stop_requested()) break;
    // Only the oldest outstanding batch decides; those after it wait.
    batchList run;
    // With batches 1, 2 and 3 handed out and 1 and 3 acknowledged, the run holds just 1; batch 3
    // follows once 2 is acknowledged.
    for (batchRecord* c = handed_.front(); c && c->acked(); c = handed_.front()) {
      handed_.take();
      logger.Debugf("ackloop: receive ack [%v: %v, %v]", c->seq, c->start, c->count);
      run.append(c);
    }
    if (run.empty()) break;
    const int n = run.count().second;
    if (eventer) eventer->OnACK(n);
    loop->processACK(run, n, reported_);
    loop->clearReleased(run);
    logger.Debug("ackloop: return ack to broker loop:", n);
    logger.Debugf("ackloop:  done send ack");
    released.concat(run);
    total += n;
  }
  if (total == 0) return 0;

  std::lock_guard lock(mu);
  loop->release(released, total);
  for (const reported& r : reported_) r.state->queued -= r.count;
  // A producer reported in several runs is listed once (-1 marks it).
  for (const reported& r : reported_) {
    if (r.state->detached && r.state->queued == 0) {
      r.state->queued = -1;
      gone_.push_back(r.state);
    }
  }
  // Deleted in a second pass, since later entries of reported_ may point to the same state.
  for (produceState* st : gone_) unregister(st);
  gone_.clear();
  auto pool = [&](batchRecord* c) {
    c->events = {};
    c->clients = {};
    c->buffer = nullptr;
    c->state.store(static_cast<int>(ackState::batchActive), std::memory_order_relaxed);
    freeRecords_.push_back(c);
  };
  // A record that is still the anchor of handed_ cannot be reused yet. It waits in heldBack_ until
  // a later release finds that the anchor has moved on.
  if (heldBack_ && !handed_.isAnchor(heldBack_)) {
    pool(heldBack_);
    heldBack_ = nullptr;
  }
  while (batchRecord* c = released.pop()) {
    if (handed_.isAnchor(c)) {
      heldBack_ = c;
    } else {
      pool(c);
    }
  }
  if (producersWaiting > 0 && !loop->full()) notFull.notify_all();
  if (consumersWaiting > 0 && loop->offerable()) notEmpty.notify_all();
  return total;
}

void Core::runACK(std::stop_token stop) {
  platform::SetThreadName("memq-ack");
  while (wake.wait(stop)) (void)releaseAcked(stop);
}

}  // namespace keelson::publisher::queue::memqueue::internal
