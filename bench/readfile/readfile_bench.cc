// Line splitting of a 1 GiB file of 200-byte lines read from the page cache,
// through LineReader -> EncoderReader -> StripNewline, for UTF-8 and UTF-16LE
// content; `wc -l` on the same UTF-8 file is the reference in the same run.
// The files are made once under $SKERRY_BENCH_DIR (default /tmp) and kept.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "keelson/reader/readfile/line_reader.h"

namespace {

namespace rf = keelson::reader::readfile;
namespace enc = keelson::reader::readfile::encoding;

constexpr std::int64_t kFileSize = 1LL << 30;
constexpr int kLine = 200;

std::string Dir() {
  const char* d = std::getenv("SKERRY_BENCH_DIR");
  return d != nullptr ? d : "/tmp";
}

// The UTF-8 file has lines of 199 text bytes and a line feed; the UTF-16LE
// file holds the same text, so it is twice as large.
std::string EnsureFile(bool utf16) {
  const std::string path = Dir() + (utf16 ? "/skerry_lines_utf16le.log" : "/skerry_lines_utf8.log");
  const std::int64_t want = utf16 ? 2 * kFileSize : kFileSize;
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in && static_cast<std::int64_t>(in.tellg()) == want) return path;
  }
  std::string line;
  for (int i = 0; line.size() < kLine - 1; ++i) {
    line += "2024-03-05T07:08:09.123Z INFO request served path=/api/v1/items/";
    line += std::to_string(i);
    line += " status=200 bytes=5120 \xC3\xA9t\xC3\xA9 ";
  }
  line.resize(kLine - 1);
  while ((static_cast<unsigned char>(line.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(line.back()) >= 0xC0) {
    line.back() = 'x';
  }
  line += '\n';
  std::string block;
  if (utf16) {
    for (char c : line) {  // the text is ASCII but for é, written as one unit
      if (c == '\xC3') continue;
      const unsigned char u = c == '\xA9' ? 0xE9 : static_cast<unsigned char>(c);
      block += static_cast<char>(u);
      block += '\0';
    }
  } else {
    block = line;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::int64_t written = 0;
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += block;
  while (written < want) {
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), want - written);
    out.write(chunk.data(), n);
    written += n;
  }
  return path;
}

void WarmPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[1 << 20];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

void Split(benchmark::State& state, bool utf16) {
  const std::string path = EnsureFile(utf16);
  WarmPageCache(path);
  std::int64_t bytes = 0, lines = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    base::FdSource src(fd);
    rf::Config cfg;
    cfg.Codec = utf16 ? enc::UTF16(enc::Endianness::kLittle) : enc::ReplacingUTF8();
    cfg.Terminator = rf::LineTerminator::LineFeed;
    auto lr = rf::NewLineReader(src, cfg);
    auto chain = std::make_shared<rf::StripNewline>(std::make_shared<rf::EncoderReader>(*lr), cfg.Terminator);
    keelson::reader::Message m;
    while (chain->Next(m)) {
      bytes += m.bytes;
      ++lines;
      benchmark::DoNotOptimize(m.content.data());
    }
    ::close(fd);
  }
  state.SetBytesProcessed(bytes);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

void BM_LineSplit_utf8(benchmark::State& state) { Split(state, false); }
void BM_LineSplit_utf16le(benchmark::State& state) { Split(state, true); }

void BM_WcL_reference(benchmark::State& state) {
  const std::string path = EnsureFile(false);
  WarmPageCache(path);
  const std::string cmd = "wc -l < " + path + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("wc failed");
  }
  state.SetBytesProcessed(kFileSize * static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_LineSplit_utf8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LineSplit_utf16le)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WcL_reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
