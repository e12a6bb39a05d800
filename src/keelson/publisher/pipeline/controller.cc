/*
 * Builds and replaces the set of output workers behind a pipeline and shuts everything down in
 * order. Each worker has a thread that takes batches from the group's shared work queue and
 * publishes them through its client; clients that can connect get a worker that alternates between
 * connecting and sending. The controller starts the consumer and retry loops once, and Set points
 * them at a new group before the old one is closed. Closing a worker only marks it and closes its
 * client: its thread ends at the next batch or when the work queue closes, so joins follow the
 * closing of that queue.
 */
#include "keelson/publisher/pipeline/controller.h"

#include <cstdio>
#include <future>

#include "keelson/logp/task.h"
#include "keelson/monitoring/vars.h"
#include "keelson/prom/metrics.h"
#include "platform/thread.h"

namespace keelson::publisher::pipeline {

monitoring::Registry& outputErrsRegistry() {
  static std::shared_ptr<monitoring::Registry> reg = [] {
    auto k = monitoring::Default().GetOrNewRegistry("keelson");
    return k->GetOrNewRegistry("outputErrs");
  }();
  return *reg;
}

namespace {

class workerBase : public outputWorker {
 public:
  workerBase(OutputObserver* observer, workQueue qu, std::shared_ptr<outputs::Client> client, std::string taskId,
             std::string name)
      : observer_(observer),
        qu_(std::move(qu)),
        client_(std::move(client)),
        taskId_(std::move(taskId)),
        errs_(std::make_shared<monitoring::ErrorTexts>()),
        logger_(logp::NewLogger(name).With(std::string(logp::kTaskIDField), taskId_)) {}

  // The controller has joined before this point, while the derived object that run() uses still
  // existed; here join finds nothing left to wait for.
  ~workerBase() override { join(); }

  base::Status Close() override {
    // Set before the client is closed, so a worker that wakes with a batch afterwards gives it up
    // instead of publishing.
    closed_.store(true);
    if (!taskId_.empty()) outputErrsRegistry().Remove(taskId_);
    return client_->Close();
  }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }

  // Separate from the constructor because the thread calls the virtual run(), which needs the
  // finished derived object. A std::exception is logged and ends this worker alone; left uncaught,
  // it would end the process.
  void start() {
    thread_ = std::thread([this] {
      platform::SetThreadName("output-worker");
      try {
        run();
      } catch (const std::exception& e) {
        const std::string stack = logp::StackTrace();
        logger_.Errorf("Failed due to panic. %v\n%s\n", e.what(), stack);
        std::fprintf(stderr, "Failed due to panic. %s\n%s\n", e.what(), stack.c_str());
      }
    });
  }

  const std::shared_ptr<monitoring::ErrorTexts>& errs() const { return errs_; }

 protected:
  virtual void run() = 0;

  // The next batch, or null once the work queue is closed.
  Batch* next() {
    auto b = qu_.Recv();
    return b ? *b : nullptr;
  }
  // The duration is reported for failures as well as successes, with the error attached.
  base::Status publish(Batch& b, std::string_view service) {
    const auto st = std::chrono::steady_clock::now();
    auto res = client_->Publish(b);
    prom::ReportExternalAPIDuration(st, taskId_, service, "Publish",
                                    res ? std::nullopt : std::optional<base::Error>(res.error()));
    return res;
  }

  OutputObserver* observer_;
  workQueue qu_;
  std::shared_ptr<outputs::Client> client_;
  std::atomic<bool> closed_{false};
  std::string taskId_;
  std::shared_ptr<monitoring::ErrorTexts> errs_;
  logp::Logger logger_;
  std::thread thread_;
};

class clientWorker final : public workerBase {
 public:
  clientWorker(OutputObserver* o, workQueue q, std::shared_ptr<outputs::Client> c, std::string t)
      : workerBase(o, std::move(q), std::move(c), std::move(t), "clientWorker") {}

