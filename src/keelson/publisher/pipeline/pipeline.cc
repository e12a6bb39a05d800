/*
 * Builds a task's pipeline, connects clients to it and takes it down again. Load picks the queue
 * factory and makes the outputs, then New opens the queue and joins it to the output controller.
 * ConnectWith gives a client its processing chain, acknowledgement tracker and queue producer;
 * acknowledgements come back from the queue through that tracker and through the eventer. The
 * pipeline-wide handler has to be set before the first client connects. Close stops the outputs
 * before the queue.
 */
#include "keelson/publisher/pipeline/pipeline.h"

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "keelson/monitoring/vars.h"
#include "keelson/outputs/observer.h"
#include "keelson/publisher/pipeline/client.h"
#include "keelson/publisher/queue/memqueue/broker.h"
#include "keelson/publisher/queue/memqueue/config.h"
#include "keelson/publisher/queue/registry.h"

namespace keelson::publisher::pipeline {

namespace {

// Holds the address of the flag's value, so DryRun reads it as it stands at each call; null until
// RegisterFlags has run, which counts as off.
std::atomic<const bool*> dryRunFlag{nullptr};
// -1: the flag decides; 0/1: set by SetDryRun.
std::atomic<int> dryRunOverride{-1};

// The task ID travels inside the settings as task_id, put there by createQueueBuilder, because a
// queue factory has no argument for it.
base::Result<std::shared_ptr<queue::Queue>> createMemQueue(queue::Eventer* eventer, const logp::Logger* logger,
                                                           const common::Config& settings) {
  queue::memqueue::Config cfg = queue::memqueue::DefaultConfig();
  std::string taskID;
  if (settings) {
    // A queue smaller than the default batch minimum flushes at its size
    // unless flush.min_events is given.
    auto minGiven = settings.Has("flush.min_events", -1);
    if (settings.HasField("events") && !(minGiven && *minGiven)) {
      // With events at 100 and a default minimum above that, the minimum becomes 100; a negative
      // value gives 0. This comes before Unpack, which fills in the adjusted defaults.
      if (auto events = settings.Int("events", -1); events && *events < cfg.FlushMinEvents) {
        cfg.FlushMinEvents = static_cast<int>(std::max<std::int64_t>(*events, 0));
      }
    }
    if (auto st = settings.Unpack(&cfg); !st) return base::Unexpected(st.error());
    if (settings.HasField("task_id")) {
      auto id = settings.String("task_id", -1);
      if (!id) return base::Unexpected(id.error());
      taskID = *id;
    }
  }
  auto b = queue::memqueue::Create(eventer, logger, cfg, taskID);
  if (!b) return base::Unexpected(b.error());
  return std::shared_ptr<queue::Queue>(*b);
}

// With clear set, an existing sub-registry is emptied and named anew, as a reloaded output needs;
// without it, an existing one is left alone and the first name stays.
void setTelemetryName(const std::shared_ptr<monitoring::Registry>& telemetry, std::string_view sub,
                      const std::string& name, bool clear) {
  std::shared_ptr<monitoring::Registry> reg = telemetry->GetRegistry(sub);
  if (reg && clear) {
    (void)reg->Clear();
  } else if (reg && !clear) {
    return;
  } else {
    reg = telemetry->NewRegistry(sub);
  }
  monitoring::NewString(reg.get(), "name")->Set(name);
}

// Settles type and settings but opens nothing; the returned builder makes the queue when called
// with an eventer. An unknown type is thus refused before Load makes any output.
base::Result<QueueFactory> createQueueBuilder(const common::ConfigNamespace& ns, const Monitors& monitors,
                                              const std::string& taskID) {
  std::string type = ns.Name().empty() ? "mem" : ns.Name();
  queue::Factory factory = queue::FindFactory(type);
  if (factory == nullptr) return base::Unexpected(base::Errorf("'%v' is no valid queue type", type));

  common::Config settings = ns.IsSet() ? ns.Config() : common::NewConfig();
  if (auto st = settings.SetString("task_id", -1, taskID); !st) return base::Unexpected(st.error());

  if (monitors.Telemetry) setTelemetryName(monitors.Telemetry, "queue", type, false);

  std::optional<logp::Logger> logger = monitors.Logger;
  // Captured by value, since Load moves its monitors into New before the builder runs there; a
  // reference to them would not do.
  return QueueFactory([factory, logger, settings](queue::Eventer* eventer) {
    return factory(eventer, logger ? &*logger : nullptr, settings);
  });
}

// In a dry run or without a factory the result is an empty group, not an error. The factory takes
// the stats, so they are made first and cleaned up again when it fails.
base::Result<outputs::Group> loadOutput(const Monitors& monitors, const factory::OutputFactory& makeOutput,
                                        const common::ConfigNamespace& outputConfig, const std::string& taskID) {
  if (DryRun() || !makeOutput) return outputs::Group{};
  auto stats = outputs::NewStats(taskID, outputConfig.Name(), monitors.Metrics);
  if (!stats) return base::Unexpected(stats.error());
  auto group = makeOutput(*stats, outputConfig, taskID);
  if (!group) {
    (*stats)->Cleanup();
    return base::Unexpected(group.error());
  }
  if (monitors.Telemetry) setTelemetryName(monitors.Telemetry, "output", outputConfig.Name(), true);
  return group;
}

}  // namespace

base::Status Config::Unpack(const common::Config& cfg) {
  if (!cfg || !cfg.HasField("queue")) return {};
  auto child = cfg.Child("queue", -1);
  if (!child) return base::Unexpected(child.error());
  return Queue.Unpack(*child);
}

// Works once per process; a later call does nothing, even with another flag set. The static shared
// pointer keeps the value alive for dryRunFlag.
void RegisterFlags(common::flagset::FlagSet& fs) {
  static std::once_flag once;
  static std::shared_ptr<const bool> flag;
  std::call_once(once, [&] {
    flag = fs.Bool("N", false, "Disable actual publishing for testing");
    dryRunFlag.store(flag.get());
  });
}

bool DryRun() {
  const int o = dryRunOverride.load();
  if (o >= 0) return o == 1;
  const bool* f = dryRunFlag.load();
  return f != nullptr && *f;
}

void SetDryRun(std::optional<bool> on) { dryRunOverride.store(on ? (*on ? 1 : 0) : -1); }

void RegisterQueueTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (queue::FindFactory("mem") == nullptr) queue::RegisterType("mem", &createMemQueue);
  });
}

