// End to end through both event loops: several producers, a network output
// that fails its first connects, acknowledges out of order and asks for
// retries.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "keelson/monitoring/snapshot.h"
#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"

namespace keelson::publisher::pipeline {
namespace {

using namespace std::chrono_literals;

// An override must divide evenly by the number of producers: 16002 over 4 would publish 16000 and
// fail the final count. Text that isn't a number gives 0.
int HarnessEvents() {
  if (const char* v = std::getenv("SKERRY_HARNESS_EVENTS")) return std::atoi(v);
  return 16000;
}

// Keeps at most one batch unacknowledged between calls. The mutex is needed because the test
// thread calls flush while a worker publishes.
class OutOfOrderClient final : public outputs::NetworkClient {
 public:
  base::Status Close() override {
    flush();
    return {};
  }
  base::Status Connect() override {
    // fetch_sub returns the old value, so the calls see 2, 1 and 0: two refusals, then success.
    if (failConnects_.fetch_sub(1) > 0) return base::Unexpected("connection refused");
    return {};
  }
  base::Status Publish(publisher::Batch& b) override {
    const int n = ++publishes;
    // Every 13th call asks for a retry and leaves the held batch alone. Otherwise calls pair up:
    // call 1 is held, then call 2 is acknowledged before it.
    if (n % 13 == 0) {
      b.Retry();
      return {};
    }
    std::lock_guard lock(mu_);
    if (held_) {
      b.ACK();  // the later batch first
      held_->ACK();
      held_ = nullptr;
    } else {
      held_ = &b;
    }
    return {};
  }
  std::string String() const override { return "out-of-order"; }
  void flush() {
    std::lock_guard lock(mu_);
    if (held_) held_->ACK();
    held_ = nullptr;
  }
  std::atomic<int> publishes{0};

 private:
  std::atomic<int> failConnects_{2};
  std::mutex mu_;
  publisher::Batch* held_ = nullptr;
};

// Passes the queue's acknowledgements to the observer, whose counter obs_total reads.
struct PipelineEventer final : queue::Eventer {
  Observer* obs;
  void OnACK(int n) override { obs->queueACKed(n); }
};

int obs_total(const std::shared_ptr<monitoring::Registry>& root);

struct Run {
  int min;
  int producers;
  int events;
  bool stopHalfway;
};

// Runs producers, queue, controller and output together. A full run waits until everything is
// acknowledged and then checks the counters; a halfway run only has to shut down without hanging,
// with producers possibly still blocked.
void Harness(const Run& run) {
  auto root = monitoring::NewRegistry();
  metricsObserver obs("harness", root);
  PipelineEventer eventer;
  eventer.obs = &obs;
  queue::memqueue::Settings s;
  s.eventer = &eventer;
  s.Events = 4096;
  s.FlushMinEvents = run.min;
  s.FlushTimeout = 1ms;
  s.WaitOnClose = true;
  auto q = queue::memqueue::NewBroker(nullptr, s);
  auto client = std::make_shared<OutOfOrderClient>();
  auto ctrl = std::make_unique<outputController>(logp::Logger(), &obs, q.get());
  // Retry 0: a retried batch keeps only its guaranteed events.
  ctrl->Set(outputs::Group{{client}, 128, 0}, "harness");

  const int per = run.events / run.producers;
  // Sized once at construction, because atomics can't be moved by a growing vector. The queue's
  // callbacks add to them while the test thread reads.
  std::vector<std::atomic<int>> acked(static_cast<std::size_t>(run.producers));
  std::vector<int> published(static_cast<std::size_t>(run.producers), 0);
  std::vector<std::unique_ptr<queue::Producer>> producers;
  for (int i = 0; i < run.producers; ++i) {
    producers.push_back(q->Producer({[&, i](int n) { acked[static_cast<std::size_t>(i)] += n; }, nullptr, false}));
  }
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < run.producers; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < per && !stop.load(); ++k) {
          Event e;
          // Even producers ask for guaranteed sending. With 4 producers that is half the events,
          // which gives the upper limit on drops below.
          e.flags = (i % 2 == 0) ? GuaranteedSend : 0;
          if (!producers[static_cast<std::size_t>(i)]->Publish(std::move(e))) break;
          // A plain int is enough: one thread writes each entry, and it is read only after the
          // jthreads have joined at the end of their scope.
          ++published[static_cast<std::size_t>(i)];
        }
      });
    }
    // The output holds a batch until the next one arrives; once the queue is
    // full of batches behind it, only this flush moves it on.
    if (run.stopHalfway) {
      while (obs_total(root) < run.events / 2) {
        client->flush();
        std::this_thread::sleep_for(1ms);
      }
      stop = true;
      // Cancel while producers may still be blocked in Publish.
      for (auto& p : producers) p->Cancel();
    } else {
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (obs_total(root) < per * run.producers) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "acknowledgements missing";
        client->flush();
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  if (run.stopHalfway) {
    // The controller goes first because its consumer reads through a raw pointer to the queue. No
    // totals are checked, as batches may be given up on the way.
    ctrl->Close();
    ctrl.reset();
    EXPECT_TRUE(q->Close());
    return;
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The callbacks are counted per producer, apart from the queue's total, so they get their own
  // wait.
  auto done = [&] {
    for (int i = 0; i < run.producers; ++i) {
      if (acked[static_cast<std::size_t>(i)] != published[static_cast<std::size_t>(i)]) return false;
    }
    return true;
  };
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "acknowledgements missing";
    client->flush();
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < run.producers; ++i) EXPECT_EQ(published[static_cast<std::size_t>(i)], per);
  auto snap = monitoring::CollectFlatSnapshot(root.get(), monitoring::Mode::Full, false);
  // Dropped events count as acknowledged too, so the total is exact even though some never reached
  // the output.
  EXPECT_EQ(snap.Ints["pipeline.harness.queue.acked"], run.events);
  const auto dropped = snap.Ints["pipeline.harness.events.dropped"];
  EXPECT_GT(dropped, 0);
  EXPECT_GT(snap.Ints["pipeline.harness.events.retry"], 0);
  // Only events without the guarantee can be dropped.
  EXPECT_LE(dropped, run.events / 2);
  for (auto& p : producers) p->Cancel();
  ctrl->Close();
  EXPECT_TRUE(q->Close());
}

// Events given out so far, read from the output's side.
int obs_total(const std::shared_ptr<monitoring::Registry>& root) {
  auto snap = monitoring::CollectFlatSnapshot(root.get(), monitoring::Mode::Full, false);
  return static_cast<int>(snap.Ints["pipeline.harness.queue.acked"]);
}

TEST(Harness, ProducersThroughBothLoops) {
  // Runs with both flush minimums, 1 and 64, each on a fresh registry, queue and controller.
  for (int min : {1, 64}) Harness({min, 4, HarnessEvents(), false});
}

TEST(Harness, ShutdownInTheMiddle) {
  for (int min : {1, 64}) Harness({min, 4, HarnessEvents(), true});
}

}  // namespace
}  // namespace keelson::publisher::pipeline