 private:
  void run() override {
    while (!closed_.load()) {
      Batch* b = next();
      if (!b) return;
      // Checked again because next() may have blocked while Close ran.
      if (closed_.load()) {
        b->giveUp();
        return;
      }
      observer_->outBatchSend(static_cast<int>(b->Events().size()));
      if (auto st = publish(*b, "client_worker"); !st) {
        // The client has finished or handed back the batch: keep serving.
        logger_.Errorf("Failed to publish events: %v, taskID: %s", st.error(), taskId_);
        errs_->Record(st.error().Text());
      }
    }
  }
};

class netClientWorker final : public workerBase {
 public:
  netClientWorker(OutputObserver* o, workQueue q, std::shared_ptr<outputs::Client> c, std::string t)
      : workerBase(o, std::move(q), std::move(c), std::move(t), "netClientWorker"),
        net_(static_cast<outputs::NetworkClient*>(client_.get())) {}

 private:
  // A failed publish ends the send phase with true, which leads back to connecting; false from
  // either phase ends the thread.
  void run() override {
    while (!closed_.load()) {
      if (!connectPhase()) return;
      if (!sendPhase()) return;
    }
  }

  // False when the worker ends.
  bool connectPhase() {
    int attempts = 0;
    for (;;) {
      Batch* b = next();
      if (!b) return false;
      if (closed_.load()) {
        logger_.Infof("Closed connection to %v, taskID: %s", client_->String(), taskId_);
        b->giveUp();
        return false;
      }
      // The batch only shows that there is work. It is handed back before Connect, so it isn't
      // held up by a slow connection.
      b->Cancelled();
      if (attempts == 0) {
        logger_.Infof("Connecting to %v, taskID: %s", client_->String(), taskId_);
      } else {
        logger_.Infof("Attempting to reconnect to %v with %d reconnect attempt(s), taskID: %s", client_->String(),
                      attempts, taskId_);
      }
      auto st = net_->Connect();
      if (st) {
        logger_.Infof("Connection to %v established, taskID: %s", client_->String(), taskId_);
        return true;
      }
      logger_.Errorf("Failed to connect to %v: %s, taskID: %s", client_->String(), st.error(), taskId_);
      errs_->Record(st.error().Text());
      ++attempts;
    }
  }

  bool sendPhase() {
    for (;;) {
      Batch* b = next();
      if (!b) return false;
      if (closed_.load()) {
        logger_.Infof("Closed send loop %v, taskID: %s", client_->String(), taskId_);
        b->giveUp();
        return false;
      }
      for (Event& e : b->Events()) e.content.AddTimeline("beforeOutputPublish");
      if (auto st = publish(*b, "net_client_worker"); !st) {
        logger_.Errorf("Failed to publish events: %s, taskID: %s", st.error(), taskId_);
        errs_->Record(st.error().Text());
        return true;
      }
    }
  }

  outputs::NetworkClient* net_;
};

}  // namespace

// The error report is registered before the thread starts. Its callback shares ownership of the
// texts, so it doesn't depend on the worker's lifetime.
std::unique_ptr<outputWorker> makeClientWorker(OutputObserver* observer, workQueue qu,
                                               std::shared_ptr<outputs::Client> client, std::string taskId) {
  // The errors are reported per task; a pipeline of no task (the monitoring
  // reporter's own) has no entry.
  std::shared_ptr<monitoring::Registry> reg;
  if (!taskId.empty()) {
    auto& errs = outputErrsRegistry();
    reg = errs.GetRegistry(taskId);
    if (reg) {
      (void)reg->Clear();
    } else {
      reg = errs.GetOrNewRegistry(taskId);
    }
  }
  std::unique_ptr<workerBase> w;
  if (dynamic_cast<outputs::NetworkClient*>(client.get())) {
    w = std::make_unique<netClientWorker>(observer, std::move(qu), std::move(client), std::move(taskId));
  } else {
    w = std::make_unique<clientWorker>(observer, std::move(qu), std::move(client), std::move(taskId));
  }
  if (reg) {
    monitoring::NewFunc(
        reg.get(), "errors", [texts = w->errs()](monitoring::Mode mode, monitoring::Visitor& v) { texts->Report(mode, v); },
        {monitoring::Report});
  }
  w->start();
  return w;
}

