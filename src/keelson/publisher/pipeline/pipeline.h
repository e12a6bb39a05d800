#pragma once

// One task's publisher pipeline: the queue between the inputs' clients and
// the outputs, the output controller, the clients with their processing
// chains and acknowledgement trackers, and the pipeline-wide
// acknowledgement handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/drift/info.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "keelson/outputs/outputs.h"
#include "keelson/publisher/pipeline/acker.h"
#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/pipeline/observer.h"
#include "keelson/publisher/processing/processing.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::pipeline {

// The pipeline settings of a task: the queue type and its settings.
struct Config {
  common::ConfigNamespace Queue;

  base::Status Unpack(const common::Config& cfg);
};

struct Monitors {
  std::shared_ptr<monitoring::Registry> Metrics;
  std::shared_ptr<monitoring::Registry> Telemetry;
  std::optional<logp::Logger> Logger;
};

enum class WaitCloseMode : std::uint8_t { NoWaitOnClose = 0, WaitOnPipelineClose = 1, WaitOnClientClose = 2 };

struct Settings {
  std::string taskID;
  std::chrono::nanoseconds WaitClose{0};
  pipeline::WaitCloseMode WaitCloseMode = WaitCloseMode::NoWaitOnClose;
  std::shared_ptr<processing::Supporter> Processors;
};

// ---- dry run ----

// Registers the flag "N" ("Disable actual publishing for testing") with fs;
// the start-up calls it once with the process's flag set.
void RegisterFlags(common::flagset::FlagSet& fs);
// The dry-run switch: the flag's value, unless set by SetDryRun.
bool DryRun();
void SetDryRun(std::optional<bool> on);

// What Load would refuse of a task's pipeline settings and output section,
// found without starting anything: the queue type, and the output built
// by makeOutput and closed again. The dry-run switch does not apply.
base::Status CheckOutput(const std::string& taskID, const Config& config, const factory::OutputFactory& makeOutput,
                         const common::ConfigNamespace& outputConfig);

// Files the built-in queue types ("mem"); Load calls it, so start-up code
// need not.
void RegisterQueueTypes();

using QueueFactory = std::function<base::Result<std::shared_ptr<queue::Queue>>(queue::Eventer* eventer)>;

class client;

class Pipeline final : public factory::Pipeline,
                       public factory::OutputReloader,
                       public std::enable_shared_from_this<Pipeline> {
 public:
  ~Pipeline() override;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  base::Status Close() override;
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override;
  base::Status SetACKHandler(factory::PipelineACKHandler handler) override;
  factory::OutputReloader* OutputReloader() override { return this; }
  base::Status Reload(const common::ConfigNamespace& output, const factory::OutputFactory& factory) override;

 private:
  friend class client;
  friend base::Result<std::shared_ptr<Pipeline>> New(const drift::Info& info, Monitors monitors,
                                                     const QueueFactory& queueFactory, outputs::Group out,
                                                     Settings settings);

  class eventer final : public queue::Eventer {
   public:
    void OnACK(int n) override;

    std::mutex mutex;
    bool modifyable = true;
    QueueObserver* observer = nullptr;
    common::chan::WaitGroup* waitClose = nullptr;
    std::shared_ptr<pipelineEventCB> cb;
  };

  Pipeline() = default;
  std::shared_ptr<acker> makeACKer(bool canDrop, const factory::ClientConfig& cfg, std::chrono::nanoseconds waitClose);

  drift::Info driftInfo_;
  Monitors monitors_;
  logp::Logger logger_;
  std::string taskID_;
  std::unique_ptr<metricsObserver> ownObserver_;
  Observer* observer_ = &nilObserver();
  eventer eventer_;
  WaitCloseMode waitCloseMode_ = WaitCloseMode::NoWaitOnClose;
  std::chrono::nanoseconds waitCloseTimeout_{0};
  std::unique_ptr<common::chan::WaitGroup> waitCloser_;
  ackContext ackCtx_;
  std::shared_ptr<ackBuilder> ackBuilder_;
  std::shared_ptr<processing::Supporter> processors_;
  // Declared after everything the queue's threads reach through the eventer
  // and the trackers, so that they go first on destruction.
  std::shared_ptr<queue::Queue> queue_;
  std::unique_ptr<outputController> output_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<Pipeline>> New(const drift::Info& info, Monitors monitors,
                                            const QueueFactory& queueFactory, outputs::Group out, Settings settings);

// Loads a task's pipeline: the queue named by config (default "mem"), the
// outputs made by makeOutput from outputConfig (none in dry-run mode or
// without a factory), then New.
base::Result<std::shared_ptr<Pipeline>> Load(const std::string& taskID, const drift::Info& info, Monitors monitors,
                                             const Config& config, std::shared_ptr<processing::Supporter> processors,
                                             const factory::OutputFactory& makeOutput,
                                             const common::ConfigNamespace& outputConfig);

}  // namespace keelson::publisher::pipeline
