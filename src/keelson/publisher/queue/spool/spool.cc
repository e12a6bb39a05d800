#include "keelson/publisher/queue/spool/spool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "keelson/publisher/queue/registry.h"
#include "keelson/publisher/queue/spool/internal.h"
#include "pagevault/errors.h"
#include "pagevault/file.h"
#include "pagevault/txerr/txerr.h"
#include "platform/fs.h"
#include "platform/syserror.h"
#include "platform/thread.h"
#include "pq/layout.h"

namespace keelson::publisher::queue::spool {

namespace txerr = pagevault::txerr;

const base::Error& errRetry() {
  static const base::Error e("retry");
  return e;
}

namespace {

class realClock final : public Clock {
 public:
  time_point Now() const override { return chan::Clock::now(); }
  chan::Deadline WaitUntil(time_point t) const override { return t; }
  chan::Chan<int> Subscribe() override { return {}; }
};

}  // namespace

Clock& RealClock() {
  static realClock* c = new realClock;
  return *c;
}

// ---- contexts ----

void spoolCtx::Go(const char* name, std::function<void()> fn) {
  std::lock_guard lock(mu);
  threads.emplace_back([name, fn = std::move(fn)] {
    platform::SetThreadName(name);
    fn();
  });
}

void spoolCtx::Close() {
  bool expected = true;
  if (!active.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return;
  done.Close();
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(mu);
    ts.swap(threads);
  }
  for (auto& t : ts) t.join();
}

// ---- producers ----

namespace {

class openState {
 public:
  openState(inBroker& b) : broker_(b) {
    sendIdx_ = sel_.Send(broker_.events, slot_);
    sel_.Recv(done_, ignored_);
    sel_.Recv(broker_.ctx.done, ignored_);
  }

  // Hands req to the in-broker; block: wait while it is busy. The event is
  // moved back into ev when it was not taken.
  bool push(Event& ev, std::uint32_t seq, const std::shared_ptr<produceState>& st, bool block,
            std::stop_token cancel) {
    if (!open_.load(std::memory_order_relaxed) || !broker_.ctx.Open()) return false;
    slot_.event = std::move(ev);
    slot_.seq = seq;
    slot_.state = st;
    const auto r = block ? sel_.Wait(std::move(cancel)) : sel_.Poll();
    if (r.index == sendIdx_ && r.ok) {
      slot_.state.reset();
      return true;
    }
    ev = std::move(slot_.event);
    slot_.state.reset();
    if (r.index == chan::Select::kNotReady) {
      broker_.ctx.logger.Debugf("Dropping event, queue is blocked (seq=%v) ", seq);
    } else if (r.index != chan::Select::kStopped) {
      // Cancelled, or the queue closed: every later call fails at once.
      open_.store(false, std::memory_order_relaxed);
    }
    return false;
  }
  void flush() { (void)broker_.sigFlushNow.TrySend(1); }
  // False when it was cancelled before.
  bool cancel() {
    if (!open_.exchange(false)) return false;
    done_.Close();
    return true;
  }

 private:
  inBroker& broker_;
  std::atomic<bool> open_{true};
  chan::Chan<int> done_{0};
  pushRequest slot_;
  std::optional<int> ignored_;
  chan::Select sel_;
  int sendIdx_ = 0;
};

class forgetfulProducer final : public queue::Producer {
 public:
  forgetfulProducer(inBroker& b, std::shared_ptr<const void> keep) : keep_(std::move(keep)), open_(b) {}
  int Cancel() override {
    open_.cancel();
    return 0;
  }
  bool Publish(Event&& event, std::stop_token cancel) override {
    return open_.push(event, 0, nullptr, true, std::move(cancel));
  }
  bool TryPublish(Event&& event) override { return open_.push(event, 0, nullptr, false, {}); }
  void Flush() override { open_.flush(); }