outputController::outputController(logp::Logger logger, OutputObserver* observer, queue::Queue* queue,
                                   std::chrono::nanoseconds closeTimeout)
    : logger_(std::move(logger)), observer_(observer), queue_(queue), closeTimeout_(closeTimeout) {
  ctx_.logger = logger_;
  // The consumer thread starts before ctx_ is complete. That works because the consumer begins
  // paused and builds no batch until sigContinue, by which time the observer and retryer are set.
  consumer_ = std::make_unique<eventConsumer>(logger_, queue_, &ctx_);
  retryer_ = std::make_unique<pipeline::retryer>(logger_, observer_, workQueue(), consumer_.get());
  ctx_.observer = observer_;
  ctx_.retryer = retryer_.get();
  consumer_->sigContinue();
}

outputController::~outputController() {
  Close();
  // Late closers use raw worker pointers, so they must end before the members that own the workers
  // are destroyed.
  for (auto& t : lateClosers_) t.join();
}

// Each Close runs on its own thread so that a stuck client can't block the controller for longer
// than the time-out. The waits follow one another: with the default 10 seconds, three stuck
// clients take 30. The promise is shared because a late thread still sets it after this function
// has moved on.
void outputController::closeWorkers(outputGroup& g) {
  for (auto& w : g.outputs) {
    outputWorker* worker = w.get();
    auto result = std::make_shared<std::promise<base::Status>>();
    auto fut = result->get_future();
    std::thread t([worker, result] {
      platform::SetThreadName("output-close");
      result->set_value(worker->Close());
    });
    if (fut.wait_for(closeTimeout_) == std::future_status::timeout) {
      logger_.Errorf("close client timeout");
      lateClosers_.push_back(std::move(t));
      continue;
    }
    t.join();
    if (auto st = fut.get(); !st) logger_.Errorf("close client error: %v", st.error());
  }
}

void outputController::Set(outputs::Group group, const std::string& taskId) {
  auto g = std::make_shared<outputGroup>();
  for (auto& c : group.Clients) g->outputs.push_back(makeClientWorker(observer_, g->queue, c, taskId));
  // The first attempt counts too: Retry 0 gives 1, Retry 2 gives 3.
  g->timeToLive = group.Retry + 1;
  g->batchSize = group.BatchSize;

  // The consumer is paused for the whole switch. The retryer is told of the removed outputs, then
  // the new queue, then the added outputs, so its count ends at the new group's size.
  consumer_->sigPause();
  if (out_) {
    for (std::size_t i = 0; i < out_->outputs.size(); ++i) retryer_->sigOutputRemoved();
  }
  retryer_->sigUpdateOutput(g->queue);
  for (std::size_t i = 0; i < group.Clients.size(); ++i) retryer_->sigOutputAdded();
  consumer_->updOutput(g);
  if (out_) {
    closeWorkers(*out_);
    // Nothing offers on the old work queue any more: its workers may end.
    out_->queue.Close();
    for (auto& w : out_->outputs) w->join();
    // Kept rather than destroyed, since a Close that timed out may still be using one of its
    // workers.
    retired_.push_back(std::move(out_));
  }
  out_ = std::move(g);
  consumer_->sigContinue();
  observer_->updateOutputGroup();
}

void outputController::Close() {
  if (closed_) return;
  closed_ = true;
  consumer_->sigPause();
  // The source stops first, so no new batches enter. The workers are closed while the retryer can
  // still take batches back; it is closed before the work queue it sends on. Closing that queue
  // then wakes idle workers for the join.
  consumer_->close();
  if (out_) closeWorkers(*out_);
  retryer_->close();
  if (out_) {
    logp::Debug("pipeline", "closed workQueue ...");
    out_->queue.Close();
    for (auto& w : out_->outputs) w->join();
  }
}

}  // namespace keelson::publisher::pipeline
