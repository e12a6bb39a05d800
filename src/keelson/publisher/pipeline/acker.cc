/*
 * Follows published and dropped events until the queue acknowledges them, and turns the
 * acknowledged counts into reports to the client and to a pipeline-wide handler. Trackers are
 * nested: events pass inwards through addEvent and addEvents, counts through ackEvents, and the
 * reports come back outwards through callbacks that add the semaphore release, the private data
 * and the active check. The builders choose the nesting. With a pipeline-wide handler,
 * pipelineEventCB gathers those reports on its own thread until they add up to a count given to
 * reportQueueACK. Closing ackDone or done_ releases threads that wait on a tracker or on the
 * worker.
 */
#include "keelson/publisher/pipeline/acker.h"

#include <utility>

#include "base/error.h"
#include "platform/thread.h"

namespace keelson::publisher::pipeline {

namespace chan = common::chan;

// ---- tracker threads ----

void trackerThreads::start(std::function<void()> body) {
  // Shared by the thread and its entry. It is set after body returns, so a later start() can join
  // the thread with hardly any wait.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Join what has ended already, so that a long-lived pipeline does not
  // collect threads of closed clients.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back(entry{std::thread([body = std::move(body), finished] {
    platform::SetThreadName("ack-tracker");
                             body();
                             finished->store(true);
                           }),
                           finished});
}

