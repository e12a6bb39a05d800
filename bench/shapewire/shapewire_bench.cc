// Folding a typical event into the JSON writer and parsing JSON, each beside
// nlohmann-json doing the same work in the same run. Allocations per
// operation come from the shared allocation counter.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "support/alloc_counter.h"
#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/cborl/parser.h"
#include "shapewire/cborl/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"
#include "shapewire/ubjson/parser.h"
#include "shapewire/ubjson/writer.h"

namespace {

using shapewire::nativetype::NewIterator;

// The wire options shape the JSON: the timestamp goes out as @timestamp and the entries of fields
// sit beside it instead of in a nested object. BM_NlohmannDumpEvent builds that layout by hand, so
// a change here needs the same change there.
struct Event {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  base::ValueMap meta;
  base::ValueMap fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timestamp", &Event::timestamp).Wire("@timestamp"),
                      base::Field("Flags", &Event::flags), base::Field("Meta", &Event::meta).Wire(",omitempty"),
                      base::Field("Fields", &Event::fields).Wire(",inline")};
  }
};

// About 25 fields in two levels, as a harvested log line carries them.
Event TypicalEvent(bool utf8_heavy) {
  Event e;
  e.timestamp = 1709593689123456789;
  e.flags = 1;
  e.meta.emplace("pipeline", "nginx-access");
  base::ValueMap host{{"name", "web-01"}, {"ip", "10.1.2.3"}, {"os", "linux"}, {"arch", "x86_64"}};
  base::ValueMap log{{"offset", base::Value(std::int64_t{123456789})},
                     {"file", base::ValueMap{{"path", "/var/log/nginx/access.log"}}},
                     {"flags", base::Value::List({"truncated"})}};
  base::ValueMap agent{{"id", "8f5c2d1e-4b7a-4c3e-9f1a-2b3c4d5e6f70"}, {"version", "1.4.2"}, {"type", "skerry"}};
  e.fields.emplace("host", std::move(host));
  e.fields.emplace("log", std::move(log));
  e.fields.emplace("agent", std::move(agent));
  // The only field that depends on utf8_heavy. The heavy text brings multi-byte characters and
  // angle brackets, the plain one an ampersand and quotes, so both give the HTML escaping
  // something to do.
  e.fields.emplace("message", utf8_heavy ? "Größe überschritten — Anfrage <abgelehnt> für Benutzer „müller“ 日本語テキスト"
                                         : "GET /api/v1/items?id=42&sort=desc HTTP/1.1 200 5120 \"Mozilla/5.0\"");
  e.fields.emplace("status", base::Value(std::int64_t{200}));
  // Built from an unsigned integer, where status and offset are signed, so a typical event carries
  // both integer kinds.
  e.fields.emplace("bytes", base::Value(std::uint64_t{5120}));
  e.fields.emplace("duration", base::Value(0.01234));
  e.fields.emplace("method", "GET");
  e.fields.emplace("path", "/api/v1/items");
  e.fields.emplace("cached", base::Value(false));
  e.fields.emplace("client_ip", "192.168.10.20");
  e.fields.emplace("user_agent", "Mozilla/5.0 (X11; Linux x86_64)");
  e.fields.emplace("tags", base::Value::List({"web", "prod"}));
  e.fields.emplace("referrer", nullptr);
  return e;
}

// Copies a dynamic value into nlohmann's tree, recursing through lists and maps. The ordered
// variant keeps keys in insertion order, here the iteration order of the source map, instead of
// sorting them again.
nlohmann::ordered_json ToNlohmann(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull: return nullptr;
    case base::Kind::kBool: return v.AsBool();
    case base::Kind::kInt: return v.AsInt();
    case base::Kind::kUint: return v.AsUint();
    case base::Kind::kFloat: return v.AsFloat();
    case base::Kind::kString: return v.AsString();
    case base::Kind::kList: {
      auto j = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) j.push_back(ToNlohmann(e));
      return j;
    }
    case base::Kind::kMap: {
      auto j = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsMap()) j[k] = ToNlohmann(e);
      return j;
    }
    // A kind not listed above turns into null and is not reported.
    default: return nullptr;
  }
}

// Takes totals over the whole run, not figures per iteration: 500 allocations in 100 iterations
// are shown as 5 allocs/op. Call it after the loop, once the iteration count is final.
void Report(benchmark::State& state, std::size_t allocs, std::size_t bytes) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs/op"] = static_cast<double>(allocs) / n;
  state.counters["bytes/op"] = static_cast<double>(bytes) / n;
}

