// Our LZO1X-1 and LZO1X-999 against liblzo2's on the same 32 KiB blocks of a
// log-like, a random and a repetitive corpus (MB/s, ratio = compressed ÷
// raw, allocations per block; every output is first checked by liblzo2's
// decoder), lzop -1 and -9 on the same data as a command-line yardstick,
// and the whole encode flow of an upload for each of the five body encoders.

#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keelson/outputs/kiv/compress/lzo/lzo.h"
#include "keelson/outputs/kiv/compress/lzo/testdata.h"
#include "keelson/outputs/kiv/encoder.h"
#include "support/alloc_counter.h"

namespace {

namespace lzo = keelson::outputs::kiv::compress::lzo;
namespace td = lzo::testdata;
namespace kiv = keelson::outputs::kiv;

// BM_Compress counts each block as this many bytes when it reports throughput, so a corpus should
// divide evenly by it: 8 MiB is 256 full blocks, 2 MiB is 64.
constexpr std::size_t kBlock = 32768;

// All three corpora are built together on the first call and then live until exit, so the views
// that Blocks hands out stay valid. The order here must match kKinds, since one index picks both
// text and label.
const std::string& Corpus(int kind) {
  static const std::string corpora[] = {td::LogLike(8 << 20, 6), td::Random(2 << 20, 6), td::Repetitive(2 << 20, 6)};
  return corpora[kind];
}
const char* kKinds[] = {"log", "random", "repetitive"};

// The views borrow from s, which must outlive them. substr clamps the last one: 70000 bytes would
// give blocks of 32768, 32768 and 4464, and an empty string gives none.
std::vector<std::string_view> Blocks(const std::string& s) {
  std::vector<std::string_view> v;
  for (std::size_t at = 0; at < s.size(); at += kBlock) v.push_back(std::string_view(s).substr(at, kBlock));
  return v;
}

enum Method { kOurs1X, kOurs999, kLib1X, kLib999 };

// Work memory for liblzo2 is sized once at construction, so Run never allocates it inside a timed
// loop. For our own two methods it stays empty.
struct Compressor {
  Method method;
  std::vector<unsigned char> wrkmem;
  explicit Compressor(Method m) : method(m) {
    // The function-local static runs lzo_init once, with the first Compressor. Decodes also calls
    // liblzo2, so a Compressor has to exist before it is used, whichever method is being measured.
    static const int init = lzo_init();
    (void)init;
    if (m == kLib1X) wrkmem.resize(LZO1X_1_MEM_COMPRESS);
    if (m == kLib999) wrkmem.resize(LZO1X_999_MEM_COMPRESS);
  }
  // Replaces out with the compressed block.
  void Run(std::string_view in, std::string& out) {
    out.clear();
    switch (method) {
      case kOurs1X:
        lzo::Compress1X(in, out);
        return;
      case kOurs999:
        lzo::compress999(in, out, lzo::fixedLevels[8]);
        return;
      default: {
        // LZO output can grow on data that does not compress, and these calls take no output
        // limit, so the buffer needs the worst case up front: 32768 + 2048 + 67 = 34883 bytes for
        // a full block.
        out.resize(in.size() + in.size() / 16 + 64 + 3);
        lzo_uint n = out.size();
        const auto* src = reinterpret_cast<const unsigned char*>(in.data());
        auto* dst = reinterpret_cast<unsigned char*>(out.data());
        if (method == kLib1X) {
          lzo1x_1_compress(src, in.size(), dst, &n, wrkmem.data());
        } else {
          lzo1x_999_compress(src, in.size(), dst, &n, wrkmem.data());
        }
        // The library stored the compressed length in n; without this cut the unused tail would
        // count towards the ratio and reach the decoder.
        out.resize(n);
      }
    }
  }
};

// The output buffer has exactly the original length and n tells the decoder so, which makes longer
// output an error instead of an overrun. Shorter output fails on n, and equal length with wrong
// bytes fails on the comparison.
bool Decodes(const std::string& c, std::string_view in) {
  std::string back(in.size(), '\0');
  lzo_uint n = back.size();
  const int rc = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(c.data()), c.size(),
                                       reinterpret_cast<unsigned char*>(back.data()), &n, nullptr);
  return rc == LZO_E_OK && n == in.size() && back == in;
}

