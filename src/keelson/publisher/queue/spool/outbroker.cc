/*
 * Serves stored events to consumers in batches and removes them from the spool file once they are
 * acknowledged, in the order they were read. An event loop owns the reader, the count of available
 * events and the state machine that answers one request at a time. What it reads becomes an entry
 * in pending_, which is handed over scheduledACKs_ to a second loop that waits for each entry's
 * message in turn and acknowledges it in the file. collectFrom and ackEntry hold files_.mu shared
 * while they use the queue, and the generation number stored in each entry tells whether its
 * events still belong to the current file.
 */
#include "base/format.h"
#include "base/io.h"
#include "keelson/publisher/queue/spool/internal.h"
#include "pagevault/txerr/txerr.h"

namespace keelson::publisher::queue::spool {

// ---- batches ----

void batch::ACK() {
  // State 0 is a batch that can still be read and acknowledged, 1 one that was acknowledged. Of
  // two concurrent calls one wins the exchange; the other finds 1 in expected and panics.
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    base::Panic(expected == 1 ? "Can not acknowledge already acknowledged batch" : "inactive batch");
  }
  // The ACK loop may free this batch as soon as the message is in.
  chan::Chan<int> ch = ack_;
  (void)ch.TrySend(1);
}

// The span points into the batch's own storage, which the ACK loop may free after ACK(), so it
// must not be used past that call.
std::span<Event> batch::Events() {
  if (state_.load(std::memory_order_acquire) != 0) base::Panic("Get Events from inactive batch");
  return events_;
}

// ---- consumers ----

namespace {

class consumer final : public queue::Consumer {
 public:
  consumer(spoolCtx& ctx, chan::Chan<getRequest> requ, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), ctx_(ctx), requ_(std::move(requ)) {}

  // Closing done_ wakes a Get that is still offering its request. One whose request was already
  // taken goes on waiting for its answer.
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Unexpected("already closed");
    done_.Close();
    return {};
  }

  // Blocks until there is a batch, an error or the end. An n of 0 or less leaves the batch size to
  // the broker, which then uses kMaxEvents.
  base::Result<queue::Batch*> Get(int n) override {
    if (closed_.load() || !ctx_.Open()) return base::Unexpected(base::ErrEOF());
    for (;;) {
      getRequest req{n, resp_};
      std::optional<int> ignored;
      chan::Select offer;
      offer.Send(requ_, req);
      offer.Recv(done_, ignored);
      offer.Recv(ctx_.done, ignored);
      // Cases are numbered in the order they were added, so 0 means the request was taken; the
      // other two mean that this consumer or the whole queue is closed.
      if (offer.Wait().index != 0) return base::Unexpected(base::ErrEOF());

      // The request is taken: its answer comes, unless the queue closes.
      std::optional<getResponse> ans;
      // done_ is left out on purpose: the event loop blocks in send() until this answer is
      // received or the queue closes, so leaving early would stall it for every other consumer.
      chan::Select wait;
      wait.Recv(resp_, ans);
      wait.Recv(ctx_.done, ignored);
      if (wait.Wait().index != 0 || !ans) return base::Unexpected(base::ErrEOF());
      if (!ans->err) {
        ctx_.logger.Debugf("consumer: received batch: %v", ans->b->events_size());
        return static_cast<queue::Batch*>(ans->b);
      }
      // The broker used up records without getting an event from them, or found none; the same
      // request is offered again and the caller never sees this.
      if (ans->err->SameAs(errRetry())) continue;
      ctx_.logger.Debugf("consumer: error response: %v", *ans->err);
      return base::Unexpected(*ans->err);
    }
  }

