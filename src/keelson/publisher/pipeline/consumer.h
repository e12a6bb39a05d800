#pragma once

// The two threads between a task's queue and its output workers: the event
// consumer, which turns queue batches into pipeline batches and offers them
// on the work queue, and the retryer, which offers failed batches again and
// makes the consumer wait while it holds too many. Also the pipeline's
// event semaphore.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "keelson/common/chan/chan.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/pipeline/batch.h"
#include "keelson/publisher/queue/queue.h"

namespace keelson::publisher::pipeline {

namespace chan = common::chan;

using workQueue = chan::Chan<Batch*>;

class outputWorker {
 public:
  virtual ~outputWorker() = default;
  virtual base::Status Close() = 0;
  // Waits for the worker's thread, which ends once the worker is closed and
  // sees its next batch or the closed work queue.
  virtual void join() = 0;
};

struct outputGroup {
  workQueue queue{0};
  std::vector<std::unique_ptr<outputWorker>> outputs;
  int batchSize = 0;
  int timeToLive = 0;
};

// The pause before a Get is tried again after one failed with anything
// but the queue's end.
inline constexpr std::chrono::seconds kGetRetryDelay{1};

class eventConsumer {
 public:
  eventConsumer(logp::Logger logger, queue::Queue* queue, batchContext* ctx);
  ~eventConsumer();

  void sigPause() { setFlag(pause_, true); }
  void sigContinue() { setFlag(pause_, false); }
  void sigWait() { setFlag(wait_, true); }
  void sigUnWait() { setFlag(wait_, false); }
  void updOutput(std::shared_ptr<outputGroup> group);
  // Whether the retryer holds the consumer back.
  bool waiting() const { return wait_.load(); }
  // Stops the thread; a batch still held is given up.
  void close();

 private:
  enum class tag { check, updateOutput, updateInput };
  struct signal {
    tag t = tag::check;
    std::shared_ptr<queue::Consumer> consumer;
    std::shared_ptr<outputGroup> out;
  };

  void setFlag(std::atomic<bool>& f, bool v);
  void loop(std::shared_ptr<queue::Consumer> first);

  logp::Logger logger_;
  std::stop_source done_;
  batchContext* ctx_;
  std::atomic<bool> pause_{true};
  std::atomic<bool> wait_{false};
  chan::Chan<signal> sig_{3};
  queue::Queue* queue_;
  std::mutex mu_;
  std::shared_ptr<queue::Consumer> consumer_;
  std::thread thread_;
  bool closed_ = false;
};

class retryer {
 public:
  retryer(logp::Logger logger, OutputObserver* observer, workQueue out, eventConsumer* consumer);
  ~retryer();

  // From output threads; after close the batch's files are closed and it
  // goes no further.
  void retry(Batch* b) { send(b, false); }
  void cancelled(Batch* b) { send(b, true); }

  void sigOutputAdded() { signal(sigTag::outputAdded, {}); }
  void sigOutputRemoved() { signal(sigTag::outputRemoved, {}); }
  void sigUpdateOutput(workQueue q) { signal(sigTag::updateOutput, std::move(q)); }

  // Returns once the loop has stopped.
  void close();
  // The outputs the loop has been told of.
  int outputs() const { return numOutputs_.load(); }

 private:
  enum class sigTag { outputAdded, outputRemoved, updateOutput };
  struct retryerSignal {
    sigTag tag;
    workQueue channel;
  };
  struct batchEvent {
    bool cancelled = false;
    Batch* batch = nullptr;
  };

  void send(Batch* b, bool cancelled);
  void signal(sigTag t, workQueue q);
  void loop();

  logp::Logger logger_;
  OutputObserver* observer_;
  std::stop_source done_;
  eventConsumer* consumer_;
  chan::Chan<retryerSignal> sig_{3};
  chan::Chan<batchEvent> in_{3};
  workQueue initialOut_;
  std::atomic<int> numOutputs_{0};
  std::thread thread_;
  std::once_flag closeOnce_;
};

// The count of events in flight of one pipeline. inc only waits while the
// count is at max and does not raise it; release lowers it by the
// acknowledged numbers.
class sema {
 public:
  explicit sema(int max) : max_(max) {}
  // Once per published event: a lock only while the count is at max.
  void inc() {
    if (count_.load() != max_) return;
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return count_.load() != max_; });
  }
  void release(int n) {
    std::lock_guard lock(mu_);
    const bool wasMax = count_.load() == max_;
    count_.fetch_sub(n);
    if (wasMax) {
      if (n == 1) {
        cond_.notify_one();
      } else {
        cond_.notify_all();
      }
    }
  }
  int count() { return count_.load(); }
  // For tests: the state the count is in.
  void setCount(int c) {
    std::lock_guard lock(mu_);
    count_.store(c);
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::atomic<int> count_{0};
  int max_;
};

}  // namespace keelson::publisher::pipeline
