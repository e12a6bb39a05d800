/*
 * Runs the two loops that carry batches from a queue to the output workers. The consumer loop
 * reads from the queue, wraps what it gets as pipeline batches and offers them one at a time on
 * the current group's work queue. The retry loop takes back failed or cancelled batches and offers
 * them again. When it holds too many for its outputs, it raises the consumer's wait flag, and
 * lowers it once enough have gone. New settings reach both loops as signals, so the loops' own
 * variables need no lock. Batches still held at the stop are given up.
 */
#include "keelson/publisher/pipeline/consumer.h"

#include <deque>
#include <memory>

#include "base/io.h"
#include "platform/thread.h"

namespace keelson::publisher::pipeline {

eventConsumer::eventConsumer(logp::Logger logger, queue::Queue* queue, batchContext* ctx)
    : logger_(std::move(logger)), ctx_(ctx), queue_(queue) {
  consumer_ = std::shared_ptr<queue::Consumer>(queue_->Consumer());
  // The thread gets its own copy of the first consumer, so it never reads consumer_, which
  // updOutput replaces under mu_.
  thread_ = std::thread([this, first = consumer_] {
    platform::SetThreadName("consumer");
    loop(first);
  });
}

eventConsumer::~eventConsumer() { close(); }

// The flag is stored before the wake-up is sent. If the channel is full the signal may be lost
// without harm: the loop still has signals to take, and reads the flags again after each.
void eventConsumer::setFlag(std::atomic<bool>& f, bool v) {
  f.store(v);
  (void)sig_.TrySend(signal{});
}

// Closes the old queue consumer, then sends the new group ahead of the new consumer, so nothing
// read from the new consumer is sized for the old group. A batch the loop already holds is kept
// and offered on the new group's queue.
void eventConsumer::updOutput(std::shared_ptr<outputGroup> group) {
  std::shared_ptr<queue::Consumer> fresh;
  {
    std::lock_guard lock(mu_);
    (void)consumer_->Close();
  }
  (void)sig_.Send(signal{tag::updateOutput, nullptr, std::move(group)});
  fresh = std::shared_ptr<queue::Consumer>(queue_->Consumer());
  {
    std::lock_guard lock(mu_);
    consumer_ = fresh;
  }
  (void)sig_.Send(signal{tag::updateInput, std::move(fresh), nullptr});
}

// Only the first call stops and joins; a later one returns at once. The join is outside mu_.
void eventConsumer::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    (void)consumer_->Close();
  }
  done_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void eventConsumer::loop(std::shared_ptr<queue::Consumer> qc) {
  logger_.Debugf("start pipeline event consumer");
  const std::stop_token stop = done_.get_token();
  std::shared_ptr<outputGroup> out;
  Batch* batch = nullptr;
  std::optional<signal> got;
  Batch* offered = nullptr;
  // Built once per output group, so a pass allocates nothing: one select
  // waits for signals only, the other also offers the batch.
  chan::Select idle;
  idle.Recv(sig_, got);
  // A pointer rather than an optional: GCC 12 sees the optional's vector as
  // maybe uninitialised at -O2.
  std::unique_ptr<chan::Select> offer;
  // Replacing the group also rebuilds the offering select, because that select is tied to one work
  // queue. Thus offer is set exactly when out is.
  auto handle = [&](signal& s) {
    if (s.t == tag::updateOutput) {
      out = std::move(s.out);
      offer.reset();
      if (out) {
        offer = std::make_unique<chan::Select>();
        offer->Recv(sig_, got);
        offer->Send(out->queue, offered);
      }
    }
    if (s.t == tag::updateInput) qc = std::move(s.consumer);
  };
  // After a failed Get other than the queue's end, the next one waits a
  // while: the queue may get past what failed, and the consumer keeps it.
  chan::Deadline retryAt;
  while (!stop.stop_requested()) {
    bool paused = pause_.load() || wait_.load();
    if (retryAt && chan::Clock::now() >= *retryAt) retryAt.reset();
    if (!paused && out && qc && !batch && !retryAt) {
      auto r = qc->Get(out->batchSize);
      if (!r) {
        if (r.error().Is(base::ErrEOF())) {
          // Without a consumer no further Get is made until updateInput brings a new one.
          qc.reset();
        } else {
          logger_.Errorf("Reading from the queue failed: %v; trying again in %v", r.error(), kGetRetryDelay);
          retryAt = chan::Clock::now() + kGetRetryDelay;
        }
        continue;
      }
      batch = newBatch(ctx_, *r, out->timeToLive);
      // The flags may have changed during Get, so they are read again before the batch is offered.
      paused = pause_.load() || wait_.load();
    }
    // Waiting signals go before the offer, so a new group takes effect before the batch is handed
    // out.
    if (auto s = sig_.TryRecv()) {
      handle(*s.value);
      continue;
    }
    chan::Select& sel = (batch && out && !paused) ? *offer : idle;
    offered = batch;
    const auto r = sel.Wait(stop, retryAt);
    if (r.index == chan::Select::kStopped) break;
    if (r.index == chan::Select::kTimedOut) continue;
    if (r.index == 0) {
      if (got) handle(*got);
      // Cleared so that a later pass can't handle the same signal twice.
      got.reset();
    } else if (r.index == 1 && r.ok) {
      batch = nullptr;
    }
  }
  logger_.Debugf("stop pipeline event consumer");
  if (batch) {
    logger_.Debugf("fd close in consumer");
    batch->giveUp();
  }
}

