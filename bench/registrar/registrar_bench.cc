// Registrar throughput: acknowledged states of 1000 files with 100 lines
// each reach the registry file in lists of one pipeline batch; with flush 0
// every list rewrites the file, with a flush interval the lists gather.
// Set SKERRY_BENCH_DIR to a directory on the disk to be measured (the
// default, the system's temporary directory, may be memory-backed).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "keelson/monitoring/vars.h"
#include "marram/registrar/registrar.h"

namespace {

namespace fs = std::filesystem;
using marram::registrar::StateList;

// Measures how fast a Registrar takes in states and acknowledges them. One iteration starts a
// registrar on a removed directory, sends 1000 * 100 states in lists through its channel and waits
// until Waiter has counted them all. The time is taken by hand, from before the first state is
// made to the last acknowledgement. File writes come from a monitoring counter, as the difference
// between two readings.
constexpr int kFiles = 1000;
constexpr int kLines = 100;

// The counter is found through the default registry and keeps its total between iterations, so
// callers subtract two readings. A name that is absent or holds another type gives 0.
std::uint64_t Writes() {
  auto v = std::dynamic_pointer_cast<keelson::monitoring::Uint>(
      keelson::monitoring::Default().Get("registrar.writes.total"));
  return v ? v->Get() : 0;
}

struct Waiter : marram::registrar::SuccessLogger {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t done = 0;
  bool Published(int n) override {
    std::lock_guard lock(mu);
    done += n;
    cv.notify_all();
    return true;
  }
  void WaitFor(std::int64_t n) {
    std::unique_lock lock(mu);
    // The predicate is tested under the lock before sleeping, so acknowledgements that arrive
    // before the wait begins are not missed.
    cv.wait(lock, [&] { return done >= n; });
  }
};

void BM_RegistrarThroughput(benchmark::State& state) {
  const auto flush = std::chrono::milliseconds(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  const char* base = std::getenv("SKERRY_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                       ("registrar-bench-" + std::to_string(::getpid()));
  std::uint64_t writes = 0;
  double seconds = 0;
  for (auto _ : state) {
    fs::remove_all(dir);
    marram::registrar::Config cfg;
    cfg.FlushTimeout = flush;
    marram::registrar::Options opts;
    opts.data_dir = dir.string();
    // Declared before r and so destroyed after it, since the registrar is given its address.
    Waiter waiter;
    auto r = marram::registrar::Registrar::New(cfg, "bench", &waiter, opts);
    if (!r || !(*r)->Start()) {
      state.SkipWithError("registrar did not start");
      return;
    }
    const std::uint64_t writes_before = Writes();
    const auto start = std::chrono::steady_clock::now();
    StateList list;
    std::int64_t sent = 0;
    for (int line = 1; line <= kLines; ++line) {
      for (int f = 0; f < kFiles; ++f) {
        marram::input::file::State s;
        s.Source = "/var/log/app/file-" + std::to_string(f) + ".log";
        s.Offset = line * 200;
        s.Type = "log";
        s.TTL = std::chrono::nanoseconds(-1);
        s.FileStateOS = {0, static_cast<std::uint64_t>(f + 1), 2049};
        list.push_back(std::move(s));
        // 100000 states make 48 lists of 2048 and a rest of 1696, or 1562 lists of 64 and a rest
        // of 32. The rest is sent after the loops.
        if (static_cast<int>(list.size()) == batch) {
          // The size is taken before the move, which leaves list unspecified; the assignment after
          // the send makes it empty again.
          sent += static_cast<std::int64_t>(list.size());
          (*r)->Channel().Send(std::move(list));
          list = {};
        }
      }
    }
    if (!list.empty()) {
      sent += static_cast<std::int64_t>(list.size());
      (*r)->Channel().Send(std::move(list));
    }
    waiter.WaitFor(sent);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before Stop, so a write made while stopping is not counted.
    writes += Writes() - writes_before;
    seconds += elapsed;
    state.SetIterationTime(elapsed);
    (*r)->Stop();
  }
  fs::remove_all(dir);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["writes_per_s"] = static_cast<double>(writes) / seconds;
  state.counters["writes"] = static_cast<double>(writes) / iterations;
  // Per write: the temporary file, once more before the rename, the directory.
  state.counters["fsyncs"] = 3.0 * static_cast<double>(writes) / iterations;
  state.counters["states_per_s"] = static_cast<double>(kFiles) * kLines * iterations / seconds;
}

// With manual time the library uses the value given to SetIterationTime, which leaves out removing
// the directory and starting and stopping the registrar.
BENCHMARK(BM_RegistrarThroughput)
    ->ArgNames({"flush_ms", "batch"})
    ->Args({0, 2048})
    ->Args({0, 64})
    ->Args({1000, 2048})
    ->Args({1000, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
