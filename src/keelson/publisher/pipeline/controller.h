#pragma once

// The output controller of one task pipeline: the event consumer, the
// retryer and the current output group, one worker thread per output
// client, all reading one work queue.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "keelson/outputs/outputs.h"
#include "keelson/publisher/pipeline/consumer.h"

namespace keelson::publisher::pipeline {

// The registry "outputErrs" under "keelson" of the monitoring root, where
// workers keep their error texts per task.
monitoring::Registry& outputErrsRegistry();

// A running worker for the client: a network worker when it can connect.
std::unique_ptr<outputWorker> makeClientWorker(OutputObserver* observer, workQueue qu,
                                               std::shared_ptr<outputs::Client> client, std::string taskId);

class outputController {
 public:
  // closeTimeout bounds the wait for each worker's Close.
  outputController(logp::Logger logger, OutputObserver* observer, queue::Queue* queue,
                   std::chrono::nanoseconds closeTimeout = std::chrono::seconds(10));
  ~outputController();
  outputController(const outputController&) = delete;
  outputController& operator=(const outputController&) = delete;

  void Set(outputs::Group group, const std::string& taskId);
  void Close();

 private:
  void closeWorkers(outputGroup& g);

  logp::Logger logger_;
  OutputObserver* observer_;
  queue::Queue* queue_;
  std::chrono::nanoseconds closeTimeout_;
  batchContext ctx_;
  std::unique_ptr<eventConsumer> consumer_;
  std::unique_ptr<pipeline::retryer> retryer_;
  std::shared_ptr<outputGroup> out_;
  std::vector<std::shared_ptr<outputGroup>> retired_;
  // Close calls that outlived their time-out; joined on destruction.
  std::vector<std::thread> lateClosers_;
  bool closed_ = false;
};

}  // namespace keelson::publisher::pipeline
