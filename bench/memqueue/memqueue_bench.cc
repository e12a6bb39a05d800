// The in-memory queue with 1, 4 and 8 producers, for each event loop:
// BM_MemQueueAlone drives the queue by itself (producers, one consumer that
// acknowledges every batch at once, producer callbacks); BM_MemQueue runs it
// under the pipeline's consumer and an output that acknowledges at once.
// Events per second and allocations per event.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"


namespace {

using namespace keelson::publisher;

// Measures how fast events pass from producer threads through the queue and how their
// acknowledgements come back. In the run on the queue alone, a drain thread takes batches and ACKs
// them, the producers' callbacks add up the acknowledged events, and the timing thread sleeps
// until that sum reaches its target. In the run under the controller, the client here stands at
// the far end: its Publish ACKs the batch before returning, and the timing thread polls the sum.
// Both sums run on across iterations, so the target grows by one round each time.
class AckAtOnce final : public keelson::outputs::Client {
 public:
  base::Status Close() override { return {}; }
  base::Status Publish(Batch& b) override {
    b.ACK();
    return {};
  }
  std::string String() const override { return "ack"; }
};

struct NullObserver final : pipeline::OutputObserver {
  void eventsDropped(int) override {}
  void eventsFailed(int) override {}
  void eventsRetry(int) override {}
  void outBatchACKed(int) override {}
  void outBatchSend(int) override {}
  void updateOutputGroup() override {}
};

struct CountingEventer final : queue::Eventer {
  std::atomic<long> released{0};
  void OnACK(int n) override { released.fetch_add(n, std::memory_order_relaxed); }
};

// The settings take eventer as a bare pointer, so it has to outlive the queue. BM_MemQueue passes
// null.
queue::memqueue::Settings QueueSettings(int minEvents, queue::Eventer* eventer) {
  queue::memqueue::Settings s;
  s.eventer = eventer;
  s.Events = 4096;
  s.FlushMinEvents = minEvents;
  s.FlushTimeout = std::chrono::milliseconds(1);
  s.WaitOnClose = true;
  return s;
}

// Producer threads that live across iterations, so an iteration measures
// the queue and not thread start-up.
class ProducerThreads {
 public:
  // The threads keep raw producer pointers, so the producers in ps have to outlive this object.
  ProducerThreads(std::vector<std::unique_ptr<queue::Producer>>& ps, int perRound) {
    for (std::size_t i = 0; i < ps.size(); ++i) {
      threads_.emplace_back([this, p = ps[i].get(), perRound] {
        int seen = 0;
        for (;;) {
          {
            std::unique_lock lock(mu_);
            // Each thread compares the round with the last one it saw. A notification sent before
            // it waits is therefore not lost, and a spurious wake-up publishes nothing.
            cv_.wait(lock, [&] { return round_ != seen || stop_; });
            if (stop_) return;
            seen = round_;
          }
          // Publishes with the lock released, so that the producers run side by side.
          for (int k = 0; k < perRound; ++k) p->Publish(Event{});
        }
      });
    }
  }
  // A thread looks at stop_ only between rounds. One that is still publishing finishes its round
  // first, and join waits for that.
  ~ProducerThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Call this only once every thread has picked up the previous round. If round_ went from 1 to 3
  // at once, a thread that last saw 1 would publish one round, not two. BM_MemQueueAlone keeps to
  // this by waiting for all ACKs of a round.
  void StartRound() {
    {
      std::lock_guard lock(mu_);
      ++round_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

constexpr int kAloneEvents = 400000;

void BM_MemQueueAlone(benchmark::State& state) {
  const int min = static_cast<int>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  CountingEventer eventer;
  auto q = queue::memqueue::NewBroker(nullptr, QueueSettings(min, &eventer));
  // The callbacks wake the timing thread only once a round is complete.
  std::atomic<long> acked{0}, target{0};
  std::mutex doneMu;
  std::condition_variable doneCv;
  auto onACK = [&](int n) {
    // Adds first and compares the new sum, so the callback that completes the round is sure to
    // notify. Taking the mutex closes the gap between the waiter's check and its sleep, where a
    // notification would be lost.
    if (acked.fetch_add(n) + n < target.load()) return;
    std::lock_guard lock(doneMu);
    doneCv.notify_all();
  };
  std::vector<std::unique_ptr<queue::Producer>> ps;
  for (int i = 0; i < producers; ++i) ps.push_back(q->Producer({onACK, nullptr, false}));
  auto consumer = q->Consumer();
  std::atomic<long> batches{0};
  std::thread drain([&] {
    for (;;) {
      auto b = consumer->Get(2048);
      if (!b) return;
      // Counted before the ACK, as the ACK may complete the round and let the timing thread read
      // the total.
      batches.fetch_add(1, std::memory_order_relaxed);
      (*b)->ACK();
    }
  });
  // 400000 divides evenly by 1, 4 and 8. With 3 producers the share would be 133333 and the round
  // 399999, which is why the target is built from the share and not from the constant.
  const int perProducer = kAloneEvents / producers;
  const long perRound = static_cast<long>(perProducer) * producers;
  {
    ProducerThreads threads(ps, perProducer);
    // One round before timing: pools and buffers reach their working size.
    target += perRound;
    threads.StartRound();
    {
      std::unique_lock lock(doneMu);
      doneCv.wait(lock, [&] { return acked.load() >= target.load(); });
    }
    const long warmBatches = batches.load();
    std::uint64_t allocs = 0;
    for (auto _ : state) {
      const std::uint64_t a0 = bench::Allocations();
      target += perRound;
      threads.StartRound();
      {
        std::unique_lock lock(doneMu);
        doneCv.wait(lock, [&] { return acked.load() >= target.load(); });
      }
      allocs += bench::Allocations() - a0;
    }
    const double events = static_cast<double>(state.iterations() * perRound);
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["allocs/event"] = static_cast<double>(allocs) / events;
    // Leaves out the batches of the warm-up round, as events does. The lower bound of 1 avoids a
    // division by zero.
    state.counters["events/batch"] = events / static_cast<double>(std::max<long>(1, batches.load() - warmBatches));
  }
  // Shuts down from the producing end. Closing the consumer has to make Get fail, since that is
  // the drain thread's only way out of its loop and join waits for it.
  for (auto& p : ps) p->Cancel();
  (void)consumer->Close();
  drain.join();
  (void)q->Close();
}

BENCHMARK(BM_MemQueueAlone)
    ->ArgNames({"min_events", "producers"})
    ->ArgsProduct({{1, 2048}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Events per iteration; the queue and pipeline are built once per run.
constexpr int kEvents = 100000;

void BM_MemQueue(benchmark::State& state) {
  const int min = static_cast<int>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  auto q = queue::memqueue::NewBroker(nullptr, QueueSettings(min, nullptr));
  // Declared before the controller, which is given the addresses of the observer and the queue, so
  // that both are destroyed after it.
  NullObserver obs;
  pipeline::outputController ctrl(keelson::logp::Logger(), &obs, q.get());
  ctrl.Set(keelson::outputs::Group{{std::make_shared<AckAtOnce>()}, 2048, 3}, "bench");
  std::atomic<long> acked{0};
  std::vector<std::unique_ptr<queue::Producer>> ps;
  for (int i = 0; i < producers; ++i) ps.push_back(q->Producer({[&](int n) { acked += n; }, nullptr, false}));

  std::uint64_t allocs = 0;
  long target = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = bench::Allocations();
    target += kEvents;
    // Unlike in ProducerThreads, the threads are started and joined within each iteration, so that
    // cost is part of the time.
    std::vector<std::thread> threads;
    for (int i = 0; i < producers; ++i) {
      threads.emplace_back([&, i] {
        // The shares must add up to kEvents, as 8 times 12500 does. A producer count that left a
        // remainder would keep acked below the target, and the wait below would never end.
        for (int k = 0; k < kEvents / producers; ++k) ps[static_cast<std::size_t>(i)]->Publish(Event{});
      });
    }
    for (auto& t : threads) t.join();
    while (acked.load() < target) std::this_thread::yield();
    allocs += bench::Allocations() - a0;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["allocs/event"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kEvents);
  for (auto& p : ps) p->Cancel();
  ctrl.Close();
  (void)q->Close();
}

BENCHMARK(BM_MemQueue)
    ->ArgNames({"min_events", "producers"})
    ->ArgsProduct({{1, 2048}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
