#pragma once

// The pipeline client: what an input publishes through.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "keelson/factory/factory.h"
#include "keelson/processors/processors.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/pipeline/acker.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::pipeline {

class Pipeline;

class client final : public factory::Client {
 public:
  // The client keeps its pipeline alive; its owner still closes the client
  // before the pipeline.
  client(std::shared_ptr<Pipeline> pipeline, processors::ProcessorPtr processors, std::unique_ptr<queue::Producer> producer,
         std::shared_ptr<acker> acker, EventFlags eventFlags, bool canDrop, bool reportEvents,
         std::shared_ptr<factory::ClientEventer> eventer);
  ~client() override;

  // Always succeeds; a second call does nothing.
  base::Status Close() override;
  void Publish(drift::Event event) override;
  void PublishAll(std::vector<drift::Event> events) override;
  bool PublishOrCancel(drift::Event event, std::stop_token cancel) override;
  // Runs the processors without the lock, then holds it once for the
  // whole list.
  std::size_t PublishAllOrCancel(std::span<drift::Event> events, std::stop_token cancel) override;
  // Without the client lock: the queue's flush takes the queue's own.
  void Flush() override {
    if (isOpen_.load()) producer_->Flush();
  }

 private:
  // False only when cancel ended the wait for room.
  bool publish(drift::Event& e, const std::stop_token& cancel);
  // The chain over one event; false when it filtered the event out.
  bool process(drift::Event& e);
  void onPublished();
  void onFilteredOut(const drift::Event& e);
  void onDroppedOnPublish(const drift::Event& e);

  std::shared_ptr<Pipeline> pipeline_;
  processors::ProcessorPtr processors_;
  std::unique_ptr<queue::Producer> producer_;
  std::mutex mutex_;
  std::shared_ptr<pipeline::acker> acker_;
  EventFlags eventFlags_;
  bool canDrop_;
  bool reportEvents_;
  std::atomic<bool> isOpen_{true};
  std::shared_ptr<factory::ClientEventer> eventer_;
};

}  // namespace keelson::publisher::pipeline