void trackerThreads::joinAll() {
  std::vector<entry> all;
  {
    // The list is taken out under the lock and joined without it, so start() is not held up
    // meanwhile.
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (entry& e : all) e.thread.join();
}

// ---- gap tracker ----

struct gapCountACK::state {
  countFn fn;
  chan::Chan<bool> ackDone;
  chan::Chan<bool> done{0};
  chan::Chan<bool> drop{0};
  chan::Chan<int> acks{1};
  // Closed when the thread has ended: senders stop waiting for it.
  chan::Chan<bool> ended{0};
  // Events added and not yet reported, dropped ones included; a closing thread ends when this
  // reaches 0.
  std::atomic<std::uint32_t> events{0};
  std::mutex mu;
  // An entry holds a run of sends and the drops that followed it. Three published, two dropped and
  // one published event give {send 3, dropped 2}, {send 1, dropped 0}.
  std::deque<gapInfo> lst{gapInfo{}};  // never empty
  std::once_flag closeOnce;
};

std::shared_ptr<gapCountACK> gapCountACK::make(ackContext* ctx, countFn fn) {
  auto s = std::make_shared<state>();
  s->fn = std::move(fn);
  s->ackDone = ctx->ackDone;
  // The thread holds the state itself, so the tracker object may go away while the thread still
  // runs.
  ctx->threads.start([s] { run(s); });
  return std::shared_ptr<gapCountACK>(new gapCountACK(s));
}

bool gapCountACK::addEvent(drift::Event&, bool published) {
  state& s = *s_;
  // Counted before the event can be reported, so the thread neither sees 0 too early nor subtracts
  // below it.
  s.events.fetch_add(1);
  std::unique_lock lock(s.mu);
  if (published) {
    // A send after drops opens a new entry; otherwise those drops would wait for the
    // acknowledgement of a later event.
    if (s.lst.back().dropped > 0) s.lst.emplace_back();
    s.lst.back().send++;
    return true;
  }
  if (s.lst.size() == 1 && s.lst.back().send == 0) {
    // Nothing of this client is outstanding: the thread reports the event
    // on its own.
    if (s.lst.back().dropped != 0) base::Panic("gap list expected to be empty");
    // The thread takes this mutex in handle(). Waiting for the thread with the mutex held could
    // block both sides.
    lock.unlock();
    bool sig = true;
    std::optional<bool> closed;
    chan::Select sel;
    sel.Send(s.drop, sig);
    sel.Recv(s.ackDone, closed);
    sel.Recv(s.ended, closed);
    const auto r = sel.Wait();
    if (r.index != 0 || !r.ok) {
      // The thread has ended (pipeline closed, or the client closed with
      // nothing outstanding): the event is not reported.
      s.events.fetch_sub(1);
    }
    return true;
  }
  // The drop rides on the sends before it and is reported with the last of them.
  s.lst.back().dropped++;
  return true;
}

std::size_t gapCountACK::addEvents(std::span<Event> events) {
  if (events.empty()) return 0;
  state& s = *s_;
  const auto n = static_cast<int>(events.size());
  s.events.fetch_add(static_cast<std::uint32_t>(n));
  std::lock_guard lock(s.mu);
  if (s.lst.back().dropped > 0) s.lst.emplace_back();
  s.lst.back().send += n;
  return events.size();
}

void gapCountACK::forgetLast() {
  state& s = *s_;
  std::lock_guard lock(s.mu);
  gapInfo& last = s.lst.back();
  // The event was counted into the newest entry, whose sends the
  // acknowledgements of older events cannot reach.
  if (last.send > 0) {
    --last.send;
    s.events.fetch_sub(1);
    // An emptied newest entry is removed, so that a following drop joins the entry before it:
    // {3,2},{1,0} becomes {3,2}, and then {3,3}.
    if (last.send == 0 && last.dropped == 0 && s.lst.size() > 1) s.lst.pop_back();
  }
}

void gapCountACK::ackEvents(int n) {
  state& s = *s_;
  if (s.ackDone.IsClosed()) return;
  std::optional<bool> closed;
  chan::Select sel;
  // The wait also ends on ackDone or ended, as nobody receives counts after the thread has left.
  sel.Send(s.acks, n);
  sel.Recv(s.ackDone, closed);
  sel.Recv(s.ended, closed);
  sel.Wait();
}

void gapCountACK::close() {
  // This only signals: the thread keeps running until its outstanding events are reported or
  // ackDone closes. call_once lets close() be called again.
  std::call_once(s_->closeOnce, [this] { s_->done.Close(); });
}

// Converts n acknowledged sends into a total that includes the drops between them. With
// {3,2},{1,0}, n = 2 reports 2 and leaves {1,2},{1,0}; another n = 2 then reports 1 + 2 + 1 = 4.
// Returns true when the list ends up empty.
bool gapCountACK::handle(state& s, int n) {
  const int given = n;
  int total = 0;
  bool emptied = false;
  while (n > 0) {
    // The list was reset with n left over: more was acknowledged than was sent.
    if (emptied) base::Panic("too many events acked");
    std::lock_guard lock(s.mu);
    gapInfo& head = s.lst.front();
    if (n < head.send) {
      head.send -= n;
      total += n;
      n = 0;
    } else {
      total += head.send + head.dropped;
      n -= head.send;
      if (s.lst.size() > 1) {
        s.lst.pop_front();
      } else {
        head = gapInfo{};
        emptied = true;
      }
    }
  }
  s.events.fetch_sub(static_cast<std::uint32_t>(total));
  // The mutex is free again here, so the callback does not block publishers adding events.
  s.fn(total, given);
  return emptied;
}

void gapCountACK::run(const std::shared_ptr<state>& sp) {
  state& s = *sp;
  std::optional<bool> dropSig, ackDoneV, doneV;
  std::optional<int> count;
  chan::Select open, closing;
  for (chan::Select* sel : {&open, &closing}) {
    sel->Recv(s.drop, dropSig);
    sel->Recv(s.acks, count);
    sel->Recv(s.ackDone, ackDoneV);
  }
  // Only the open set listens on done. A closed channel stays ready, so keeping it in the closing
  // set would make the loop spin.
  open.Recv(s.done, doneV);
  bool isClosing = false;
  for (;;) {
    const auto r = (isClosing ? closing : open).Wait();
    if (r.index == 0) {
      s.events.fetch_sub(1);
      s.fn(1, 0);
      // Once closing, the last outstanding event ends the thread, whether it left by a drop or by
      // an acknowledgement below.
      if (isClosing && s.events.load() == 0) break;
    } else if (r.index == 1) {
      const bool empty = handle(s, *count);
      if (empty && isClosing && s.events.load() == 0) break;
    } else if (r.index == 2) {
      break;
    } else {
      isClosing = true;
      if (s.events.load() == 0) break;
    }
  }
  s.ended.Close();
  // The callbacks may hold what owns this tracker; no report follows.
  s.fn = nullptr;
}

// ---- bound gap tracker ----

boundGapCountACK::boundGapCountACK(ackContext* ctx, countFn fn) : sema_(ctx->eventSema.get()) {
  acker_ = gapCountACK::make(ctx, [sema = sema_, fn = std::move(fn)](int total, int acked) {
    // The total is released, drops included, because addEvent takes a unit for those as well:
    // {3,2} gives back 5. The units are free before the callback runs.
    sema->release(total);
    fn(total, acked);
  });
}

bool boundGapCountACK::addEvent(drift::Event& event, bool published) {
  sema_->inc();
  return acker_->addEvent(event, published);
}

std::size_t boundGapCountACK::addEvents(std::span<Event> events) {
  for (std::size_t i = 0; i < events.size(); ++i) sema_->inc();
  return acker_->addEvents(events);
}

// ---- event data tracker ----

eventDataACK::eventDataACK(eventsFn fn, const std::function<std::shared_ptr<acker>(countFn)>& makeInner)
    : s_(std::make_shared<dataState>()) {
  s_->fn = std::move(fn);
  acker_ = makeInner([s = s_](int total, int acked) { s->onACK(total, acked); });
}

bool eventDataACK::addEvent(drift::Event& event, bool published) {
  {
    std::lock_guard lock(s_->mutex);
    // Stored before the inner tracker sees the event, since a lone drop can be reported from
    // another thread at once, and onACK must find its data in the list.
    s_->data.push_back(std::move(event.private_data));
    event.private_data.reset();
  }
  return acker_->addEvent(event, published);
}

std::size_t eventDataACK::addEvents(std::span<Event> events) {
  {
    std::lock_guard lock(s_->mutex);
    for (Event& e : events) {
      s_->data.push_back(std::move(e.content.private_data));
      e.content.private_data.reset();
    }
  }
  const std::size_t taken = acker_->addEvents(events);
  // What the inner tracker refused is forgotten here too, newest first.
  if (taken < events.size()) {
    std::lock_guard lock(s_->mutex);
    for (std::size_t i = taken; i < events.size() && !s_->data.empty(); ++i) s_->data.pop_back();
  }
  return taken;
}

void eventDataACK::forgetLast() {
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->data.empty()) s_->data.pop_back();
  }
  acker_->forgetLast();
}

