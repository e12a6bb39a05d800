// Unfolding: 10^6 elements from JSON, CBOR and UBJSON bytes into a sequence
// of int64, a map of doubles and nested dynamic values, beside the record
// route (a sequence of records filled field by field) over the same data;
// and typical stored log records, parsed and unfolded, and unfolded alone
// from a recorded event tape. Counters: ns and allocations per element or
// per record.

#include <benchmark/benchmark.h>

#include <random>
#include <variant>

#include "support/alloc_counter.h"
#include "shapewire/cborl/parser.h"
#include "shapewire/cborl/writer.h"
#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"
#include "shapewire/ubjson/parser.h"
#include "shapewire/ubjson/writer.h"

namespace {

using shapewire::nativetype::NewIterator;
using shapewire::nativetype::Unfolder;

constexpr std::size_t kElements = 1'000'000;

// Turns any foldable value into one document. It aborts on failure, so no benchmark goes on to
// measure an empty or partial document.
template <class Writer, class T>
std::string Encode(const T& v) {
  std::string out;
  shapewire::StringSink sink(out);
  Writer w(sink);
  auto it = NewIterator(w);
  if (!it || !it->Fold(v)) std::abort();
  return out;
}

// This and the next two structs only pair a writer with the parser that reads its output, so one
// template argument selects both and they can't be mixed up.
struct Json {
  using Writer = shapewire::json::Visitor;
  using Parser = shapewire::json::Parser;
};
struct Cbor {
  using Writer = shapewire::cborl::Visitor;
  using Parser = shapewire::cborl::Parser;
};
struct Ubjson {
  using Writer = shapewire::ubjson::Visitor;
  using Parser = shapewire::ubjson::Parser;
};

// allocs is the total over all iterations, items the count in one. The rate flag divides n by the
// elapsed seconds and the invert flag flips the result into seconds per item: 10 iterations of
// 1,000 records in 0.02 s give n = 10,000, a rate of 500,000 per second, and so 2 microseconds per
// record.
void PerItem(benchmark::State& state, std::uint64_t allocs, std::size_t items, const char* unit) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(items);
  state.counters[std::string("allocs/") + unit] = static_cast<double>(allocs) / n;
  state.counters[std::string("time/") + unit] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Parses doc into a fresh T per iteration; the target's destruction is not
// timed.
template <class Codec, class T>
void UnfoldDoc(benchmark::State& state, const std::string& doc, std::size_t items, const char* unit) {
  Unfolder u;
  typename Codec::Parser p(u);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    // Made before the counter is read, so the allocation of the target object itself is left out
    // of allocs, though not out of the time.
    auto target = std::make_unique<T>();
    const std::uint64_t before = bench::Allocations();
    if (!u.SetTarget(target.get()) || !p.Parse(doc)) state.SkipWithError("unfold failed");
    // Must come before target.reset(), while the object the unfolder was given still exists.
    u.Reset();
    // Taken before the pause, so only binding, parsing and unfolding add to the sum.
    allocs += bench::Allocations() - before;
    // Freeing up to a million elements would otherwise weigh on the time. Without the explicit
    // reset the target would die at the end of the body, with the timer running again.
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  PerItem(state, allocs, items, unit);
}

// The fixed seed gives each codec the same numbers.
std::vector<std::int64_t> Int64s() {
  std::mt19937_64 r(7);
  std::vector<std::int64_t> v(kElements);
  // Shifting a 64-bit draw right by 0 to 63 places spreads the magnitudes: a shift of 60 leaves 0
  // to 15, a shift of 0 keeps all the bits. A further draw picks the sign. Number lengths in the
  // document therefore vary widely instead of clustering near the maximum.
  for (auto& x : v) x = static_cast<std::int64_t>(r() >> (r() % 64)) * (r() % 2 ? 1 : -1);
  return v;
}

template <class Codec>
void BM_UnfoldInt64Seq(benchmark::State& state) {
  const std::string doc = Encode<typename Codec::Writer>(Int64s());
  UnfoldDoc<Codec, std::vector<std::int64_t>>(state, doc, kElements, "element");
}
BENCHMARK(BM_UnfoldInt64Seq<Json>)->Name("BM_UnfoldInt64Seq/json")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldInt64Seq<Cbor>)->Name("BM_UnfoldInt64Seq/cbor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldInt64Seq<Ubjson>)->Name("BM_UnfoldInt64Seq/ubjson")->Unit(benchmark::kMillisecond);

using DoubleMap = std::map<std::string, double, std::less<>>;

// The million keys are all different, so the map holds exactly kElements entries and the division
// in PerItem is right. Dividing by 7 gives most values a long fraction, such as 22 / 7 =
// 3.142857142857143, which makes the JSON text long to parse.
template <class Codec>
void BM_UnfoldDoubleMap(benchmark::State& state) {
  std::mt19937_64 r(9);
  DoubleMap m;
  for (std::size_t i = 0; i < kElements; ++i) m.emplace("k" + std::to_string(i), static_cast<double>(r() % 100000) / 7);
  const std::string doc = Encode<typename Codec::Writer>(m);
  UnfoldDoc<Codec, DoubleMap>(state, doc, kElements, "element");
}
BENCHMARK(BM_UnfoldDoubleMap<Json>)->Name("BM_UnfoldDoubleMap/json")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldDoubleMap<Cbor>)->Name("BM_UnfoldDoubleMap/cbor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldDoubleMap<Ubjson>)->Name("BM_UnfoldDoubleMap/ubjson")->Unit(benchmark::kMillisecond);

// A rejected event returns the state's shared error: no allocation, no
// formatting.
void BM_UnfoldRejected(benchmark::State& state) {
  Unfolder u;
  std::vector<std::int64_t> target;
  // Opens an array for a vector of integers, so that the string sent in the loop has the wrong
  // type for an element.
  if (!u.SetTarget(&target) || !u.OnArrayStart(-1, shapewire::BaseType::AnyType)) std::abort();
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // The same unfolder gets the string again and again without a Reset, so the benchmark depends
    // on a refusal being followed by another refusal.
    auto st = u.OnStringRef("x");
    benchmark::DoNotOptimize(st);
    // Success is the failure case here: an accepted string would mean the loop no longer measures
    // the error path.
    if (st) state.SkipWithError("accepted");
  }
  PerItem(state, bench::Allocations() - before, 1, "event");
}
BENCHMARK(BM_UnfoldRejected);

