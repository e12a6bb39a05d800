#pragma once

// The in-memory queue (queue type "mem"): holds at most Events events,
// hands them out in insertion order and releases them strictly in the
// order their batches were handed out, whatever order the outputs finish
// them in.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/queue/memqueue/config.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::queue::memqueue {

namespace internal {
struct Core;
}  // namespace internal

struct Settings {
  std::string TaskID;
  // May be null; must outlive the broker.
  Eventer* eventer = nullptr;
  int Events = 4096;
  int FlushMinEvents = 2048;
  std::chrono::nanoseconds FlushTimeout = std::chrono::seconds(1);
  // Checked by the settings; it adds no room beyond Events, since no
  // push channel stands between producers and the queue.
  int PushRequestSize = 20;
  bool WaitOnClose = false;
};

class Broker final : public Queue {
 public:
  // Use NewBroker.
  Broker(const logp::Logger* logger, const Settings& s);
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  queue::BufferConfig BufferConfig() const override { return {bufSize_}; }
  // Refuses every later push and batch request, wakes every waiter and
  // stops the acknowledgement thread; the events still queued are neither
  // acknowledged nor reported, only the files of those never handed out
  // are closed. Producers are cancelled first.
  base::Status Close() override;
  std::unique_ptr<queue::Consumer> Consumer() override;
  std::unique_ptr<queue::Producer> Producer(ProducerConfig cfg) override;

  // True when the buffering loop (minimum batch 2 or more) was chosen.
  bool Buffering() const { return buffering_; }
  int FlushMinEvents() const { return minEvents_; }

  // A producer with acknowledgement whose first event gets number seq
  // (producers start at 1).
  std::unique_ptr<queue::Producer> ProducerStartingAt(ProducerConfig cfg, std::uint32_t seq);

 private:
  friend std::shared_ptr<Broker> NewBroker(const logp::Logger* logger, const Settings& s);
  void start();
  void join();

  std::shared_ptr<internal::Core> core_;
  int bufSize_;
  int minEvents_;
  bool buffering_;
  bool waitOnClose_;
  // Releases acknowledged batches ("memq-ack").
  std::jthread ackThread_;
  std::mutex closeMu_;
  bool closed_ = false;
};

// A running broker. Without a logger it logs as "memqueue".
std::shared_ptr<Broker> NewBroker(const logp::Logger* logger, const Settings& s);

// The "mem" queue from unpacked settings: checks them (CheckConfig) and
// builds a broker that waits for its thread on Close.
base::Result<std::shared_ptr<Broker>> Create(Eventer* eventer, const logp::Logger* logger, const Config& cfg,
                                             std::string taskID);

}  // namespace keelson::publisher::queue::memqueue
