#include <condition_variable>

#include "keelson/prom/metrics.h"
#include "keelson/publisher/fd.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue::internal {

void batchBuffer::reset(std::size_t room) {
  flushed = false;
  events.clear();
  clients.clear();
  offset = 0;
  events.reserve(room);
  clients.reserve(room);
}

bufferingEventLoop::bufferingEventLoop(std::shared_ptr<Core> core, std::string taskID, int maxEvents, int minEvents,
                                       std::chrono::nanoseconds flushTimeout)
    : core_(std::move(core)),
      taskID_(std::move(taskID)),
      maxEvents_(maxEvents),
      minEvents_(minEvents),
      flushTimeout_(flushTimeout) {
  newCurrent();
}

std::unique_ptr<batchBuffer> bufferingEventLoop::takeBuffer() {
  std::unique_ptr<batchBuffer> b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  } else {
    b = std::make_unique<batchBuffer>();
  }
  b->reset(static_cast<std::size_t>(minEvents_));
  return b;
}

void bufferingEventLoop::recycle(std::unique_ptr<batchBuffer> b) {
  if (spare_.size() < 4) spare_.push_back(std::move(b));
}

void bufferingEventLoop::newCurrent() {
  if (unflushed_) recycle(std::move(unflushed_));
  unflushed_ = takeBuffer();
  buf_ = unflushed_.get();
}

void bufferingEventLoop::startFlushTimer() {
  if (timerArmed_) return;
  timerArmed_ = true;
  deadline_ = chan::Clock::now() + flushTimeout_;
}

void bufferingEventLoop::flushBuffer(batchBuffer* b) {
  if (b->length() == 0) base::Panic("flushing empty buffer");
  b->flushed = true;
  flushList_.push_back(std::move(unflushed_));
}

void bufferingEventLoop::handleInsert(pushRequest& req) {
  req.event.content.AddTimeline("pipelineEventInserted");
  if (req.state && req.state->cancelled) {
    dropCancelled(*core_, req);
    return;
  }
  buf_->events.push_back(std::move(req.event));
  buf_->clients.push_back(clientState{req.seq, std::move(req.state)});
  if (eventCount_.fetch_add(1) + 1 >= maxEvents_) pushActive_ = false;
  const auto L = static_cast<int>(buf_->length());
  if (!buf_->flushed) {
    if (L < minEvents_) {
      startFlushTimer();
    } else {
      stopFlushTimer();
      flushBuffer(buf_);
      newCurrent();
    }
  } else if (L >= minEvents_) {
    newCurrent();
  }
}

void bufferingEventLoop::handleTimer() {
  stopFlushTimer();
  if (!buf_->flushed && buf_->length() > 0) flushBuffer(buf_);
}

void bufferingEventLoop::handleGetRequest(getRequest& req) {
  if (flushList_.empty()) base::Panic("get from non-flushed buffers");
  batchBuffer* head = flushList_.front().get();
  const std::size_t L = head->length();
  if (L == 0) base::Panic("empty buffer in flush list");
  std::size_t n = L;
  if (req.sz > 0 && n > static_cast<std::size_t>(req.sz)) n = static_cast<std::size_t>(req.sz);
  if (n == 0) base::Panic("empty batch returned");

  ackChan* ack = core_->pool.get(ackSeq_++, 0, static_cast<int>(n));
  if (head->offset == 0 && n == L) {
    // The whole buffer: its storage changes hands, nothing is moved.
    std::swap(ack->ownEvents, head->events);
    std::swap(ack->ownStates, head->clients);
    head->events.clear();
    head->clients.clear();
    head->offset = 0;
  } else {
    auto first = head->events.begin() + static_cast<std::ptrdiff_t>(head->offset);
    ack->ownEvents.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    auto cfirst = head->clients.begin() + static_cast<std::ptrdiff_t>(head->offset);
    ack->ownStates.assign(std::make_move_iterator(cfirst), std::make_move_iterator(cfirst + static_cast<std::ptrdiff_t>(n)));
    head->offset += n;
    if (head->length() == 0) {
      head->events.clear();
      head->clients.clear();
      head->offset = 0;
    }
  }
  for (Event& e : ack->ownEvents) e.content.AddTimeline("pipelineEventConsumed");
  ack->events = std::span<Event>(ack->ownEvents);
  core_->schedule(ack);
  (void)req.resp.TrySend(getResponse{ack});

  if (head->length() == 0) {
    const bool wasCurrent = head == buf_;
    auto b = std::move(flushList_.front());
    flushList_.pop_front();
    if (!wasCurrent) recycle(std::move(b));
    if (flushList_.empty() && buf_->flushed) newCurrent();
  }
}