void eventDataACK::dataState::onACK(int total, int acked) {
  std::vector<base::InlineAny> out;
  {
    std::lock_guard lock(mutex);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(total), data.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(data.front()));
      data.pop_front();
    }
  }
  // Called after the mutex is released, so a slow callback does not stall addEvent.
  if (total > 0) fn(std::move(out), acked);
}

// ---- wait tracker ----

bool waitACK::addEvent(drift::Event& event, bool published) {
  // Drops are not counted, because the numbers given to ackEvents cover published events only.
  if (published) events_.fetch_add(1);
  return acker_->addEvent(event, published);
}

std::size_t waitACK::addEvents(std::span<Event> events) {
  events_.fetch_add(events.size());
  const std::size_t taken = acker_->addEvents(events);
  if (taken < events.size()) events_.fetch_sub(events.size() - taken);
  return taken;
}

void waitACK::ackEvents(int n) {
  acker_->ackEvents(n);
  // fetch_sub returns the value before the subtraction, so n is taken off again to get what is
  // left: 5 before and n = 5 give 0.
  const std::uint64_t left = events_.fetch_sub(static_cast<std::uint64_t>(n)) - static_cast<std::uint64_t>(n);
  if (left == 0 && !active_.load()) signal_.TrySend(true);
}

void waitACK::forgetLast() {
  acker_->forgetLast();
  events_.fetch_sub(1);
}

void waitACK::close() {
  // Cleared before events_ is read. If the last acknowledgement arrives in between, ackEvents sees
  // the tracker inactive and signals, so close() does not sit out the full waitClose_.
  active_.store(false);
  if (events_.load() > 0) {
    signal_.Recv(std::stop_token{}, chan::Clock::now() + waitClose_);
  }
  acker_->close();
}

// ---- builders ----

std::shared_ptr<acker> makeCountACK(ackContext* ctx, bool canDrop, countFn fn) {
  // With drops the reported total can exceed the acknowledged count, which takes the gap list and
  // its thread.
  if (canDrop) return std::make_shared<boundGapCountACK>(ctx, std::move(fn));
  return std::make_shared<countACK>(std::move(fn));
}

