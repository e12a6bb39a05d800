// Cost of log calls and of the rotating writer, with allocations per
// iteration counted by the shared allocation counter.

#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "keelson/common/file/rotator.h"
#include "keelson/logp/logp.h"

namespace {

using namespace keelson;

// Takes each finished line and drops it, so the benchmarks pay for building the line but not for
// output. DoNotOptimize keeps the compiler from treating the line as unused.
class NullSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
  base::Status Sync() override { return {}; }
};

// before has to be sampled after logger setup and right ahead of the loop, or setup is averaged
// into the per-iteration figure.
void ReportAllocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::Allocations() - before) /
                                                   static_cast<double>(state.iterations()));
}

// Sets the process-wide logging state that NewLogger and the package-level calls rely on, so each
// benchmark configures it first instead of inheriting the previous one's. A failure aborts, since
// the figures would then belong to another configuration.
void ConfigureNull(bool json, logp::Level level) {
  logp::Config cfg;
  cfg.ToStderr = true;
  cfg.JSON = json;
  cfg.Level = level;
  logp::Options opts;
  opts.stderr_sink = std::make_shared<NullSink>();
  if (!logp::Configure(cfg, opts)) std::abort();
}

// Both calls sit below the Info level, so this is the price of rejected messages. One iteration is
// two calls, one through a logger and one at package level, and the figures cover the pair.
void BM_LogDebugDisabled(benchmark::State& state) {
  ConfigureNull(false, logp::InfoLevel);
  const auto log = logp::NewLogger("input");
  const std::string path = "/var/log/messages";
  const auto before = bench::Allocations();
  for (auto _ : state) {
    log.Debugf("harvester started for file: %s at offset %d", path, 12345);
    logp::Debug("input", "package level %s", path);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_LogDebugDisabled);

void BM_LogInfo(benchmark::State& state, bool json) {
  ConfigureNull(json, logp::InfoLevel);
  const auto log = logp::NewLogger("publisher").With("task", "t-1");
  const auto before = bench::Allocations();
  for (auto _ : state) log.Infow("events published", "count", 50, "bytes", 12345);
  ReportAllocs(state, before);
}
BENCHMARK_CAPTURE(BM_LogInfo, console, false);
BENCHMARK_CAPTURE(BM_LogInfo, json, true);

// Returns a path that does not exist yet: leftovers are deleted and nothing is created. The
// process id keeps parallel runs apart, and the deletion gives a fresh start when the library
// calls a benchmark function repeatedly.
std::string TempDir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir.string();
}

void BM_LogInfoToFile(benchmark::State& state) {
  const std::string dir = TempDir("bm_logp_file_");
  logp::Config cfg;
  cfg.Drift = "skerry";
  cfg.Files.Path = dir;
  if (!logp::Configure(cfg)) std::abort();
  const auto log = logp::NewLogger("publisher");
  for (auto _ : state) log.Infof("events published: %d", 50);
  // Logging is moved off the file before its directory is deleted, and later benchmarks do not
  // inherit the file configuration.
  ConfigureNull(false, logp::InfoLevel);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogInfoToFile);

void BM_RotatorWrite(benchmark::State& state) {
  const std::string dir = TempDir("bm_rotator_");
  auto r = common::file::NewFileRotator(dir + "/out",
                                        {common::file::MaxSizeBytes(10 * 1024 * 1024), common::file::MaxBackups(2)});
  if (!r) std::abort();
  // With the newline each write is 200 bytes, so 52428 whole lines fit under the 10 MiB limit and
  // long runs include the cost of rotation.
  const std::string line(199, 'x');
  const std::string data = line + "\n";
  for (auto _ : state) {
    // A failing write could return quickly and pass for a good figure, so it ends the program.
    if (!(*r)->Write(data)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  (*r)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RotatorWrite);

}  // namespace

BENCHMARK_MAIN();