// Nested data: items of an id, a name, two tags and a position; 9 values
// each, containers counted (the item, id, name, tags with its 2 texts, pos
// with its 2 numbers).
constexpr std::size_t kItemValues = 9;
// Integer division: 1,000,000 / 9 gives 111,111 items, or 999,999 values. The nested benchmarks
// therefore pass kItems * kItemValues as their count, not kElements.
constexpr std::size_t kItems = kElements / kItemValues;

// Builds one list of kItems maps; the list itself is not among the counted values. Item 5 has id
// 5, name item-5, x = 1.25 and y = -5. Names repeat after 1,000 items, while ids and positions
// differ throughout.
base::Value NestedValue() {
  base::ValueList items;
  items.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    base::ValueMap pos{{"x", base::Value(static_cast<double>(i) / 4)}, {"y", base::Value(-static_cast<double>(i))}};
    items.emplace_back(base::ValueMap{{"id", base::Value(static_cast<std::int64_t>(i))},
                                      {"name", base::Value("item-" + std::to_string(i % 1000))},
                                      {"tags", base::Value::List({"web", "prod"})},
                                      {"pos", base::Value(std::move(pos))}});
  }
  return base::Value(std::move(items));
}

// The target is a dynamic value, so each map, list and text has to be built without a known record
// layout. BM_UnfoldNestedRecords reads the same bytes into fixed types.
template <class Codec>
void BM_UnfoldNestedAny(benchmark::State& state) {
  const std::string doc = Encode<typename Codec::Writer>(NestedValue());
  UnfoldDoc<Codec, base::Value>(state, doc, kItems * kItemValues, "element");
}
BENCHMARK(BM_UnfoldNestedAny<Json>)->Name("BM_UnfoldNestedAny/json")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldNestedAny<Cbor>)->Name("BM_UnfoldNestedAny/cbor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldNestedAny<Ubjson>)->Name("BM_UnfoldNestedAny/ubjson")->Unit(benchmark::kMillisecond);

// The same documents through the record route.
struct Pos {
  double x = 0;
  double y = 0;
  // The names are capitalised here while the keys written by NestedValue are lower case, so
  // filling these records relies on the library matching the two.
  static constexpr auto Fields() { return std::tuple{base::Field("X", &Pos::x), base::Field("Y", &Pos::y)}; }
};
// Mirrors the map built in NestedValue. A key added or renamed there needs its field here, or the
// two routes no longer do the same work.
struct Item {
  std::int64_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  Pos pos;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", &Item::id), base::Field("Name", &Item::name), base::Field("Tags", &Item::tags),
                      base::Field("Pos", &Item::pos)};
  }
};