std::function<void(const std::vector<base::InlineAny>&)> lastEventACK(std::function<void(const base::InlineAny&)> fn) {
  return [fn = std::move(fn)](const std::vector<base::InlineAny>& data) {
    if (!data.empty()) fn(data.back());
  };
}

namespace {

using clientCountFn = std::function<void(int)>;
using clientEventsFn = std::function<void(const std::vector<base::InlineAny>&)>;
using activeFlag = std::shared_ptr<std::atomic<bool>>;

std::shared_ptr<acker> buildClientCountACK(ackContext* ctx, bool canDrop,
                                           const std::function<countFn(const activeFlag&)>& make) {
  // The guard exists before the callbacks, because they capture its flag; it is activated only
  // when the inner tracker is in place.
  auto guard = std::make_shared<clientACKer>();
  guard->setACKer(makeCountACK(ctx, canDrop, make(guard->activeFlag())));
  guard->activate();
  return guard;
}

std::shared_ptr<acker> buildClientEventACK(ackContext* ctx, bool canDrop,
                                           const std::function<eventsFn(const activeFlag&)>& make) {
  auto guard = std::make_shared<clientACKer>();
  guard->setACKer(std::make_shared<eventDataACK>(
      make(guard->activeFlag()), [ctx, canDrop](countFn inner) { return makeCountACK(ctx, canDrop, std::move(inner)); }));
  guard->activate();
  return guard;
}

class emptyACKBuilder final : public ackBuilder {
 public:
  explicit emptyACKBuilder(ackContext* ctx) : ctx_(ctx) {}

  std::shared_ptr<acker> createPipelineACKer(bool) override { return std::make_shared<emptyACK>(); }

  std::shared_ptr<acker> createCountACKer(bool canDrop, clientCountFn fn) override {
    return buildClientCountACK(ctx_, canDrop, [&](const activeFlag& active) -> countFn {
      return [active, fn](int total, int) {
        if (active->load()) fn(total);
      };
    });
  }

  std::shared_ptr<acker> createEventACKer(bool canDrop, clientEventsFn fn) override {
    return buildClientEventACK(ctx_, canDrop, [&](const activeFlag& active) -> eventsFn {
      return [active, fn](std::vector<base::InlineAny> data, int) {
        if (active->load()) fn(data);
      };
    });
  }

 private:
  ackContext* ctx_;
};

class countACKBuilder final : public ackBuilder {
 public:
  countACKBuilder(ackContext* ctx, std::shared_ptr<pipelineEventCB> cb) : ctx_(ctx), cb_(std::move(cb)) {}

  std::shared_ptr<acker> createPipelineACKer(bool canDrop) override {
    // canDrop doubles as the wait argument: a thread reporting acknowledged events is then held
    // until the worker has collected its message.
    return makeCountACK(ctx_, canDrop,
                        [cb = cb_, canDrop](int total, int acked) { cb->onCounts(total, acked, canDrop); });
  }

  std::shared_ptr<acker> createCountACKer(bool canDrop, clientCountFn fn) override {
    return buildClientCountACK(ctx_, canDrop, [&](const activeFlag& active) -> countFn {
      return [cb = cb_, active, fn, canDrop](int total, int acked) {
        // The pipeline is told even when the client is inactive, as the worker needs the message
        // to reach the queue's count; only the client's callback is silenced.
        cb->onCounts(total, acked, canDrop);
        if (active->load()) fn(total);
      };
    });
  }

  std::shared_ptr<acker> createEventACKer(bool canDrop, clientEventsFn fn) override {
    return buildClientEventACK(ctx_, canDrop, [&](const activeFlag& active) -> eventsFn {
      return [cb = cb_, active, fn, canDrop](std::vector<base::InlineAny> data, int acked) {
        cb->onCounts(static_cast<int>(data.size()), acked, canDrop);
        if (active->load()) fn(data);
      };
    });
  }

 private:
  ackContext* ctx_;
  std::shared_ptr<pipelineEventCB> cb_;
};

class eventsACKBuilder final : public ackBuilder {
 public:
  eventsACKBuilder(ackContext* ctx, std::shared_ptr<pipelineEventCB> cb) : ctx_(ctx), cb_(std::move(cb)) {}

