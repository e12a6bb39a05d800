// The memory-log state store: MemlogSet is one Set of a small record (the
// conversion, two JSON lines and one write, no sync) with the bytes it adds
// to the log; MemlogGet one Get through the front end; MemlogCheckpoint the
// rewrite of a table of 10 000 keys with its syncs. Operations per second
// and allocations per operation.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "base/record.h"
#include "keelson/statestore/backend/memlog/memlog.h"
#include "keelson/statestore/statestore.h"

namespace {

namespace memlog = keelson::statestore::backend::memlog;

// The shape of a file input's entry.
struct Cursor {
  std::string source;
  std::int64_t offset = 0;
  std::uint64_t inode = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Source", &Cursor::source), base::Field("Offset", &Cursor::offset),
                      base::Field("Inode", &Cursor::inode)};
  }
};

// A store directory under the benchmark's working directory (a real disk,
// not tmpfs), removed afterwards.
class Dir {
 public:
  Dir() {
    const char* base = getenv("BENCH_DIR");
    path_ = std::filesystem::path(base ? base : ".") / "statestore-bench";
    std::filesystem::remove_all(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("filestream::/var/log/app-" + std::to_string(i) + ".log");
  return keys;
}

void BM_MemlogSet(benchmark::State& state) {
  Dir dir;
  memlog::Settings s;
  s.Root = dir.str();
  auto backend = memlog::Registry::New(keelson::logp::Logger(), s);
  keelson::statestore::Registry reg(*backend);
  auto h = reg.Get("bench");
  const auto keys = Keys(1000);
  Cursor c{"/var/log/app.log", 0, 123456789};
  std::uint64_t bytes = 0;
  {
    bench::AllocScope allocs(state);
    std::size_t i = 0;
    for (auto _ : state) {
      c.offset += 120;
      if (!(*h)->Set(keys[i++ % keys.size()], c)) state.SkipWithError("set failed");
    }
  }
  bytes = std::filesystem::file_size(std::filesystem::path(dir.str()) / "bench" / "log.json");
  state.counters["log_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  (void)(*h)->Close();
}
BENCHMARK(BM_MemlogSet);

void BM_MemlogGet(benchmark::State& state) {
  Dir dir;
  memlog::Settings s;
  s.Root = dir.str();
  auto backend = memlog::Registry::New(keelson::logp::Logger(), s);
  keelson::statestore::Registry reg(*backend);
  auto h = reg.Get("bench");
  const auto keys = Keys(1000);
  for (const auto& k : keys) (void)(*h)->Set(k, Cursor{"/var/log/app.log", 1, 2});
  Cursor out;
  {
    bench::AllocScope allocs(state);
    std::size_t i = 0;
    for (auto _ : state) {
      if (!(*h)->Get(keys[i++ % keys.size()], &out)) state.SkipWithError("get failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*h)->Close();
}
BENCHMARK(BM_MemlogGet);

void BM_MemlogCheckpoint(benchmark::State& state) {
  Dir dir;
  memlog::Settings s;
  s.Root = dir.str();
  auto backend = memlog::Registry::New(keelson::logp::Logger(), s);
  auto store = (*backend)->AccessStore("bench");
  for (const auto& k : Keys(10000)) {
    (void)(*store)->Set(k, keelson::statestore::backend::FromValue(Cursor{"/var/log/app.log", 1, 2}));
  }
  for (auto _ : state) {
    if (!(*store)->Checkpoint()) state.SkipWithError("checkpoint failed");
  }
  state.counters["keys"] = 10000;
  (void)(*store)->Close();
}
BENCHMARK(BM_MemlogCheckpoint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