retryer::retryer(logp::Logger logger, OutputObserver* observer, workQueue out, eventConsumer* consumer)
    : logger_(std::move(logger)), observer_(observer), consumer_(consumer), initialOut_(std::move(out)) {
  thread_ = std::thread([this] {
    platform::SetThreadName("retryer");
    loop();
  });
}

retryer::~retryer() { close(); }

void retryer::send(Batch* b, bool cancelled) {
  // A batch that can't be queued because of the stop is given up here, so it always has one owner.
  if (!done_.stop_requested()) {
    const auto st = in_.Send(batchEvent{cancelled, b}, done_.get_token());
    if (st == chan::Status::kOk) return;
  }
  logger_.Debugf(cancelled ? "fd close in retry cancel" : "fd close in retry retry");
  b->giveUp();
}

void retryer::signal(sigTag t, workQueue q) { (void)sig_.Send(retryerSignal{t, std::move(q)}, done_.get_token()); }

void retryer::close() {
  // A concurrent second caller blocks in call_once until the first has finished, so every return
  // means that the loop has ended.
  std::call_once(closeOnce_, [&] {
    logger_.Debugf("pipeline closed retryer ...");
    done_.request_stop();
    if (thread_.joinable()) thread_.join();
    // Senders that raced the stop either see the closed channel and give
    // their batch up themselves, or left it here.
    in_.Close();
    while (auto e = in_.TryRecv()) {
      logger_.Debugf("fd close in retry.in");
      e.value->batch->giveUp();
    }
  });
}

void retryer::loop() {
  const std::stop_token stop = done_.get_token();
  std::deque<Batch*> held;
  workQueue out = initialOut_;
  int numOutputs = 0;
  bool consumerBlocked = false;
  std::optional<batchEvent> ev;
  std::optional<retryerSignal> sg;
  // Integer division sets the limit at three held batches per output. With 2 outputs, 6 held gives
  // 2 >= 2 and the consumer waits; 5 gives 1 and it may go on. With no outputs the test is always
  // true, so the first held batch stops the consumer.
  auto mustWait = [&] { return static_cast<int>(held.size()) / 3 >= numOutputs; };
  auto unwaitIfDue = [&] {
    if (!consumerBlocked || mustWait()) return;
    logger_.Infof("retryer: send unwait-signal to consumer");
    consumer_->sigUnWait();
    logger_.Infof("  done");
    consumerBlocked = false;
  };
  while (!stop.stop_requested()) {
    chan::Select sel;
    sel.Recv(in_, ev);
    sel.Recv(sig_, sg);
    Batch* offered = held.empty() ? nullptr : held.front();
    // Counted now: once a worker has it, the batch may be finished at once.
    const int offeredCount = offered ? static_cast<int>(offered->Events().size()) : 0;
    // The send case is added even when nothing is held, with an empty workQueue in place of out,
    // so that it keeps index 2.
    sel.Send(held.empty() ? workQueue() : out, offered);
    const auto r = sel.Wait(stop);
    if (r.index == chan::Select::kStopped) break;
    if (r.index == 0) {
      if (!ev) continue;
      Batch* b = ev->batch;
      const bool cancelled = ev->cancelled;
      ev.reset();
      // A cancelled batch was not attempted, so it costs no time to live and counts as no failure.
      // For a failed one the count is taken before reduceTTL, which may remove events.
      if (!cancelled) {
        const int n = static_cast<int>(b->Events().size());
        observer_->eventsFailed(n);
        observer_->eventsDropped(b->reduceTTL());
      }
      if (b->Events().empty()) {
        logger_.Infof("Drop batch");
        b->Drop();
        continue;
      }
      held.push_back(b);
      if (consumer_ && !consumerBlocked && mustWait()) {
        logger_.Infof("retryer: send wait signal to consumer");
        consumer_->sigWait();
        logger_.Infof("  done");
        consumerBlocked = true;
      }
    } else if (r.index == 1) {
      if (!sg) continue;
      switch (sg->tag) {
        case sigTag::outputAdded: ++numOutputs; break;
        case sigTag::outputRemoved: --numOutputs; break;
        case sigTag::updateOutput: out = std::move(sg->channel); break;
      }
      numOutputs_.store(numOutputs);
      sg.reset();
      // Weighed again with the new count: a batch that came back before its
      // output was counted would otherwise hold the consumer for good.
      unwaitIfDue();
    } else if (r.index == 2 && r.ok) {
      observer_->eventsRetry(offeredCount);
      // One pass runs one case, so the front is still the batch that was offered.
      held.pop_front();
      unwaitIfDue();
    }
  }
  logger_.Debugf("pipeline stop retry loop.");
  for (Batch* b : held) {
    logger_.Debugf("fd close in retry.buffer");
    b->giveUp();
  }
}

}  // namespace keelson::publisher::pipeline