// Uses the same item count as the dynamic route, so time and allocations per element compare
// directly.
template <class Codec>
void BM_UnfoldNestedRecords(benchmark::State& state) {
  const std::string doc = Encode<typename Codec::Writer>(NestedValue());
  UnfoldDoc<Codec, std::vector<Item>>(state, doc, kItems * kItemValues, "element");
}
BENCHMARK(BM_UnfoldNestedRecords<Json>)->Name("BM_UnfoldNestedRecords/json")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldNestedRecords<Cbor>)->Name("BM_UnfoldNestedRecords/cbor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfoldNestedRecords<Ubjson>)->Name("BM_UnfoldNestedRecords/ubjson")->Unit(benchmark::kMillisecond);

// Typical log records as the spool stores them.
struct Stored {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  base::ValueMap meta;
  base::ValueMap fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timestamp", &Stored::timestamp), base::Field("Flags", &Stored::flags),
                      base::Field("Meta", &Stored::meta), base::Field("Fields", &Stored::fields)};
  }
};

// The index varies the timestamp, the log offset and the message; the rest is constant. Record 2
// lies 2,000 above the base timestamp, has offset 360 and asks for id=2.
Stored TypicalRecord(std::size_t i) {
  Stored s;
  s.timestamp = 1709593689123456789 + static_cast<std::int64_t>(i) * 1000;
  s.flags = 1;
  s.meta.emplace("pipeline", "nginx-access");
  s.fields.emplace("host", base::ValueMap{{"name", "web-01"}, {"ip", "10.1.2.3"}, {"os", "linux"}});
  s.fields.emplace("log", base::ValueMap{{"offset", base::Value(static_cast<std::int64_t>(i) * 180)},
                                         {"file", base::ValueMap{{"path", "/var/log/nginx/access.log"}}}});
  s.fields.emplace("message", "GET /api/v1/items?id=" + std::to_string(i) + " HTTP/1.1 200 5120 \"Mozilla/5.0\"");
  s.fields.emplace("status", base::Value(std::int64_t{200}));
  s.fields.emplace("bytes", base::Value(std::uint64_t{5120}));
  s.fields.emplace("duration", base::Value(0.01234));
  s.fields.emplace("tags", base::Value::List({"web", "prod"}));
  s.fields.emplace("referrer", nullptr);
  return s;
}

constexpr std::size_t kRecords = 1000;

// Decodes kRecords small documents per iteration, one for each record, so the cost of binding and
// resetting the unfolder counts once per record, not once per million elements.
template <class Codec>
void BM_UnfoldRecords(benchmark::State& state) {
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < kRecords; ++i) docs.push_back(Encode<typename Codec::Writer>(TypicalRecord(i)));
  Unfolder u;
  typename Codec::Parser p(u);
  std::vector<Stored> out(kRecords);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Empties the records while the timer is stopped: the maps must not still hold the entries of
    // the previous iteration, and freeing those is not part of decoding.
    for (auto& s : out) s = Stored{};
    state.ResumeTiming();
    // Read after the records are emptied, so the count covers the decoding loop only.
    const std::uint64_t before = bench::Allocations();
    for (std::size_t i = 0; i < kRecords; ++i) {
      if (!u.SetTarget(&out[i]) || !p.Parse(docs[i])) state.SkipWithError("decode failed");
      u.Reset();
    }
    allocs += bench::Allocations() - before;
  }
  PerItem(state, allocs, kRecords, "record");
}
BENCHMARK(BM_UnfoldRecords<Json>)->Name("BM_UnfoldRecords/json");
BENCHMARK(BM_UnfoldRecords<Cbor>)->Name("BM_UnfoldRecords/cbor");
BENCHMARK(BM_UnfoldRecords<Ubjson>)->Name("BM_UnfoldRecords/ubjson");

