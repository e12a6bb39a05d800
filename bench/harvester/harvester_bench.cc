// The log harvester per line: reader chain plus event building over a file
// of 200-byte lines, to the end of the file (close_eof), into an outlet that
// only counts; and the backward line-end scan of the object-storage mode.
// Reported: lines per second and allocations per line.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "keelson/reader/readfile/encoding/encoding.h"
#include "keelson/reader/readfile/line_position_reader.h"
#include "marram/input/log/harvester.h"
#include "support/alloc_counter.h"

namespace {

using namespace marram;
constexpr int kLines = 20000;

class CountingOutlet final : public channel::Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data) override {
    ++count;
    return true;
  }
  std::int64_t count = 0;

 private:
  keelson::common::chan::Chan<bool> done_{0};
};

// Lines of 200 bytes; every fourth starts with a blank (a continuation for
// multiline) and every tenth holds "DEBUG".
const std::string& LinesFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "harvester_bench.log").string();
    std::ofstream out(p, std::ios::trunc);
    for (int i = 0; i < kLines; ++i) {
      std::string line = (i % 4 == 3 ? " " : "") + std::string(R"({"level":")") + (i % 10 == 0 ? "DEBUG" : "INFO") +
                         R"(","n":)" + std::to_string(i) + R"(,"msg":")";
      line += std::string(199 - line.size() - 2, 'x') + "\"}";
      out << line << '\n';
    }
    return p;
  }();
  return path;
}

input::file::State StateOf(const std::string& path) {
  input::file::FileInfo info{path, {}};
  ::stat(path.c_str(), &info.stat);
  return input::file::NewState(info, path, "log");
}

// Items are events, or with per_line the lines read.
void RunHarvester(benchmark::State& state, const input::log::config& cfg, bool per_line = false) {
  const std::string& path = LinesFile();
  std::int64_t lines = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      input::file::States states;
      auto outlet = std::make_shared<CountingOutlet>();
      auto h = *input::log::NewHarvester("bench", cfg, StateOf(path), &states, [](util::Data) { return true; },
                                         [outlet] { return outlet; });
      if (!h->Setup()) state.SkipWithError("setup failed");
      static_cast<void>(h->Run());
      lines += per_line ? kLines : outlet->count;
    }
  }
  state.counters["allocs"] =
      benchmark::Counter(state.counters["allocs"].value / kLines, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(lines);
}

input::log::config BaseConfig() {
  input::log::config c = input::log::defaultConfig();
  c.LogSettings.CloseEOF = true;
  return c;
}

void BM_LineChain_plain(benchmark::State& state) { RunHarvester(state, BaseConfig()); }

void BM_LineChain_multiline(benchmark::State& state) {
  auto c = BaseConfig();
  static_cast<void>(c.Multiline.Pattern.Unpack("^\\s"));
  c.Multiline.Negate = false;
  c.Multiline.Timeout = std::chrono::nanoseconds(0);
  RunHarvester(state, c);
}

void BM_LineChain_json(benchmark::State& state) {
  auto c = BaseConfig();
  keelson::reader::readjson::Config j;
  j.ParseType = "json";
  static_cast<void>(j.Validate());
  c.JSON = j;
  RunHarvester(state, c);
}

// Nine lines in ten rejected by the line filter: runs of skipped lines
// between the events.
void BM_LineChain_filtered(benchmark::State& state) {
  auto c = BaseConfig();
  keelson::reader::readjson::Config j;
  j.ParseType = "json";
  static_cast<void>(j.Validate());
  c.JSON = j;
  c.Filter = keelson::reader::filter::Config{R"($level = "DEBUG")"};
  RunHarvester(state, c, true);
}

void BM_LineChain_include_exclude(benchmark::State& state) {
  auto c = BaseConfig();
  c.IncludeLines.resize(1);
  static_cast<void>(c.IncludeLines[0].Unpack("level"));
  c.ExcludeLines.resize(1);
  static_cast<void>(c.ExcludeLines[0].Unpack("DEBUG"));
  RunHarvester(state, c);
}

BENCHMARK(BM_LineChain_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineChain_multiline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineChain_json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineChain_filtered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineChain_include_exclude)->Unit(benchmark::kMillisecond);

// One backward scan over 1 MiB of unread data whose last line ends 100
// bytes before the end, in blocks of the argument's size.
void BM_ReverseLinePosition(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / "harvester_bench_reverse.log").string();
  {
    std::ofstream out(path, std::ios::trunc);
    out << std::string((1 << 20) - 101, 'x') << '\n' << std::string(100, 'y');
  }
  auto f = keelson::common::file::ReadOpen(path);
  input::log::File src(std::move(*f));
  auto r = *input::log::NewReverseReader(src, input::log::LogConfig{});
  keelson::reader::readfile::Config cfg;
  cfg.Codec = keelson::reader::readfile::encoding::PlainEncoding();
  cfg.BufferSize = state.range(0);
  cfg.Terminator = keelson::reader::readfile::LineTerminator::LineFeed;
  auto lp = *keelson::reader::readfile::NewLinePositionReader(*r, cfg);
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    r->UpdateOffset(0);
    keelson::reader::Message msg;
    if (!lp->Next(msg)) state.SkipWithError("no line end");
    benchmark::DoNotOptimize(msg.offset);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReverseLinePosition)->ArgName("buffer")->Arg(16384);

}  // namespace
BENCHMARK_MAIN();
