#include "keelson/publisher/pipeline/client.h"

#include "base/format.h"
#include "keelson/common/timeline.h"
#include "keelson/publisher/pipeline/pipeline.h"

namespace keelson::publisher::pipeline {

namespace {

// The event with its field names, for debug lines.
std::string describe(const drift::Event& e) {
  return base::Sprintf("{Timestamp:%v Meta:%v Fields:%v Private:%v TimeSeries:%v}", e.timestamp, e.meta, e.fields,
                       e.private_data.has_value() ? "set" : "none", e.time_series);
}

}  // namespace

client::client(std::shared_ptr<Pipeline> pipeline, processors::ProcessorPtr processors, std::unique_ptr<queue::Producer> producer,
               std::shared_ptr<pipeline::acker> acker, EventFlags eventFlags, bool canDrop, bool reportEvents,
               std::shared_ptr<factory::ClientEventer> eventer)
    : pipeline_(std::move(pipeline)),
      processors_(std::move(processors)),
      producer_(std::move(producer)),
      acker_(std::move(acker)),
      eventFlags_(eventFlags),
      canDrop_(canDrop),
      reportEvents_(reportEvents),
      eventer_(std::move(eventer)) {}

client::~client() { (void)Close(); }

void client::Publish(drift::Event event) {
  std::lock_guard lock(mutex_);
  publish(event, {});
}

void client::PublishAll(std::vector<drift::Event> events) { (void)PublishAllOrCancel(events, {}); }

bool client::PublishOrCancel(drift::Event event, std::stop_token cancel) {
  std::lock_guard lock(mutex_);
  return publish(event, cancel);
}

std::size_t client::PublishAllOrCancel(std::span<drift::Event> events, std::stop_token cancel) {
  if (canDrop_) {
    // Each event is tried on its own and may be dropped on its own.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (publish(events[i], cancel)) continue;
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        pipeline_->observer_->newEvent();
        onDroppedOnPublish(events[j]);
      }
      return i;
    }
    return events.size();
  }
  const std::size_t n = events.size();
  pipeline_->observer_->newEvents(static_cast<int>(n));
  if (!isOpen_.load()) {
    for (drift::Event& e : events) onDroppedOnPublish(e);
    return n;
  }
  // The chain runs on the caller's thread before the lock: its processors
  // serve any number of threads, so the publishers of one client (an
  // input's harvesters) process at once and only queue one after another.
  // The kept events are wrapped for the queue before the lock too, so the
  // lock covers only the tracker and the queue. Reused by each publishing
  // thread from run to run.
  thread_local std::vector<std::uint8_t> kept;
  thread_local std::vector<Event> run;
  kept.resize(n);
  run.clear();
  for (std::size_t i = 0; i < n; ++i) {
    kept[i] = process(events[i]) ? 1 : 0;
    if (!kept[i]) continue;
    events[i].AddTimeline("pipelineClientPublished");
    run.push_back(Event{std::move(events[i]), eventFlags_});
  }
  // A kept event lives on in run from here on.
  std::size_t r = 0;  // run's index of events[i] while i is kept
  auto content = [&](std::size_t i, std::size_t at) -> drift::Event& {
    return kept[i] ? run[at].content : events[i];
  };

  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < n;) {
    if (!kept[i]) {
      if (!isOpen_.load() || !acker_->addEvent(events[i], false)) {
        onDroppedOnPublish(events[i]);
      } else {
        onFilteredOut(events[i]);
      }
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && kept[end]) ++end;
    const std::span<Event> part = std::span<Event>(run).subspan(r, end - i);
    const std::size_t added = isOpen_.load() ? acker_->addEvents(part) : 0;
    for (std::size_t j = added; j < part.size(); ++j) onDroppedOnPublish(part[j].content);
    if (added == 0) {
      r += part.size();
      i = end;
      continue;
    }
    if (reportEvents_) pipeline_->waitCloser_->Add(static_cast<int>(added));
    // The queue moves only the events it takes: refused ones are still
    // here to report.
    const std::size_t taken = producer_->PublishAll(part.first(added), cancel);
    pipeline_->observer_->publishedEvents(static_cast<int>(taken));
    if (eventer_) {
      for (std::size_t j = 0; j < taken; ++j) eventer_->Published();
    }
    r += part.size();
    if (taken == added) {
      i = end;
      continue;
    }
    // Never queued: the tracker must not wait for them, nor hand their
    // private values out for later events' acknowledgements. They are the
    // newest it took.
    for (std::size_t j = taken; j < added; ++j) acker_->forgetLast();
    for (std::size_t j = taken; j < added; ++j) onDroppedOnPublish(part[j].content);
    if (reportEvents_) pipeline_->waitCloser_->Add(-static_cast<int>(added - taken));
    if (cancel.stop_requested()) {
      // The wait for room was given up: the rest stay behind, in order, and
      // are reported as the refused ones were.
      for (std::size_t j = end, at = r; j < n; ++j) {
        onDroppedOnPublish(content(j, at));
        if (kept[j]) ++at;
      }
      run.clear();
      return i + taken;
    }
    i = end;
  }
  run.clear();
  return n;
}