 private:
  std::shared_ptr<const void> keep_;  // the queue outlives its producers
  openState open_;
};

class ackProducer final : public queue::Producer {
 public:
  ackProducer(inBroker& b, std::shared_ptr<const void> keep, ProducerConfig cfg)
      : keep_(std::move(keep)), broker_(b), open_(b), dropOnCancel_(cfg.DropOnCancel) {
    state_ = std::make_shared<produceState>();
    state_->ackCB = std::move(cfg.ACK);
    state_->dropCB = std::move(cfg.OnDrop);
  }
  int Cancel() override {
    if (!open_.cancel() || !dropOnCancel_) return 0;
    // The in-broker only marks the producer: what it took stays queued and
    // is still acknowledged.
    const chan::Chan<int> resp(0);
    cancelRequest req{state_, resp};  // moved from when delivered
    chan::Select sel;
    std::optional<int> ignored;
    sel.Send(broker_.pubCancel, req);
    sel.Recv(broker_.ctx.done, ignored);
    if (sel.Wait().index != 0) return 0;
    chan::Select answer;
    std::optional<int> removed;
    answer.Recv(resp, removed);
    answer.Recv(broker_.ctx.done, ignored);
    (void)answer.Wait();
    return removed.value_or(0);
  }
  bool Publish(Event&& event, std::stop_token cancel) override {
    if (!open_.push(event, seq_, state_, true, std::move(cancel))) return false;
    ++seq_;
    return true;
  }
  bool TryPublish(Event&& event) override {
    if (!open_.push(event, seq_, state_, false, {})) return false;
    ++seq_;
    return true;
  }
  void Flush() override { open_.flush(); }

