/*
 * Runs a Kafka cluster inside the test process and records what the output does with its batches
 * and counters. A test points the output at the cluster's bootstrap address, publishes a batch and
 * blocks until some outcome is reported from the producer's thread. Batch results are guarded by a
 * mutex and signalled through a condition variable, while the observer's totals are atomics that a
 * test can poll until they reach the expected value.
 */
#pragma once

// What the Kafka output's tests share: a mock cluster in the test process,
// a batch and an observer that the producer's thread may finish and feed
// while the test waits.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelson/outputs/observer.h"
#include "keelson/publisher/event.h"

namespace keelson::outputs::kafka {

class mockCluster {
 public:
  explicit mockCluster(int brokers = 3, int partitions = 4) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    // On success the new handle takes ownership of conf, so it is not freed here.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
    // Replication factor 1 puts each partition on a single broker.
    rd_kafka_mock_topic_create(mc_, "t", partitions, 1);
  }
  ~mockCluster() {
    // The mock cluster was created on rk_, so it has to go before the handle.
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }
  rd_kafka_mock_cluster_t* mc() const { return mc_; }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

// A batch finished on another thread.
class syncBatch final : public publisher::Batch {
 public:
  explicit syncBatch(std::vector<publisher::Event> events) : events_(std::move(events)) {}
  void ACK() override { finish([&] { ++acks; }); }
  void Cancelled() override { finish([&] { ++cancels; }); }
  void CancelledEvents(std::vector<publisher::Event>) override { finish([&] { ++cancels; }); }
  void Drop() override { finish([&] { ++drops; }); }
  std::span<publisher::Event> Events() override { return events_; }
  void FreeFD() override {}
  void Retry() override { finish([&] { ++retries; }); }
  void RetryEvents(std::vector<publisher::Event> events) override {
    finish([&] {
      ++retries;
      retried = std::move(events);
    });
  }
  // False means that nothing finished the batch within d. The predicate looks at the count, so an
  // outcome reported before the wait began is not missed.
  bool wait(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return finished > 0; });
  }
  // Guards the plain counters and retried below; a test that reads them while more outcomes may
  // arrive must hold it.
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0, acks = 0, cancels = 0, drops = 0, retries = 0;
  std::vector<publisher::Event> retried;

 private:
  // The result is stored before finished is raised, both under the lock, so a waiter that wakes
  // sees the complete outcome.
  template <class F>
  void finish(F f) {
    std::lock_guard lock(mu);
    f();
    ++finished;
    cv.notify_all();
  }
  std::vector<publisher::Event> events_;
};

class atomicObserver final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { acked += n; }
  void Dropped(std::int64_t n) override { dropped += n; }
  void Failed(std::int64_t n) override { failed += n; }
  void NewBatch(std::int64_t n) override { events += n; }
  void WriteBytes(std::uint64_t n) override { bytes += n; }
  std::atomic<std::int64_t> acked{0}, dropped{0}, failed{0}, events{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Polls cond for up to d.
template <class F>
bool eventually(F cond, std::chrono::milliseconds d = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a condition that came true during the final sleep;
  // with d of 0 it is the only check.
  return cond();
}

}  // namespace keelson::outputs::kafka
