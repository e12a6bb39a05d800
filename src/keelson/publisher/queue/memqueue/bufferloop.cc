/*
 * Events gather in a current buffer until it holds minEvents_ or the flush timer fires; the buffer
 * then joins a list from which take hands out views, oldest buffer first. The views point straight
 * into the buffer, so its storage is reused only once it has left the list and release has counted
 * back every event handed out of it. eventCount_ covers waiting and handed-out events alike, and
 * pushes pause once it reaches maxEvents_.
 */
#include "keelson/prom/metrics.h"
#include "keelson/publisher/fd.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue::internal {

bufferingLoop::bufferingLoop(const logp::Logger* log, const std::string& taskID, int maxEvents, int minEvents,
                             std::chrono::nanoseconds flushTimeout)
    : log_(log),
      maxEvents_(maxEvents),
      minEvents_(minEvents),
      flushTimeout_(flushTimeout),
      gauge_(&prom::MemQueueCurrentSizeGauge().WithLabelValues({taskID})) {
  // insert, cancel and flushDeadline use cur_ without a null check, so a current buffer must exist
  // from here on.
  newCurrent();
}

batchBuffer* bufferingLoop::takeBuffer() {
  batchBuffer* b = spare_;
  if (b) {
    spare_ = b->next;
    --spareCount_;
  } else if ((b = bare_)) {
    bare_ = b->next;
  } else {
    // all_ keeps each buffer for the loop's lifetime, so raw pointers in the lists and batch
    // records stay valid.
    all_.push_back(std::make_unique<batchBuffer>());
    b = all_.back().get();
  }
  if (!b->events) {
    b->events = std::make_unique<Event[]>(static_cast<std::size_t>(minEvents_));
    b->clients = std::make_unique<clientState[]>(static_cast<std::size_t>(minEvents_));
    b->cap = minEvents_;
  }
  b->size = b->offset = b->released = 0;
  b->flushed = b->retired = false;
  b->next = nullptr;
  return b;
}

void bufferingLoop::recycle(batchBuffer* b) {
  // Enough spares for a full queue of full buffers keep their storage; a
  // burst of small buffers beyond that gives it back.
  const std::size_t keep = static_cast<std::size_t>(maxEvents_ / minEvents_) + 2;
  // With maxEvents_ 4096 and minEvents_ 2048, keep is 4: a fifth idle buffer loses its arrays and
  // waits in bare_.
  if (spareCount_ < keep) {
    b->next = spare_;
    spare_ = b;
    ++spareCount_;
    return;
  }
  b->events.reset();
  b->clients.reset();
  b->cap = 0;
  b->next = bare_;
  bare_ = b;
}

void bufferingLoop::retire(batchBuffer* b) {
  b->retired = true;
  // Never true right after a take, whose events are still unreleased; release recycles the buffer
  // later. After a cancel it can hold, when every earlier batch is already back.
  if (b->released == b->offset) recycle(b);
}

unsigned bufferingLoop::flush(batchBuffer* b) {
  if (b->length() == 0) base::Panic("flushing empty buffer");
  b->flushed = true;
  b->next = nullptr;
  const unsigned r = flushHead_ ? 0u : kOffered;
  if (flushTail_) {
    flushTail_->next = b;
  } else {
    flushHead_ = b;
  }
  flushTail_ = b;
  ++flushCount_;
  updateGauge();
  return r;
}

unsigned bufferingLoop::insert(Event& ev, clientState st) {
  // Only a buffer already on offer, partly handed out, fills its storage
  // before reaching the minimum; the events after it go on offer at once
  // in a successor, as they would have in it.
  const bool chained = cur_->size == cur_->cap;
  // With minEvents_ 4, say the timer offers 2 events and one is taken: two more fill the storage
  // but leave length 3, so the buffer stays current and the next event lands here. The full buffer
  // remains on the list until take drains it.
  if (chained) cur_ = takeBuffer();
  const int slot = cur_->size++;
  cur_->events[slot] = std::move(ev);
  cur_->clients[slot] = st;
  if (++eventCount_ >= maxEvents_) paused_ = true;
  if (chained) return flush(cur_);
  const int L = cur_->length();
  if (!cur_->flushed) {
    if (L < minEvents_) {
      // The deadline runs from the first waiting event; later ones do not push it back.
      if (timerArmed_) return 0;
      timerArmed_ = true;
      deadline_ = Clock::now() + flushTimeout_;
      updateGauge();
      return kTimerArmed;
    }
    timerArmed_ = false;
    const unsigned r = flush(cur_);
    newCurrent();
    return r;
  }
  // The buffer only stops taking events here; it is still on offer, so retiring it is left to take
  // or cancel.
  if (L >= minEvents_) newCurrent();
  return 0;
}

