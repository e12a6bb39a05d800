// The Kafka client's road per event: message built from a 500-byte raw
// line, copied into the producer, reported and counted off its batch,
// against an in-process mock cluster of 3 brokers (topic t, 4 partitions).
// Batches of 2048 go out back to back; the figures are messages per second,
// allocations per event on the publishing thread, and the delivery latency
// from the batch's Publish to each message's report (p50, p99). With the
// default rate limit of 1024 KiB/s a smaller run shows the cap.

#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelson/outputs/clients.h"
#include "keelson/outputs/kafka/kafka.h"
#include "support/alloc_counter.h"

namespace {

using namespace keelson;
using Clock = std::chrono::steady_clock;

class benchBatch final : public publisher::Batch {
 public:
  benchBatch(std::vector<publisher::Event> events, std::atomic<std::int64_t>* done)
      : events_(std::move(events)), n_(events_.size()), done_(done) {}
  void ACK() override { done_->fetch_add(1); }
  void Cancelled() override { done_->fetch_add(1); }
  void CancelledEvents(std::vector<publisher::Event>) override { done_->fetch_add(1); }
  void Drop() override { done_->fetch_add(1); }
  std::span<publisher::Event> Events() override { return std::span(events_).first(n_); }
  void resize(std::size_t n) { n_ = std::min(n, events_.size()); }
  void FreeFD() override {}
  void Retry() override { done_->fetch_add(1); }
  void RetryEvents(std::vector<publisher::Event>) override { done_->fetch_add(1); }

 private:
  std::vector<publisher::Event> events_;
  std::size_t n_ = 0;
  std::atomic<std::int64_t>* done_;
};

void Run(benchmark::State& state, std::int64_t total, const std::string& limit) {
  char errstr[256];
  rd_kafka_conf_t* mconf = rd_kafka_conf_new();
  rd_kafka_conf_set(mconf, "log_level", "0", errstr, sizeof(errstr));
  rd_kafka_t* mrk = rd_kafka_new(RD_KAFKA_PRODUCER, mconf, errstr, sizeof(errstr));
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(mrk, 3);
  rd_kafka_mock_topic_create(mc, "t", 4, 1);

  constexpr int kBatch = 2048;
  const std::int64_t batches = (total + kBatch - 1) / kBatch;
  std::vector<Clock::time_point> starts(static_cast<std::size_t>(batches));
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(total));
  outputs::kafka::clientOptions opts;
  opts.onReport = [&](const outputs::kafka::message& m, outputs::kafka::report&) {
    const auto b = m.data->content.meta.Find("b");
    latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            Clock::now() - starts[static_cast<std::size_t>((*b)->AsInt())])
                            .count());
  };
  const std::string yaml = "{hosts: ['" + std::string(rd_kafka_mock_cluster_bootstraps(mc)) +
                           "'], topic: t, security_protocol: PLAINTEXT, compression: 'off'" + limit + "}";
  auto g = outputs::kafka::makeKafkaWith(drift::Info{}, nullptr, common::MustNewConfigFrom(yaml), "bench", opts,
                                         "/tmp");
  if (!g) {
    state.SkipWithError(g.error().Text().c_str());
    return;
  }
  auto c = std::dynamic_pointer_cast<outputs::backoffClient>(g->Clients[0])->Client();
  (void)c->Connect();

  // A ring of batches reused once finished; a batch's events share one field
  // map and one metadata map, which names the topic, so nothing writes to
  // them while reports read them.
  constexpr std::size_t kRing = 32;
  const common::MapStr fields{{"@raw", std::string(500, 'x')}};
  std::vector<std::unique_ptr<benchBatch>> ring;
  std::vector<common::MapStr> metas;
  std::atomic<std::int64_t> done{0};
  for (std::size_t r = 0; r < kRing; ++r) {
    metas.push_back(common::MapStr{{"b", std::int64_t{0}}, {"topic", "t"}});
    std::vector<publisher::Event> evs(kBatch);
    for (auto& e : evs) {
      e.content.fields = fields;
      e.content.meta = metas.back();
    }
    ring.push_back(std::make_unique<benchBatch>(std::move(evs), &done));
  }

  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      bench::AllocScope allocs(state);
      for (std::int64_t b = 0; b < batches; ++b) {
        const auto slot = static_cast<std::size_t>(b) % kRing;
        // The slot's previous batch must be finished before it is reused.
        while (b >= static_cast<std::int64_t>(kRing) && done.load() <= b - static_cast<std::int64_t>(kRing)) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const std::int64_t n = std::min<std::int64_t>(kBatch, total - b * kBatch);
        ring[slot]->resize(static_cast<std::size_t>(n));
        (void)metas[slot].Put("b", b);
        starts[static_cast<std::size_t>(b)] = Clock::now();
        (void)c->Publish(*ring[slot]);
      }
    }
    while (done.load() < batches) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["msg_per_s"] = static_cast<double>(total) / secs;
    state.counters["MiB_per_s"] = static_cast<double>(total) * 500 / secs / (1 << 20);
  }
  (void)c->Close();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = static_cast<double>(latencies[latencies.size() / 2]) / 1000;
    state.counters["p99_ms"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000;
  }
  state.counters["allocs_per_event"] = state.counters["allocs"] / static_cast<double>(total);
  state.SetItemsProcessed(total);
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(mrk);
}

void BM_KafkaUnlimited(benchmark::State& state) { Run(state, 1'000'000, ", rate_limit: 0"); }
void BM_KafkaDefaultLimit(benchmark::State& state) { Run(state, 6'000, ""); }

BENCHMARK(BM_KafkaUnlimited)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KafkaDefaultLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