// The first argument switches HTML escaping, the second picks the message text. Iterator, writer
// and output string are made once and reused, so the loop measures folding alone.
void BM_FoldEventJSON(benchmark::State& state) {
  const Event e = TypicalEvent(state.range(1) != 0);
  std::string out;
  shapewire::StringSink sink(out);
  shapewire::json::Visitor w(sink);
  w.SetEscapeHTML(state.range(0) != 0);
  auto it = NewIterator(w);
  // One fold ahead of the count grows the output buffer and gets first-use work done, so neither
  // shows up in allocs/op. If it fails, SkipWithError before the loop keeps the body from running,
  // and a null iterator is not used there.
  if (!it || !it->Fold(e)) state.SkipWithError("fold failed");
  std::size_t bytes = 0;
  const std::size_t before = bench::Allocations();
  for (auto _ : state) {
    // The sink writes into this same string, so it must be emptied for out.size() to be the length
    // of one event. clear() keeps the capacity, which spares later folds a new buffer.
    out.clear();
    if (!it->Fold(e)) state.SkipWithError("fold failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The counter is read while the arguments are evaluated, before Report allocates for its own
  // counter names.
  Report(state, bench::Allocations() - before, bytes);
}
// The product gives four runs: escaping on and off, each with the plain and the UTF-8 text.
BENCHMARK(BM_FoldEventJSON)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"html", "utf8heavy"});

// The tree is built before the count starts, so the loop covers serialising only; the fold
// benchmark walks the record itself in each iteration.
void BM_NlohmannDumpEvent(benchmark::State& state) {
  const Event e = TypicalEvent(state.range(0) != 0);
  nlohmann::ordered_json j;
  j["@timestamp"] = e.timestamp;
  j["flags"] = e.flags;
  j["meta"] = ToNlohmann(base::Value(e.meta));
  // Puts the entries at the top level, as the inline option does for Event.
  for (const auto& [k, v] : e.fields) j[k] = ToNlohmann(v);
  std::string out;
  std::size_t bytes = 0;
  const std::size_t before = bench::Allocations();
  for (auto _ : state) {
    // dump() returns a new string each time, so its buffer counts in every iteration, unlike the
    // reused string of the fold benchmark.
    out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, bench::Allocations() - before, bytes);
}
BENCHMARK(BM_NlohmannDumpEvent)->Arg(0)->Arg(1)->ArgNames({"utf8heavy"});

// Both parse benchmarks take their input from here, so they read identical bytes.
std::string EventText() {
  std::string out;
  shapewire::StringSink sink(out);
  shapewire::json::Visitor w(sink);
  auto it = NewIterator(w);
  const Event e = TypicalEvent(false);
  (void)it->Fold(e);
  return out;
}

// Receives every event and keeps nothing, like the cheapest consumer.
class Discard final : public shapewire::Visitor, public shapewire::StringRefVisitor {
 public:
  using Status = shapewire::Status;
  using BaseType = shapewire::BaseType;
  // A default-constructed Status means success, so the parser carries on to the end of the
  // document.
  Status OnArrayFinished() override { return {}; }
  Status OnArrayStart(std::int64_t, BaseType) override { return {}; }
  Status OnBool(bool) override { return {}; }
  Status OnByte(std::uint8_t) override { return {}; }
  Status OnFloat32(float) override { return {}; }
  Status OnFloat64(double) override { return {}; }
  Status OnInt(shapewire::Int) override { return {}; }
  Status OnInt16(std::int16_t) override { return {}; }
  Status OnInt32(std::int32_t) override { return {}; }
  Status OnInt64(std::int64_t) override { return {}; }
  Status OnInt8(std::int8_t) override { return {}; }
  Status OnKey(const std::string&) override { return {}; }
  Status OnNil() override { return {}; }
  Status OnObjectFinished() override { return {}; }
  Status OnObjectStart(std::int64_t, BaseType) override { return {}; }
  Status OnString(const std::string&) override { return {}; }
  Status OnUint(shapewire::Uint) override { return {}; }
  Status OnUint16(std::uint16_t) override { return {}; }
  Status OnUint32(std::uint32_t) override { return {}; }
  Status OnUint64(std::uint64_t) override { return {}; }
  Status OnUint8(std::uint8_t) override { return {}; }
  // With these two the visitor can take keys and strings as views into memory it doesn't own, with
  // no std::string built for the call.
  Status OnKeyRef(std::string_view) override { return {}; }
  Status OnStringRef(std::string_view) override { return {}; }
};

