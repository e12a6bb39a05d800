#include "base/error.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue::internal {

void ackChan::ACK() {
  int expected = static_cast<int>(ackState::batchActive);
  if (!state.compare_exchange_strong(expected, static_cast<int>(ackState::batchACK))) {
    if (expected == static_cast<int>(ackState::batchACK)) base::Panic("Can not acknowledge already acknowledged batch");
    base::Panic("inactive batch");
  }
  acked.store(true);
  // A full signal channel already carries a wake-up the loop has not
  // taken yet; it looks at the flags after taking it.
  (void)core_->ackSignal.TrySend(std::monostate{});
}

std::span<Event> ackChan::Events() {
  if (state.load() != static_cast<int>(ackState::batchActive)) base::Panic("Get Events from inactive batch");
  return events;
}

void chanList::append(ackChan* c) {
  c->next = nullptr;
  if (tail_) {
    tail_->next = c;
  } else {
    head_ = c;
  }
  tail_ = c;
}

void chanList::concat(chanList& other) {
  if (other.empty()) return;
  if (tail_) {
    tail_->next = other.head_;
  } else {
    head_ = other.head_;
  }
  tail_ = other.tail_;
  other.head_ = other.tail_ = nullptr;
}

ackChan* chanList::pop() {
  ackChan* c = head_;
  if (!c) return nullptr;
  head_ = c->next;
  if (!head_) tail_ = nullptr;
  c->next = nullptr;
  return c;
}

std::pair<int, int> chanList::count() const {
  int batches = 0, events = 0;
  for (ackChan* c = head_; c; c = c->next) {
    ++batches;
    events += c->count;
  }
  return {batches, events};
}

void chanList::reverse() {
  ackChan* prev = nullptr;
  ackChan* cur = head_;
  tail_ = head_;
  while (cur) {
    ackChan* next = cur->next;
    cur->next = prev;
    prev = cur;
    cur = next;
  }
  head_ = prev;
}

ackChan* ackChanPool::get(std::uint64_t seq, int start, int count) {
  ackChan* c = nullptr;
  {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      all_.push_back(std::make_unique<ackChan>(core_));
      c = all_.back().get();
    } else {
      c = free_.back();
      free_.pop_back();
    }
  }
  c->next = nullptr;
  c->seq = seq;
  c->start = start;
  c->count = count;
  return c;
}

void ackChanPool::put(ackChan* c) {
  c->next = nullptr;
  c->events = {};
  c->ownEvents.clear();
  c->ownStates.clear();
  c->acked.store(false);
  c->state.store(static_cast<int>(ackState::batchActive));
  std::lock_guard lock(mu_);
  free_.push_back(c);
}

void reportACK(Core& core, clientState& st, int n, int& total) {
  if (!st.state) return;
  produceState& ps = *st.state;
  const std::uint32_t count = st.seq - ps.lastACK;
  if (count == 0 || count >= (1u << 31)) {
    // Older than an event already reported in this release.
    st.state.reset();
    return;
  }
  core.logger.Debugf("broker ACK events: count=%v, start-seq=%v, end-seq=%v\n", count,
                     static_cast<std::uint32_t>(ps.lastACK + 1), st.seq);
  total += static_cast<int>(count);
  if (total > n) base::Panic(base::Sprintf("Too many events acked (expected=%v, total=%v)", n, total));
  ps.cb(static_cast<int>(count));
  ps.lastACK = st.seq;
  st.state.reset();
}

void dropCancelled(Core& core, pushRequest& req) {
  core.logger.Debugf("cancelled producer - ignore event: %v\t%v\t%p", req.event.content.fields, req.seq,
                     static_cast<const void*>(req.state.get()));
  if (req.state->dropCB) req.state->dropCB(req.event.content);
}

chanList ackLoop::collectAcked() {
  chanList out;
  ackChan* c = lst_.pop();
  core_->logger.Debugf("ackloop: receive ack [%v: %v, %v]", c->seq, c->start, c->count);
  out.append(c);
  while (!lst_.empty() && lst_.front()->acked.load()) {
    c = lst_.pop();
    core_->logger.Debugf("ackloop: receive ack [%v: %v, %v]", c->seq, c->start, c->count);
    out.append(c);
  }
  return out;
}

int ackLoop::handleBatchSig() {
  chanList lst = collectAcked();
  const int n = lst.count().second;
  if (n > 0) {
    if (core_->eventer) core_->eventer->OnACK(n);
    loop_->processACK(lst, n);
  }
  while (ackChan* c = lst.pop()) core_->pool.put(c);
  core_->logger.Debug("ackloop: return ack to broker loop:", n);
  core_->logger.Debugf("ackloop:  done send ack");
  return n;
}

void ackLoop::run() {
  int acked = 0;
  int sendAcked = 0;
  std::optional<std::monostate> sig;
  maskedSelect<1> sels;
  const std::stop_token stop = core_->done.get_token();
  while (!stop.stop_requested()) {
    const unsigned mask = acked > 0 ? 1u : 0u;
    chan::Select& sel = sels.get(mask, [&](chan::Select& s, unsigned m) {
      s.Recv(core_->ackSignal, sig);
      s.Send((m & 1u) ? core_->acks : chan::Chan<int>(), sendAcked);
    });
    sendAcked = acked;
    const auto r = sel.Wait(stop);
    if (r.index == chan::Select::kStopped) return;
    switch (r.index) {
      case 0:
        sig.reset();
        break;
      case 1:
        if (r.ok) acked = 0;
        break;
    }
    // Every batch given out before the one just acknowledged is here now.
    chanList given = core_->takeGiven();
    lst_.concat(given);
    // Only the oldest outstanding batch decides; those after it wait.
    while (!lst_.empty() && lst_.front()->acked.load()) acked += handleBatchSig();
  }
}

}  // namespace keelson::publisher::queue::memqueue::internal
