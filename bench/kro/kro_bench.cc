// The kro output's costs: building the requests of a batch (each record
// encoded once into its request body), and whole batches signed and sent to
// the in-process fake service by 1, 2 and 4 clients.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "keelson/common/config.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/kro/kro.h"
#include "keelson/outputs/kro/testing/fake_kro.h"
#include "keelson/outputs/testbatch.h"
#include "support/alloc_counter.h"
#include "tvcsdk/http/client.h"

namespace {

using namespace keelson;
using namespace keelson::outputs;

constexpr int kEvents = 1000;

// 200-byte messages; escape-heavy ones are mostly quotes, backslashes,
// "<>&" and line breaks, each written as two to six bytes.
std::vector<publisher::Event> Events(bool escapes) {
  std::string msg;
  const std::string unit = escapes ? "a\"b\\c<d>e&f\ng\t" : "the quick brown fox ";
  while (msg.size() < 200) msg += unit;
  // Cuts both variants to the same length so they differ in content alone: ten plain units of 20
  // bytes fit exactly, while fifteen escape-heavy units of 14 bytes make 210 and lose the last
  // ten.
  msg.resize(200);
  // One input's events share their metadata, as a harvester's do.
  common::MapStr meta{{"meta_tags", common::MapStr{{"file_path", "/var/log/app/a.log"},
                                                   {"host", "web-1"},
                                                   {"env", "prod"}}
                                        .AsValue()}};
  std::vector<publisher::Event> out;
  for (int i = 0; i < kEvents; ++i) {
    publisher::Event e = testEvent(common::MapStr{{"message", msg}, {"n", i}}, 1704164645000000000 + i);
    e.content.meta = meta;
    e.content.meta_shared = true;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_KroBuildRequests(benchmark::State& state) {
  auto events = Events(state.range(0) != 0);
  kro::buildSettings s;
  s.logStream = "host1";
  s.hostname = "host1";
  // What is left for records out of 1048576 bytes once an empty request body and the tags margin
  // are taken off. Change the total here and the number of requests per batch can change with it.
  s.budget = 1048576 - static_cast<std::int64_t>(kro::reqBodyEmptySize()) - kro::kTagsMargin;
  s.maxRecordBytes = 524288;
  kro::requestBuilder builder(s);
  kro::emptyOffsetHandler offsets;
  const logp::Logger log;
  std::size_t requests = 0, bodyBytes = 0;
  (void)builder.build(events, offsets, log);  // warm the reused buffers
  std::uint64_t bytes = 0;
  // Taken after the warm-up build, so the first growth of the builder's buffers is not spread over
  // the measured events.
  const std::uint64_t before = bench::Allocations();
  {
    bench::AllocScope allocs(state);
    bench::ByteCount count;
    for (auto _ : state) {
      auto reqs = builder.build(events, offsets, log);
      // These keep the values of the last iteration, and bodyBytes describes the first request
      // alone, not the sum over the batch. The requests themselves are freed at the end of each
      // iteration, inside the timing.
      requests = reqs.size();
      bodyBytes = reqs.empty() ? 0 : reqs[0].Body.size();
      benchmark::DoNotOptimize(reqs.data());
    }
    // Read before the closing brace because count ends with this scope.
    bytes = count.Bytes();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["allocs_per_event"] = static_cast<double>(bench::Allocations() - before) /
                                       static_cast<double>(state.iterations() * kEvents);
  state.counters["alloc_bytes_per_batch"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  state.counters["requests_per_batch"] = static_cast<double>(requests);
  state.counters["body_bytes"] = static_cast<double>(bodyBytes);
  // The rate flag multiplies by the iterations and divides by the elapsed time, and the inversion
  // turns events per second into seconds per event. A batch of 1000 events taking 1 ms gives
  // 0.000001, that is 1000 ns.
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(kEvents), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KroBuildRequests)->ArgName("escapes")->Arg(0)->Arg(1);

// Get answers at once with constant credentials, so no token service is involved in the
// measurement. Request never delivers new ones: it blocks until it is told to stop.
class fixedTokens final : public outil::SessionTokenSource {
 public:
  base::Result<outil::SessionCredentials> Get(std::string_view) const override {
    return outil::SessionCredentials{"ak1", "sk1", "st1"};
  }
  base::Result<std::optional<outil::SessionCredentials>> Request(std::string_view, std::stop_token st) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false and nobody else can reach the local condition variable, so
    // a stop request is the sole way out. A token that cannot be stopped would block here forever.
    cv.wait(lock, st, [] { return false; });
    return base::Unexpected(base::Error("stopped"));
  }
};

// Linux reports ru_maxrss in KiB as the high-water mark of the whole process. It never falls, so a
// run with fewer clients after a larger one would still show the larger peak, and the in-process
// fake is included.
long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_KroEndToEnd(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // Declared before g so that it is destroyed after it, keeping the endpoint up while the clients
  // still exist.
  kro::testing::FakeKro fake(std::map<std::string, std::string>{});
  fake.KeepRecords(false);
  kro::Options o;
  o.tokens = std::make_shared<fixedTokens>();
  o.pollInterval = std::chrono::hours(1);
  auto section = common::MustNewConfigFrom("endpoint: " + fake.Endpoint() + "\nlogstore: ls1\nproject: p1\n" +
                                           "client_count: " + std::to_string(clients) + "\n");
  drift::Info info;
  info.hostname = "host1";
  auto g = kro::makeKROWith(info, nullptr, section, "bench", o);
  if (!g) {
    state.SkipWithError(g.error().Text().c_str());
    return;
  }
  // Each client gets its own events, built outside the timed loop, so the worker threads do not
  // share a vector.
  std::vector<std::vector<publisher::Event>> perClient;
  for (int c = 0; c < clients; ++c) perClient.push_back(Events(false));
  for (auto _ : state) {
    std::vector<std::thread> workers;
    std::atomic<int> failed{0};
    for (int c = 0; c < clients; ++c) {
      // c is captured by value because the loop goes on changing it while the threads start; the
      // other captures outlive the join below.
      workers.emplace_back([&, c] {
        testBatch b(perClient[static_cast<std::size_t>(c)]);
        // A batch counts as delivered only if Publish succeeds and the batch was acknowledged
        // exactly once.
        if (!g->Clients[static_cast<std::size_t>(c)]->Publish(b) || b.acks != 1) ++failed;
      });
    }
    for (auto& w : workers) w.join();
    // Safe to judge here because the join has ended all workers. Breaking out, not returning,
    // still closes the clients and idle connections.
    if (failed > 0) {
      state.SkipWithError("a batch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents * clients);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
  for (auto& c : g->Clients) (void)c->Close();
  tvcsdk::http::CloseIdleConnections();
}
// The main thread mostly waits in join, so its CPU time would say little; wall-clock time covers
// the slowest client of each round, including thread start.
BENCHMARK(BM_KroEndToEnd)->ArgName("client_count")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
