// The sorvex output's hot path: the bulk body of 4096 events with 20 fields
// (plain, and gzip at levels 1, 5 and 9), the walk over an answer of 4096
// items, and whole batches published to an in-process fake bulk API over a
// kept-alive loopback connection.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keelson/common/config.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/sorvex/client.h"
#include "keelson/outputs/sorvex/encoder.h"
#include "keelson/outputs/sorvex/sorvex.h"
#include "support/alloc_counter.h"
#include "tvcsdk/testing/fake_server.h"

namespace {

using namespace keelson;
using namespace keelson::outputs::sorvex;

constexpr int kBatch = 4096;
// 2026-12-19T07:03:28.007Z
constexpr std::int64_t kStart = 1797663808'007'000'000;

std::vector<publisher::Event> Events() {
  std::vector<publisher::Event> out;
  out.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    base::ValueMap f;
    f["message"] = base::Value("GET /index.html?id=" + std::to_string(i) + " HTTP/1.1 200 5120 \"-\" \"curl/8.0\"");
    f["offset"] = base::Value(std::int64_t{i} * 97);
    f["source"] = base::Value("/var/log/nginx/access.log");
    f["duration"] = base::Value(0.0125 * i);
    f["ok"] = base::Value(i % 3 != 0);
    f["status"] = base::Value(std::int64_t{200});
    f["bytes"] = base::Value(std::int64_t{5120 + i});
    f["method"] = base::Value("GET");
    f["path"] = base::Value("/index.html");
    f["agent"] = base::Value("curl/8.0");
    f["client.ip"] = base::Value("10.0.0." + std::to_string(i % 250));
    f["host"] = base::Value(base::ValueMap{{"name", base::Value("web-01")}, {"ip", base::Value("10.0.0.7")}});
    f["tags"] = base::Value::List({"web", "prod"});
    f["level"] = base::Value("info");
    f["thread"] = base::Value(std::int64_t{i % 16});
    f["service"] = base::Value("frontend");
    f["region"] = base::Value("eu-west");
    f["trace"] = base::Value("4bf92f3577b34da6a3ce929d0e0e4736");
    f["span"] = base::Value("00f067aa0ba902b7");
    f["seen"] = base::Value(base::Timestamp{kStart + i * 1000, 3600});
    publisher::Event e;
    e.content.timestamp = base::Timestamp{kStart + std::int64_t{i} * 1000, 3600};
    e.content.fields = common::MapStr(std::move(f));
    out.push_back(std::move(e));
  }
  return out;
}

void BM_BulkEncode(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  auto events = Events();
  std::unique_ptr<bodyEncoder> enc = level == 0 ? newJSONEncoder(false) : std::move(*newGzipEncoder(level, false));
  const bulkIndexAction meta{bulkEventMeta{"skerry-2026.12", "", "", ""}};
  std::size_t plainBytes = 0, bodyBytes = 0;
  auto one = [&] {
    enc->Reset();
    for (const auto& e : events) {
      if (!enc->Add(meta, e.content)) std::abort();
    }
    bodyBytes = enc->Reader().size();
  };
  one();  // warm: buffers grown, folders cached
  {
    auto plain = newJSONEncoder(false);
    for (const auto& e : events) (void)plain->Add(meta, e.content);
    plainBytes = plain->Reader().size();
  }
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) one();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plainBytes));
  state.counters["allocs/event"] =
      benchmark::Counter(state.counters["allocs"] / kBatch);
  state.counters["ratio"] = static_cast<double>(bodyBytes) / static_cast<double>(plainBytes);
}
BENCHMARK(BM_BulkEncode)->Arg(0)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond);

std::string Answer() {
  std::string a = "{\"took\":30,\"errors\":true,\"items\":[";
  for (int i = 0; i < kBatch; ++i) {
    if (i) a += ',';
    if (i % 100 == 99) {
      a += "{\"index\":{\"_index\":\"skerry-2026.12\",\"_id\":\"x\",\"_version\":1,\"status\":429,"
           "\"error\":{\"type\":\"es_rejected_execution_exception\",\"reason\":\"rejected\"}}}";
    } else {
      a += "{\"index\":{\"_index\":\"skerry-2026.12\",\"_id\":\"x\",\"_version\":1,\"result\":\"created\","
           "\"_shards\":{\"total\":2,\"successful\":1,\"failed\":0},\"status\":201}}";
    }
  }
  return a + "]}";
}

std::shared_ptr<Client> MakeClient(const std::string& url) {
  auto section = common::NewConfigFrom("hosts: ['" + url + "']\nworker: 1\nindex: skerry-2026.12\n");
  auto g = makeSorvex(nullptr, drift::Info{}, nullptr, *section, "");
  if (!g) std::abort();
  auto b = std::dynamic_pointer_cast<outputs::backoffClient>(g->Clients.at(0));
  return std::dynamic_pointer_cast<Client>(b->Client());
}

void BM_ItemWalk(benchmark::State& state) {
  auto events = Events();
  const std::string answer = Answer();
  auto c = MakeClient("http://127.0.0.1:1");
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      auto stats = c->walkAnswerForTesting(answer, events);
      benchmark::DoNotOptimize(stats);
      if (stats.acked + stats.tooMany != kBatch) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ItemWalk)->Unit(benchmark::kMicrosecond);

// Whole batches to a fake that answers every item with 201, over one
// kept-alive connection; the fake's own work is in the figure.
void BM_PublishToFake(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  std::string answer = "{\"took\":1,\"errors\":false,\"items\":[";
  for (int i = 0; i < kBatch; ++i) answer += std::string(i ? "," : "") + "{\"index\":{\"status\":201}}";
  answer += "]}";
  tvcsdk::testing::FakeServer server(tvcsdk::testing::FakeServer::Scheme::kHTTP);
  server.SetHandler([&](const tvcsdk::testing::Received& r) {
    if (r.path == "/") return tvcsdk::testing::Reply::Status(200, "{\"version\":{\"number\":\"7.10.2\"}}");
    return tvcsdk::testing::Reply::Status(200, answer);
  });
  auto section = common::NewConfigFrom("hosts: ['http://127.0.0.1:" + std::to_string(server.Port()) +
                                       "']\nworker: 1\nindex: skerry-2026.12\ncompression_level: " +
                                       std::to_string(level) + "\n");
  auto g = makeSorvex(nullptr, drift::Info{}, nullptr, *section, "");
  auto c = std::dynamic_pointer_cast<Client>(std::dynamic_pointer_cast<outputs::backoffClient>(g->Clients.at(0))->Client());
  if (!c->Connect()) std::abort();
  auto events = Events();
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      auto r = c->publishEvents(events);
      if (r.err) std::abort();
      server.Clear();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PublishToFake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
