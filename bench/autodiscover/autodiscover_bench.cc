// An autodiscover burst: N start events of distinct ids reach the manager's
// worker, which hands the whole set to its consumer and, with the
// checkpoint on, rewrites container_cp after every change. Reported: the
// burst's time, events per second, Reload calls and checkpoint bytes per
// burst, allocations per event.
// Set SKERRY_BENCH_DIR to a directory on the disk to be measured (the
// default, the system's temporary directory, may be memory-backed).

#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "keelson/autodiscover/autodiscover.h"
#include "keelson/autodiscover/event.h"

namespace {

namespace ad = keelson::autodiscover;
namespace fs = std::filesystem;
using keelson::common::Config;

// Each iteration builds a fresh manager off the clock, publishes n prepared start events on its
// bus and waits until a Reload has been given at least n configurations. The adapter is where the
// two threads meet: Reload stores the size of the set under the mutex and wakes the benchmark
// thread blocked in WaitFor. StartEvent gives each event its own id, path and pod, so the set can
// grow to n. Reload counts and checkpoint bytes are summed after Stop and divided by the number of
// iterations at the end.
class CountingAdapter final : public ad::Adapter {
 public:
  base::Status CheckConfig(const Config& cfg) override {
    return cfg.HasField("paths") ? base::Status{} : base::Unexpected(base::Error("no paths"));
  }
  std::vector<std::string> CleanupConfig(const std::vector<std::string>&) override { return {}; }
  base::Result<Config> CreateConfig(const keelson::common::bus::Event& e) override {
    Config cfg = ad::ConfigOf(e.Map().at("config"));
    // The metadata goes into the configuration under the key meta; a failed merge is returned as
    // an error and no configuration results.
    if (auto st = cfg.Tree()->Merge(base::Value(base::ValueMap{{"meta", e.Map().at("meta")}}), ad::LiteralOpts());
        !st) {
      return base::Unexpected(st.error());
    }
    return cfg;
  }
  std::vector<std::string> EventFilter() const override { return {"start", "stop", "cleanup"}; }
  base::Status Reload(const ad::ConfigMap& configs) override {
    std::lock_guard lock(mu_);
    ++reloads_;
    last_size_ = configs.size();
    cv_.notify_all();
    return {};
  }
  void WaitFor(std::size_t size) {
    std::unique_lock lock(mu_);
    // The test is >= on the latest size alone, so Reloads that pass before this thread wakes do no
    // harm. There is no time limit: the set must reach size for the call to return.
    cv_.wait(lock, [&] { return last_size_ >= size; });
  }
  std::int64_t Reloads() {
    std::lock_guard lock(mu_);
    return reloads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t reloads_ = 0;
  std::size_t last_size_ = 0;
};

std::string BenchDir() {
  const char* d = std::getenv("SKERRY_BENCH_DIR");
  // mkdtemp replaces the six X in place, which is why it gets the string's own buffer. The
  // temporary path behind c_str() lives to the end of this full expression.
  std::string t = (fs::path(d ? d : fs::temp_directory_path().c_str()) / "skerry-adbench-XXXXXX").string();
  return ::mkdtemp(t.data());
}

keelson::common::bus::Event StartEvent(int i) {
  const std::string id = "c" + std::to_string(i);
  // For i = 7 the id is c7, the path holds ns_c7 and the pod is web-c7.
  auto cfg = ad::LiteralConfig(base::Value(base::ValueMap{
      {"paths", base::Value(base::ValueList{base::Value("/skerry_host/var/log/pods/ns_" + id + "/app/.*\\.log$")})}}));
  return keelson::common::bus::Event{
      {"start", base::Value(true)},
      {"provider", base::Value("docker")},
      {"id", base::Value(id)},
      {"config", ad::ConfigValue(*cfg)},
      {"meta", base::Value(base::ValueMap{{"pod", base::Value("web-" + id)}, {"namespace", base::Value("ns")}})}};
}

void BM_StartBurst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool checkpoint = state.range(1) != 0;
  const std::string dir = BenchDir();
  std::int64_t reloads = 0;
  std::uint64_t bytes = 0;
  std::uint64_t allocs = 0;
  {
    for (auto _ : state) {
      state.PauseTiming();
      // Removes the checkpoint of the burst before, so that no burst starts with an old file.
      fs::remove_all(dir + "/registry");
      std::vector<keelson::common::bus::Event> events;
      events.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) events.push_back(StartEvent(i));
      auto adapter = std::make_shared<CountingAdapter>();
      auto cfg = keelson::common::NewConfig();
      (void)cfg.SetBool("container_cp_enabled", -1, checkpoint);
      ad::Options opts;
      opts.checkpoint_path = dir + "/registry/t/container_cp";
      // With an hour between ticks, periodic work stays out of the burst.
      opts.ticker = [] { return ad::NewTicker(std::chrono::hours(1)); };
      auto mgr = ad::NewAutodiscover("t", adapter, cfg, [](const std::string&) {}, std::move(opts));
      if (!mgr) {
        state.SkipWithError(mgr.error().Text().c_str());
        return;
      }
      (*mgr)->Start();
      adapter->WaitFor(0);
      state.ResumeTiming();
      const std::uint64_t a0 = bench::Allocations();
      for (auto& e : events) (*mgr)->Bus()->Publish(std::move(e));
      adapter->WaitFor(static_cast<std::size_t>(n));
      // Read before Stop, so the allocations of the shutdown are left out although its time is
      // measured.
      allocs += bench::Allocations() - a0;
      (*mgr)->Stop();
      state.PauseTiming();
      reloads += adapter->Reloads();
      // Has to be read before reset destroys the manager, which happens off the clock.
      bytes += (*mgr)->CheckpointBytes();
      mgr->reset();
      state.ResumeTiming();
    }
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["reloads"] = static_cast<double>(reloads) / iters;
  state.counters["cp_bytes"] = static_cast<double>(bytes) / iters;
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(n) * iters, benchmark::Counter::kIsRate);
  state.counters["allocs/event"] = static_cast<double>(allocs) / (iters * n);
  fs::remove_all(dir);
}

// Six runs, three sizes with and without checkpoint. Real time is used because much of the work is
// done on the manager's thread, not on this one.
BENCHMARK(BM_StartBurst)
    ->ArgNames({"events", "checkpoint"})
    ->ArgsProduct({{100, 1000, 5000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