 private:
  std::shared_ptr<const void> keep_;
  inBroker& broker_;
  openState open_;
  bool dropOnCancel_;
  std::uint32_t seq_ = 1;
  std::shared_ptr<produceState> state_;
};

}  // namespace

// ---- in-broker ----

inBroker::inBroker(spoolCtx& c, Eventer* eventer, std::shared_ptr<pq::Writer> writer, std::unique_ptr<encoder> enc,
                   Clock& clock, std::chrono::nanoseconds flushTimeout, std::uint64_t flushEvents,
                   std::uint64_t maxRecord, fileSwap& files, RenewFn renew)
    : ctx(c),
      eventer_(eventer),
      writer_(std::move(writer)),
      enc_(std::move(enc)),
      clock_(clock),
      timer_(clock, flushTimeout),
      flushEvents_(flushEvents),
      maxRecord_(maxRecord),
      files_(files),
      renew_(std::move(renew)),
      minRetry_(flushTimeout),
      retryDelay_(flushTimeout),
      wake_(clock.Subscribe()) {
  openACK_ = openSel_.Recv(sigACK, sigSlot_);
  openCancel_ = openSel_.Recv(pubCancel, cancelSlot_);
  openEvent_ = openSel_.Recv(events, evSlot_);
  openDone_ = openSel_.Recv(ctx.done, doneSlot_);
  openWake_ = openSel_.Recv(wake_, wakeSlot_);
  openRenew_ = openSel_.Recv(sigRenew, renewSlot_);
  openFlushNow_ = openSel_.Recv(sigFlushNow, flushNowSlot_);
  blkACK_ = blockedSel_.Recv(sigACK, sigSlot_);
  blkCancel_ = blockedSel_.Recv(pubCancel, cancelSlot_);
  blkDone_ = blockedSel_.Recv(ctx.done, doneSlot_);
  blkWake_ = blockedSel_.Recv(wake_, wakeSlot_);
  blkRenew_ = blockedSel_.Recv(sigRenew, renewSlot_);
}

void inBroker::start() {
  ctx.Go("spool-in", [this] { eventLoop(); });
  ctx.Go("spool-in-ack", [this] { ackLoop(); });
}

void inBroker::eventLoop() {
  ctx.logger.Info("spool input eventloop start");
  for (;;) {
    const bool more = state_ == state::blocked ? stepBlocked() : stepOpen();
    if (!more) break;
  }
  shutdown();
  ackDone.Close();
  ctx.logger.Info("spool input eventloop stop");
}

bool inBroker::stepOpen() {
  const bool withTimer = state_ == state::withTimer;
  const auto r = openSel_.Wait({}, withTimer ? timer_.Wait() : std::nullopt);
  if (withTimer && (r.index == chan::Select::kTimedOut || (r.index == openWake_ && timer_.Due()))) {
    ctx.logger.Debugf("inbroker (stateWithTimer): flush timeout %v", buffered_);
    timer_.Stop();
    onTimer();
    return true;
  }
  if (r.index == openDone_) return false;
  if (r.index == openCancel_ && cancelSlot_) {
    handleCancel(*cancelSlot_);
    cancelSlot_.reset();
  } else if (r.index == openEvent_ && evSlot_) {
    onEvent(*evSlot_);
    evSlot_.reset();
  } else if (r.index == openRenew_ && renewSlot_) {
    onRenewRequest(*renewSlot_);
    renewSlot_.reset();
  } else if (r.index == openFlushNow_ && flushNowSlot_) {
    onFlushNow();
    flushNowSlot_.reset();
  }
  sigSlot_.reset();
  wakeSlot_.reset();
  return true;
}

bool inBroker::stepBlocked() {
  const auto r = blockedSel_.Wait({}, retryAt_ ? clock_.WaitUntil(*retryAt_) : std::nullopt);
  if (r.index == blkDone_) return false;
  if (r.index == blkACK_) {
    ctx.logger.Debug("inbroker (stateBlocked): ACK event from queue -> try to unblock");
    tryUnblock();
  } else if (r.index == chan::Select::kTimedOut || (r.index == blkWake_ && retryAt_ && clock_.Now() >= *retryAt_)) {
    ctx.logger.Debug("inbroker (stateBlocked): retry the failed flush");
    tryUnblock();
  } else if (r.index == blkCancel_ && cancelSlot_) {
    handleCancel(*cancelSlot_);
    cancelSlot_.reset();
  } else if (r.index == blkRenew_ && renewSlot_) {
    onRenewRequest(*renewSlot_);
    renewSlot_.reset();
  }
  sigSlot_.reset();
  wakeSlot_.reset();
  return true;
}

void inBroker::handleCancel(cancelRequest& req) {
  if (req.state) req.state->cancelled.store(true);
  if (req.resp) {
    chan::Select sel;
    std::optional<int> ignored;
    int removed = 0;
    sel.Send(req.resp, removed);
    sel.Recv(ctx.done, ignored);
    (void)sel.Wait();
  }
}

void inBroker::drop(pushRequest& req) {
  if (!req.state) return;
  {
    std::lock_guard lock(clientsMu_);
    req.state->dropped.push_back(req.seq);
  }
  if (req.state->dropCB) req.state->dropCB(req.event.content);
}

void inBroker::onEvent(pushRequest& req) {
  const bool withTimer = state_ == state::withTimer;
  auto bytes = enc_->encode(req.event);
  if (!bytes) {
    ctx.logger.Debugf(withTimer ? "  inbroker (stateWithTimer): encode failed: %v"
                                : "  inbroker (stateEmpty): encode failed: %v",
                      bytes.error());
    drop(req);
    return;
  }
  if (maxRecord_ != 0 && bytes->size() > maxRecord_) {
    ctx.logger.Errorf("Dropping an event of %v bytes: the spool file holds events of at most %v bytes",
                      bytes->size(), maxRecord_);
    drop(req);
    return;
  }
  const std::uint64_t before = buffered_;
  if (auto st = addEvent(*bytes, req.seq, std::move(req.state)); !st) {
    ctx.logger.Debug(withTimer ? "  inbroker (stateWithTimer): append failed, blocking"
                               : "  inbroker: append failed, blocking");
    block(st.error());
    return;
  }
  if (!withTimer) {
    if (flushEvents_ != 0 && buffered_ == flushEvents_) {
      if (auto st = flushBuffer(); !st) {
        ctx.logger.Debug("  inbroker (stateEmpty): flush failed, blocking");
        block(st.error());
      }
    } else if (buffered_ > 0) {
      timer_.Start();
      state_ = state::withTimer;
    }
    return;
  }
  bool flushed = buffered_ <= before;  // the writer flushed by itself
  if (!flushed && flushEvents_ != 0 && buffered_ == flushEvents_) {
    if (auto st = flushBuffer(); !st) {
      ctx.logger.Debug("  inbroker (stateWithTimer): flush failed, blocking");
      block(st.error());
      return;
    }
    flushed = true;
  }
  if (!flushed) return;  // the timer still bounds the oldest event's age
  if (buffered_ > 0) {
    timer_.Restart();
  } else {
    timer_.Stop();
    state_ = state::empty;
  }
}

void inBroker::onTimer() {
  if (auto st = flushBuffer(); !st) {
    ctx.logger.Debug("  inbroker (stateWithTimer): flush failed, blocking");
    block(st.error());
    return;
  }
  if (buffered_ == 0) {
    state_ = state::empty;
  } else {
    timer_.Start();
  }
}

void inBroker::onFlushNow() {
  // What the asking producer published before may still wait in the
  // channel: it is taken first, so the flush holds all of it.
  while (state_ != state::blocked) {
    auto more = events.TryRecv();
    if (!more.value) break;
    onEvent(*more.value);
  }
  if (state_ != state::withTimer) return;
  ctx.logger.Debugf("inbroker (stateWithTimer): flush asked for %v", buffered_);
  timer_.Stop();
  onTimer();
}

base::Status inBroker::addEvent(std::span<const std::byte> bytes, std::uint32_t seq,
                                std::shared_ptr<produceState> st) {
  ++buffered_;
  {
    std::lock_guard lock(clientsMu_);
    clients_.push_back(clientState{seq, std::move(st)});
  }
  return writeEvent(bytes);
}

base::Status inBroker::writeEvent(std::span<const std::byte> bytes) {
  if (!writer_) {
    // No file since the damaged one was given up.
    pending_.assign(bytes.begin(), bytes.end());
    return base::Unexpected(base::Errorf("no spool file to write to: %v", renewWhy_));
  }
  // Both fail only by the flush the writer starts when its buffer is full,
  // which is reported like any other failed flush.
  auto w = writer_->Write(bytes);
  if (!w) {
    // Nothing of it was taken.
    pending_.assign(bytes.begin(), bytes.end());
    ctx.logger.Debugf("Appending event content to write buffer failed with %+v", txerr::Fmt{w.error()});
    ctx.logger.Errorf("Spool flush failed with: %+v", txerr::Fmt{w.error()});
    return base::Unexpected(w.error());
  }
  if (auto st = writer_->Next(); !st) {
    ctx.logger.Debugf("Appending event content to write buffer failed with %+v", txerr::Fmt{st.error()});
    ctx.logger.Errorf("Spool flush failed with: %+v", txerr::Fmt{st.error()});
    return st;
  }
  return {};
}

base::Status inBroker::flushBuffer() {
  if (!writer_) return base::Unexpected(base::Errorf("no spool file to write to: %v", renewWhy_));
  auto st = writer_->Flush();
  if (!st) ctx.logger.Errorf("Spool flush failed with: %+v", txerr::Fmt{st.error()});
  return st;
}

void inBroker::block(const base::Error& why) {
  // Damage keeps failing however often it is tried: the file is given up.
  if (!renewing_ && txerr::IsDamage(why)) {
    renew(ErrorChain(why));
    return;
  }
  state_ = state::blocked;
  timer_.Stop();
  // Freed pages cure a full file; anything else (a full disk, a failing
  // device) is tried again by time as well, backing off.
  if (pagevault::txerr::FindKind(why, pagevault::ErrKind::OutOfMemory)) {
    retryAt_.reset();
    return;
  }
  retryAt_ = clock_.Now() + retryDelay_;
  retryDelay_ = std::min<std::chrono::nanoseconds>(retryDelay_ * 2, kMaxRetryDelay);
}

void inBroker::onRenewRequest(const renewRequest& req) {
  // A request about a file given up already is answered.
  if (req.gen != files_.gen || !writer_) return;
  renew(req.why);
}

void inBroker::renew(const std::string& why) {
  renewing_ = true;
  renewWhy_ = why;
  if (writer_) {
    // What is not durable yet was never acknowledged to its producers: it
    // goes to the new file, in its order, before the event that was not
    // taken.
    std::vector<std::byte> scratch;
    writer_->Unflushed(scratch, [this](std::span<const std::byte> b) { carried_.emplace_back(b.begin(), b.end()); });
    writer_->Discard();
    writer_.reset();
  }
  if (!pending_.empty()) {
    carried_.push_back(std::move(pending_));
    pending_.clear();
  }
  auto w = renew_(why);
  if (w) {
    writer_ = std::move(*w);
    tryUnblock();
  } else {
    block(w.error());
  }
  renewing_ = false;
}

base::Status inBroker::writeCarried() {
  while (!carried_.empty()) {
    if (auto w = writer_->Write(carried_.front()); !w) {
      ctx.logger.Errorf("Spool flush failed with: %+v", txerr::Fmt{w.error()});
      return base::Unexpected(w.error());
    }
    carried_.pop_front();
    // Closed, it is in the writer's buffer even when the flush it started
    // failed.
    if (auto st = writer_->Next(); !st) {
      ctx.logger.Errorf("Spool flush failed with: %+v", txerr::Fmt{st.error()});
      return st;
    }
  }
  return {};
}

void inBroker::tryUnblock() {
  if (!writer_) {
    renew(renewWhy_);
    return;
  }
  if (auto st = writeCarried(); !st) {
    block(st.error());
    return;
  }
  if (auto st = flushBuffer(); !st) {
    ctx.logger.Debug("  inbroker (stateBlocked): flush failed, blocking");
    block(st.error());
    return;
  }
  if (!pending_.empty()) {
    std::vector<std::byte> bytes;
    bytes.swap(pending_);
    if (auto st = writeEvent(bytes); !st) {
      ctx.logger.Debugf("writing pending event failed: %+v", txerr::Fmt{st.error()});
      block(st.error());
      return;
    }
  }
  retryAt_.reset();
  retryDelay_ = minRetry_;
  if (buffered_ > 0) {
    timer_.Start();
    state_ = state::withTimer;
  } else {
    state_ = state::empty;
  }
}

void inBroker::shutdown() {
  if (buffered_ == 0 || !writer_) return;
  if (!writeCarried()) return;
  if (!pending_.empty()) {
    auto w = writer_->Write(pending_);
    if (!w) return;
    if (!writer_->Next()) return;
    pending_.clear();
  }
  (void)writer_->Flush();
}

void inBroker::flushed(std::uint64_t n) {
  ctx.logger.Debugf("inbroker: onFlush %v", n);
  if (n == 0) return;
  if (eventer_) eventer_->OnACK(static_cast<int>(n));
  buffered_ -= std::min(buffered_, n);
  if (ackLoopEnded_.load(std::memory_order_acquire)) {
    takeFlushed(n);
    return;
  }
  (void)sigFlush.Send(n);
}

void inBroker::ackLoop() {
  ctx.logger.Debug("start flush ack loop");
  std::optional<std::uint64_t> n;
  std::optional<int> end;
  chan::Select sel;
  sel.Recv(sigFlush, n);
  sel.Recv(ackDone, end);
  for (;;) {
    const auto r = sel.Wait();
    if (r.index != 0) break;
    if (n) takeFlushed(*n);
    n.reset();
  }
  // What the event loop's last flush made durable is still reported.
  while (auto more = sigFlush.TryRecv()) takeFlushed(*more.value);
  ackLoopEnded_.store(true, std::memory_order_release);
  ctx.logger.Debug("stop flush ack loop");
}

void inBroker::takeFlushed(std::uint64_t n) {
  acked_.clear();
  {
    std::lock_guard lock(clientsMu_);
    const std::size_t k = std::min<std::size_t>(n, clients_.size());
    for (std::size_t i = 0; i < k; ++i) {
      acked_.push_back(std::move(clients_.front()));
      clients_.pop_front();
    }
  }
  sendACKs(acked_);
  acked_.clear();
}

void inBroker::sendACKs(std::vector<clientState>& states) {
  const std::uint64_t n = states.size();
  std::uint64_t total = 0;
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    if (!it->state) continue;
    produceState& st = *it->state;
    std::uint32_t count = it->seq - st.lastACK;
    if (count == 0 || count >= (1u << 31)) {
      it->state.reset();
      continue;
    }
    // Dropped events spent their numbers but were reported dropped.
    std::uint32_t dropped = 0;
    {
      std::lock_guard lock(clientsMu_);
      while (!st.dropped.empty() && static_cast<std::int32_t>(st.dropped.front() - it->seq) <= 0) {
        if (static_cast<std::int32_t>(st.dropped.front() - st.lastACK) > 0) ++dropped;
        st.dropped.pop_front();
      }
    }
    ctx.logger.Debugf("broker ACK events: count=%v, start-seq=%v, end-seq=%v\n", count, st.lastACK + 1, it->seq);
    count -= dropped;
    total += count;
    if (total > n) base::Panic(base::Sprintf("Too many events acked (expected=%v, total=%v)", n, total));
    st.lastACK = it->seq;
    if (count > 0 && st.ackCB) st.ackCB(static_cast<int>(count));
    it->state.reset();
  }
}

