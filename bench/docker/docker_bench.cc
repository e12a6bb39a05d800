// Container(id) of the Docker watcher, the look-up of every event the
// metadata processor enriches: a hit, a miss and a dead container's mark
// renewal, with 1 to 16 readers while the watcher's event loop applies
// "update" events (one write-locked store each) as fast as it can.

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "support/alloc_counter.h"
#include "keelson/common/docker/testing/fake_client.h"
#include "keelson/common/docker/watcher.h"

namespace {

using namespace keelson::common::docker;

std::string ID(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064d", i);
  return buf;
}

struct Fixture {
  std::shared_ptr<testing::FakeClient> client = std::make_shared<testing::FakeClient>();
  std::shared_ptr<Watcher> watcher;
  std::atomic<std::uint64_t> writes{0};
  std::atomic<bool> writing{true};

  Fixture() {
    for (int i = 0; i < 1000; ++i) {
      testing::FakeContainer c;
      c.id = ID(i);
      c.names = {"/c" + std::to_string(i)};
      c.image = "busybox";
      c.labels = {{"app", "a" + std::to_string(i % 10)}};
      c.log_path = "/var/lib/docker/containers/" + c.id + "/" + c.id + "-json.log";
      client->Put(c);
    }
    // The writer: an endless run of updates of container 1, and one death
    // of container 2 first, whose mark the renewal case keeps fresh.
    client->Emit({"container", "die", ID(2), 1});
    client->SetSource([this]() -> std::optional<EventMessage> {
      if (!writing.load()) return std::nullopt;
      writes.fetch_add(1, std::memory_order_relaxed);
      return EventMessage{"container", "update", ID(1), 2};
    });
    watcher = *NewWatcherWithClient(client, std::chrono::hours(1), true, {}, nullptr, nullptr);
    (void)watcher->Start();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

// With the writer on, the allocation counter also sees the event loop's
// own allocations (its listing and store per event); without it, only the
// look-ups'.
void Run(benchmark::State& state, const std::string& id, bool writer = true) {
  auto& w = *F().watcher;
  if (state.thread_index() == 0) F().writing = writer;
  bench::AllocScope allocs(state);
  const auto w0 = F().writes.load();
  for (auto _ : state) benchmark::DoNotOptimize(w.Container(id));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["writes"] = benchmark::Counter(static_cast<double>(F().writes.load() - w0), benchmark::Counter::kIsRate);
  }
}

void BM_ContainerHit(benchmark::State& state) { Run(state, ID(500)); }
void BM_ContainerHitShortID(benchmark::State& state) { Run(state, ID(500).substr(0, 12)); }
void BM_ContainerMiss(benchmark::State& state) { Run(state, ID(5000)); }
void BM_ContainerDeadRenewal(benchmark::State& state) { Run(state, ID(2)); }
void BM_ContainerHitNoWriter(benchmark::State& state) { Run(state, ID(500), false); }
void BM_ContainerDeadRenewalNoWriter(benchmark::State& state) { Run(state, ID(2), false); }

BENCHMARK(BM_ContainerHit)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ContainerHitShortID)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ContainerMiss)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ContainerDeadRenewal)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ContainerHitNoWriter)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ContainerDeadRenewalNoWriter)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
