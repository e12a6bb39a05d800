// Stages above the line splitting, on 1 000 000 in-memory lines per run:
// multiline joining (with and without the timeout stage's hand-over), the
// four structured decoders, container lines and the filter evaluation.
// Reported: lines per second and allocations per line.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "keelson/reader/filter/filter.h"
#include "keelson/reader/multiline/multiline.h"
#include "keelson/reader/readjson/docker_json.h"
#include "keelson/reader/readjson/readjson.h"

namespace {

namespace kr = keelson::reader;
namespace sb = keelson::common::streambuf;

// Runs lines from memory through a reader stage and reports figures per source line. A benchmark
// gives Drive its sample lines and a function that wraps a reader round the source; Drive builds
// both anew for each run and pulls messages until EOF. The rate comes from MemLines' own count, so
// stages that join lines are measured by what they take in, not by what they put out. The filter
// benchmark uses no source and calls Filter on fixed fields.
constexpr std::int64_t kLines = 1000000;

// Hands out the prepared lines round and round, as views of one block; ends
// with "EOF" after limit lines.
class MemLines final : public kr::Reader {
 public:
  // lines must not be empty, as Next takes its position modulo their number. The text is joined
  // first and cut afterwards, so that the views all refer to one block.
  MemLines(const std::vector<std::string>& lines, std::int64_t limit) : limit_(limit) {
    std::string all;
    for (const auto& l : lines) all += l;
    block_ = sb::View::Copy(all);
    std::size_t pos = 0;
    for (const auto& l : lines) {
      views_.push_back(block_.sub(pos, l.size()));
      pos += l.size();
    }
  }
  base::Status Next(kr::Message& m) override {
    static const base::Error eof("EOF");
    if (served_ >= limit_) return base::Unexpected(eof);
    // Drive passes the same message each time, so whatever the last call or a stage above left in
    // it is cleared.
    m = kr::Message{};
    // With 6 lines the eighth call finds served_ at 7 and hands out views_[1].
    m.content = views_[static_cast<std::size_t>(served_++) % views_.size()];
    m.bytes = static_cast<std::int64_t>(m.content.size()) + 1;
    return {};
  }
  std::int64_t served() const { return served_; }

 private:
  sb::View block_;
  std::vector<sb::View> views_;
  std::int64_t limit_;
  std::int64_t served_ = 0;
};

template <class Build>
void Drive(benchmark::State& state, const std::vector<std::string>& lines, Build build) {
  std::int64_t total = 0;
  {
    // The inner block closes this scope before allocs is read and divided by kLines below.
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      auto src = std::make_shared<MemLines>(lines, kLines);
      std::shared_ptr<kr::Reader> top = build(src);
      kr::Message m;
      for (;;) {
        auto st = top->Next(m);
        // Only an error with the text EOF ends the run; after any other error the loop reads on.
        // The stages therefore have to pass the source's EOF up with its text unchanged, or the
        // loop would not end.
        if (!st && st.error().Text() == "EOF") break;
        benchmark::DoNotOptimize(m);
      }
      top->Close();
      total += src->served();
    }
  }
  // Allocations per line rather than per run.
  state.counters["allocs"] = benchmark::Counter(state.counters["allocs"].value / static_cast<double>(kLines));
  state.SetItemsProcessed(total);
}

std::vector<std::string> StackTraces() {
  // The dated first and last lines match BM_Multiline's pattern, the four between do not. 1000000
  // lines are 166666 rounds of six plus 4, so a run ends in the middle of the trace.
  return {"2024-03-05 07:08:09 ERROR request failed",
          "java.lang.IllegalStateException: broken",
          "\tat com.example.Service.handle(Service.java:42)",
          "\tat com.example.Server.run(Server.java:7)",
          "\t... 12 more",
          "2024-03-05 07:08:10 INFO request served"};
}

void BM_Multiline(benchmark::State& state) {
  const bool timeout = state.range(0) != 0;
  Drive(state, StackTraces(), [&](std::shared_ptr<kr::Reader> src) {
    kr::multiline::Config c;
    (void)c.Pattern.Unpack("^[0-9]{4}-");
    // 5 s is far longer than a line from memory takes to arrive, so the run measures the cost of
    // the hand-over and not of expiring timeouts.
    c.Timeout = timeout ? std::chrono::seconds(5) : std::chrono::nanoseconds(0);
    return std::shared_ptr<kr::Reader>(*kr::multiline::New(src, "\n", 10485760, c));
  });
}
BENCHMARK(BM_Multiline)->ArgName("timeout5s")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::vector<std::string> JsonLines() {
  std::vector<std::string> out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(R"({"@timestamp":"2024-03-05T07:08:09.123Z","level":"INFO","logger":"http.server","thread":"worker-)" +
                  std::to_string(i) +
                  R"(","msg":"request served","method":"GET","path":"/api/v1/items/12345","status":200,)"
                  R"("bytes":5120,"duration_ms":12.5,"client":"10.1.2.3","agent":"curl/8.0","trace":"abcdef0123456789",)"
                  R"("span":"0123456789","ok":true})");
  }
  return out;
}