// The document is encoded before the count, and one parser serves all iterations, so its setup is
// not part of the result.
void BM_JsonParse(benchmark::State& state) {
  const std::string doc = EventText();
  Discard d;
  shapewire::json::Parser p(d);
  const std::size_t before = bench::Allocations();
  for (auto _ : state) {
    if (!p.Parse(doc)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  Report(state, bench::Allocations() - before, doc.size() * state.iterations());
}
BENCHMARK(BM_JsonParse);

// The counterpart of Discard: returning true tells nlohmann to continue, and no tree is built. Its
// interface passes keys and strings as std::string, so filling those belongs to the measured work.
struct NullSax : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the parse, and sax_parse then returns false, which marks the run as
  // skipped.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_NlohmannSaxParse(benchmark::State& state) {
  const std::string doc = EventText();
  NullSax sax;
  const std::size_t before = bench::Allocations();
  for (auto _ : state) {
    if (!nlohmann::json::sax_parse(doc, &sax)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  Report(state, bench::Allocations() - before, doc.size() * state.iterations());
}
BENCHMARK(BM_NlohmannSaxParse);


// The record the spool queue stores: one event, no wire options.
struct Stored {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  base::ValueMap meta;
  base::ValueMap fields;
  // Without options meta and fields stay two nested objects, so this record encodes to a different
  // shape than Event.
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timestamp", &Stored::timestamp), base::Field("Flags", &Stored::flags),
                      base::Field("Meta", &Stored::meta), base::Field("Fields", &Stored::fields)};
  }
};

// Uses the plain text, so each codec encodes and decodes the same content.
Stored TypicalStored() {
  Event e = TypicalEvent(false);
  return Stored{e.timestamp, e.flags, e.meta, e.fields};
}

// Encode and decode of the stored event per codec: fold into the writer;
// parse into an unfolder that fills a fresh record.
template <class Writer>
void BM_Encode(benchmark::State& state) {
  // No fold runs ahead of the count here, unlike in BM_FoldEventJSON: growing the output string
  // falls into the totals and is spread over the iterations.
  const Stored e = TypicalStored();
  std::string out;
  shapewire::StringSink sink(out);
  Writer w(sink);
  auto it = NewIterator(w);
  std::size_t bytes = 0;
  const std::size_t before = bench::Allocations();
  for (auto _ : state) {
    out.clear();
    if (!it->Fold(e)) state.SkipWithError("fold failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, bench::Allocations() - before, bytes);
}
BENCHMARK(BM_Encode<shapewire::json::Visitor>)->Name("BM_SpoolEncode/json");
BENCHMARK(BM_Encode<shapewire::cborl::Visitor>)->Name("BM_SpoolEncode/cbor");
BENCHMARK(BM_Encode<shapewire::ubjson::Visitor>)->Name("BM_SpoolEncode/ubjson");

// Encodes the record once with the codec's own writer, then parses those bytes repeatedly. The
// parser drives the unfolder, which fills the record named by SetTarget.
template <class Writer, class Parser>
void BM_Decode(benchmark::State& state) {
  const Stored e = TypicalStored();
  std::string doc;
  shapewire::StringSink sink(doc);
  Writer w(sink);
  auto it = NewIterator(w);
  (void)it->Fold(e);
  shapewire::nativetype::Unfolder u;
  Parser p(u);
  std::size_t bytes = 0;
  const std::size_t before = bench::Allocations();
  for (auto _ : state) {
    // A fresh record per iteration keeps entries of the previous one out of the maps. It is
    // destroyed at the end of the body, so freeing it is part of the measured time.
    Stored out;
    // The target has to be bound before events arrive; if binding fails, the short circuit leaves
    // the document unparsed.
    if (!u.SetTarget(&out) || !p.Parse(doc)) state.SkipWithError("decode failed");
    // Comes before the record goes out of scope, since the unfolder outlives it.
    u.Reset();
    bytes += doc.size();
    benchmark::DoNotOptimize(out.fields.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  Report(state, bench::Allocations() - before, bytes);
}
BENCHMARK(BM_Decode<shapewire::json::Visitor, shapewire::json::Parser>)->Name("BM_SpoolDecode/json");
BENCHMARK(BM_Decode<shapewire::cborl::Visitor, shapewire::cborl::Parser>)->Name("BM_SpoolDecode/cbor");
BENCHMARK(BM_Decode<shapewire::ubjson::Visitor, shapewire::ubjson::Parser>)->Name("BM_SpoolDecode/ubjson");

}  // namespace

BENCHMARK_MAIN();
