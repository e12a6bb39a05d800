// Per-event cost of the extraction and mapping functions: a five-statement
// program (e_regex with four groups, e_if/e_set, a 50-entry e_dict_map,
// e_drop_fields) over 10,000 access-log lines with and without the pattern
// cache, and e_json, e_kv and e_csv alone on 1 KB lines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dsl/functions/extract.h"
#include "keelson/drift/event.h"
#include "keelson/processors/dsl/dsl.h"
#include "support/alloc_counter.h"

namespace {

namespace proc = keelson::processors::dsl;
namespace fn = dsl::functions;
using keelson::common::MapStr;

// BM_ExtractProgram sends batches of lines through a compiled program, whereas RunOne calls one
// function by name on a single event, with no program around it. Program and AccessLines belong
// together: the pattern has to match the lines, and their status codes 200 to 249 are the keys of
// the dictionary. The pattern cache is switched by a free function and so is shared state: it is
// set before the program is compiled and turned on again afterwards for the benchmarks that
// follow.
constexpr int kEvents = 10'000;

std::string Program() {
  std::string dict;
  for (int code = 200; code < 250; ++code) {
    if (!dict.empty()) dict += ", ";
    dict += "'" + std::to_string(code) + "': 'status " + std::to_string(code) + "'";
  }
  return "e_regex('@raw', '^(\\S+) \\S+ \\S+ \\[[^]]*\\] \"(\\S+) (\\S+) [^\"]*\" (\\d+)', "
         "[{'client': 'string'}, {'method': 'string'}, {'path': 'string'}, {'status': 'int'}])\n"
         "e_if(v('status') >= 240, e_set('slow', true))\n"
         "e_dict_map({" + dict + "}, 'status', 'status_text')\n"
         "e_drop_fields('@raw')";
}

std::vector<keelson::drift::Event> AccessLines() {
  std::vector<keelson::drift::Event> out(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // The status runs through 200 to 249, so each line has an entry in the dictionary and ten
    // codes in fifty, 240 and up, set slow.
    out[i].fields = MapStr{{"@raw", "192.168.1." + std::to_string(i % 250) +
                                        " - - [19/Dec/2026:10:00:00 +0000] \"GET /api/v1/items?page=" +
                                        std::to_string(i) + " HTTP/1.1\" " + std::to_string(200 + i % 50) +
                                        " 512 \"-\" \"curl/8.0\""}};
  }
  return out;
}

void BM_ExtractProgram(benchmark::State& state) {
  fn::SetPatternCacheEnabled(state.range(0) != 0);
  auto p = proc::NewFromConfig(proc::Config{.TaskID = "bench", .DSL = Program()});
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  const std::vector<keelson::drift::Event> originals = AccessLines();
  std::vector<keelson::drift::Event> events;
  std::int64_t processed = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    events = originals;
    // The program drops @raw, so an event used twice would have no text left for e_regex; each
    // iteration works on clones.
    for (auto& e : events) e.fields = e.fields.Clone();
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    for (auto& e : events) {
      auto r = (*p)->Run(&e);
      if (r.error) state.SkipWithError(r.error->Text().c_str());
      benchmark::DoNotOptimize(r.event);
    }
    allocs += bench::Allocations() - before;
    processed += kEvents;
  }
  fn::SetPatternCacheEnabled(true);
  state.SetItemsProcessed(processed);
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(processed);
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(processed),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractProgram)->ArgName("cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One function over one ~1 KB line per iteration, on a fresh event.
void RunOne(benchmark::State& state, std::string line, const std::vector<dsl::ast::Value>& args,
            std::string_view name) {
  keelson::drift::Event proto;
  proto.fields = MapStr{{"line", line}};
  {
    // A trial call on an event of its own. It reports a failing function before the loop, which
    // does not look at the result, and keeps any one-off cost of a first call out of the figures.
    keelson::drift::Event ev;
    ev.fields = proto.fields.Clone();
    dsl::model::AgentEvent view(ev);
    auto r = fn::Call(name, view, args);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    keelson::drift::Event ev;
    ev.fields = proto.fields.Clone();
    dsl::model::AgentEvent view(ev);
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    auto r = fn::Call(name, view, args);
    allocs += bench::Allocations() - before;
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    // Empties the event while the clock is stopped, so that freeing its fields is not timed.
    ev = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  // Gives throughput by the length of the input line, whatever the function writes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

dsl::ast::Value S(std::string s) { return dsl::ast::Value::String(std::move(s)); }

void BM_EJSON(benchmark::State& state) {
  std::string line = "{";
  // Adds members until the text reaches 1,000 characters, so the line ends slightly above that.
  // The member for i = 2 is "key2":{"n":14,"s":"value 2"}.
  for (int i = 0; line.size() < 1000; ++i) {
    if (i) line += ",";
    line += "\"key" + std::to_string(i) + "\":{\"n\":" + std::to_string(i * 7) + ",\"s\":\"value " +
            std::to_string(i) + "\"}";
  }
  line += "}";
  RunOne(state, line,
         {S("line"), dsl::ast::Value::DefaultArgs("fmt", S("parent")), dsl::ast::Value::DefaultArgs("sep", S("_"))},
         "e_json");
}
BENCHMARK(BM_EJSON);

void BM_EKV(benchmark::State& state) {
  std::string line;
  for (int i = 0; line.size() < 1000; ++i) line += "key" + std::to_string(i) + "=value" + std::to_string(i) + " ";
  // The pattern has two groups, and the integers 1 and 2 name them as key and value: key0=value0
  // gives key0 and value0.
  RunOne(state, line, {S("line"), S("(\\w+)=(\\w+)"), dsl::ast::Value::Int(1), dsl::ast::Value::Int(2)}, "e_kv");
}
BENCHMARK(BM_EKV);

void BM_ECSV(benchmark::State& state) {
  std::string line;
  base::ValueList fields;
  for (int i = 0; line.size() < 1000; ++i) {
    if (i) line += ",";
    // Every fourth column is quoted and has a comma inside, such as 'quoted, 4', so splitting at
    // each comma would give too many columns.
    line += i % 4 == 0 ? "'quoted, " + std::to_string(i) + "'" : "field" + std::to_string(i);
    auto m = std::make_shared<dsl::ast::PlainMap>();
    // One description per column, a map with a single entry from name to type, added in the same
    // loop so that both counts agree. Every third type is int although texts such as field3 are
    // not numbers, so the figure includes such conversions.
    m->Set(base::Value("f" + std::to_string(i)), base::Value(i % 3 == 0 ? "int" : "string"));
    fields.push_back(base::Value(std::shared_ptr<const base::Object>(std::move(m))));
  }
  RunOne(state, line,
         {S("line"), dsl::ast::Value::Tuple(std::move(fields)), dsl::ast::Value::DefaultArgs("quote", S("'"))},
         "e_csv");
}
BENCHMARK(BM_ECSV);

}  // namespace
BENCHMARK_MAIN();
