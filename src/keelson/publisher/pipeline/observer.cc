/*
 * Keeps one registry of counters per task for a pipeline's events, and hands out one shared
 * observer that records nothing for pipelines that keep no counters.
 */
#include "keelson/publisher/pipeline/observer.h"

namespace keelson::publisher::pipeline {

Observer& nilObserver() {
  static emptyObserver o;
  return o;
}

metricsObserver::metricsObserver(const std::string& taskID, std::shared_ptr<monitoring::Registry> metrics)
    : registryName_("pipeline." + taskID), metrics_(std::move(metrics)) {
  auto reg = metrics_->GetRegistry(registryName_);
  if (reg) {
    (void)reg->Clear();
  } else {
    reg = metrics_->NewRegistry(registryName_);
  }
  clients_ = monitoring::NewUint(reg.get(), "clients");
  events_ = monitoring::NewUint(reg.get(), "events.total");
  filtered_ = monitoring::NewUint(reg.get(), "events.filtered");
  published_ = monitoring::NewUint(reg.get(), "events.published");
  failed_ = monitoring::NewUint(reg.get(), "events.failed");
  dropped_ = monitoring::NewUint(reg.get(), "events.dropped");
  retry_ = monitoring::NewUint(reg.get(), "events.retry");
  ackedQueue_ = monitoring::NewUint(reg.get(), "queue.acked");
  activeEvents_ = monitoring::NewUint(reg.get(), "events.active");
}

// Takes the registry out of its parent only; this object still holds the counters, so an update
// that comes later still lands but is no longer listed.
void metricsObserver::cleanup() { metrics_->Remove(registryName_); }

}  // namespace keelson::publisher::pipeline
