#pragma once

// What inputs and the task runner list see of a task's publisher pipeline:
// the pipeline, its clients and their options, the pipeline-wide
// acknowledgement handler, and the input factory and runner.

#include "base/inline_any.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outputs.h"
#include "keelson/processors/processors.h"

namespace keelson::factory {

enum class PublishMode : std::uint8_t {
  // The client blocks while the queue is full.
  DefaultGuarantees = 0,
  // Like DefaultGuarantees, and outputs keep retrying the events.
  GuaranteedSend = 1,
  // An event that finds the queue full is dropped.
  DropIfFull = 2,
};

// An event transformation: the one processor interface of the framework.
using Processor = processors::Processor;

class ProcessorList {
 public:
  virtual ~ProcessorList() = default;
  virtual std::vector<std::shared_ptr<Processor>> All() const = 0;
};

struct ProcessingConfig {
  common::EventMetadata EventMetadata;
  common::MapStr Meta{nullptr};
  common::MapStr Fields{nullptr};
  // Absent when it has no cell.
  common::MapStrPointer DynamicFields;
  std::shared_ptr<factory::ProcessorList> Processor;
  base::InlineAny Private;
};

// Told about a client's life and the outcome of its events.
class ClientEventer {
 public:
  virtual ~ClientEventer() = default;
  virtual void Closed() = 0;
  virtual void Closing() = 0;
  virtual void DroppedOnPublish(const drift::Event& event) = 0;
  virtual void FilteredOut(const drift::Event& event) = 0;
  virtual void Published() = 0;
};

struct ClientConfig {
  factory::PublishMode PublishMode = factory::PublishMode::DefaultGuarantees;
  ProcessingConfig Processing;
  // How long Close waits for outstanding acknowledgements; 0: no waiting.
  std::chrono::nanoseconds WaitClose{0};
  std::shared_ptr<ClientEventer> Events;
  std::function<void(int)> ACKCount;
  std::function<void(const std::vector<base::InlineAny>&)> ACKEvents;
  std::function<void(const base::InlineAny&)> ACKLastEvent;
};

// Sees the events of all clients of a pipeline in acknowledgement order; at
// most one callback may be set.
struct PipelineACKHandler {
  std::function<void(int)> ACKCount;
  std::function<void(const std::vector<base::InlineAny>&)> ACKEvents;
  std::function<void(const std::vector<base::InlineAny>&)> ACKLastEvents;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status Close() = 0;
  virtual void Publish(drift::Event event) = 0;
  virtual void PublishAll(std::vector<drift::Event> events) = 0;
  // Like Publish, but a wait for room in the queue ends once cancel is
  // requested; false then: the event was not taken and counts as dropped.
  virtual bool PublishOrCancel(drift::Event event, std::stop_token cancel) {
    static_cast<void>(cancel);
    Publish(std::move(event));
    return true;
  }
  // Publishes the events in order and returns how many were taken before
  // cancel ended a wait for room; the events after that one are reported as
  // dropped on publish without reaching the queue.
  virtual std::size_t PublishAllOrCancel(std::span<drift::Event> events, std::stop_token cancel) {
    std::size_t taken = 0;
    for (drift::Event& e : events) {
      if (!PublishOrCancel(std::move(e), cancel)) break;
      ++taken;
    }
    return taken;
  }
  // Asks the queue to hand out what it holds now (queue::Producer::Flush):
  // for an input that can publish no more until its events are
  // acknowledged.
  virtual void Flush() {}
};

// Makes a task's output group: the output's observer, the task's output
// section and the task ID in.
using OutputFactory = std::function<base::Result<outputs::Group>(
    std::shared_ptr<outputs::Observer> observer, const common::ConfigNamespace& output, std::string_view taskID)>;

// Replaces a pipeline's output clients from a task's output section.
class OutputReloader {
 public:
  virtual ~OutputReloader() = default;
  virtual base::Status Reload(const common::ConfigNamespace& output, const OutputFactory& factory) = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<std::unique_ptr<Client>> Connect() { return ConnectWith(ClientConfig{}); }
  virtual base::Result<std::unique_ptr<Client>> ConnectWith(ClientConfig cfg) = 0;
  // Accepted only before the first client connects.
  virtual base::Status SetACKHandler(PipelineACKHandler handler) = 0;
  // Null for pipelines whose outputs cannot be replaced.
  virtual factory::OutputReloader* OutputReloader() { return nullptr; }
};

// Makes a task's pipeline from its task ID and output section.
using PipelineFactory = std::function<base::Result<std::shared_ptr<Pipeline>>(
    std::string_view taskID, const common::ConfigNamespace& output)>;

// The running input of one task.
class InputRunner {
 public:
  virtual ~InputRunner() = default;
  virtual base::Status Reload(const common::Config& cfg) = 0;
  virtual void Start() = 0;
  // Returns when the input has stopped.
  virtual void Stop() = 0;
  virtual std::string String() const = 0;
};

class InputFactory {
 public:
  virtual ~InputFactory() = default;
  virtual base::Result<std::unique_ptr<InputRunner>> Create(std::string_view task_id,
                                                            std::shared_ptr<Pipeline> pipeline,
                                                            const common::Config& cfg,
                                                            common::MapStrPointer dynamic_fields) = 0;
};

}  // namespace keelson::factory