void BM_Compress(benchmark::State& state, Method method) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<std::string_view> blocks = Blocks(Corpus(kind));
  Compressor comp(method);
  std::string out;
  std::size_t raw = 0;
  std::size_t packed = 0;
  // This untimed pass verifies each block, gathers the sizes for the ratio and grows out, so the
  // timed loop starts with a buffer already used for the whole corpus.
  for (std::string_view b : blocks) {
    comp.Run(b, out);
    if (!Decodes(out, b)) {
      state.SkipWithError("the reference decoder refused a block");
      return;
    }
    raw += b.size();
    packed += out.size();
  }
  std::size_t done = 0;
  // Sampled after the checking pass, whose allocations would otherwise be charged to the timed
  // blocks.
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    for (std::string_view b : blocks) {
      comp.Run(b, out);
      benchmark::DoNotOptimize(out.data());
    }
    done += blocks.size();
  }
  state.counters["allocs_per_block"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / static_cast<double>(done));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(raw);
  state.SetBytesProcessed(static_cast<std::int64_t>(done * kBlock));
  state.SetLabel(kKinds[kind]);
}
// DenseRange(0, 2) yields the arguments 0, 1 and 2, the valid indexes of Corpus and kKinds; a new
// corpus needs the upper bound raised in each registration.
BENCHMARK_CAPTURE(BM_Compress, Compress1X, kOurs1X)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Compress, liblzo2_lzo1x_1_compress, kLib1X)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Compress, compress999, kOurs999)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compress, liblzo2_lzo1x_999_compress, kLib999)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// lzop on the three corpora as one file, writing to a file.
void BM_LzopCommandLine(benchmark::State& state) {
  const std::string dir = td::TempDir("kivbench");
  const std::string file = dir + "/corpus";
  const std::string all = Corpus(0) + Corpus(1) + Corpus(2);
  td::WriteFile(file, all);
  const std::string level = "-" + std::to_string(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    const td::ToolResult r = td::RunTool({LZOP_PROGRAM, level, "-c", file}, "", dir);
    if (r.status != 0) {
      state.SkipWithError("lzop failed");
      // Leaving the loop instead of the function lets the temporary directory still be removed.
      break;
    }
    packed = r.out.size();
  }
  std::filesystem::remove_all(dir);
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(all.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
// Wall-clock time is used because the compression happens in lzop's own process, whose CPU time is
// not that of the benchmark thread.
BENCHMARK(BM_LzopCommandLine)->Arg(1)->Arg(9)->UseRealTime()->Unit(benchmark::kMillisecond);

// Accepts each write in full and keeps just the count, so the flow measures the encoder without
// the cost of a real target.
class Discard : public base::ByteSink {
 public:
  base::IoResult Write(std::string_view b) override {
    bytes += b.size();
    return {b.size(), std::nullopt};
  }
  std::size_t bytes = 0;
};

// An upload's encode flow: restart on the target, the section in pieces of
// 32 KiB, close.
void BM_EncodeFlow(benchmark::State& state, const char* compression) {
  const std::string& section = Corpus(0);
  const std::vector<std::string_view> pieces = Blocks(section);
  const auto enc = kiv::NewBodyEncoder(compression);
  Discard sink;
  std::size_t blocks = 0;
  // The encoder already exists here, so creating it is left out of the count, while whatever
  // ResetWriter allocates on each restart is included.
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // Cleared for each upload, so the ratio below describes the last one and does not grow with
    // the number of iterations.
    sink.bytes = 0;
    enc->ResetWriter(sink);
    for (std::string_view p : pieces) {
      if (enc->Write(p).err) state.SkipWithError("write failed");
    }
    // Closing belongs to the timed flow, and bytes written to the sink at this point count in the
    // ratio.
    if (!enc->Close()) state.SkipWithError("close failed");
    blocks += pieces.size();
  }
  state.counters["allocs_per_block"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / static_cast<double>(blocks));
  state.counters["ratio"] = static_cast<double>(sink.bytes) / static_cast<double>(section.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * section.size()));
}
BENCHMARK_CAPTURE(BM_EncodeFlow, none, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeFlow, gzip, "gzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeFlow, bzip2, "bzip2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeFlow, snappy, "snappy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeFlow, lzop, "lzop")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
