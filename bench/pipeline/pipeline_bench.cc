// Publishing through a pipeline client into an output that acknowledges at
// once: without a chain, with the default chain and no processors, and with
// three global processors. Events per second and allocations per event.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/common/config.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/publisher/pipeline/pipeline.h"
#include "keelson/publisher/processing/processing.h"

namespace {

// The chain the processing cases run.
constexpr const char* kThreeProcessors = R"(processors:
  - add_fields: {target: "", fields: {service: web}}
  - add_tags: {tags: [bench]}
  - add_fields: {fields: {region: eu}}
)";

using namespace keelson;
using namespace keelson::publisher;

class AckAtOnce final : public outputs::Client {
 public:
  base::Status Close() override { return {}; }
  base::Status Publish(Batch& b) override {
    b.ACK();
    return {};
  }
  std::string String() const override { return "ack"; }
};

constexpr int kEvents = 20000;

common::Config Yaml(std::string_view text) { return *common::NewConfigWithYAML(text, "bench"); }

// A pipeline of one task with the default queue, whose output acknowledges
// every batch at once.
base::Result<std::shared_ptr<pipeline::Pipeline>> LoadAcking(std::shared_ptr<processing::Supporter> support) {
  common::ConfigNamespace out;
  (void)out.Unpack(Yaml("console: {queue: {mem: {events: 4096, flush.min_events: 2048, flush.timeout: 1ms}}}"));
  pipeline::Config cfg;
  (void)cfg.Unpack(out.Config());
  return pipeline::Load(
      "bench", drift::Info{}, {}, cfg, std::move(support),
      [](std::shared_ptr<outputs::Observer>, const common::ConfigNamespace&,
         std::string_view) -> base::Result<outputs::Group> {
        return outputs::Group{{std::make_shared<AckAtOnce>()}, 2048, 3};
      },
      out);
}

void BM_ClientPublish(benchmark::State& state) {
  const int processors = static_cast<int>(state.range(0));
  std::shared_ptr<processing::Supporter> support;
  keelson::processors::actions::Register();
  if (processors >= 0) {
    const char* root = processors == 0 ? "{}" : kThreeProcessors;
    support = *processing::MakeDefaultSupport(true)(drift::Info{}, logp::Logger(), Yaml(root));
  }
  auto p = LoadAcking(support);
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  std::atomic<long> acked{0};
  factory::ClientConfig cc;
  cc.ACKCount = [&](int n) { acked += n; };
  auto client = (*p)->ConnectWith(cc);

  drift::Event event;
  event.fields = common::MapStr{{"message", base::Value("GET /index.html 200 1234")}};

  std::uint64_t allocs = 0;
  long target = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = bench::Allocations();
    target += kEvents;
    for (int i = 0; i < kEvents; ++i) (*client)->Publish(event);
    while (acked.load() < target) std::this_thread::yield();
    allocs += bench::Allocations() - a0;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * kEvents);
  (void)(*client)->Close();
  (void)(*p)->Close();
}

// -1: no chain at all; 0: the default chain without processors; 3: three
// global processors.
BENCHMARK(BM_ClientPublish)->ArgName("processors")->Arg(-1)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Publishers on `threads` threads, each in runs of 64 events that its own
// fill (made by newFill for the thread) makes anew, each round until every
// event is acknowledged; events per second and allocations per event.
template <class NewFill>
void PublishRuns(benchmark::State& state, const std::shared_ptr<pipeline::Pipeline>& p, factory::ClientConfig cc,
                 std::atomic<long>& acked, int threads, NewFill newFill) {
  auto client = p->ConnectWith(std::move(cc));
  constexpr int kRun = 64;
  const int perThread = kEvents / threads / kRun * kRun;
  std::uint64_t allocs = 0;
  long target = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = bench::Allocations();
    target += static_cast<long>(perThread) * threads;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        auto fill = newFill();
        std::vector<drift::Event> run(kRun);
        for (int done = 0; done < perThread; done += kRun) {
          for (auto& e : run) {
            e = drift::Event{};
            fill(e);
          }
          (void)(*client)->PublishAllOrCancel(run, {});
        }
      });
    }
    for (auto& t : ts) t.join();
    while (acked.load() < target) std::this_thread::yield();
    allocs += bench::Allocations() - a0;
  }
  const auto total = state.iterations() * perThread * threads;
  state.SetItemsProcessed(total);
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(total);
  (void)(*client)->Close();
  (void)p->Close();
}

const common::MapStr& LineFields() {
  static const common::MapStr fields{{"message", base::Value("GET /index.html 200 1234")}};
  return fields;
}

// Publishers of one client on 1 or 4 threads, as an input's harvesters
// publish: runs of 64 events through three global processors (the figures
// include making each event's own fields).
void BM_ClientPublishRuns(benchmark::State& state) {
  keelson::processors::actions::Register();
  auto support = *processing::MakeDefaultSupport(true)(drift::Info{}, logp::Logger(), Yaml(kThreeProcessors));
  auto p = LoadAcking(support);
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  std::atomic<long> acked{0};
  factory::ClientConfig cc;
  cc.ACKCount = [&](int n) { acked += n; };
  // Each event its own fields: the processors write into them.
  PublishRuns(state, *p, std::move(cc), acked, static_cast<int>(state.range(0)),
              [] { return [](drift::Event& e) { e.fields = LineFields().Clone(); }; });
}
BENCHMARK(BM_ClientPublishRuns)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shape of a file input's per-event state: its run's shared state and
// the offset the event reaches.
struct RunOffset {
  std::shared_ptr<const std::string> run;
  std::int64_t offset = 0;
};

// As a file input publishes: runs of 64 events from 1 or 8 threads, each
// event with its private state, handed back in order to the client's
// ACKEvents on the acknowledgement thread.
void BM_ClientPublishRunsWithState(benchmark::State& state) {
  auto p = LoadAcking(nullptr);
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  std::atomic<long> acked{0};
  factory::ClientConfig cc;
  cc.ACKEvents = [&](const auto& data) { acked += static_cast<long>(data.size()); };
  PublishRuns(state, *p, std::move(cc), acked, static_cast<int>(state.range(0)), [] {
    return [run = std::make_shared<const std::string>("/var/log/app.log"), offset = std::int64_t{0}](
               drift::Event& e) mutable {
      e.fields = LineFields();
      offset += 200;
      e.private_data = RunOffset{run, offset};
    };
  });
}
BENCHMARK(BM_ClientPublishRunsWithState)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
