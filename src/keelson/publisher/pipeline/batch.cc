/*
 * Wraps queue batches in pooled records for the outputs and turns an output's verdict into a queue
 * acknowledgement or another attempt. A record starts as a view of the queue batch's own events
 * and moves to storage of its own once the set shrinks or is replaced. ACK and Drop both
 * acknowledge the queue batch and then return the record, which must not be used afterwards;
 * Cancelled and Retry pass it to the retryer instead.
 */
#include "keelson/publisher/pipeline/batch.h"

#include <memory>
#include <mutex>

#include "keelson/publisher/fd.h"
#include "keelson/publisher/pipeline/consumer.h"

namespace keelson::publisher::pipeline {

class batchPool {
 public:
  Batch* get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      all_.push_back(std::make_unique<Batch>());
      return all_.back().get();
    }
    Batch* b = free_.back();
    free_.pop_back();
    return b;
  }
  void put(Batch* b) {
    b->original_ = nullptr;
    b->ctx_ = nullptr;
    b->ttl_ = 0;
    b->events_ = {};
    b->owned_.clear();
    std::lock_guard lock(mu_);
    free_.push_back(b);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Batch>> all_;
  std::vector<Batch*> free_;
};

namespace {
batchPool& pool() {
  static batchPool* p = new batchPool;  // outlives every thread that may release
  return *p;
}
}  // namespace

Batch* newBatch(batchContext* ctx, queue::Batch* original, int ttl) {
  if (!original) base::Panic("empty batch");
  Batch* b = pool().get();
  b->original_ = original;
  b->ctx_ = ctx;
  b->ttl_ = ttl;
  b->events_ = original->Events();
  return b;
}

void Batch::release() { pool().put(this); }

namespace {

// A finished batch's events are freed by the output's thread, which has just
// read them, rather than later by the queue's release on another thread.
void freeContents(queue::Batch* b) {
  for (Event& e : b->Events()) e = Event{};
}

}  // namespace

void Batch::ACK() {
  ctx_->observer->outBatchACKed(static_cast<int>(events_.size()));
  freeContents(original_);
  original_->ACK();
  release();
}

void Batch::Drop() {
  freeContents(original_);
  original_->ACK();
  release();
}

void Batch::Cancelled() { ctx_->retryer->cancelled(this); }

void Batch::CancelledEvents(std::vector<Event> events) {
  replaceEvents(std::move(events));
  Cancelled();
}

void Batch::Retry() { ctx_->retryer->retry(this); }

void Batch::RetryEvents(std::vector<Event> events) {
  replaceEvents(std::move(events));
  Retry();
}

void Batch::FreeFD() { CloseEventFiles(events_, ctx_->logger); }

void Batch::giveUp() {
  FreeFD();
  release();
}

void Batch::replaceEvents(std::vector<Event> events) {
  // Events missing from the new set count as acknowledged now. Of 10 events with 4 sent back, 6
  // are counted here and 4 by the final ACK.
  if (events.size() < events_.size()) {
    ctx_->observer->outBatchACKed(static_cast<int>(events_.size() - events.size()));
  }
  owned_ = std::move(events);
  events_ = std::span<Event>(owned_);
}

// A budget of 3 survives two calls untouched; the third reaches 0 and removes the events that are
// not guaranteed. At zero or below, nothing is ever removed.
int Batch::reduceTTL() {
  if (ttl_ <= 0) return 0;
  if (--ttl_ > 0) return 0;
  std::vector<Event> kept;
  for (Event& e : events_) {
    if (e.Guaranteed()) kept.push_back(std::move(e));
  }
  const int removed = static_cast<int>(events_.size() - kept.size());
  owned_ = std::move(kept);
  events_ = std::span<Event>(owned_);
  return removed;
}

}  // namespace keelson::publisher::pipeline