// ---- the queue ----

std::string ErrorChain(const base::Error& err) {
  std::string why = pagevault::txerr::Report(err, true);
  for (std::size_t at; (at = why.find("\n\t")) != std::string::npos;) why.replace(at, 2, ": ");
  return why;
}

namespace {

base::Error openError(const std::string& path, const base::Error& err) {
  return base::Error::WithReason(
      base::Sprintf("spool queue: failed to open file at path '%s': %s", path, ErrorChain(err)), err);
}

// A file another queue holds: its settings may well be sound.
bool heldElsewhere(const base::Error& err) {
  return pagevault::txerr::FindKind(err, pagevault::vfs::Kind::ErrLockFailed).has_value();
}

// What a file's own bytes caused, as opposed to its settings, its lock or
// the system: such a file can never be opened.
bool damaged(const base::Error& wrapped) { return txerr::IsDamage(wrapped.Reason().value_or(wrapped)); }

// A file with an intact older meta page beside a damaged newer one opens at
// the older commit: what the newer one made durable is gone.
void reportMetaDamage(const logp::Logger& logger, const std::string& path, const pagevault::File& f) {
  const auto& d = f.MetaDamage();
  if (!d) return;
  const std::uint64_t at = f.ActiveMeta().txid.Get();
  if (static_cast<std::int64_t>(d->txid - at) > 0) {
    logger.Warnf("Spool file %v: meta page %v is damaged (%v); the file was opened at transaction %v, so what "
                 "transaction %v made durable is lost",
                 path, d->slot, d->why, at, at + 1 == d->txid ? base::Sprintf("%v", d->txid)
                                                               : base::Sprintf("%v to %v", at + 1, d->txid));
  } else {
    logger.Warnf("Spool file %v: meta page %v is damaged (%v); the file was opened at transaction %v, the newer "
                 "of the two",
                 path, d->slot, d->why, at);
  }
}

}  // namespace

