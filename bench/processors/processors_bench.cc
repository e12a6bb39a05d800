// The field-editing processors on their hot path: each processor alone on a
// typical event, the chain decode_json_fields -> rename -> copy_fields ->
// truncate_fields -> add_locale with fail_on_error on and off, on 1 thread
// and on 8 sharing one list, and the chain add_fields -> rename ->
// drop_fields -> convert -> dissect on a syslog line's event. Events per second, ns per processor and, on one
// thread, allocations per event (Run only: the events are made outside the
// timed part).

#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"

#include "base/arena.h"
#include "keelson/common/config.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/add_locale/add_locale.h"
#include "keelson/processors/convert/convert.h"
#include "keelson/processors/dissect/dissect.h"
#include "keelson/processors/decode_csv_fields/decode_csv_fields.h"
#include "keelson/processors/extract_array/extract_array.h"
#include "keelson/processors/processors.h"
#include "keelson/processors/timeseries/timeseries.h"
#include "vine/vine.h"

namespace {

using namespace keelson;
using base::Value;

// Times lists of processors built from YAML text, from single processors to chains of five. Build
// registers the processors, parses the text and returns a list; RunBatches feeds that list events
// from a maker function and writes the counters. The single cases sit in a table that is
// registered before main, while the chains keep their lists in function statics, so repeated calls
// and several threads use the same one. BM_TimeSeries bypasses Build and adds its processor to a
// list by hand.
std::shared_ptr<processors::Processors> Build(const std::string& yaml) {
  processors::actions::Register();
  processors::extract_array::Register();
  processors::decode_csv_fields::Register();
  processors::add_locale::Register();
  processors::convert::Register();
  processors::dissect::Register();
  // Keeps each parsed root until the program ends, so the sections taken from it do not outlive
  // it. The vector has no lock, so calls to Build must not overlap; BM_Chain, run by several
  // threads, reaches it only through a static's initializer.
  static std::vector<common::Config> roots;
  auto root = common::NewConfigFrom("processors: " + yaml);
  if (!root) std::abort();
  roots.push_back(*root);
  std::vector<vine::ConfigPtr> list;
  if (!root->Child("processors", -1)->Unpack(&list)) std::abort();
  auto p = processors::New(processors::PluginConfig(list.begin(), list.end()));
  if (!p) std::abort();
  return *p;
}

// Packs data in a single deflate call. One call is enough because deflateBound, asked after the
// init, gives room for the worst case under these settings. The length of data must fit zlib's
// uInt.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// A log line's event: a 200-byte message and a few fields.
drift::Event LineEvent() {
  drift::Event e;
  // Twice the 100 characters that truncate_fields allows, so that case has something to cut;
  // host.name with its 6 characters is the case that has nothing.
  e.fields = common::MapStr{{"message", Value(std::string(200, 'x'))},
                            {"a", Value(1)},
                            {"host", Value(base::ValueMap{{"name", Value("web-01")}})},
                            {"log", Value(base::ValueMap{{"offset", Value(12345)}})}};
  return e;
}

// c holds two-byte letters, so a limit in characters and one in bytes fall at different places:
// its first three characters take four bytes.
const std::string kJSON = R"({"a":1,"c":"héllo wörld","status":200,"path":"/index.html","bytes":5120,"ok":true})";

drift::Event RawEvent(const std::string& raw) {
  drift::Event e = LineEvent();
  e.fields.Map().insert_or_assign("raw", Value(raw));
  return e;
}

// Runs list over batches of fresh events; counts Run's allocations only.
// Events are built and processed inside the thread's value arena, as an
// input's thread does.
void RunBatches(benchmark::State& state, processors::Processors& list, const std::function<drift::Event()>& make,
                int perEvent) {
  constexpr int kBatch = 256;
  std::vector<drift::Event> events(kBatch);
  std::uint64_t allocs = 0;
  std::int64_t runs = 0;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    {
      // The events outlive this scope and are read in the next one, so their values must stay
      // valid after the scope that made them has closed.
      base::ArenaScope arena;
      for (auto& e : events) e = make();
    }
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    {
      base::ArenaScope arena;
      // Results are kept from the optimizer but not checked: a dropped or failed event counts like
      // the others.
      for (auto& e : events) benchmark::DoNotOptimize(list.Run(&e));
    }
    allocs += bench::Allocations() - before;
    runs += kBatch;
  }
  state.SetItemsProcessed(runs);
  // An inverted rate is time per unit: 256000 events through 5 processors in 0.64 s give 0.64 /
  // 1280000 s, which is 500 ns. perEvent therefore has to match the number of processors in the
  // list.
  state.counters["ns_per_processor"] =
      benchmark::Counter(static_cast<double>(runs * perEvent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Other threads' allocations would land in the same counter.
  if (state.threads() == 1) state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(runs);
}

struct Single {
  const char* name;
  std::string yaml;
  std::function<drift::Event()> make;
};

// A slash in a name marks a second setting of the same processor. The makers run long after this
// function has returned, so the one that needs the packed text captures gz by value.
std::vector<Single> Singles() {
  const std::string gz = Gzip(std::string(1000, 'a') + "0123456789");
  return {
      {"add_fields", "[{add_fields: {target: project, fields: {name: web, id: 7}}}]", LineEvent},
      {"add_labels", "[{add_labels: {labels: {env: prod}}}]", LineEvent},
      {"add_tags", "[{add_tags: {tags: [a, b]}}]", LineEvent},
      {"copy_fields", "[{copy_fields: {fields: [{from: host, to: origin}]}}]", LineEvent},
      {"copy_fields/no_fail_on_error", "[{copy_fields: {fields: [{from: host, to: origin}], fail_on_error: false}}]",
       LineEvent},
      {"rename", "[{rename: {fields: [{from: a, to: b}]}}]", LineEvent},
      {"drop_fields", "[{drop_fields: {fields: [a, log.offset]}}]", LineEvent},
      {"include_fields", "[{include_fields: {fields: [message, host.name]}}]", LineEvent},
      {"truncate_fields", "[{truncate_fields: {fields: [message], max_characters: 100}}]", LineEvent},
      {"truncate_fields/short", "[{truncate_fields: {fields: [host.name], max_characters: 100}}]", LineEvent},
      {"decode_json_fields", "[{decode_json_fields: {fields: [raw], target: ''}}]", [] { return RawEvent(kJSON); }},
      {"decode_base64_field", "[{decode_base64_field: {field: {from: raw, to: out}}}]",
       [] { return RawEvent("aGVsbG8gd29ybGQsIHRoaXMgaXMgYSBsb2cgbGluZSBpbiBiYXNlNjQ="); }},
      {"decompress_gzip_field", "[{decompress_gzip_field: {field: {from: raw, to: out}}}]",
       [gz] { return RawEvent(gz); }},
      {"extract_array", "[{extract_array: {field: l, mappings: {source.ip: 0, destination.ip: 1}}}]",
       [] {
         drift::Event e = LineEvent();
         e.fields.Map().emplace("l", Value::List({Value("10.0.0.1"), Value("10.0.0.2")}));
         return e;
       }},
      {"decode_csv_fields", "[{decode_csv_fields: {fields: {raw: csv}}}]",
       [] { return RawEvent(R"(2024-01-02,GET,/index.html,"a, quoted",200,5120)"); }},
      {"add_locale", "[{add_locale: {}}]", LineEvent},
      {"drop_event", "[{drop_event: {}}]", LineEvent},
  };
}

void BM_Processor(benchmark::State& state, const Single& s) {
  // The library may call this function several times while it settles the iteration count; each
  // call builds a new list, outside the timed loop.
  auto list = Build(s.yaml);
  RunBatches(state, *list, s.make, 1);
}

void BM_TimeSeries(benchmark::State& state) {
  static const processors::ProcessorPtr p = processors::timeseries::NewTimeSeriesProcessor(
      {{.Name = "host.name", .Type = "keyword"}, {.Name = "labels", .Type = "object", .ObjectType = "keyword"}});
  static processors::Processors list;
  // list is static and this function can be called more than once. Without the test each call
  // would add p again, and later runs would time two or three processors as one.
  if (list.All().empty()) list.Add(p);
  RunBatches(state, list, [] {
    drift::Event e = LineEvent();
    e.time_series = true;
    return e;
  }, 1);
}

// The order of the steps matters. decode_json_fields brings in c, which LineEvent lacks, for
// truncate_fields; rename moves a to b, and copy_fields then reads b. The flag goes into the three
// middle steps only.
std::shared_ptr<processors::Processors> ChainList(bool failOnError) {
  const std::string f = failOnError ? "true" : "false";
  return Build("[{decode_json_fields: {fields: [raw], target: ''}}, "
               "{rename: {fields: [{from: a, to: b}], fail_on_error: " + f + "}}, "
               "{copy_fields: {fields: [{from: b, to: d}], fail_on_error: " + f + "}}, "
               "{truncate_fields: {fields: [c], max_characters: 3, fail_on_error: " + f + "}}, "
               "{add_locale: {}}]");
}

// decode_json_fields -> rename -> copy_fields -> truncate_fields ->
// add_locale, one list shared by every thread of the run.
void BM_Chain(benchmark::State& state) {
  const bool failOnError = state.range(0) != 0;
  // Built once (a thread-safe static), before any thread runs it.
  static const std::shared_ptr<processors::Processors> lists[2] = {ChainList(false), ChainList(true)};
  // The 5 is the number of processors in ChainList and has to change with it. Threads share the
  // list, but each has its own events and totals.
  RunBatches(state, *lists[failOnError], [] { return RawEvent(kJSON); }, 5);
}

// The fields of a syslog line's event, as the syslog input builds them.
drift::Event SyslogEvent() {
  drift::Event e;
  // The numbers follow the syslog rule priority = facility * 8 + severity: 4 * 8 + 2 = 34.
  e.fields = common::MapStr{
      {"message", Value("Accepted publickey for alice from 192.0.2.10 port 52814 ssh2")},
      {"hostname", Value("web01")},
      {"process", Value(base::ValueMap{{"pid", Value(4123)}, {"program", Value("sshd")}})},
      {"syslog", Value(base::ValueMap{{"priority", Value(34)},
                                      {"facility", Value(4)},
                                      {"facility_label", Value("security/authorization")},
                                      {"severity_label", Value("Critical")}})},
      {"event", Value(base::ValueMap{{"severity", Value(2)}})},
      {"log", Value(base::ValueMap{{"source", Value(base::ValueMap{{"address", Value("192.0.2.10:52814")}})}})},
  };
  return e;
}

// add_fields -> rename -> drop_fields -> convert -> dissect, one list.
void BM_SyslogChain(benchmark::State& state) {
  // The steps find their inputs in SyslogEvent. The dissect pattern, for example, fits the message
  // with method publickey, port 52814 and proto ssh2.
  static const std::shared_ptr<processors::Processors> list =
      Build("[{add_fields: {target: project, fields: {name: web, id: 7}}}, "
            "{rename: {fields: [{from: hostname, to: host.name}]}}, "
            "{drop_fields: {fields: [syslog.facility_label]}}, "
            "{convert: {fields: [{from: process.pid, to: process.pid_text, type: string}]}}, "
            "{dissect: {tokenizer: 'Accepted %{method} for %{user} from %{ip} port %{port} %{proto}', "
            "field: message, target_prefix: ssh}}]");
  RunBatches(state, *list, SyslogEvent, 5);
}

// A chain that touches no event costs nothing: the baseline of the chain.
void BM_EmptyList(benchmark::State& state) {
  processors::Processors empty;
  // Passing 1 although the list is empty keeps the inverted rate finite; 0 would make it a
  // division by zero.
  RunBatches(state, empty, [] { return RawEvent(kJSON); }, 1);
}

// The initializer runs before main, so BENCHMARK_MAIN finds the rows already registered. Each s is
// copied into its registered call, so the table itself need not live on.
[[maybe_unused]] const bool kRegistered = [] {
  for (const Single& s : Singles()) {
    benchmark::RegisterBenchmark((std::string("BM_Processor/") + s.name).c_str(), BM_Processor, s);
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_TimeSeries);
BENCHMARK(BM_EmptyList);
BENCHMARK(BM_SyslogChain);
// Two arguments by two thread counts make four runs. Rates are taken from wall time, so that 8
// threads working at once show up as higher throughput.
BENCHMARK(BM_Chain)->ArgName("fail_on_error")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