void bufferingEventLoop::handleCancel(producerCancelRequest& req) {
  int removed = 0;
  if (req.state) {
    const produceState* st = req.state.get();
    auto strip = [&](batchBuffer& b) {
      std::size_t out = b.offset;
      for (std::size_t i = b.offset; i < b.events.size(); ++i) {
        if (b.clients[i].state.get() == st) continue;
        if (i != out) {
          b.events[out] = std::move(b.events[i]);
          b.clients[out] = std::move(b.clients[i]);
        }
        ++out;
      }
      removed += static_cast<int>(b.events.size() - out);
      b.events.resize(out);
      b.clients.resize(out);
    };
    for (auto& b : flushList_) strip(*b);
    if (!buf_->flushed) strip(*buf_);
    req.state->cancelled = true;
  }
  if (req.resp) (void)req.resp.TrySend(producerCancelResponse{removed});

  bool currentDropped = false;
  for (auto it = flushList_.begin(); it != flushList_.end();) {
    if ((*it)->length() == 0) {
      if (it->get() == buf_) {
        currentDropped = true;
      } else {
        recycle(std::move(*it));
      }
      it = flushList_.erase(it);
    } else {
      ++it;
    }
  }
  if (currentDropped) newCurrent();
  eventCount_.fetch_sub(removed);
  if (eventCount_.load() < maxEvents_) pushActive_ = true;
}

void bufferingEventLoop::handleACK(int n) {
  eventCount_.fetch_sub(n);
  if (eventCount_.load() < maxEvents_) pushActive_ = true;
}

void bufferingEventLoop::processACK(chanList& lst, int n) {
  lst.reverse();
  int total = 0;
  for (ackChan* c = lst.front(); c; c = c->next) {
    for (auto it = c->ownStates.rbegin(); it != c->ownStates.rend(); ++it) {
      if (it->state) reportACK(*core_, *it, n, total);
    }
  }
  lst.reverse();
}

void bufferingEventLoop::shutdown() {
  if (!buf_->flushed && buf_->length() > 0) flushBuffer(buf_);
  for (auto& b : flushList_) {
    for (std::size_t i = b->offset; i < b->events.size(); ++i) CloseEventFile(b->events[i].content, core_->logger);
  }
}

void bufferingEventLoop::collectMetrics(std::stop_token st, std::chrono::nanoseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto& gauge = prom::MemQueueCurrentSizeGauge().WithLabelValues({taskID_});
  while (!cv.wait_for(lock, st, period, [] { return false; })) {
    if (st.stop_requested()) return;
    gauge.Set(static_cast<double>(eventCount_.load()));
  }
}

void bufferingEventLoop::run() {
  const std::stop_token stop = core_->done.get_token();
  std::optional<pushRequest> push;
  std::optional<producerCancelRequest> cancel;
  std::optional<getRequest> get;
  std::optional<int> ack;
  maskedSelect<2> sels;
  while (!stop.stop_requested()) {
    const unsigned mask = (pushActive_ ? 1u : 0u) | (getActive() ? 2u : 0u);
    chan::Select& sel = sels.get(mask, [&](chan::Select& s, unsigned m) {
      s.Recv(core_->acks, ack);
      s.Recv((m & 2u) ? core_->requests : chan::Chan<getRequest>(), get);
      s.Recv(core_->pubCancel, cancel);
      s.Recv((m & 1u) ? core_->events : chan::Chan<pushRequest>(), push);
    });
    const auto r = sel.Wait(stop, timerArmed_ ? chan::Deadline(deadline_) : chan::Deadline());
    if (r.index == chan::Select::kStopped) break;
    switch (r.index) {
      case chan::Select::kTimedOut:
        handleTimer();
        break;
      case 0:
        if (ack) handleACK(*ack);
        ack.reset();
        break;
      case 1:
        if (get) handleGetRequest(*get);
        get.reset();
        break;
      case 2:
        if (cancel) handleCancel(*cancel);
        cancel.reset();
        break;
      case 3:
        if (push) handleInsert(*push);
        push.reset();
        drainPushes();
        break;
    }
  }
  shutdown();
}

}  // namespace keelson::publisher::queue::memqueue::internal