  std::shared_ptr<acker> createPipelineACKer(bool canDrop) override {
    ackContext* ctx = ctx_;
    return std::make_shared<eventDataACK>(
        [cb = cb_, canDrop](std::vector<base::InlineAny> data, int acked) { cb->onEvents(std::move(data), acked, canDrop); },
        [ctx, canDrop](countFn inner) { return makeCountACK(ctx, canDrop, std::move(inner)); });
  }

  std::shared_ptr<acker> createCountACKer(bool canDrop, clientCountFn fn) override {
    return buildClientEventACK(ctx_, canDrop, [&](const activeFlag& active) -> eventsFn {
      return [cb = cb_, active, fn, canDrop](std::vector<base::InlineAny> data, int acked) {
        const int n = static_cast<int>(data.size());
        cb->onEvents(std::move(data), acked, canDrop);
        if (active->load()) fn(n);
      };
    });
  }

  std::shared_ptr<acker> createEventACKer(bool canDrop, clientEventsFn fn) override {
    return buildClientEventACK(ctx_, canDrop, [&](const activeFlag& active) -> eventsFn {
      return [cb = cb_, active, fn, canDrop](std::vector<base::InlineAny> data, int acked) {
        if (active->load()) {
          // The active client needs the list after the pipeline, so the pipeline gets a copy;
          // otherwise the list is moved.
          cb->onEvents(data, acked, canDrop);
          fn(data);
        } else {
          cb->onEvents(std::move(data), acked, canDrop);
        }
      };
    });
  }

 private:
  ackContext* ctx_;
  std::shared_ptr<pipelineEventCB> cb_;
};

}  // namespace

std::shared_ptr<ackBuilder> newEmptyACKBuilder(ackContext* ctx) { return std::make_shared<emptyACKBuilder>(ctx); }
std::shared_ptr<ackBuilder> newCountACKBuilder(ackContext* ctx, std::shared_ptr<pipelineEventCB> cb) {
  return std::make_shared<countACKBuilder>(ctx, std::move(cb));
}
std::shared_ptr<ackBuilder> newEventsACKBuilder(ackContext* ctx, std::shared_ptr<pipelineEventCB> cb) {
  return std::make_shared<eventsACKBuilder>(ctx, std::move(cb));
}

// ---- pipeline-wide worker ----

base::Result<std::shared_ptr<pipelineEventCB>> pipelineEventCB::make(factory::PipelineACKHandler handler) {
  if (handler.ACKCount && handler.ACKEvents) return base::Unexpected("only one callback can be set");
  pipelineACKMode mode = pipelineACKMode::noACKMode;
  if (handler.ACKEvents) {
    mode = pipelineACKMode::eventsACKMode;
  } else if (handler.ACKCount) {
    mode = pipelineACKMode::countACKMode;
  }
  if (handler.ACKLastEvents) {
    if (mode != pipelineACKMode::noACKMode) return base::Unexpected("only one callback can be set");
    mode = pipelineACKMode::lastEventsACKMode;
  }
  // Without a handler there is no thread, and the caller gets a null pointer.
  if (mode == pipelineACKMode::noACKMode) return std::shared_ptr<pipelineEventCB>();
  std::shared_ptr<pipelineEventCB> cb(new pipelineEventCB(mode, std::move(handler)));
  // A raw pointer, because a shared one held by the thread would keep the object alive and its
  // destructor, which joins the thread, from running.
  cb->thread_ = std::thread([p = cb.get()] {
    platform::SetThreadName("pipeline-ack");
    p->worker();
  });
  return cb;
}

pipelineEventCB::~pipelineEventCB() { close(); }

void pipelineEventCB::close() {
  std::call_once(closeOnce_, [this] {
    // Closing done_ is what makes the worker return, so it precedes the join. A handler must not
    // call close(), since the worker would join itself.
    done_.Close();
    if (thread_.joinable()) thread_.join();
  });
}

void pipelineEventCB::onCounts(int total, int acked, bool wait) {
  eventsDataMsg msg;
  msg.total = total;
  msg.acked = acked;
  pushMsg(std::move(msg), wait);
}