base::Result<std::shared_ptr<Spool>> NewSpool(logp::Logger logger, const std::string& path, Settings settings,
                                              Clock* clock) {
  // The directory is made as the data directory is.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = platform::MakeDirs(path.substr(0, slash), 0750); !made) {
      return base::Unexpected(base::Error::WithReason(
          base::Sprintf("spool queue: can not make the directory of the file at path '%s': %v", path, made.error()),
          made.error()));
    }
  }
  auto s = openSpool(logger, path, settings, clock);
  if (s || !damaged(s.error())) return s;
  // A file that can never be opened keeps the task from running at all:
  // it is set aside for a look, and the queue starts anew.
  const std::string aside = path + ".corrupted";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    logger.Errorf("%v; it could not be moved aside: %v", s.error(), platform::SysError("rename", path, errno));
    return s;
  }
  logger.Errorf("%v. The file was moved to %v and a new spool file is made: the events it held are lost, how many "
                "cannot be read from it",
                s.error(), aside);
  return openSpool(logger, path, settings, clock);
}

Spool::Spool() : files_(std::make_unique<fileSwap>()) {}

std::uint64_t Spool::gen() const { return files_->gen; }

base::Result<std::shared_ptr<pq::Writer>> Spool::openStorage() {
  auto file = pagevault::Open(path_, mode_, fileOpts_);
  if (!file) {
    if (heldElsewhere(file.error())) {
      return base::Unexpected(base::Error::WithReason(openError(path_, file.error()).Text(), ErrInUse()));
    }
    return base::Unexpected(openError(path_, file.error()));
  }
  file_ = std::move(*file);
  if (gen() == 0) reportMetaDamage(logger_, path_, *file_);
  auto d = pq::NewStandaloneDelegate(*file_);
  if (!d) return base::Unexpected(openError(path_, d.error()));
  delegate_ = std::move(*d);

  // What the file can hold of events: (max pages - 3 - 64) pages of
  // (page size - 28) bytes; nothing for an unbounded file.
  const pagevault::FileStats fs = file_->Stats();
  std::uint64_t storable = 0;
  if (fs.MaxSize != 0 && fs.PageSize > 28) {
    const std::uint64_t pages = fs.MaxSize / fs.PageSize;
    storable = pages > 3 + 64 ? (pages - 3 - 64) * (fs.PageSize - 28) : 0;
    if (gen() == 0) maxRecord_ = storable > 4 ? storable - 4 : 1;  // 1: the file holds no event
  }
  // A write buffer the file cannot take in one flush would never flush,
  // and with nothing stored nothing frees room: keep it at half of it.
  std::uint64_t writeBuffer = writeBuffer_;
  if (storable != 0) writeBuffer = std::min(writeBuffer, storable / 2);

  pq::Settings qs;
  qs.WriteBuffer = writeBuffer;
  qs.Flushed = [this](std::uint64_t n) { onFlush(n); };
  qs.ACKed = [this](std::uint64_t events, std::uint64_t pages) { onACK(events, pages); };
  auto q = pq::Queue::New(delegate_.get(), std::move(qs));
  if (!q) return base::Unexpected(openError(path_, q.error()));
  queue_ = std::move(*q);
  auto w = queue_->Writer();
  if (!w) return base::Unexpected(openError(path_, w.error()));
  files_->queue = queue_.get();
  return *w;
}