// ---- eventer ----

void Pipeline::eventer::OnACK(int n) {
  observer->queueACKed(n);
  if (waitClose) waitClose->Add(-n);
  std::shared_ptr<pipelineEventCB> worker;
  {
    // The handler is copied under the lock and called outside it, so a slow callback does not hold
    // up ConnectWith or SetACKHandler. The copy keeps it alive if it is replaced meanwhile.
    std::lock_guard lock(mutex);
    worker = cb;
  }
  if (worker) worker->reportQueueACK(n);
}

// ---- assembly ----

base::Result<std::shared_ptr<Pipeline>> New(const drift::Info& info, Monitors monitors,
                                            const QueueFactory& queueFactory, outputs::Group out, Settings settings) {
  // The private constructor rules out make_shared, yet a shared pointer must own the object
  // because ConnectWith calls shared_from_this.
  std::shared_ptr<Pipeline> p(new Pipeline());
  p->logger_ = monitors.Logger ? *monitors.Logger : logp::NewLogger("publish");
  p->driftInfo_ = info;
  p->monitors_ = std::move(monitors);
  p->taskID_ = settings.taskID;
  p->waitCloseMode_ = settings.WaitCloseMode;
  p->waitCloseTimeout_ = settings.WaitClose;
  p->processors_ = std::move(settings.Processors);
  p->ackBuilder_ = newEmptyACKBuilder(&p->ackCtx_);

  if (p->monitors_.Metrics) {
    p->ownObserver_ = std::make_unique<metricsObserver>(settings.taskID, p->monitors_.Metrics);
    p->observer_ = p->ownObserver_.get();
  }
  // The eventer is filled in before queueFactory gets its address, as the queue may call it from
  // its own threads.
  p->eventer_.observer = p->observer_;
  p->eventer_.modifyable = true;
  // Both the mode and a positive time-out are needed, otherwise waitCloser_ stays null and Close
  // does not wait. Load sets neither.
  if (p->waitCloseMode_ == WaitCloseMode::WaitOnPipelineClose && p->waitCloseTimeout_.count() > 0) {
    p->waitCloser_ = std::make_unique<common::chan::WaitGroup>();
    p->eventer_.waitClose = p->waitCloser_.get();
  }

  auto q = queueFactory(&p->eventer_);
  if (!q) {
    // The registry made above is removed here, and closed_ keeps the destructor's Close away from
    // output_ and queue_, which are still null. The output's clients are left to the caller.
    p->observer_->cleanup();
    p->closed_ = true;
    return base::Unexpected(q.error());
  }
  p->queue_ = std::move(*q);

  // Sized to the queue, so it can only be made once the queue is open: 256 events give 256, while
  // a queue that reports 0 or less gives 64000.
  const int events = p->queue_->BufferConfig().Events;
  p->ackCtx_.eventSema = std::make_unique<sema>(events > 0 ? events : 64000);

  p->output_ = std::make_unique<outputController>(p->logger_, p->observer_, p->queue_.get());
  p->output_->Set(std::move(out), settings.taskID);
  return p;
}

