#pragma once

// What the stages of a pipeline tell about its events, and the counters of
// the registry "pipeline.<task ID>" that record it.

#include <cstdint>
#include <memory>
#include <string>

#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"

namespace keelson::publisher::pipeline {

// The part seen by the output side.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual void eventsDropped(int n) = 0;
  virtual void eventsFailed(int n) = 0;
  virtual void eventsRetry(int n) = 0;
  virtual void outBatchACKed(int n) = 0;
  virtual void outBatchSend(int n) = 0;
  virtual void updateOutputGroup() = 0;
};

// The part seen by the queue's acknowledgements.
class QueueObserver {
 public:
  virtual ~QueueObserver() = default;
  virtual void queueACKed(int n) = 0;
};

class Observer : public OutputObserver, public QueueObserver {
 public:
  virtual void cleanup() = 0;
  virtual void clientClosed() = 0;
  virtual void clientClosing() = 0;
  virtual void clientConnected() = 0;
  virtual void failedPublishEvent() = 0;
  virtual void filteredEvent() = 0;
  virtual void newEvent() = 0;
  virtual void publishedEvent() = 0;
  // n events at once: publishers of one client on several threads share
  // the counters, so a run costs one update of each.
  virtual void newEvents(int n) {
    for (int i = 0; i < n; ++i) newEvent();
  }
  virtual void publishedEvents(int n) {
    for (int i = 0; i < n; ++i) publishedEvent();
  }
};

class emptyObserver final : public Observer {
 public:
  void cleanup() override {}
  void clientClosed() override {}
  void clientClosing() override {}
  void clientConnected() override {}
  void eventsDropped(int) override {}
  void eventsFailed(int) override {}
  void eventsRetry(int) override {}
  void failedPublishEvent() override {}
  void filteredEvent() override {}
  void newEvent() override {}
  void outBatchACKed(int) override {}
  void outBatchSend(int) override {}
  void publishedEvent() override {}
  void queueACKed(int) override {}
  void updateOutputGroup() override {}
};

// The shared do-nothing observer of pipelines without a metrics registry.
Observer& nilObserver();

class metricsObserver final : public Observer {
 public:
  // The registry "pipeline." + taskID under metrics, cleared when it exists
  // (a restarted task starts from zero).
  metricsObserver(const std::string& taskID, std::shared_ptr<monitoring::Registry> metrics);

  void cleanup() override;
  void clientClosed() override { clients_->Dec(); }
  void clientClosing() override {}
  void clientConnected() override { clients_->Inc(); }
  void eventsDropped(int n) override { dropped_->Add(static_cast<std::uint64_t>(n)); }
  void eventsFailed(int) override {}
  void eventsRetry(int n) override { retry_->Add(static_cast<std::uint64_t>(n)); }
  void failedPublishEvent() override {
    failed_->Inc();
    activeEvents_->Dec();
  }
  void filteredEvent() override {
    filtered_->Inc();
    activeEvents_->Dec();
  }
  void newEvent() override {
    events_->Inc();
    activeEvents_->Inc();
  }
  void newEvents(int n) override {
    events_->Add(static_cast<std::uint64_t>(n));
    activeEvents_->Add(static_cast<std::uint64_t>(n));
  }
  void publishedEvents(int n) override { published_->Add(static_cast<std::uint64_t>(n)); }
  void outBatchACKed(int) override {}
  void outBatchSend(int) override {}
  void publishedEvent() override { published_->Inc(); }
  void queueACKed(int n) override {
    ackedQueue_->Add(static_cast<std::uint64_t>(n));
    activeEvents_->Sub(static_cast<std::uint64_t>(n));
  }
  void updateOutputGroup() override {}

 private:
  std::string registryName_;
  std::shared_ptr<monitoring::Registry> metrics_;
  std::shared_ptr<monitoring::Uint> clients_, events_, filtered_, published_, failed_, dropped_, retry_, ackedQueue_,
      activeEvents_;
};

}  // namespace keelson::publisher::pipeline