bool client::process(drift::Event& e) {
  e.AddTimeline("pipelineClientBeforeProcessor");
  if (processors_) {
    processors::RunResult r = processors_->Run(&e);
    if (r.error) pipeline_->logger_.Errorf("Failed to publish event: %v", *r.error);
    if (r.event == nullptr) return false;
    if (r.event != &e) e = *r.event;
    if (common::EnableTimeline() && !e.meta_shared) {
      // The chain may have handed the event a metadata map shared with
      // other events; the stamps go into a map of its own. (A map marked
      // shared is copied by the stamp's own write.)
      e.meta = e.meta.IsNull() ? common::MapStr() : common::MapStr(base::ValueMap(e.meta.Map()));
    }
    e.AddTimeline("pipelineClientAfterProcessor");
  }
  return true;
}

bool client::publish(drift::Event& e, const std::stop_token& cancel) {
  pipeline_->observer_->newEvent();
  if (!isOpen_.load()) {
    onDroppedOnPublish(e);
    return true;
  }
  const bool publish = process(e);
  if (!acker_->addEvent(e, publish)) {
    onDroppedOnPublish(e);
    return true;
  }
  if (!publish) {
    onFilteredOut(e);
    return true;
  }

  if (reportEvents_) pipeline_->waitCloser_->Add(1);
  e.AddTimeline("pipelineClientPublished");

  // The queue moves the event out only when it takes it, so a refused one
  // is still here to report.
  Event pubEvent{std::move(e), eventFlags_};
  const bool ok =
      canDrop_ ? producer_->TryPublish(std::move(pubEvent)) : producer_->Publish(std::move(pubEvent), cancel);
  if (ok) {
    onPublished();
    return true;
  }
  // Never queued: the tracker must not wait for it, nor hand its private
  // value out for a later event's acknowledgement.
  acker_->forgetLast();
  onDroppedOnPublish(pubEvent.content);
  if (reportEvents_) pipeline_->waitCloser_->Add(-1);
  return !cancel.stop_requested();
}

base::Status client::Close() {
  if (!isOpen_.exchange(false)) return {};
  const logp::Logger& log = pipeline_->logger_;

  pipeline_->observer_->clientClosing();
  if (eventer_) eventer_->Closing();

  log.Debug("client: closing acker");
  acker_->close();
  log.Debug("client: done closing acker");

  const int n = producer_->Cancel();
  log.Debugf("client: cancelled %v events", n);

  if (reportEvents_) {
    log.Debug("client: remove client events");
    if (n > 0) pipeline_->waitCloser_->Add(-n);
  }

  pipeline_->observer_->clientClosed();
  if (eventer_) eventer_->Closed();
  return {};
}

void client::onPublished() {
  pipeline_->observer_->publishedEvent();
  if (eventer_) eventer_->Published();
}

void client::onFilteredOut(const drift::Event& e) {
  const logp::Logger& log = pipeline_->logger_;
  if (log.IsDebug()) log.Debugf("Pipeline client receives callback 'onFilteredOut' for event: %+v", describe(e));
  pipeline_->observer_->filteredEvent();
  if (eventer_) eventer_->FilteredOut(e);
}

void client::onDroppedOnPublish(const drift::Event& e) {
  const logp::Logger& log = pipeline_->logger_;
  if (log.IsDebug()) log.Debugf("Pipeline client receives callback 'onDroppedOnPublish' for event: %+v", describe(e));
  pipeline_->observer_->failedPublishEvent();
  if (eventer_) eventer_->DroppedOnPublish(e);
}

}  // namespace keelson::publisher::pipeline