std::optional<Clock::time_point> bufferingLoop::flushDeadline() const {
  if (timerArmed_ && !cur_->flushed && cur_->length() > 0) return deadline_;
  return std::nullopt;
}

void bufferingLoop::flushTimer() {
  timerArmed_ = false;
  // The buffer stays current: later events join the offer until it holds
  // the minimum.
  if (!cur_->flushed && cur_->length() > 0) (void)flush(cur_);
}

void bufferingLoop::take(int n, batchRecord& rec) {
  batchBuffer* head = flushHead_;
  if (!head) base::Panic("get from non-flushed buffers");
  const int L = head->length();
  if (L == 0) base::Panic("empty buffer in flush list");
  int k = L;
  if (n > 0 && k > n) k = n;
  if (k == 0) base::Panic("empty batch returned");
  rec.start = head->offset;
  rec.count = k;
  rec.events = std::span<Event>(head->events.get() + head->offset, static_cast<std::size_t>(k));
  rec.clients = std::span<clientState>(head->clients.get() + head->offset, static_cast<std::size_t>(k));
  rec.buffer = head;
  head->offset += k;
  if (head->length() > 0) return;
  flushHead_ = head->next;
  if (!flushHead_) flushTail_ = nullptr;
  --flushCount_;
  retire(head);
  // A flushed current buffer is the list's tail, so an empty list means it was the one just
  // drained.
  if (!flushHead_ && cur_->flushed) newCurrent();
}

int bufferingLoop::cancel(const produceState* st) {
  int removed = 0;
  // Moves only slots from offset on, since batches may still view the earlier ones. With offset 1,
  // size 4 and a match in slot 2, slot 3 moves to 2, is then cleared, and size becomes 3.
  auto strip = [&](batchBuffer& b) {
    int out = b.offset;
    for (int i = b.offset; i < b.size; ++i) {
      if (b.clients[i].state == st) continue;
      if (i != out) {
        b.events[out] = std::move(b.events[i]);
        b.clients[out] = b.clients[i];
      }
      ++out;
    }
    for (int i = out; i < b.size; ++i) {
      b.events[i] = Event{};
      b.clients[i] = clientState{};
    }
    removed += b.size - out;
    b.size = out;
  };
  for (batchBuffer* b = flushHead_; b; b = b->next) strip(*b);
  // A flushed current buffer is in the list and was stripped there.
  if (!cur_->flushed) strip(*cur_);

  // Buffers left empty leave the offer.
  bool currentDropped = false;
  batchBuffer* b = flushHead_;
  flushHead_ = flushTail_ = nullptr;
  flushCount_ = 0;
  while (b) {
    // Read before retire, which may recycle b and overwrite its next.
    batchBuffer* next = b->next;
    if (b->length() == 0) {
      if (b == cur_) currentDropped = true;
      retire(b);
    } else {
      b->next = nullptr;
      if (flushTail_) {
        flushTail_->next = b;
      } else {
        flushHead_ = b;
      }
      flushTail_ = b;
      ++flushCount_;
    }
    b = next;
  }
  if (currentDropped) newCurrent();
  // A current buffer emptied here starts its timer again with its next event.
  if (!cur_->flushed && cur_->length() == 0) timerArmed_ = false;
  eventCount_ -= removed;
  if (eventCount_ < maxEvents_) paused_ = false;
  updateGauge();
  return removed;
}

void bufferingLoop::processACK(batchList& lst, int n, std::vector<reported>& out) {
  // Newest first, so a producer's first visited event reports its older ones in the same callback.
  lst.reverse();
  int total = 0;
  for (batchRecord* c = lst.front(); c; c = c->next) {
    for (int i = c->count - 1; i >= 0; --i) {
      clientState& st = c->clients[static_cast<std::size_t>(i)];
      if (st.state) reportACK(*log_, st, n, total, out);
    }
  }
  lst.reverse();
}

void bufferingLoop::release(batchList& lst, int n) {
  for (batchRecord* c = lst.front(); c; c = c->next) {
    batchBuffer* b = c->buffer;
    b->released += c->count;
    // A buffer of 4 handed out as 3 and 1 needs both batches released. Matching counts alone are
    // not enough: an unretired buffer can still take or offer events.
    if (b->retired && b->released == b->offset) recycle(b);
  }
  eventCount_ -= n;
  if (eventCount_ < maxEvents_) paused_ = false;
  updateGauge();
}

void bufferingLoop::closeWaitingFiles(const logp::Logger& log) {
  auto visit = [&](const batchBuffer& b) {
    for (int i = b.offset; i < b.size; ++i) CloseEventFile(b.events[i].content, log);
  };
  for (const batchBuffer* b = flushHead_; b; b = b->next) visit(*b);
  if (!cur_->flushed) visit(*cur_);
}

}  // namespace keelson::publisher::queue::memqueue::internal
