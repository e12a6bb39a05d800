// The JSON codec on a typical event, and the file output writing batches of
// 2048 events to a tmpfs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "support/alloc_counter.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/outputs/fileout/fileout.h"
#include "keelson/outputs/testbatch.h"

namespace {

using namespace keelson;

// Ten fields of mixed kinds, one nested map, as a log line event carries.
drift::Event TypicalEvent() {
  drift::Event e;
  e.timestamp = base::Timestamp{1700000000123456789, 3600};
  common::MapStr host{{"name", "web-01"}, {"ip", "10.0.0.7"}};
  e.fields = common::MapStr{
      {"message", "GET /index.html HTTP/1.1 200 5120 \"-\" \"curl/8.0\""},
      {"offset", std::int64_t{123456}},
      {"bytes", std::uint64_t{5120}},
      {"duration", 0.0125},
      {"ok", true},
      {"source", "/var/log/nginx/access.log"},
      {"tags", base::Value::List({"web", "prod"})},
      {"host", host.AsValue()},
      {"seen", base::Timestamp{1700000000000000000, 0}},
      {"level", "info"},
  };
  return e;
}

void BM_JsonCodecEncode(benchmark::State& state) {
  auto enc = outputs::codec::json::New("1.0", outputs::codec::json::Config{});
  const drift::Event e = TypicalEvent();
  (void)enc->Encode("skerry", e);  // warm: buffers grown, folders cached
  std::size_t bytes = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      auto r = enc->Encode("skerry", e);
      bytes += r->size();
      benchmark::DoNotOptimize(r->data());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonCodecEncode);

class writeCounter final : public outputs::emptyObserver {
 public:
  void WriteBytes(int) override { ++writes; }
  std::uint64_t writes = 0;
};

void BM_FileOutputPublish(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
                                    ("skerry-bench-fileout-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  (void)outputs::fileout::Registered();
  auto cfg = common::NewConfigFrom("{path: " + dir.string() + ", filename: out, rotate_every_kb: 10240}");
  auto obs = std::make_shared<writeCounter>();
  drift::Info info;
  info.drift = "skerry";
  auto g = outputs::fileout::makeFileout(nullptr, info, obs, *cfg, "bench");
  if (!g) {
    state.SkipWithError(g.error().Text().c_str());
    return;
  }
  std::vector<publisher::Event> events(2048);
  for (auto& ev : events) ev.content = TypicalEvent();
  auto& client = *g->Clients.at(0);
  for (auto _ : state) {
    outputs::testBatch b(events);
    benchmark::DoNotOptimize(client.Publish(b));
  }
  (void)client.Close();
  state.SetItemsProcessed(state.iterations() * 2048);
  state.counters["writes/batch"] =
      benchmark::Counter(static_cast<double>(obs->writes), benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileOutputPublish)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