void Spool::closeStorage() {
  files_->queue = nullptr;
  if (queue_) (void)queue_->Close();
  queue_.reset();
  delegate_.reset();
  if (file_) (void)file_->Close();
  file_.reset();
}

std::string Spool::lostText() {
  const char* unknown = "the events it held that were not handed out yet are lost, how many cannot be read from it";
  if (!queue_ || !file_) return unknown;
  // Where the reader stands, or where the file's read position does.
  pq::Reader& r = *queue_->Reader();
  if (!r.Begin()) return unknown;
  auto n = r.Available();
  r.Done();
  // No event is smaller than its 4-byte header: a count above that comes
  // from a damaged root.
  if (!n || *n > file_->Stats().Size / 4) return unknown;
  return base::Sprintf("the %v events it held that were not handed out yet are lost", *n);
}

base::Result<std::shared_ptr<pq::Writer>> Spool::renew(const std::string& why) {
  std::unique_lock lock(files_->mu);
  // Counted before the old queue goes (a later try finds it gone).
  if (queue_) lost_ = lostText();
  // Whatever was read from the old file is never acknowledged in the new.
  ++files_->gen;
  closeStorage();
  const std::string aside = path_ + ".corrupted";
  // Once: what a failed try left at the path must not replace the file
  // kept for a look.
  if (!setAside_) {
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      base::Error e = platform::SysError("rename", path_, errno);
      logger_.Errorf("Spool file %v is damaged where the queue itself lies: %v; it could not be moved aside: %v",
                     path_, why, e);
      return base::Unexpected(e);
    }
    setAside_ = true;
  }
  auto w = openStorage();
  if (!w) {
    closeStorage();
    logger_.Errorf("Spool file %v is damaged where the queue itself lies: %v. The file was moved to %v (%v), and a "
                   "new spool file could not be made: %v",
                   path_, why, aside, lost_, w.error());
    return w;
  }
  setAside_ = false;
  logger_.Errorf("Spool file %v is damaged where the queue itself lies: %v. The file was moved to %v and a new spool "
                 "file is made: %v; the events not durable yet go to the new file",
                 path_, why, aside, lost_);
  return w;
}

