/*
 * Keeps queued events in a ring as two contiguous runs: region A holds the oldest, region B those
 * that wrapped to the front while A still reaches the back. insert appends, reserve marks the next
 * part of A as handed out, and ack frees from the front of A and lets B take over once A is empty.
 * An event and its client state share one index.
 */
#include "base/format.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue::internal {

int ringBuffer::insert(Event& event, clientState st) {
  const int size = Size();
  int idx = 0;
  int left = 0;
  if (regB_.size == 0) {
    const int end = regA_.index + regA_.size;
    if (end < size) {
      idx = end;
      ++regA_.size;
      left = size - (end + 1);
    } else {
      // With 8 slots and A at index 3, size 5, end is 8: B starts at slot 0 and 2 slots stay free
      // before A.
      if (regA_.index == 0) base::Panic("insert into full buffer");
      idx = 0;
      regB_ = region{0, 1};
      left = regA_.index - 1;
    }
  } else {
    const int end = regB_.index + regB_.size;
    if (end >= regA_.index) base::Panic("insert into full buffer");
    idx = end;
    ++regB_.size;
    left = regA_.index - (end + 1);
  }
  events_[static_cast<std::size_t>(idx)] = std::move(event);
  clients_[static_cast<std::size_t>(idx)] = st;
  return left;
}

// n is not checked here; it must not exceed regA_.size - reserved_.
void ringBuffer::reserve(int n, int& start) {
  start = regA_.index + reserved_;
  reserved_ += n;
}

void ringBuffer::ack(int n) {
  if (n > regA_.size) {
    base::Panic(base::Sprintf("Commit region to big (commit region=%v, buffer size=%v)", n, regA_.size));
  }
  regA_.index += n;
  regA_.size -= n;
  // reserved_ counts from regA_.index, which has just moved by n.
  reserved_ -= n;
  if (regA_.size == 0) {
    regA_ = regB_;
    regB_ = region{};
  }
}

bool ringBuffer::Full() const {
  if (regB_.size > 0) return regB_.index + regB_.size == regA_.index;
  return regA_.index + regA_.size == Size();
}

// Closes gaps without reordering: with r at index 2, size 4 and from 1, a match in slot 4 moves
// slot 5 down, resets slot 5 and leaves size 3.
int ringBuffer::cancelRegion(region& r, int from, const produceState* st) {
  int out = r.index + from;
  const int end = r.index + r.size;
  for (int i = out; i < end; ++i) {
    const clientState c = clients_[static_cast<std::size_t>(i)];
    if (c.state == st) continue;
    if (i != out) {
      events_[static_cast<std::size_t>(out)] = std::move(events_[static_cast<std::size_t>(i)]);
      clients_[static_cast<std::size_t>(out)] = c;
    }
    ++out;
  }
  const int removed = end - out;
  for (int i = out; i < end; ++i) {
    events_[static_cast<std::size_t>(i)] = Event{};
    clients_[static_cast<std::size_t>(i)] = clientState{};
  }
  r.size -= removed;
  return removed;
}

int ringBuffer::cancel(const produceState* st) {
  int removed = 0;
  if (regB_.size > 0) removed += cancelRegion(regB_, 0, st);
  // Starting at reserved_ leaves events already handed out in place for their ack.
  removed += cancelRegion(regA_, reserved_, st);
  if (regA_.size == 0) {
    // Nothing left to give out from region A: its successor takes over, or
    // the waiting events of region B would never be offered.
    regA_ = regB_;
    regB_ = region{};
  } else if (regB_.size == 0) {
    regB_ = region{};
  }
  return removed;
}

}  // namespace keelson::publisher::queue::memqueue::internal
