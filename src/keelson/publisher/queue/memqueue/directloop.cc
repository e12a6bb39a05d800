/*
 * Keeps events in a ring and offers them without waiting for a minimum or a timer. Batches are
 * contiguous views of ring slots, and pushes stay paused from the insert that uses the last
 * reachable slot until a release or a cancel makes room.
 */
#include "keelson/publisher/fd.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue::internal {

unsigned directLoop::insert(Event& ev, clientState st) {
  const bool had = buf_.Avail() > 0;
  // The event is stored even when 0 comes back; only the next one must wait.
  if (buf_.insert(ev, st) == 0) paused_ = true;
  // An event landing in region B leaves Avail unchanged, so it signals nothing.
  return !had && buf_.Avail() > 0 ? kOffered : 0u;
}

void directLoop::take(int n, batchRecord& rec) {
  int k = buf_.Avail();
  if (n > 0 && k > n) k = n;
  if (k == 0) base::Panic("empty batch returned");
  int start = 0;
  buf_.reserve(k, start);
  rec.start = start;
  rec.count = k;
  rec.events = std::span<Event>(buf_.events() + start, static_cast<std::size_t>(k));
  rec.clients = std::span<clientState>(buf_.clients() + start, static_cast<std::size_t>(k));
  rec.buffer = nullptr;
}

int directLoop::cancel(const produceState* st) {
  const int removed = buf_.cancel(st);
  if (!buf_.Full()) paused_ = false;
  return removed;
}

void directLoop::processACK(batchList& lst, int n, std::vector<reported>& out) {
  log_->Debug("handle ACKs: ", n);
  const bool debug = log_->IsDebug();
  const auto began = debug ? Clock::now() : Clock::time_point{};
  clientState* clients = buf_.clients();
  const int size = buf_.Size();
  // Starts at the newest slot and walks back: size 8, start 6 and n 4 give (6 + 3) % 8 = 1, then
  // slots 1, 0, 7, 6.
  int idx = (lst.front()->start + n - 1) % size;
  int total = 0;
  for (int i = n - 1; i >= 0; --i) {
    if (idx < 0) idx = size - 1;
    clientState& c = clients[idx];
    log_->Debugf("try ack index: (idx=%v, i=%v, seq=%v)\n", idx, i, c.seq);
    if (!c.state) {
      log_->Debugf("no state set");
    } else {
      reportACK(*log_, c, n, total, out);
    }
    --idx;
  }
  if (debug) log_->Debug("handle ACK took: ", Clock::now() - began);
}

void directLoop::release(batchList&, int n) {
  // Frees from the front of region A by count alone, so batches must be released in hand-out
  // order.
  buf_.ack(n);
  paused_ = false;
}

void directLoop::closeWaitingFiles(const logp::Logger& log) {
  buf_.forEachWaiting([&](Event& e) { CloseEventFile(e.content, log); });
}

}  // namespace keelson::publisher::queue::memqueue::internal
