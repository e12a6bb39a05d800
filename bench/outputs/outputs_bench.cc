// The JSON codec on a typical event, the file output writing batches of
// 2048 events to a tmpfs, and the console output counting into the task's
// statistics.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "base/arena.h"
#include "platform/thread.h"
#include "keelson/common/procs.h"
#include "keelson/monitoring/registry.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/outputs/console/console.h"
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

// write(2) calls (and the other write calls) made by the calling thread so
// far, from the kernel's I/O accounting.
std::uint64_t ThreadWriteCalls() {
  std::FILE* f = std::fopen("/proc/thread-self/io", "r");
  if (!f) return 0;
  char key[32];
  unsigned long long v = 0;
  std::uint64_t calls = 0;
  while (std::fscanf(f, "%31s %llu", key, &v) == 2) {
    if (std::strcmp(key, "syscw:") == 0) calls = v;
  }
  std::fclose(f);
  return calls;
}

class byteCounter final : public outputs::emptyObserver {
 public:
  void WriteBytes(std::uint64_t n) override { bytes += n; }
  void Dropped(std::int64_t n) override { dropped += static_cast<std::uint64_t>(n); }
  std::uint64_t bytes = 0, dropped = 0;
};


// A file output into a directory of its own on a tmpfs, rotating every
// 4 MiB; closed and its directory removed at the end.
struct fileoutBench {
  explicit fileoutBench(const std::string& name, int maxProcs = 1)
      : dir(std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
            ("skerry-bench-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    (void)outputs::fileout::Registered();
    common::SetMaxProcs(maxProcs);
    auto cfg = common::NewConfigFrom("{path: " + dir.string() + ", filename: out, rotate_every_kb: 4096}");
    drift::Info info;
    info.drift = "skerry";
    auto g = outputs::fileout::makeFileout(nullptr, info, obs, *cfg, "bench");
    common::SetMaxProcs(1);
    if (g) {
      client = g->Clients.at(0);
    } else {
      error = g.error().Text();
    }
  }
  ~fileoutBench() {
    if (client) (void)client->Close();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::shared_ptr<byteCounter> obs = std::make_shared<byteCounter>();
  std::shared_ptr<outputs::Client> client;
  std::string error;
};

// A batch's worth of access-log events, each with its own offset and time.
std::vector<publisher::Event> AccessLogEvents(int n) {
  std::vector<publisher::Event> events(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& e = events[static_cast<std::size_t>(i)].content;
    e.timestamp = base::Timestamp{1700000000123456789 + i, 0};
    e.fields = common::MapStr{
        {"message", "GET /index.html HTTP/1.1 200 5120 \"-\" \"curl/8.0\" upstream=10.0.0.7:8080"},
        {"offset", std::int64_t{123456} + i},
        {"source", "/var/log/nginx/access.log"},
        {"host", common::MapStr{{"name", "web-01"}}.AsValue()},
    };
  }
  return events;
}

// Batches of 2048 events whose lines are about 200 bytes, to a file on a
// tmpfs that rotates every 4 MiB (about every tenth batch).
void BM_FileOutputPublish(benchmark::State& state) {
  fileoutBench b("fileout");
  if (!b.client) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  auto& obs = b.obs;
  constexpr int kBatch = 2048;
  auto& client = *b.client;
  {
    outputs::testBatch warm(AccessLogEvents(kBatch));
    (void)client.Publish(warm);  // warm: file open, buffers grown
  }
  const std::uint64_t bytesBefore = obs->bytes;
  std::uint64_t allocs = 0;
  std::uint64_t writes = 0;
  // A published batch's events are freed: each round gets its own (untimed).
  for (auto _ : state) {
    state.PauseTiming();
    outputs::testBatch batch(AccessLogEvents(kBatch));
    state.ResumeTiming();
    const std::uint64_t a0 = bench::Allocations();
    const std::uint64_t w0 = ThreadWriteCalls();
    benchmark::DoNotOptimize(client.Publish(batch));
    allocs += bench::Allocations() - a0;
    writes += ThreadWriteCalls() - w0;
    state.PauseTiming();
    {
      outputs::testBatch drop = std::move(batch);
    }
    state.ResumeTiming();
  }
  const double batches = static_cast<double>(state.iterations());
  state.counters["allocs/event"] = static_cast<double>(allocs) / (batches * kBatch);
  state.counters["writes/batch"] = static_cast<double>(writes) / batches;
  state.counters["bytes/event"] = static_cast<double>(obs->bytes - bytesBefore) / (batches * kBatch);
  if (obs->dropped != 0) state.SkipWithError("events were dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FileOutputPublish)->Unit(benchmark::kMillisecond);

// The same batches encoded on the worker pool of max_procs 8, as with
// several cores: each batch is made anew (untimed), since a written batch's
// events are freed. Allocations counted while publishing only.
void BM_FileOutputPublishPool(benchmark::State& state) {
  fileoutBench b("fileout-pool", 8);
  if (!b.client) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  auto& obs = b.obs;
  constexpr int kBatch = 2048;
  auto makeBatch = [] { return outputs::testBatch(AccessLogEvents(kBatch)); };
  auto& client = *b.client;
  {
    auto warm = makeBatch();
    (void)client.Publish(warm);
  }
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = makeBatch();
    state.ResumeTiming();
    const std::uint64_t a0 = bench::Allocations();
    benchmark::DoNotOptimize(client.Publish(batch));
    allocs += bench::Allocations() - a0;
    state.PauseTiming();
    {
      outputs::testBatch drop = std::move(batch);
    }
    state.ResumeTiming();
  }
  state.counters["allocs/event"] = static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * kBatch);
  if (obs->dropped != 0) state.SkipWithError("events were dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FileOutputPublishPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// A received syslog message's event: shared maps beside its own, in the
// arena of the thread that builds it.
drift::Event SyslogEvent(const base::Value& severity, const base::Value& sys, int i) {
  drift::Event e;
  e.timestamp = base::Timestamp{1700000000000000000 + i, 0};
  base::ValueMap f;
  f.reserve(10);
  f.emplace("event", severity);
  f.emplace("hostname", "web01");
  f.emplace("log", common::MapStr{{"source", common::MapStr{{"address", "127.0.0.1:52814"}}.AsValue()}}.AsValue());
  f.emplace("message", "Accepted publickey for alice from 192.0.2.10 port " + std::to_string(50000 + i) + " ssh2");
  f.emplace("process", common::MapStr{{"pid", std::int64_t{4123}}, {"program", "sshd"}}.AsValue());
  f.emplace("syslog", sys);
  e.fields = common::MapStr(std::move(f));
  return e;
}

// Batches of 2048 syslog events built by another thread, as an input's
// connection thread builds them: the output reads each event's blocks from
// another core's cache, then frees them, as the pipeline does on ACK. The
// events of the next batch are built while the output works.
void BM_FileOutputPublishCold(benchmark::State& state) {
  fileoutBench b("fileout-cold");
  if (!b.client) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  auto& obs = b.obs;
  constexpr int kBatch = 2048;
  base::Value severity = common::MapStr{{"severity", std::int64_t{2}}}.AsValue();
  base::Value sys = common::MapStr{{"facility", std::int64_t{4}},
                                   {"facility_label", "security/authorization"},
                                   {"priority", std::int64_t{34}},
                                   {"severity_label", "Critical"}}
                        .AsValue();
  severity.Freeze();
  sys.Freeze();
  const auto build = [&] {
    std::vector<publisher::Event> events(kBatch);
    std::thread t([&] {
      platform::SetThreadName("bench-build");
      base::ArenaScope arena;
      for (int i = 0; i < kBatch; ++i) events[static_cast<std::size_t>(i)].content = SyslogEvent(severity, sys, i);
    });
    t.join();
    return events;
  };
  auto& client = *b.client;
  {
    outputs::testBatch warm(build());
    (void)client.Publish(warm);
  }
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    outputs::testBatch batch(build());
    state.ResumeTiming();
    const std::uint64_t a0 = bench::Allocations();
    benchmark::DoNotOptimize(client.Publish(batch));
    for (publisher::Event& e : batch.Events()) e = publisher::Event{};
    allocs += bench::Allocations() - a0;
  }
  state.counters["allocs/event"] = static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * kBatch);
  if (obs->dropped != 0) state.SkipWithError("events were dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FileOutputPublishCold)->Unit(benchmark::kMillisecond);

// Takes every byte and keeps none.
class nullSink final : public base::ByteSink {
 public:
  base::IoResult Write(std::string_view b) override { return {b.size(), std::nullopt}; }
};

// The console output into a sink that takes everything, counting into the
// task's statistics (the observer a pipeline gives it), in batches of 2048.
void BM_ConsolePublish(benchmark::State& state) {
  (void)outputs::console::Registered();
  auto stats = outputs::NewStats("bench", "console", monitoring::NewRegistry());
  if (!stats) {
    state.SkipWithError(stats.error().Text().c_str());
    return;
  }
  nullSink sink;
  drift::Info info;
  info.drift = "skerry";
  auto g = outputs::console::makeConsoleTo(sink, info, *stats, common::NewConfig());
  if (!g) {
    state.SkipWithError(g.error().Text().c_str());
    return;
  }
  constexpr int kBatch = 2048;
  std::vector<publisher::Event> events(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    events[i].content = TypicalEvent();
    events[i].content.fields.Put("offset", std::int64_t{123456} + i);
  }
  outputs::testBatch batch(std::move(events));
  auto& client = *g->Clients.at(0);
  (void)client.Publish(batch);  // warm
  const std::uint64_t allocs = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(client.Publish(batch));
  state.counters["allocs/event"] =
      static_cast<double>(bench::Allocations() - allocs) / (static_cast<double>(state.iterations()) * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)client.Close();
}
BENCHMARK(BM_ConsolePublish)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