base::Result<std::shared_ptr<Pipeline>> Load(const std::string& taskID, const drift::Info& info, Monitors monitors,
                                             const Config& config, std::shared_ptr<processing::Supporter> processors,
                                             const factory::OutputFactory& makeOutput,
                                             const common::ConfigNamespace& outputConfig) {
  RegisterQueueTypes();
  const logp::Logger log = monitors.Logger ? *monitors.Logger : logp::NewLogger("publish");
  if (DryRun()) log.Info("Dry run mode: no output is loaded and every event is dropped.");

  auto queueBuilder = createQueueBuilder(config.Queue, monitors, taskID);
  if (!queueBuilder) return base::Unexpected(queueBuilder.error());

  auto out = loadOutput(monitors, makeOutput, outputConfig, taskID);
  if (!out) return base::Unexpected(out.error());
  // Copied because the group is moved into New; if New fails, this list is used to close the
  // clients.
  std::vector<std::shared_ptr<outputs::Client>> clients = out->Clients;

  Settings settings;
  settings.taskID = taskID;
  settings.Processors = std::move(processors);
  auto p = New(info, std::move(monitors), *queueBuilder, std::move(*out), std::move(settings));
  if (!p) {
    for (const auto& c : clients) (void)c->Close();
    return base::Unexpected(p.error());
  }
  return p;
}

base::Status CheckOutput(const std::string& taskID, const Config& config, const factory::OutputFactory& makeOutput,
                         const common::ConfigNamespace& outputConfig) {
  RegisterQueueTypes();
  // The queue is opened as a start opens it (a spool makes its directory and
  // opens its file), then closed. One held by a running agent is in order.
  auto makeQueue = createQueueBuilder(config.Queue, Monitors{}, taskID);
  if (!makeQueue) return base::Unexpected(makeQueue.error());
  auto q = (*makeQueue)(nullptr);
  if (!q && !q.error().Is(queue::ErrInUse())) return base::Unexpected(q.error());
  if (q) (void)(*q)->Close();
  if (!makeOutput) return {};
  auto group = makeOutput(outputs::nilObserver(), outputConfig, taskID);
  if (!group) return base::Unexpected(group.error());
  // Clients connect and open files only once their workers run: closing
  // them here leaves nothing behind.
  for (const auto& c : group->Clients) (void)c->Close();
  return {};
}

// ---- clients ----

base::Status Pipeline::SetACKHandler(factory::PipelineACKHandler handler) {
  std::lock_guard lock(eventer_.mutex);
  if (!eventer_.modifyable) return base::Unexpected("can not set ack handler on already active pipeline");
  auto cb = pipelineEventCB::make(std::move(handler));
  if (!cb) return base::Unexpected(cb.error());
  // The old handler is closed only once the new one has been made, so a refused handler leaves the
  // former one at work. A null result selects the default builder again.
  if (eventer_.cb) eventer_.cb->close();
  eventer_.cb = *cb;
  if (!*cb) {
    ackBuilder_ = newEmptyACKBuilder(&ackCtx_);
  } else if ((*cb)->mode() == pipelineACKMode::countACKMode) {
    ackBuilder_ = newCountACKBuilder(&ackCtx_, *cb);
  } else {
    ackBuilder_ = newEventsACKBuilder(&ackCtx_, *cb);
  }
  return {};
}

// ConnectWith has made sure that at most one callback is set. With neither callback nor wait, the
// pipeline-wide tracker is enough; with a wait alone, a count tracker with an empty callback gives
// waitACK something to wrap.
std::shared_ptr<acker> Pipeline::makeACKer(bool canDrop, const factory::ClientConfig& cfg,
                                           std::chrono::nanoseconds waitClose) {
  std::shared_ptr<acker> a;
  if (cfg.ACKCount) {
    a = ackBuilder_->createCountACKer(canDrop, cfg.ACKCount);
  } else if (cfg.ACKEvents) {
    a = ackBuilder_->createEventACKer(canDrop, cfg.ACKEvents);
  } else if (cfg.ACKLastEvent) {
    a = ackBuilder_->createEventACKer(canDrop, lastEventACK(cfg.ACKLastEvent));
  } else if (waitClose.count() <= 0) {
    return ackBuilder_->createPipelineACKer(canDrop);
  } else {
    a = ackBuilder_->createCountACKer(canDrop, [](int) {});
  }
  if (waitClose.count() > 0) return std::make_shared<waitACK>(std::move(a), waitClose);
  return a;
}

