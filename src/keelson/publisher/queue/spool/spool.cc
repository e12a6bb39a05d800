#include "keelson/publisher/queue/spool/spool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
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
                   std::uint64_t maxRecord)
    : ctx(c),
      eventer_(eventer),
      writer_(std::move(writer)),
      enc_(std::move(enc)),
      clock_(clock),
      timer_(clock, flushTimeout),
      flushEvents_(flushEvents),
      maxRecord_(maxRecord),
      minRetry_(flushTimeout),
      retryDelay_(flushTimeout),
      wake_(clock.Subscribe()) {
  openACK_ = openSel_.Recv(sigACK, sigSlot_);
  openCancel_ = openSel_.Recv(pubCancel, cancelSlot_);
  openEvent_ = openSel_.Recv(events, evSlot_);
  openDone_ = openSel_.Recv(ctx.done, doneSlot_);
  openWake_ = openSel_.Recv(wake_, wakeSlot_);
  blkACK_ = blockedSel_.Recv(sigACK, sigSlot_);
  blkCancel_ = blockedSel_.Recv(pubCancel, cancelSlot_);
  blkDone_ = blockedSel_.Recv(ctx.done, doneSlot_);
  blkWake_ = blockedSel_.Recv(wake_, wakeSlot_);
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
  auto st = writer_->Flush();
  if (!st) ctx.logger.Errorf("Spool flush failed with: %+v", txerr::Fmt{st.error()});
  return st;
}

void inBroker::block(const base::Error& why) {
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

void inBroker::tryUnblock() {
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
  if (buffered_ == 0) return;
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

// What a file's own bytes caused, as opposed to its settings, its lock or
// the system: such a file can never be opened.
bool damaged(const base::Error& wrapped) {
  using pagevault::txerr::FindKind;
  const base::Error err = wrapped.Reason().value_or(wrapped);
  if (FindKind(err, pagevault::ErrKind::InvalidMetaPage) || FindKind(err, pagevault::ErrKind::InitFailed)) return true;
  const std::optional<pq::ErrKind> k = pq::KindOf(err);
  return k == pq::ErrKind::InitFailed || k == pq::ErrKind::InvalidQueueRoot || k == pq::ErrKind::QueueVersion ||
         k == pq::ErrKind::ReadFail;
}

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
  logger.Errorf("%v. The file was moved to %v and a new spool file is made: the events it held are lost",
                s.error(), aside);
  return openSpool(logger, path, settings, clock);
}

base::Result<std::shared_ptr<Spool>> openSpool(const logp::Logger& logger, const std::string& path,
                                               const Settings& given, Clock* clock) {
  Settings settings = given;
  Clock& clk = clock ? *clock : RealClock();
  const mode_t mode = settings.Mode == 0 ? 0600 : settings.Mode;
  std::shared_ptr<Spool> s(new Spool());
  s->inCtx_ = std::make_unique<spoolCtx>(logger);
  s->outCtx_ = std::make_unique<spoolCtx>(logger);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Errorf("spool queue: can not inspect path '%s': %s", path, std::strerror(errno)));
  }
  pagevault::Options opts = settings.File;
  // A second queue on a file in use fails at once instead of waiting for it.
  opts.TryLockOnce = true;
  auto file = pagevault::Open(path, mode, opts);
  if (!file) return base::Unexpected(openError(path, file.error()));
  s->file_ = std::move(*file);
  reportMetaDamage(logger, path, *s->file_);
  auto d = pq::NewStandaloneDelegate(*s->file_);
  if (!d) return base::Unexpected(openError(path, d.error()));
  s->delegate_ = std::move(*d);

  // What the file can hold of events: (max pages - 3 - 64) pages of
  // (page size - 28) bytes; nothing for an unbounded file.
  const pagevault::FileStats fs = s->file_->Stats();
  std::uint64_t storable = 0;
  if (fs.MaxSize != 0 && fs.PageSize > 28) {
    const std::uint64_t pages = fs.MaxSize / fs.PageSize;
    storable = pages > 3 + 64 ? (pages - 3 - 64) * (fs.PageSize - 28) : 0;
    s->maxRecord_ = storable > 4 ? storable - 4 : 1;  // 1: the file holds no event
  }
  // A write buffer the file cannot take in one flush would never flush,
  // and with nothing stored nothing frees room: keep it at half of it.
  std::uint64_t writeBuffer = settings.WriteBuffer;
  if (storable != 0) writeBuffer = std::min(writeBuffer, storable / 2);

  Spool* raw = s.get();
  pq::Settings qs;
  qs.WriteBuffer = writeBuffer;
  qs.Flushed = [raw](std::uint64_t n) { raw->onFlush(n); };
  qs.ACKed = [raw](std::uint64_t events, std::uint64_t pages) { raw->onACK(events, pages); };
  auto q = pq::Queue::New(s->delegate_.get(), std::move(qs));
  if (!q) return base::Unexpected(openError(path, q.error()));
  s->queue_ = std::move(*q);

  auto enc = encoder::New(settings.Codec);
  if (!enc) return base::Unexpected(enc.error());
  auto w = s->queue_->Writer();
  if (!w) return base::Unexpected(openError(path, w.error()));
  const auto flushTimeout = std::max<std::chrono::nanoseconds>(settings.WriteFlushTimeout, kMinInFlushTimeout);
  s->in_ = std::make_unique<inBroker>(*s->inCtx_, settings.eventer, *w, std::move(*enc), clk, flushTimeout,
                                      settings.WriteFlushEvents, s->maxRecord_);
  auto out = outBroker::New(*s->outCtx_, *s->queue_, clk,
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
  in_->flushed(n);
  chan::Select sel;
  std::optional<int> ignored;
  sel.Send(out_->sigFlushed, n);
  sel.Recv(outCtx_->done, ignored);
  (void)sel.Wait();
}

void Spool::onACK(std::uint64_t, std::uint64_t pages) {
  if (pages == 0) return;
  chan::Select sel;
  std::optional<int> ignored;
  int sig = 1;
  sel.Send(in_->sigACK, sig);
  sel.Recv(inCtx_->done, ignored);
  (void)sel.Wait();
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