// InnerKeys and InnerDataType list six entries each in the same order, status and bytes being the
// int ones. A change here has to be matched in DecoderLines, whose sample must fit the settings of
// its type.
kr::readjson::Config Decoder(const std::string& type) {
  kr::readjson::Config c;
  c.ParseType = type;
  if (type == "separator") {
    c.Separator = "|";
    // The quote is there for the last sample field, 'request | served', which contains the
    // separator itself.
    c.Quote = "'";
    c.InnerKeys = "ts,level,path,status,bytes,msg";
    c.InnerDataType = "string,string,string,int,int,string";
  } else if (type == "regex") {
    c.RegexPattern = R"(^(\S+) (\w+) (\S+) (\d+) (\d+) (.*)$)";
    c.InnerKeys = "ts,level,path,status,bytes,msg";
    c.InnerDataType = "string,string,string,int,int,string";
  } else if (type == "kv") {
    // Each match is one pair, with the key in group 1 and the value in group 2. The sample line
    // also has a seventh pair, extra, that InnerKeys does not list.
    c.RegexPattern = R"((\w+)=(\S+))";
    c.InnerKeys = "ts,level,path,status,bytes,msg";
    c.InnerDataType = "string,string,string,int,int,string";
    c.KVKeyIndex = 1;
    c.KVValueIndex = 2;
  }
  (void)c.Validate();
  return c;
}

std::vector<std::string> DecoderLines(const std::string& type) {
  if (type == "json") return JsonLines();
  if (type == "separator") return {"2024-03-05T07:08:09Z|INFO|/api/v1/items|200|5120|'request | served'"};
  if (type == "regex") return {"2024-03-05T07:08:09Z INFO /api/v1/items 200 5120 request served"};
  return {"ts=2024-03-05T07:08:09Z level=INFO path=/api/v1/items status=200 bytes=5120 msg=served extra=1"};
}

void BM_Decoder(benchmark::State& state, const std::string& type) {
  const auto cfg = Decoder(type);
  Drive(state, DecoderLines(type), [&](std::shared_ptr<kr::Reader> src) {
    return std::shared_ptr<kr::Reader>(*kr::readjson::JSONReader::New(src, cfg));
  });
}
BENCHMARK_CAPTURE(BM_Decoder, json, std::string("json"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, separator, std::string("separator"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, regex, std::string("regex"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, kv, std::string("kv"))->Unit(benchmark::kMillisecond);

void BM_Container(benchmark::State& state, const std::string& format, bool partial) {
  std::vector<std::string> lines;
  if (format == "docker") {
    // Docker marks an unfinished line by leaving the line feed off the end of log; the next entry
    // ends in \n and completes it. Two source lines thus belong to one message.
    if (partial) lines.push_back(R"({"log":"first half of a long line ","stream":"stdout","time":"2024-03-05T07:08:09.123456789Z"})");
    lines.push_back(R"({"log":"request served path=/api/v1/items status=200\n","stream":"stdout","time":"2024-03-05T07:08:09.123456789Z"})");
  } else {
    // In the CRI format the tag tells the pieces apart: P for a part, F for the last or only one.
    if (partial) lines.push_back("2024-03-05T07:08:09.123456789+08:00 stdout P first half of a long line ");
    lines.push_back("2024-03-05T07:08:09.123456789+08:00 stdout F request served path=/api/v1/items status=200");
  }
  Drive(state, lines, [&](std::shared_ptr<kr::Reader> src) {
    return std::make_shared<kr::readjson::DockerJSONReader>(src, "all", true, format, true, 10485760);
  });
}
BENCHMARK_CAPTURE(BM_Container, docker_whole, std::string("docker"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Container, docker_partial, std::string("docker"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Container, cri_whole, std::string("cri"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Container, cri_partial, std::string("cri"), true)->Unit(benchmark::kMillisecond);

void BM_FilterEval(benchmark::State& state) {
  // The reader can be null because only Filter is called. The fields leave no shortcut: level is
  // not ERROR, so code has to be compared (503 >= 500 holds), and then path, which is not health,
  // so the event passes.
  auto f = *kr::filter::NewFilterReader(nullptr, kr::filter::Config{R"(($level = "ERROR" || $code >= 500) && !($path = "health"))"});
  const keelson::common::MapStr fields{{"level", "INFO"}, {"code", 503}, {"path", "/api/v1/items"}};
  std::int64_t n = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(f->Filter(fields));
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_FilterEval);

}  // namespace

BENCHMARK_MAIN();