void pipelineEventCB::onEvents(std::vector<base::InlineAny> data, int acked, bool wait) {
  eventsDataMsg msg;
  msg.total = static_cast<int>(data.size());
  msg.data = std::move(data);
  msg.acked = acked;
  pushMsg(std::move(msg), wait);
}

void pipelineEventCB::pushMsg(eventsDataMsg msg, bool wait) {
  std::optional<bool> closed;
  // A message of drops alone adds nothing to a queue count, so it takes its own channel and does
  // not wait for a signal.
  if (msg.acked == 0) {
    chan::Select sel;
    sel.Send(droppedEvents_, msg);
    sel.Recv(done_, closed);
    sel.Wait();
    return;
  }
  chan::Chan<bool> sig;
  if (wait) {
    sig = chan::Chan<bool>(0);
    msg.sig = sig;
  }
  chan::Select send;
  send.Send(events_, msg);
  send.Recv(done_, closed);
  const auto r = send.Wait();
  if (r.index != 0 || !r.ok || !wait) return;
  std::optional<bool> released;
  chan::Select w;
  w.Recv(sig, released);
  w.Recv(done_, closed);
  w.Wait();
}

void pipelineEventCB::reportQueueACK(int count) {
  std::optional<bool> closed;
  chan::Select sel;
  sel.Send(acks_, count);
  sel.Recv(done_, closed);
  sel.Wait();
}

void pipelineEventCB::report(std::vector<base::InlineAny>& data, int total) {
  switch (mode_) {
    case pipelineACKMode::countACKMode:
      handler_.ACKCount(total);
      break;
    case pipelineACKMode::eventsACKMode:
      handler_.ACKEvents(data);
      break;
    case pipelineACKMode::lastEventsACKMode:
      handler_.ACKLastEvents(data);
      break;
    case pipelineACKMode::noACKMode:
      break;
  }
}

// Adds up messages until they cover count. For count 5, messages with acked 3, total 4 and acked
// 2, total 2 give one report with total 6. Drops that arrive meanwhile join the same report. When
// done_ closes, false is returned and nothing is reported.
bool pipelineEventCB::collect(int count) {
  int acked = 0;
  int total = 0;
  std::vector<base::InlineAny> data;
  std::vector<chan::Chan<bool>> sigs;
  std::optional<eventsDataMsg> ev, dropped;
  std::optional<bool> doneV;
  chan::Select sel;
  sel.Recv(events_, ev);
  sel.Recv(droppedEvents_, dropped);
  sel.Recv(done_, doneV);
  while (acked < count) {
    const auto r = sel.Wait();
    if (r.index == 2) return false;
    eventsDataMsg msg = std::move(r.index == 0 ? *ev : *dropped);
    if (msg.sig) sigs.push_back(msg.sig);
    total += msg.total;
    acked += msg.acked;
    if (acked > count) base::Panic("ack count mismatch");
    switch (mode_) {
      case pipelineACKMode::eventsACKMode:
        // Most releases come in one message: its list is taken whole.
        if (data.empty()) {
          data.swap(msg.data);
        } else {
          data.insert(data.end(), std::make_move_iterator(msg.data.begin()), std::make_move_iterator(msg.data.end()));
        }
        break;
      case pipelineACKMode::lastEventsACKMode:
        // One value per message is kept, so the handler gets the newest event of each release.
        if (!msg.data.empty()) data.push_back(std::move(msg.data.back()));
        break;
      default:
        break;
    }
  }
  // Released before the handler runs, so the waiting trackers do not wait for it.
  for (auto& s : sigs) s.Close();
  report(data, total);
  return true;
}

void pipelineEventCB::worker() {
  std::optional<bool> doneV;
  std::optional<eventsDataMsg> dropped;
  std::optional<int> count;
  chan::Select sel;
  // events_ is not watched here: those messages wait until a queue count arrives and collect()
  // takes them.
  sel.Recv(done_, doneV);
  sel.Recv(droppedEvents_, dropped);
  sel.Recv(acks_, count);
  for (;;) {
    const auto r = sel.Wait();
    if (r.index == 0) return;
    if (r.index == 1) {
      eventsDataMsg msg = std::move(*dropped);
      report(msg.data, msg.total);
      if (msg.sig) msg.sig.Close();
      continue;
    }
    if (!collect(*count)) return;
  }
}

}  // namespace keelson::publisher::pipeline
