// Events through each event loop of the in-memory queue, with 1, 4 and 8
// producers and an output that acknowledges at once: events per second and
// allocations per event.

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"

namespace skerry_bench {
extern std::atomic<std::uint64_t> g_allocs;
}

namespace {

using namespace keelson::publisher;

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

// Events per iteration; the queue and pipeline are built once per run.
constexpr int kEvents = 100000;

void BM_MemQueue(benchmark::State& state) {
  const int min = static_cast<int>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  queue::memqueue::Settings s;
  s.Events = 4096;
  s.FlushMinEvents = min;
  s.FlushTimeout = std::chrono::milliseconds(1);
  s.WaitOnClose = true;
  auto q = queue::memqueue::NewBroker(nullptr, s);
  NullObserver obs;
  pipeline::outputController ctrl(keelson::logp::Logger(), &obs, q.get());
  ctrl.Set(keelson::outputs::Group{{std::make_shared<AckAtOnce>()}, 2048, 3}, "bench");
  std::atomic<long> acked{0};
  std::vector<std::unique_ptr<queue::Producer>> ps;
  for (int i = 0; i < producers; ++i) ps.push_back(q->Producer({[&](int n) { acked += n; }, nullptr, false}));

  std::uint64_t allocs = 0;
  long target = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = skerry_bench::g_allocs.load();
    target += kEvents;
    std::vector<std::thread> threads;
    for (int i = 0; i < producers; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kEvents / producers; ++k) ps[static_cast<std::size_t>(i)]->Publish(Event{});
      });
    }
    for (auto& t : threads) t.join();
    while (acked.load() < target) std::this_thread::yield();
    allocs += skerry_bench::g_allocs.load() - a0;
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