base::Result<std::shared_ptr<Spool>> openSpool(const logp::Logger& logger, const std::string& path,
                                               const Settings& given, Clock* clock) {
  Settings settings = given;
  Clock& clk = clock ? *clock : RealClock();
  std::shared_ptr<Spool> s(new Spool());
  s->logger_ = logger;
  s->path_ = path;
  s->mode_ = settings.Mode == 0 ? 0600 : settings.Mode;
  s->fileOpts_ = settings.File;
  // A second queue on a file in use fails at once instead of waiting for it.
  s->fileOpts_.TryLockOnce = true;
  s->writeBuffer_ = settings.WriteBuffer;
  s->inCtx_ = std::make_unique<spoolCtx>(logger);
  s->outCtx_ = std::make_unique<spoolCtx>(logger);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Errorf("spool queue: can not inspect path '%s': %s", path, std::strerror(errno)));
  }
  auto w = s->openStorage();
  if (!w) return base::Unexpected(w.error());

  auto enc = encoder::New(settings.Codec);
  if (!enc) return base::Unexpected(enc.error());
  Spool* raw = s.get();
  const auto flushTimeout = std::max<std::chrono::nanoseconds>(settings.WriteFlushTimeout, kMinInFlushTimeout);
  s->in_ = std::make_unique<inBroker>(*s->inCtx_, settings.eventer, *w, std::move(*enc), clk, flushTimeout,
                                      settings.WriteFlushEvents, s->maxRecord_, *s->files_,
                                      [raw](const std::string& why) { return raw->renew(why); });
  auto out = outBroker::New(*s->outCtx_, *s->files_, *s->in_, clk,
                            std::max<std::chrono::nanoseconds>(settings.ReadFlushTimeout, std::chrono::nanoseconds{0}),
                            std::move(settings.QueueACKed), path);
  if (!out) return base::Unexpected(openError(path, out.error()));
  s->out_ = std::move(*out);
  s->in_->start();
  s->out_->start();
  return s;
}