 private:
  // Keeps what the caller passed in alive as long as the consumer exists; ctx_ is a plain
  // reference and extends no lifetime.
  std::shared_ptr<const void> keep_;
  spoolCtx& ctx_;
  chan::Chan<getRequest> requ_;
  chan::Chan<getResponse> resp_{0};
  chan::Chan<int> done_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- out-broker ----

outBroker::outBroker(spoolCtx& c, fileSwap& files, inBroker& in, Clock& clock, std::chrono::nanoseconds flushTimeout)
    : ctx(c),
      files_(files),
      in_(in),
      reader_(files.queue->Reader()),
      readerGen_(files.gen),
      readGen_(files.gen),
      clock_(clock),
      timer_(clock, flushTimeout),
      wake_(clock.Subscribe()),
      ackWake_(clock.Subscribe()) {}

base::Result<std::unique_ptr<outBroker>> outBroker::New(spoolCtx& ctx, fileSwap& files, inBroker& in, Clock& clock,
                                                        std::chrono::nanoseconds flushTimeout,
                                                        std::function<void(std::uint64_t)> acked, std::string path) {
  std::unique_ptr<outBroker> b(new outBroker(ctx, files, in, clock, flushTimeout));
  b->acked_ = std::move(acked);
  b->path_ = std::move(path);
  if (auto st = b->reader_->Begin(); !st) return base::Unexpected(st.error());
  auto avail = b->reader_->Available();
  // Done() comes before the result is checked, so that the failure path also ends what Begin()
  // opened.
  b->reader_->Done();
  if (!avail) return base::Unexpected(avail.error());
  b->available_ = *avail;
  // Events left in the file by an earlier run can be served at once, without waiting for a flush
  // notice.
  b->state_ = b->available_ > 0 ? state::active : state::waitEvents;
  return b;
}

// Both loops must have ended, since the lists are touched here without a lock. Batches still
// unacknowledged are freed with their entries, so pointers obtained from Get() end here too.
outBroker::~outBroker() {
  // Entries left when the queue closed: their events stay in the file and
  // are read again after a restart.
  pending_.concat(ackList_);
  while (ackChan* c = pending_.pop()) delete c;
  for (ackChan* c : pool_) delete c;
}

void outBroker::start() {
  ctx.Go("spool-out", [this] { eventLoop(); });
  ctx.Go("spool-out-ack", [this] { ackLoop(); });
}

std::unique_ptr<queue::Consumer> outBroker::Consumer(std::shared_ptr<const void> keep) {
  return std::make_unique<consumer>(ctx, get, std::move(keep));
}

// The event loop takes entries and the ACK loop gives them back, hence the lock around the pool.
ackChan* outBroker::takeEntry() {
  std::lock_guard lock(poolMu_);
  if (pool_.empty()) return new ackChan();
  ackChan* c = pool_.back();
  pool_.pop_back();
  return c;
}

void outBroker::putEntry(ackChan* c) {
  c->b.reset();
  c->next = nullptr;
  c->total = 0;
  c->to.reset();
  c->skip = false;
  c->gen = 0;
  // A message left in the channel would acknowledge the entry's next batch before its consumer has
  // seen it.
  while (c->ch.TryRecv()) {
  }
  std::lock_guard lock(poolMu_);
  pool_.push_back(c);
}

// Entries are acknowledged in the order they are appended, so this must be called in the order of
// reading. total counts every record read, undecodable ones included, and may exceed the number of
// events in the batch.
ackChan* outBroker::newACKChan(std::uint64_t total, std::optional<pq::position> to) {
  ackChan* c = takeEntry();
  c->total = total;
  c->to = to;
  c->gen = readGen_;
  pending_.append(c);
  return c;
}

// No consumer answers for dropped events, so the entry gets its message at once; it still waits in
// the list until the entries before it are done.
void outBroker::appendSkip(const pq::Skip& sk) {
  ackChan* c = newACKChan(sk.dropped, sk.to);
  c->skip = true;
  (void)c->ch.TrySend(1);
}

// Returns where reading goes on, or nothing when the error is not damage or the damage cannot be
// passed. In the second case a new file is requested as well.
std::optional<pq::Skip> outBroker::skipDamage(const base::Error& err) {
  // The system's failures are tried again; only the file's own bytes are
  // got past.
  if (!pagevault::txerr::IsDamage(err)) return std::nullopt;
  auto sk = reader_->SkipDamage();
  if (!sk) {
    ctx.logger.Errorf("Spool file %v is damaged and reading cannot get past it: %v (%v)", path_, ErrorChain(err),
                      ErrorChain(sk.error()));
    requestRenewal(readGen_, sk.error());
    return std::nullopt;
  }
  if (sk->dropped == 0) {
    ctx.logger.Errorf("Spool file %v is damaged at page %v: %v. No event was lost: reading goes on at event %v, in "
                      "page %v",
                      path_, sk->damaged, ErrorChain(err), sk->to.id, sk->to.page);
  } else {
    ctx.logger.Errorf("Spool file %v is damaged at page %v: %v. %v events from event %v on could not be read and "
                      "are dropped; reading goes on at event %v",
                      path_, sk->damaged, ErrorChain(err), sk->dropped, sk->from, sk->to.id);
  }
  // Both counts are unsigned: with 3 available and 5 dropped this gives 0, where a plain
  // subtraction would wrap round.
  available_ -= std::min(available_, sk->dropped);
  return *sk;
}

void outBroker::eventLoop() {
  for (;;) {
    bool more = false;
    switch (state_) {
      case state::waitEvents:
        more = stepWait();
        break;
      case state::active:
        more = stepActive();
        break;
      case state::withTimer:
        more = stepTimer();
        break;
    }
    if (!more) break;
  }
}

// Ends the current request and picks the next state. Any held events must have been moved into a
// batch before, as they are cleared here.
void outBroker::nextByCount() {
  heldEvents_.clear();
  heldResp_ = {};
  required_ = 0;
  total_ = 0;
  state_ = available_ > 0 ? state::active : state::waitEvents;
}

// The happenings every state waits for: the pending list taken by the ACK
// loop (offered only while it holds something), a flush notice, the end.
struct outWait {
  chan::Select sel;
  chanList offered;
  std::optional<chanList> unused;
  std::optional<std::uint64_t> flushed;
  std::optional<int> done, wake;
  std::optional<getRequest> req;
  // A case that is not offered keeps the index -100, so comparing it with the result of the wait
  // never matches.
  int schedIdx = -100, flushIdx = 0, doneIdx = 0, wakeIdx = 0, getIdx = -100;
};

// Requests are not received in this state: a consumer stays blocked offering its request until a
// flush notice makes the broker active.
bool outBroker::stepWait() {
  ctx.logger.Debug("outbroker (stateWaitEvents): waiting for new events");
  outWait w;
  w.offered = pending_;
  if (!pending_.empty()) w.schedIdx = w.sel.Send(scheduledACKs_, w.offered);
  w.flushIdx = w.sel.Recv(sigFlushed, w.flushed);
  w.doneIdx = w.sel.Recv(ctx.done, w.done);
  const auto r = w.sel.Wait();
  if (r.index == w.doneIdx) return false;
  // The list is let go only once the ACK loop has taken it. Clearing it earlier would lose entries
  // whenever another case wins; keeping it would leave both loops working on the same entries.
  if (r.index == w.schedIdx && r.ok) pending_ = {};
  if (r.index == w.flushIdx && w.flushed) {
    ctx.logger.Debugf("outbroker (stateWaitEvents): flush event %v", *w.flushed);
    available_ += *w.flushed;
    state_ = state::active;
  }
  return true;
}

bool outBroker::stepActive() {
  outWait w;
  w.offered = pending_;
  if (!pending_.empty()) w.schedIdx = w.sel.Send(scheduledACKs_, w.offered);
  w.getIdx = w.sel.Recv(get, w.req);
  w.flushIdx = w.sel.Recv(sigFlushed, w.flushed);
  w.doneIdx = w.sel.Recv(ctx.done, w.done);
  const auto r = w.sel.Wait();
  if (r.index == w.doneIdx) return false;
  if (r.index == w.schedIdx && r.ok) pending_ = {};
  if (r.index == w.flushIdx && w.flushed) available_ += *w.flushed;
  if (r.index == w.getIdx && w.req) handleGet(*w.req);
  return true;
}

// One request is held here with too few events. Further requests are not received until it is
// answered, because there is room for only one held response.
bool outBroker::stepTimer() {
  outWait w;
  w.offered = pending_;
  if (!pending_.empty()) w.schedIdx = w.sel.Send(scheduledACKs_, w.offered);
  w.flushIdx = w.sel.Recv(sigFlushed, w.flushed);
  w.doneIdx = w.sel.Recv(ctx.done, w.done);
  w.wakeIdx = w.sel.Recv(wake_, w.wake);
  const auto r = w.sel.Wait({}, timer_.Wait());
  if (r.index == w.doneIdx) return false;
  if (r.index == w.schedIdx && r.ok) pending_ = {};
  // A wake alone does not end the wait; the timer decides whether the time is really up.
  const bool due = r.index == chan::Select::kTimedOut || (r.index == w.wakeIdx && timer_.Due());
  std::uint64_t flushed = r.index == w.flushIdx && w.flushed ? *w.flushed : 0;
  // Events already flushed when the timer runs out go with the batch.
  if (due) {
    while (auto more = sigFlushed.TryRecv()) flushed += more.value.value_or(0);
  }
  if (!due && flushed == 0) return true;
  collected c;
  if (flushed > 0) {
    available_ += flushed;
    c = collectEvents(heldEvents_, required_, true);
    available_ -= std::min(available_, c.read);
    total_ += c.read;
    if (!due && !c.err && !c.skip && !c.renewed && static_cast<int>(heldEvents_.size()) < required_) return true;
  }
  timer_.Stop();
  if (due) ctx.logger.Debug("outbroker (stateWithTimer): flush timer");
  if (c.err) logFailedRead(*c.err, heldEvents_.size());
  std::optional<pq::position> to;
  // The position is kept only when reading stopped cleanly after these events. Once damage was
  // skipped the reader already stands beyond the dropped events, which have an entry of their own.
  if (!c.err && !c.skip && !c.renewed) to = reader_->Position();
  answer(heldResp_, std::move(heldEvents_), total_, to);
  if (c.skip) appendSkip(*c.skip);
  nextByCount();
  return true;
}

void outBroker::logFailedRead(const base::Error& err, std::size_t events) {
  ctx.logger.Errorf("Reading events from the spool file %v failed after %v events: %v", path_, events, ErrorChain(err));
}

void outBroker::handleGet(getRequest& req) {
  const int required = req.sz > 0 ? req.sz : kMaxEvents;
  ctx.logger.Debugf("outbroker (stateActive): get request %v", required);
  std::vector<Event> events;
  // The reservation is capped, so a very large request does not allocate memory for events that
  // may not exist.
  events.reserve(static_cast<std::size_t>(std::min(required, kMaxEvents)));
  const collected c = collectEvents(events, required);
  available_ -= std::min(available_, c.read);
  if (c.err) {
    if (events.empty()) {
      returnError(req.resp, c.read, *c.err);
    } else {
      // The events read before the failure go out as a batch: their
      // entries must be acknowledged in their turn.
      logFailedRead(*c.err, events.size());
      answer(req.resp, std::move(events), c.read, std::nullopt);
    }
    nextByCount();
    return;
  }
  if (c.skip) {
    // What was taken before the damage is acknowledged before what it lost.
    if (events.empty()) {
      // Reached when the records before the damage were all undecodable: c.read is at least 1
      // although there is no event to hand out, so the entry is acknowledged on the spot.
      ackChan* e = newACKChan(c.read);
      (void)e->ch.TrySend(1);
      appendSkip(*c.skip);
      (void)send(req.resp, getResponse{nullptr, errRetry()});
    } else {
      answer(req.resp, std::move(events), c.read, std::nullopt);
      appendSkip(*c.skip);
    }
    nextByCount();
    return;
  }
  // With a zero flush timeout a partly filled batch goes out at once. If 10 events are asked for
  // and 4 are stored, those 4 are the answer; with a timeout set they are held below instead.
  if (static_cast<int>(events.size()) == required || (!events.empty() && timer_.Zero())) {
    answer(req.resp, std::move(events), c.read, reader_->Position());
    nextByCount();
    return;
  }
  if (!events.empty()) {
    heldEvents_ = std::move(events);
    required_ = required - static_cast<int>(heldEvents_.size());
    total_ = c.read;
    heldResp_ = req.resp;
    timer_.Start();
    state_ = state::withTimer;
    return;
  }
  // Reading came to the end without a usable event, so collectEvents has set available_ to 0 and
  // the state becomes waitEvents. The consumer's repeated request then waits for a flush and does
  // not spin.
  returnError(req.resp, c.read, errRetry());
  nextByCount();
}

outBroker::collected outBroker::collectEvents(std::vector<Event>& events, int n, bool held) {
  collected c = collectFrom(events, n, held);
  // Whatever flushes were told before were read: a count that ran ahead
  // of the file (a flush told after its events were read, a file made
  // anew) ends here.
  if (c.atEnd) available_ = 0;
  // The first failure was already logged with its event id, so 5 undecodable records give that
  // line and then "4 more".
  if (c.undecodable > 1) {
    ctx.logger.Warnf("%v more events of the spool could not be decoded and were skipped", c.undecodable - 1);
  }
  return c;
}

outBroker::collected outBroker::collectFrom(std::vector<Event>& events, int n, bool held) {
  std::shared_lock lock(files_.mu);
  // Held events come from the earlier file and must not share an entry with events of the new one.
  // readGen_ stays as it was, so the entry made for them carries the old generation and ackEntry
  // lets it pass without touching the new file.
  if (files_.gen != readGen_ && held) {
    collected c;
    c.renewed = true;
    return c;
  }
  if (files_.queue == nullptr) {
    collected c;
    c.err = base::Errorf("the spool file %v was given up and no new one could be made yet", path_);
    return c;
  }
  // A reader belongs to one queue, so a new file needs a new reader before anything is read.
  if (files_.gen != readerGen_) {
    reader_ = files_.queue->Reader();
    readerGen_ = files_.gen;
  }
  readGen_ = files_.gen;
  return collectLocked(events, n, held);
}

// files_.mu must be held by the caller. Reads until n events are decoded, the end is reached or an
// error or damage stops it; what was read up to then stays in events and c.read.
outBroker::collected outBroker::collectLocked(std::vector<Event>& events, int n, bool held) {
  collected c;
  // Damage met while nothing is taken yet is passed at once; after that, the
  // events taken go out first.
  auto damaged = [&](const base::Error& err) {
    auto sk = skipDamage(err);
    if (!sk) {
      c.err = err;
      return false;
    }
    if (held || c.read > 0 || !events.empty()) {
      c.skip = *sk;
      return false;
    }
    // Appended before the entry of the events read next, which keeps the entries in file order.
    appendSkip(*sk);
    return true;
  };
  if (auto st = reader_->Begin(); !st) {
    c.err = st.error();
    return c;
  }
  // Declared only after Begin() succeeded, so Done() is paired with it on every return below.
  struct doneGuard {
    pq::Reader& r;
    ~doneGuard() { r.Done(); }
  } guard{*reader_};
  while (n > 0) {
    // There are three outcomes: an error, an empty value at the end of the stored events, or the
    // size of the next record.
    auto sz = reader_->Next();
    if (!sz) {
      if (damaged(sz.error())) continue;
      return c;
    }
    if (!*sz) {
      c.atEnd = true;
      break;
    }
    const std::uint64_t id = reader_->ID();
    // The buffer belongs to the decoder, and Decode() works on what was read into it, so nothing
    // may use dec_ in between.
    std::span<std::byte> buf = dec_.Buffer(**sz);
    const base::IoResult r = reader_->Read(buf);
    if (r.err) {
      if (damaged(*r.err)) continue;
      return c;
    }
    // Counted before decoding, because the reader is past the record either way and it must be
    // acknowledged. With n = 3 and one undecodable record among four, c.read ends at 4 with 3
    // events taken.
    ++c.read;
    if (r.n != buf.size()) {
      c.err = base::Errorf("short read of a spool record: %v of %v bytes", r.n, buf.size());
      return c;
    }
    auto ev = dec_.Decode();
    if (!ev) {
      // Skipped, and acknowledged with the batch it was read for; told once
      // per batch.
      if (c.undecodable++ == 0) {
        ctx.logger.Warnf("Failed to decode event from spool: %v (event id %v)", ev.error(), id);
      }
      continue;
    }
    events.push_back(std::move(*ev));
    --n;
  }
  return c;
}

// Blocks the event loop until the consumer takes the response. Returns false when the queue closes
// first.
bool outBroker::send(const chan::Chan<getResponse>& resp, getResponse r) {
  chan::Select sel;
  std::optional<int> done;
  sel.Send(resp, r);
  sel.Recv(ctx.done, done);
  return sel.Wait().index == 0;
}

// The entry is queued before the batch is sent, so its place in the order is fixed however soon
// the consumer acknowledges. The batch stays owned by the entry; the consumer gets only a plain
// pointer.
void outBroker::answer(const chan::Chan<getResponse>& resp, std::vector<Event> events, std::uint64_t read,
                       std::optional<pq::position> to) {
  ackChan* c = newACKChan(read, to);
  c->b = std::make_unique<batch>();
  c->b->events_ = std::move(events);
  c->b->ack_ = c->ch;
  // Given up only when the queue closes; the entry is freed with it.
  (void)send(resp, getResponse{c->b.get(), std::nullopt});
}

void outBroker::returnError(const chan::Chan<getResponse>& resp, std::uint64_t read, base::Error err) {
  if (read > 0) {
    // Undecodable entries leave the queue in their turn.
    ackChan* c = newACKChan(read);
    (void)c->ch.TrySend(1);
  }
  (void)send(resp, getResponse{nullptr, std::move(err)});
}

void outBroker::requestRenewal(std::uint64_t gen, const base::Error& err) {
  // One request is enough: a later failure asks again.
  (void)in_.sigRenew.TrySend(renewRequest{gen, ErrorChain(err)});
}

// Tries a normal acknowledgement first and goes past damage only if that fails and a position is
// known. Other failures are returned for ackLoop to retry.
base::Status outBroker::ackEntry(const ackChan& c) {
  std::shared_lock lock(files_.mu);
  // Read from a file given up since: nothing of it is left to acknowledge.
  if (c.gen != files_.gen || files_.queue == nullptr) return {};
  pq::Queue& queue = *files_.queue;
  auto skipTo = [&](const pq::position& to) {
    auto st = queue.ACKSkip(c.total, to);
    if (!st && pagevault::txerr::IsDamage(st.error())) requestRenewal(c.gen, st.error());
    return st;
  };
  if (c.skip) return skipTo(*c.to);
  auto st = queue.ACK(c.total);
  if (st || !pagevault::txerr::IsDamage(st.error())) return st;
  // Without a position there is nowhere to skip to, so a new file is requested. Once the
  // generation has changed, the next retry returns success at the check above and the loop moves
  // on.
  if (!c.to) {
    requestRenewal(c.gen, st.error());
    return st;
  }
  // Damage on the way the events were read from (the file changed since):
  // they are acknowledged up to where reading stood after them.
  ctx.logger.Errorf("Spool file %v is damaged where acknowledged events lie: %v; the acknowledgement goes up to "
                    "event %v without reading it",
                    path_, ErrorChain(st.error()), c.to->id);
  return skipTo(*c.to);
}

void outBroker::ackLoop() {
  ctx.logger.Debug("start output ack loop");
  for (;;) {
    chan::Select sel;
    std::optional<int> msg, done, wake;
    std::optional<chanList> more;
    int ackIdx = -100;
    // Only the head is listened to. If the second batch is acknowledged before the first, its
    // message stays in its channel until the first is done, because the queue is acknowledged by
    // count in file order.
    if (!ackList_.empty()) ackIdx = sel.Recv(ackList_.head->ch, msg);
    const int schedIdx = sel.Recv(scheduledACKs_, more);
    const int doneIdx = sel.Recv(ctx.done, done);
    const auto r = sel.Wait();
    if (r.index == doneIdx) break;
    if (r.index == schedIdx && more) {
      ackList_.concat(*more);
      continue;
    }
    if (r.index != ackIdx) continue;
    ackChan* c = ackList_.pop();
    ctx.logger.Debugf("receive ACK of %v events\n", c->total);
    bool stopped = false;
    // While this retries, no new lists are taken. The event loop is not blocked by that: it merely
    // offers pending_ among its other cases and lets it grow.
    for (;;) {
      auto st = ackEntry(*c);
      if (st) break;
      ctx.logger.Debugf("ack failed with: %+v", pagevault::txerr::Fmt{st.error()});
      // Retried every second until it works or the queue closes; the
      // entries stay in the file then.
      const auto until = clock_.Now() + kACKRetryDelay;
      bool due = false;
      while (!due) {
        chan::Select pause;
        std::optional<int> d, w;
        const int di = pause.Recv(ctx.done, d);
        const int wi = pause.Recv(ackWake_, w);
        const auto pr = pause.Wait({}, clock_.WaitUntil(until));
        if (pr.index == di) {
          stopped = true;
          break;
        }
        // A wake before the deadline only repeats the wait, so advancing the clock in small steps
        // does not shorten the delay.
        due = pr.index == chan::Select::kTimedOut || (pr.index == wi && clock_.Now() >= until);
      }
      if (stopped) break;
    }
    if (stopped) {
      ackList_.append(c);  // freed with the broker
      break;
    }
    ctx.logger.Debug("ACK succeeded");
    // Also called for entries of a file given up since, as ackEntry reports success for them: 4
    // events from the old file and 3 from the new one add up to 7. It must come before putEntry,
    // which sets total to 0 and destroys the batch.
    if (acked_) acked_(c->total);
    putEntry(c);
  }
  ctx.logger.Debug("stop output ack loop");
}

}  // namespace keelson::publisher::queue::spool
