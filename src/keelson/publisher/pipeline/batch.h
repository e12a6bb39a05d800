#pragma once

// The batch an output client receives: the events still to deliver, a
// retry budget and the way back to the pipeline's retryer.

#include <span>
#include <vector>

#include "keelson/logp/logp.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/pipeline/observer.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::pipeline {

class retryer;

// One per pipeline, shared by all its batches.
struct batchContext {
  OutputObserver* observer = nullptr;
  pipeline::retryer* retryer = nullptr;
  logp::Logger logger;
};

// Records come from a process-wide pool. A batch is used by one thread at a
// time and lives until ACK or Drop, or until it is given up at shutdown.
class Batch final : public publisher::Batch {
 public:
  void ACK() override;
  void Cancelled() override;
  void CancelledEvents(std::vector<Event> events) override;
  void Drop() override;
  std::span<Event> Events() override { return events_; }
  void FreeFD() override;
  void Retry() override;
  void RetryEvents(std::vector<Event> events) override;

  int ttl() const { return ttl_; }
  // One step of the retry budget; the number of events it removed.
  int reduceTTL();
  // For batches that can no longer reach an output: closes their files and
  // returns the record without acknowledging the queue batch.
  void giveUp();

 private:
  friend Batch* newBatch(batchContext* ctx, queue::Batch* original, int ttl);
  friend class batchPool;
  void replaceEvents(std::vector<Event> events);
  void release();

  queue::Batch* original_ = nullptr;
  batchContext* ctx_ = nullptr;
  int ttl_ = 0;
  std::span<Event> events_;
  std::vector<Event> owned_;
};

// A batch over the queue batch's own events; a missing queue batch is the
// invariant failure "empty batch".
Batch* newBatch(batchContext* ctx, queue::Batch* original, int ttl);

}  // namespace keelson::publisher::pipeline