void Spool::onFlush(std::uint64_t n) {
  if (n == 0) return;
  // The reader hears first: a producer told its events are stored finds
  // them readable.
  chan::Select sel;
  std::optional<int> ignored;
  sel.Send(out_->sigFlushed, n);
  sel.Recv(outCtx_->done, ignored);
  (void)sel.Wait();
  in_->flushed(n);
}

void Spool::onACK(std::uint64_t, std::uint64_t pages) {
  if (pages == 0) return;
  // A signal already waiting says the same; never waits, as the in-broker
  // may be making a new file while this holds the file lock.
  (void)in_->sigACK.TrySend(1);
}

std::unique_ptr<queue::Consumer> Spool::Consumer() { return out_->Consumer(shared_from_this()); }

std::unique_ptr<queue::Producer> Spool::Producer(ProducerConfig cfg) {
  if (cfg.ACK) return std::make_unique<ackProducer>(*in_, shared_from_this(), std::move(cfg));
  return std::make_unique<forgetfulProducer>(*in_, shared_from_this());
}

base::Status Spool::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return closeResult_;
  closed_ = true;
  // The consumer side first: its acknowledgements signal the in-broker.
  if (outCtx_) outCtx_->Close();
  if (inCtx_) inCtx_->Close();
  if (queue_) closeResult_ = queue_->Close();
  if (file_) (void)file_->Close();
  return closeResult_;
}

Spool::~Spool() {
  if (in_ || out_) (void)Close();
  // A construction that failed half-way: the threads never started.
  if (outCtx_) outCtx_->Close();
  if (inCtx_) inCtx_->Close();
  if (queue_) (void)queue_->Close();
  if (file_) (void)file_->Close();
}

}  // namespace keelson::publisher::queue::spool