base::Result<std::unique_ptr<factory::Client>> Pipeline::ConnectWith(factory::ClientConfig cfg) {
  const auto mode = static_cast<std::uint8_t>(cfg.PublishMode);
  if (mode > 2) return base::Unexpected(base::Errorf("unknown publish mode %v", mode));
  const int ackFns = (cfg.ACKCount ? 1 : 0) + (cfg.ACKEvents ? 1 : 0) + (cfg.ACKLastEvent ? 1 : 0);
  if (ackFns > 1) return base::Unexpected("At most one of ACKCount, ACKEvents, ACKLastEvent can be configured");
  const bool dropIfFull = cfg.PublishMode == factory::PublishMode::DropIfFull;
  if (dropIfFull && ackFns > 0) return base::Unexpected("ACK handlers with DropIfFull mode not supported");

  bool handlerInstalled = false;
  {
    std::lock_guard lock(eventer_.mutex);
    // From here SetACKHandler is refused, so makeACKer can read ackBuilder_ without the lock and
    // later clients get the same handler.
    eventer_.modifyable = false;
    handlerInstalled = eventer_.cb != nullptr;
  }

  std::chrono::nanoseconds waitClose = cfg.WaitClose;
  // The client's own wait wins: with a pipeline time-out of 5s, a client that asks for 2s keeps
  // 2s.
  if (waitCloseMode_ == WaitCloseMode::WaitOnClientClose && waitClose.count() <= 0) waitClose = waitCloseTimeout_;

  processors::ProcessorPtr chain;
  if (processors_) {
    auto c = processors_->Create(cfg.Processing, DryRun());
    if (!c) return base::Unexpected(c.error());
    chain = std::move(*c);
  }

  std::shared_ptr<acker> a = makeACKer(chain != nullptr, cfg, waitClose);

  queue::ProducerConfig pc;
  // The callback shares ownership of the tracker, so a late acknowledgement still finds it after
  // the client is gone.
  pc.ACK = [a](int n) { a->ackEvents(n); };
  pc.DropOnCancel = cfg.PublishMode == factory::PublishMode::GuaranteedSend && !handlerInstalled;
  if (waitCloser_ || cfg.Events) {
    // Takes a dropped event off the count that Close waits on, as OnACK does for acknowledged
    // ones; otherwise Close would run into its time-out. The bare pointer holds because
    // waitCloser_ is declared before queue_ and destroyed after it.
    pc.OnDrop = [events = cfg.Events, wg = waitCloser_.get()](const drift::Event& e) {
      if (events) events->DroppedOnPublish(e);
      if (wg) wg->Add(-1);
    };
  }
  auto producer = queue_->Producer(std::move(pc));

  const EventFlags flags = cfg.PublishMode == factory::PublishMode::GuaranteedSend ? GuaranteedSend : 0;
  auto c = std::make_unique<client>(shared_from_this(), std::move(chain), std::move(producer), std::move(a), flags, dropIfFull,
                                    waitCloser_ != nullptr, cfg.Events);
  observer_->clientConnected();
  return std::unique_ptr<factory::Client>(std::move(c));
}

// ---- outputs and close ----

base::Status Pipeline::Reload(const common::ConfigNamespace& output, const factory::OutputFactory& factory) {
  // The new outputs are made first, so a failure leaves the present ones at work. In a dry run the
  // group set is empty.
  auto out = loadOutput(monitors_, factory, output, taskID_);
  if (!out) return base::Unexpected(out.error());
  output_->Set(std::move(*out), taskID_);
  return {};
}

base::Status Pipeline::Close() {
  // A repeated call, such as the destructor's, returns success and does not report an earlier
  // queue error again.
  if (closed_) return {};
  closed_ = true;
  logger_.Debug("close pipeline");

  if (waitCloser_) {
    (void)waitCloser_->Wait(std::stop_token{}, common::chan::Clock::now() + waitCloseTimeout_);
  }
  output_->Close();

  base::Status result;
  // Comes after the outputs, which hold a bare pointer to this queue. An error is kept for the
  // return value and the remaining steps still run.
  if (auto st = queue_->Close(); !st) {
    logger_.Errorf("pipeline queue shutdown error: %v", st.error());
    result = st;
  }
  observer_->cleanup();

  std::shared_ptr<pipelineEventCB> cb;
  {
    std::lock_guard lock(eventer_.mutex);
    cb = eventer_.cb;
  }
  if (cb) cb->close();
  // Signals the end to the trackers' threads, so it has to come before the join that waits for
  // them.
  ackCtx_.ackDone.Close();
  ackCtx_.threads.joinAll();
  return result;
}

Pipeline::~Pipeline() { (void)Close(); }

}  // namespace keelson::publisher::pipeline