// A recorded event stream, replayed into the Unfolder: unfolding without
// parsing.
class Tape final : public shapewire::Visitor, public shapewire::StringRefVisitor {
 public:
  using Status = shapewire::Status;
  using BaseType = shapewire::BaseType;
  enum class Op : std::uint8_t { ArrEnd, ArrStart, ObjEnd, ObjStart, Key, Str, Nil, Bool, I64, U64, F64, U8 };
  // One recorded call. op tells which members matter: n holds signed integers, booleans and
  // container lengths, u unsigned integers and bytes, f floating-point numbers, t the element type
  // of a container. The text is owned, because a view passed to the visitor may not outlive the
  // call.
  struct Ev {
    Op op;
    std::int64_t n = 0;
    std::uint64_t u = 0;
    double f = 0;
    BaseType t = BaseType::AnyType;
    std::string s;
  };
  Status OnArrayFinished() override { return Add(Op::ArrEnd); }
  Status OnArrayStart(std::int64_t l, BaseType t) override { return Add(Op::ArrStart, l, 0, 0, t); }
  Status OnBool(bool v) override { return Add(Op::Bool, v); }
  // Bytes keep an operation of their own, so replay calls OnByte again; OnUint8 is recorded as a
  // plain unsigned integer.
  Status OnByte(std::uint8_t v) override { return Add(Op::U8, 0, v); }
  Status OnFloat32(float v) override { return Add(Op::F64, 0, 0, v); }
  Status OnFloat64(double v) override { return Add(Op::F64, 0, 0, v); }
  Status OnInt(shapewire::Int v) override { return Add(Op::I64, v); }
  // Integers of any width are stored in 64 bits and replayed through OnInt64 or OnUint64, so the
  // tape keeps the value but not the original width. Floats likewise become doubles, which is
  // exact.
  Status OnInt16(std::int16_t v) override { return Add(Op::I64, v); }
  Status OnInt32(std::int32_t v) override { return Add(Op::I64, v); }
  Status OnInt64(std::int64_t v) override { return Add(Op::I64, v); }
  Status OnInt8(std::int8_t v) override { return Add(Op::I64, v); }
  Status OnKey(const std::string& s) override { return Add(Op::Key, 0, 0, 0, BaseType::AnyType, s); }
  Status OnNil() override { return Add(Op::Nil); }
  Status OnObjectFinished() override { return Add(Op::ObjEnd); }
  Status OnObjectStart(std::int64_t l, BaseType t) override { return Add(Op::ObjStart, l, 0, 0, t); }
  Status OnString(const std::string& s) override { return Add(Op::Str, 0, 0, 0, BaseType::AnyType, s); }
  Status OnUint(shapewire::Uint v) override { return Add(Op::U64, 0, v); }
  Status OnUint16(std::uint16_t v) override { return Add(Op::U64, 0, v); }
  Status OnUint32(std::uint32_t v) override { return Add(Op::U64, 0, v); }
  Status OnUint64(std::uint64_t v) override { return Add(Op::U64, 0, v); }
  Status OnUint8(std::uint8_t v) override { return Add(Op::U64, 0, v); }
  Status OnKeyRef(std::string_view s) override { return OnKey(std::string(s)); }
  Status OnStringRef(std::string_view s) override { return OnString(std::string(s)); }

  // Borrowed keys and strings, as the parsers hand them over.
  Status Replay(Unfolder& u) const {
    // Sends the calls in recorded order and leaves the tape unchanged, so one tape serves all
    // iterations.
    for (const Ev& e : evs_) {
      Status st;
      switch (e.op) {
        case Op::ArrEnd: st = u.OnArrayFinished(); break;
        case Op::ArrStart: st = u.OnArrayStart(e.n, e.t); break;
        case Op::ObjEnd: st = u.OnObjectFinished(); break;
        case Op::ObjStart: st = u.OnObjectStart(e.n, e.t); break;
        // Passes a view of the text stored in the tape, with no copy made for the call, so replay
        // adds no string allocations of its own to the count.
        case Op::Key: st = u.OnKeyRef(e.s); break;
        case Op::Str: st = u.OnStringRef(e.s); break;
        case Op::Nil: st = u.OnNil(); break;
        case Op::Bool: st = u.OnBool(e.n != 0); break;
        case Op::I64: st = u.OnInt64(e.n); break;
        case Op::U64: st = u.OnUint64(e.u); break;
        case Op::F64: st = u.OnFloat64(e.f); break;
        case Op::U8: st = u.OnByte(static_cast<std::uint8_t>(e.u)); break;
      }
      // Stops at the first refused event and hands its status to the caller.
      if (!st) return st;
    }
    return {};
  }

 private:
  // The defaults let each callback name only the values it carries. Recording itself always
  // reports success, so a fold into a tape is not stopped from here.
  Status Add(Op op, std::int64_t n = 0, std::uint64_t u = 0, double f = 0, BaseType t = BaseType::AnyType,
             std::string s = {}) {
    evs_.push_back(Ev{op, n, u, f, t, std::move(s)});
    return {};
  }
  std::vector<Ev> evs_;
};

// Runs the same records through the same loop as BM_UnfoldRecords, with the tape in place of the
// parser. The difference between the two is roughly what parsing costs.
void BM_UnfoldRecordTape(benchmark::State& state) {
  std::vector<Tape> tapes(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    auto it = NewIterator(tapes[i]);
    // Recording happens before any timing, and each tape holds the events of exactly one record,
    // matching out[i] below.
    if (!it || !it->Fold(TypicalRecord(i))) std::abort();
  }
  Unfolder u;
  std::vector<Stored> out(kRecords);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // As in BM_UnfoldRecords, each record starts empty, and clearing it is neither timed nor
    // counted.
    for (auto& s : out) s = Stored{};
    state.ResumeTiming();
    const std::uint64_t before = bench::Allocations();
    for (std::size_t i = 0; i < kRecords; ++i) {
      if (!u.SetTarget(&out[i]) || !tapes[i].Replay(u)) state.SkipWithError("unfold failed");
      u.Reset();
    }
    allocs += bench::Allocations() - before;
  }
  PerItem(state, allocs, kRecords, "record");
}
BENCHMARK(BM_UnfoldRecordTape);

}  // namespace
