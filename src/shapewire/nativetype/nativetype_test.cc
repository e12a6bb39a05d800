/*
 * Checks how values are turned into a stream of visitor events, mostly by comparing the whole
 * stream as one text. Helper functions fold a value through a new iterator into a recorder or a
 * JSON writer and return either the output or the error text, so one string comparison covers
 * success and failure. Small records declare their members through a static Fields() list, and the
 * tag given to Wire picks key, omission and inlining. Later tests cover user fold functions, which
 * replace the built-in events, and then the tag parser, symbol cache, type descriptions and error
 * values.
 */
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <optional>
#include <unordered_map>

#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/visitors/recorder.h"

namespace shapewire::nativetype {
namespace {

using base::Field;
using visitors::ExtRecorder;
using visitors::Recorder;

// A declared map over the structural map of dynamic values, the shape of the
// event field map.
struct MapStr : base::ValueMap {
  using base::ValueMap::ValueMap;
};

// A declared map that holds its entries behind a handle.
class SharedMap {
 public:
  // The handle starts out on an empty map, so map() can dereference m_ from the start.
  SharedMap() : m_(base::ValueMap::Share({})) {}
  const base::ValueMap& map() const { return *m_; }
  base::ValueMap& map() { return m_.Mutable(); }

 private:
  base::Ref<base::ValueMap> m_;
};

}  // namespace

// The unnamed namespace is closed around this specialization because a template may only be
// specialized in a namespace that encloses it. View hands out a reference into the SharedMap, so
// the argument must outlive its use.
template <>
struct TwinTraits<SharedMap> {
  using Twin = base::ValueMap;
  static const Twin& View(const SharedMap& m) { return m.map(); }
};

namespace {

// Folds v with a fresh iterator; returns the events or the error text.
// Borrowed and owned texts record alike: dynamic values lend their bytes.
template <class V, class... Opts>
std::string Events(const V& v, Opts... opts) {
  ExtRecorder rec({.merge_refs = true, .fail_at = std::nullopt});
  auto it = NewIterator(rec, opts...);
  // Failure to build the iterator gets its own prefix, so a test can tell it from a failure of the
  // fold.
  if (!it) return "build error: " + it.error().Text();
  auto st = it->Fold(v);
  std::string s = rec.Joined();
  // Events recorded before a failure stay in the result, followed by the error. The space is added
  // only when there are such events, so a text that starts with "error:" shows that nothing was
  // emitted, which BuildErrors relies on.
  if (!st) s += (s.empty() ? "" : " ") + std::string("error: ") + st.error().Text();
  return s;
}

// The events through a visitor without the typed events (Recorder).
template <class V, class... Opts>
std::string BasicEvents(const V& v, Opts... opts) {
  Recorder rec({.merge_refs = true, .fail_at = std::nullopt});
  auto it = NewIterator(rec, opts...);
  auto st = it->Fold(v);
  std::string s = rec.Joined();
  if (!st) s += " error: " + st.error().Text();
  return s;
}

template <class V, class... Opts>
std::string Json(const V& v, Opts... opts) {
  std::string out;
  StringSink sink(out);
  json::Visitor w(sink);
  auto it = NewIterator(w, opts...);
  if (!it) return "build error: " + it.error().Text();
  auto st = it->Fold(v);
  // Partial output is dropped on an error, unlike in Events, so a JSON failure is compared by its
  // error text alone.
  if (!st) return "error: " + st.error().Text();
  return out;
}

// Four untagged fields, all of which take part, so the object can announce its exact length. Keys
// are the lower-cased names: "Timestamp" becomes "timestamp".
struct Entry {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  MapStr meta;
  MapStr fields;
  static constexpr auto Fields() {
    return std::tuple{Field("Timestamp", &Entry::timestamp), Field("Flags", &Entry::flags),
                      Field("Meta", &Entry::meta), Field("Fields", &Entry::fields)};
  }
};

TEST(FoldRecord, StoredEntry) {
  Entry e;
  // Too large for a double to hold exactly (above 2^53), so a detour through floating point would
  // change the digits in the expected text.
  e.timestamp = 1700000000123456789;
  e.flags = 3;
  e.meta.emplace("pipeline", "p1");
  e.fields.emplace("message", "hello <world>");
  // The largest 64-bit unsigned value; it would not survive a conversion to std::int64_t.
  e.fields.emplace("big", base::Value(std::uint64_t{18446744073709551615u}));
  e.fields.emplace("n", base::Value(std::int64_t{-5}));
  base::ValueMap nested;
  nested.emplace("list", base::Value::List({1.5, nullptr, true, ""}));
  e.fields.emplace("host", base::Value(std::move(nested)));
  // Entries of fields come out in key order (big, host, message, n), not in the order of insertion
  // above, and the angle brackets are written as escapes.
  EXPECT_EQ(Json(e),
            R"({"timestamp":1700000000123456789,"flags":3,"meta":{"pipeline":"p1"},)"
            R"("fields":{"big":18446744073709551615,"host":{"list":[1.5,null,true,""]},)"
            R"("message":"hello \u003cworld\u003e","n":-5}})");
  // A record without omit-empty or inline fields announces its exact count.
  EXPECT_EQ(Events(Entry{}),
            "ObjectStart(4,AnyType) Key(timestamp) Int64(0) Key(flags) Uint8(0) Key(meta) ObjectStart(0,AnyType) "
            "ObjectFinished Key(fields) ObjectStart(0,AnyType) ObjectFinished ObjectFinished");
}

struct Doc {
  std::string key;
  std::string name;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  base::ValueMap fields;
  std::string internal;
  // The part of a tag before the first comma renames the key, and an empty one keeps the
  // lower-cased name: Count goes out as n and Name as name. The "-" on Internal keeps that member
  // out of the output.
  static constexpr auto Fields() {
    return std::tuple{Field("Key", &Doc::key).Wire("_key"), Field("Name", &Doc::name).Wire(",omitempty"),
                      Field("Count", &Doc::count).Wire("n,omitempty"),
                      Field("Tags", &Doc::tags).Wire("tags,omitempty"), Field("Fields", &Doc::fields).Wire(",inline"),
                      Field("Internal", &Doc::internal).Wire("-")};
  }
};

TEST(FoldRecord, RenamedKeyInlineMapAndOmitEmpty) {
  Doc d;
  d.key = "k1";
  d.fields.emplace("a", 1);
  d.fields.emplace("b", "x");
  d.internal = "secret";
  // Name and tags are empty and vanish, while n stays although it is 0 and tagged omitempty: a
  // zero number does not count as empty. The entries of the inline map join the outer object
  // without a "fields" key.
  EXPECT_EQ(Json(d), R"({"_key":"k1","n":0,"a":1,"b":"x"})");
  d.name = "nm";
  d.tags = {"t1", "t2"};
  EXPECT_EQ(Json(d), R"({"_key":"k1","name":"nm","n":0,"tags":["t1","t2"],"a":1,"b":"x"})");
  // Omit-empty and inline fields make the length unknown.
  EXPECT_EQ(Events(Doc{}), "ObjectStart(-1,AnyType) Key(_key) String() Key(n) Int64(0) ObjectFinished");
}

// Holds as fields many of the kinds that ValueRouteAndTypeRoute also folds directly, because the
// events can differ: a byte vector gives Bytes at the top and Uint8Array as a field. The two maps
// of Int differ as well: ObjectOf yields one IntObject event, std::map a generic object with Int
// values.
struct Kinds {
  std::vector<std::uint8_t> bytes{1, 2};
  Int i = 1;
  std::int64_t i64 = 2;
  Uint u = 3;
  std::uint64_t u64 = 4;
  std::uint8_t u8 = 5;
  std::vector<Int> ints{6};
  ObjectOf<Int> imap{{"k", 7}};
  std::map<std::string, Int> plain_imap{{"k", 8}};
  static constexpr auto Fields() {
    return std::tuple{Field("Bytes", &Kinds::bytes), Field("I", &Kinds::i),
                      Field("I64", &Kinds::i64), Field("U", &Kinds::u),
                      Field("U64", &Kinds::u64), Field("U8", &Kinds::u8),
                      Field("Ints", &Kinds::ints), Field("Imap", &Kinds::imap),
                      Field("PlainImap", &Kinds::plain_imap)};
  }
};

TEST(FoldRoutes, ValueRouteAndTypeRoute) {
  // Value route.
  EXPECT_EQ(Events(std::vector<std::uint8_t>{1, 2}), "Bytes[1 2]");
  // A lone Int is reported as Int64, while a lone Uint keeps its own Uint event.
  EXPECT_EQ(Events(Int{1}), "Int64(1)");
  EXPECT_EQ(Events(Uint{1}), "Uint(1)");
  EXPECT_EQ(Events(std::uint8_t{1}), "Uint8(1)");
  EXPECT_EQ(Events(std::int16_t{-1}), "Int16(-1)");
  EXPECT_EQ(Events(1.5f), "Float32(1.5)");
  EXPECT_EQ(Events(nullptr), "Nil");
  EXPECT_EQ(Events(base::Value()), "Nil");
  EXPECT_EQ(Events(std::vector<Int>{1, 2}), "IntArray[1 2]");
  EXPECT_EQ(Events(ObjectOf<std::string>{{"a", "b"}}), "StringObject{a:b}");
  EXPECT_EQ(Events(MapStr{{"a", 1}}), "ObjectStart(1,AnyType) Key(a) Int64(1) ObjectFinished");
  // SharedMap is no map itself; it folds as one through the View of its TwinTraits.
  SharedMap sm;
  sm.map().emplace("u", base::Value(std::uint64_t{9}));
  EXPECT_EQ(Events(sm), "ObjectStart(1,AnyType) Key(u) Uint64(9) ObjectFinished");
  // Type route: record fields.
  EXPECT_EQ(Events(Kinds{}),
            "ObjectStart(9,AnyType) Key(bytes) Uint8Array[1 2] Key(i) Int64(1) Key(i64) Int64(2) Key(u) Uint(3) "
            "Key(u64) Uint64(4) Key(u8) Uint8(5) Key(ints) IntArray[6] Key(imap) IntObject{k:7} "
            "Key(plainimap) ObjectStart(1,AnyType) Key(k) Int(8) ObjectFinished ObjectFinished");
}

// An object whose text is optional, so that tests can cover an object with no text to offer.
class TextObject final : public base::Object {
 public:
  explicit TextObject(std::optional<std::string> text) : text_(std::move(text)) {}
  std::string TypeName() const override { return "text"; }
  std::optional<std::string> Text() const override { return text_; }

 private:
  std::optional<std::string> text_;
};

// A record holding dynamic values on both routes: a field (type route) and
// an inline map of them (value route).
struct Holder {
  base::Value dyn;
  base::ValueMap fields;
  static constexpr auto Fields() {
    return std::tuple{Field("Dyn", &Holder::dyn), Field("Fields", &Holder::fields).Wire(",inline")};
  }
};

// The value route of dynamic values without fold functions skips the
// look-up per value; its events must be those of the general route.
TEST(FoldRoutes, DirectValueRouteMatchesTheGeneralOne) {
  // Nests an empty list and an empty map inside a list, and maps three levels deep, so both routes
  // have to recurse through containers of either kind.
  const base::Value nested(base::ValueMap{
      {"list", base::Value::List({1.5, nullptr, true, base::Value::List({}), base::Value::Map()})},
      {"deep", base::ValueMap{{"a", base::ValueMap{{"b", base::Value::List({"x", std::int64_t{-7}})}}}}},
  });
  // Includes boundary values: the smallest std::int64_t, spelled as a difference because its
  // magnitude does not fit the type; an unsigned value just above 2^63, which a signed integer
  // cannot hold; negative zero; NaN; and a text with quotes, angle brackets and a byte that is not
  // valid UTF-8.
  const std::vector<base::Value> values = {
      base::Value(),
      base::Value(true),
      base::Value(std::int64_t{-9223372036854775807 - 1}),
      base::Value((std::uint64_t{1} << 63) + 5),
      base::Value(-0.0),
      base::Value(1e6),
      base::Value(100000.0),
      base::Value(std::numeric_limits<double>::quiet_NaN()),
      base::Value("a \"b\" <c> \xe2\x80\xa8 \xff"),
      base::Value::List({}),
      base::Value::Map(),
      nested,
      base::Value(base::Timestamp{1709593689123456789, -3600}),
      base::Value(std::shared_ptr<const base::Object>(std::make_shared<TextObject>("obj"))),
      base::Value(std::shared_ptr<const base::Object>(std::make_shared<TextObject>(std::nullopt))),
      base::Value(base::ValueMap{{"t", base::Timestamp{0, 0}}, {"n", nested}, {"s", "v"}}),
  };
  // Folds timestamps as integers, so the two routes are compared with a user function present as
  // well.
  const auto stamp = Folders([](const base::Timestamp* t, ExtVisitor& v) { return v.OnInt64(t->unix_nanos); });
  for (const auto& v : values) {
    // Comparing rendered texts lets NaN match itself, and if both routes fail they must fail with
    // the same error after the same events.
    const std::string general = Events(v, GeneralValueRoute());
    EXPECT_EQ(Events(v), general);
    EXPECT_EQ(BasicEvents(v), BasicEvents(v, GeneralValueRoute())) << general;
    EXPECT_EQ(Events(v, stamp), Events(v, stamp, GeneralValueRoute())) << general;
    EXPECT_EQ(Json(v), Json(v, GeneralValueRoute())) << general;
    // Puts v both in a plain field and in an inline map, so it passes through both ways a record
    // can hold a dynamic value.
    Holder h{v, {{"k", v}}};
    EXPECT_EQ(Events(h), Events(h, GeneralValueRoute())) << general;
    EXPECT_EQ(Events(std::vector<base::Value>{v, v}), Events(std::vector<base::Value>{v, v}, GeneralValueRoute()));
  }
  // The checks in the loop would also pass if both routes were wrong in the same way, so one
  // result is spelled out. It shows "deep" before "list": map entries go out in key order.
  EXPECT_EQ(Events(nested), "ObjectStart(2,AnyType) Key(deep) ObjectStart(1,AnyType) Key(a) ObjectStart(1,AnyType) "
                            "Key(b) ArrayStart(2,AnyType) String(x) Int64(-7) ArrayFinished ObjectFinished "
                            "ObjectFinished Key(list) ArrayStart(5,AnyType) Float64(1.5) Nil Bool(true) "
                            "ArrayStart(0,AnyType) ArrayFinished ObjectStart(0,AnyType) ObjectFinished "
                            "ArrayFinished ObjectFinished");
}

// A fold function for any kind a dynamic value holds in itself turns the
// direct route off: the function sees every such value, nested ones too.
TEST(FoldRoutes, FoldFunctionsForValueKindsStillApply) {
  // One entry for each kind the cases replace, plus a map. Each has its own one-letter key, so the
  // expected text shows which entry was replaced.
  const base::Value v(base::ValueMap{{"b", true}, {"i", std::int64_t{1}}, {"u", std::uint64_t{2}}, {"f", 0.5},
                                     {"s", "x"}, {"l", base::Value::List({})}, {"m", base::Value::Map()}});
  const auto mark = [](ExtVisitor& vis) { return vis.OnString("mine"); };
  struct Case {
    FoldOption opt;
    std::string want;  // the entry the function replaced
  };
  const Case cases[] = {
      {Folders([&](const bool*, ExtVisitor& vis) { return mark(vis); }), "Key(b) String(mine)"},
      {Folders([&](const std::int64_t*, ExtVisitor& vis) { return mark(vis); }), "Key(i) String(mine)"},
      {Folders([&](const std::uint64_t*, ExtVisitor& vis) { return mark(vis); }), "Key(u) String(mine)"},
      {Folders([&](const double*, ExtVisitor& vis) { return mark(vis); }), "Key(f) String(mine)"},
      {Folders([&](const std::string*, ExtVisitor& vis) { return mark(vis); }), "Key(s) String(mine)"},
      {Folders([&](const base::ValueList*, ExtVisitor& vis) { return mark(vis); }), "Key(l) String(mine)"},
  };
  for (const auto& c : cases) {
    // The outer map puts v one level down, so the function has to reach values inside nested
    // containers.
    const std::string got = Events(base::ValueMap{{"v", v}}, c.opt);
    // Only the replaced entry is searched for, as the other entries keep their normal events.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // The same check through the inline map of a record; dyn is left null and plays no part.
    Holder h{base::Value(), {{"v", v}}};
    const std::string inl = Events(h, c.opt);
    EXPECT_NE(inl.find(c.want), std::string::npos) << inl;
  }
  // A map function takes the nested map whole.
  const auto maps = Folders([&](const base::ValueMap*, ExtVisitor& vis) { return mark(vis); });
  // None of the keys inside v appears, so the function stands in for the map's start, entries and
  // finish together.
  EXPECT_EQ(Events(base::Value::List({v}), maps), "ArrayStart(1,AnyType) String(mine) ArrayFinished");
}

// The underlying type of an enum selects the event: Level folds as Int64, just as a lone Int does,
// and Small as Uint8.
enum class Level : Int { kInfo = 1 };
enum class Small : std::uint8_t { kOne = 1 };
// Inherits the constructors of std::string but is a distinct type, which has to fold as a string
// both as a value and as a map key.
struct DocType : std::string {
  using std::string::string;
};
struct NamedSeq : std::vector<Int> {
  using std::vector<Int>::vector;
};

TEST(FoldRoutes, DeclaredTypesFoldByTheirKind) {
  EXPECT_EQ(Events(Level::kInfo), "Int64(1)");
  EXPECT_EQ(Events(Small::kOne), "Uint8(1)");
  EXPECT_EQ(Events(DocType("d")), "String(d)");
  // A declared sequence goes out as its structural twin in the value route,
  // and in the generic form, never as a typed event, in the type route.
  EXPECT_EQ(Events(NamedSeq{1, 2}), "IntArray[1 2]");
  EXPECT_EQ(Events(std::vector<NamedSeq>{NamedSeq{1, 2}}),
            "ArrayStart(1,AnyType) ArrayStart(2,AnyType) Int64(1) Int64(2) ArrayFinished ArrayFinished");
  // The key type only has to be of string kind; it need not be std::string itself.
  EXPECT_EQ(Events(std::map<DocType, Int>{{DocType("k"), 1}}),
            "ObjectStart(1,AnyType) Key(k) Int(1) ObjectFinished");
  // An array of fixed size gets the generic form even at the top, where a vector of Int would
  // yield IntArray.
  EXPECT_EQ(Events(std::array<Int, 3>{1, 2, 3}),
            "ArrayStart(3,AnyType) Int64(1) Int64(2) Int64(3) ArrayFinished");
}

// A null at either level of a pointer chain gives one Nil, and a chain without a null folds as the
// value at its end.
TEST(FoldContainers, PointersSequencesMaps) {
  const std::string* null_str = nullptr;
  const std::string s = "x";
  const std::string* ps = &s;
  const std::string* const* pps = &ps;
  EXPECT_EQ(Events(null_str), "Nil");
  EXPECT_EQ(Events(pps), "String(x)");
  const std::string* const* ppnull = &null_str;
  EXPECT_EQ(Events(ppnull), "Nil");
  // An empty std::unique_ptr folds like a null pointer, and a filled std::optional like the value
  // in it.
  EXPECT_EQ(Events(std::unique_ptr<Int>()), "Nil");
  EXPECT_EQ(Events(std::optional<Int>(4)), "Int64(4)");
  EXPECT_EQ(Events(base::ValueList{}), "ArrayStart(0,AnyType) ArrayFinished");
  EXPECT_EQ(Events(base::ValueMap{}), "ObjectStart(0,AnyType) ObjectFinished");
  EXPECT_EQ(Events(std::unordered_map<std::string, Entry>{}), "ObjectStart(0,AnyType) ObjectFinished");
  // Through a visitor without typed events, typed sequences expand.
  EXPECT_EQ(BasicEvents(std::vector<bool>{true, false}),
            "ArrayStart(2,BoolType) Bool(true) Bool(false) ArrayFinished");
}

struct WithIntKeys {
  std::map<int, std::string> m;
  static constexpr auto Fields() { return std::tuple{Field("M", &WithIntKeys::m)}; }
};
// The string field in front could be folded, but the unsupported second field rejects the whole
// record before any ObjectStart.
struct WithComplex {
  std::string a = "a";
  std::complex<double> c;
  static constexpr auto Fields() { return std::tuple{Field("A", &WithComplex::a), Field("C", &WithComplex::c)}; }
};
// Inlining needs entries with keys to merge into the parent, and a string has none.
struct InlineString {
  std::string s;
  static constexpr auto Fields() { return std::tuple{Field("S", &InlineString::s).Wire(",inline")}; }
};
// The omit option does not hide the conflict: inline together with omitempty is still reported.
struct InlineOmit {
  base::ValueMap m;
  static constexpr auto Fields() { return std::tuple{Field("M", &InlineOmit::m).Wire(",inline,omitempty,omit")}; }
};

TEST(FoldErrors, BuildErrors) {
  // Reached anywhere in the type, even when empty, and every time.
  EXPECT_EQ(Events(WithIntKeys{}), "error: map requires string key");
  // The vector has no elements, so the failure can only come from its element type.
  EXPECT_EQ(Events(std::vector<WithIntKeys>{}), "error: map requires string key");
  EXPECT_EQ(Events(std::map<int, Int>{}), "error: map requires string key");
  EXPECT_EQ(Events(WithComplex{}), "error: unsupported");
  EXPECT_EQ(Events(Uintptr{}), "error: unsupported");
  EXPECT_EQ(Events(std::function<void()>{}), "error: unsupported");
  EXPECT_EQ(Events(InlineString{}), "error: require map or struct when using squash/inline");
  EXPECT_EQ(Events(InlineOmit{}), "error: inline and omitempty must not be set at the same time");
  ExtRecorder rec;
  auto it = NewIterator(rec);
  // A second fold on the same iterator must fail just as the first did, so a failed build may not
  // leave behind a folder that later passes for a good one.
  for (int i = 0; i < 2; ++i) {
    auto st = it->Fold(WithIntKeys{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrMapRequiresStringKey()));
  }
  // The type is checked before the first event, so the visitor has seen nothing, not even an
  // ObjectStart.
  EXPECT_TRUE(rec.events().empty());
}

// IsZero decides whether an omitempty field of this type is dropped: v = 0 drops it, v = 2 keeps
// it.
struct Zeroable {
  int v = 0;
  bool IsZero() const { return v == 0; }
  static constexpr auto Fields() { return std::tuple{Field("V", &Zeroable::v)}; }
};
// The member hidden has no tag but is still left out, because a field name must start with a
// letter from A to Z to take part (see IsExportedName).
struct OmitEmpty {
  std::string s;
  const std::string* ps = nullptr;
  Int n = 0;
  bool b = false;
  Zeroable z;
  base::Value dyn;
  std::array<Int, 1> arr{};
  std::string hidden = "h";
  static constexpr auto Fields() {
    return std::tuple{Field("S", &OmitEmpty::s).Wire(",omitempty"), Field("Ps", &OmitEmpty::ps).Wire(",omitempty"),
                      Field("N", &OmitEmpty::n).Wire(",omitempty"), Field("B", &OmitEmpty::b).Wire(",omitempty"),
                      Field("Z", &OmitEmpty::z).Wire(",omitempty"), Field("Dyn", &OmitEmpty::dyn).Wire(",omitempty"),
                      Field("Arr", &OmitEmpty::arr).Wire(",omitempty"), Field("hidden", &OmitEmpty::hidden)};
  }
};

TEST(FoldRecord, OmitEmpty) {
  OmitEmpty o;
  // Zero numbers, false and an array with one zero element are not empty. The empty string, the
  // null pointer, the zero Zeroable and the null dynamic value are.
  EXPECT_EQ(Json(o), R"({"n":0,"b":false,"arr":[0]})");
  const std::string empty;
  // Emptiness looks through the pointer and into the dynamic value: a pointer to an empty string
  // is dropped just like a null one.
  o.ps = &empty;
  o.dyn = base::Value("");
  EXPECT_EQ(Json(o), R"({"n":0,"b":false,"arr":[0]})");
  const std::string full = "p";
  o.s = "s";
  o.ps = &full;
  o.z.v = 2;
  o.dyn = base::Value(base::ValueMap{{"k", 1}});
  EXPECT_EQ(Json(o), R"({"s":"s","ps":"p","n":0,"b":false,"z":{"v":2},"dyn":{"k":1},"arr":[0]})");
}

// Has an inline map of its own, so inlining Inner into Outer must flatten two levels: a and m both
// end up in the outermost object.
struct Inner {
  std::string a = "1";
  base::ValueMap more{{"m", 2}};
  static constexpr auto Fields() {
    return std::tuple{Field("A", &Inner::a), Field("More", &Inner::more).Wire(",inline")};
  }
};
// Covers inlining through a record, an owning pointer and a dynamic value, with squash as another
// word for inline.
struct Outer {
  std::string first = "f";
  Inner inner;
  std::unique_ptr<Inner> maybe;
  base::Value dyn;
  static constexpr auto Fields() {
    return std::tuple{Field("First", &Outer::first), Field("Inner", &Outer::inner).Wire(",squash"),
                      Field("Maybe", &Outer::maybe).Wire(",inline"), Field("Dyn", &Outer::dyn).Wire(",inline")};
  }
};

TEST(FoldRecord, InlineFields) {
  Outer o;
  // A null pointer and a null dynamic value add nothing when inlined.
  EXPECT_EQ(Json(o), R"({"first":"f","a":"1","m":2})");
  o.maybe = std::make_unique<Inner>();
  o.maybe->a = "2";
  o.dyn = base::Value(base::ValueMap{{"d", true}});
  // Inlined keys are not checked for duplicates: a and m appear twice, in field order.
  EXPECT_EQ(Json(o), R"({"first":"f","a":"1","m":2,"a":"2","m":2,"d":true})");
  // What a dynamic value holds is known only while folding, so a non-object in an inline field is
  // an error of the value, not of the type.
  o.dyn = base::Value("text");
  EXPECT_EQ(Json(o), "error: inline object is no object");
  EXPECT_EQ(Events(Outer{}),
            "ObjectStart(-1,AnyType) Key(first) String(f) Key(a) String(1) Key(m) Int64(2) ObjectFinished");
}

// A type whose own Fold leaves its object open.
struct Unclosed {
  // Starts an object and reports success without finishing it.
  Status Fold(ExtVisitor& v) const { return v.OnObjectStart(0, BaseType::AnyType); }
};
struct WithUnclosed {
  Unclosed u;
  static constexpr auto Fields() { return std::tuple{Field("U", &WithUnclosed::u).Wire(",inline")}; }
};

TEST(FoldRecord, InlineValueMustCloseItsObject) {
  // The start sent by Unclosed does not reach the recorder, as inlined entries belong to the
  // parent object, yet starts and finishes still have to balance.
  EXPECT_EQ(Events(WithUnclosed{}), "ObjectStart(-1,AnyType) error: missing object close");
}

// Three ways for a field to stay out: a lower-case name, a tag whose key part is "-" whatever
// follows the comma, and a name that starts with an underscore.
struct Hidden {
  std::string a;
  std::string b;
  static constexpr auto Fields() {
    return std::tuple{Field("a", &Hidden::a), Field("B", &Hidden::b).Wire("-,x"), Field("_c", &Hidden::a)};
  }
};

// Excluded fields are not counted, so the announced length is an exact 0 and neither 3 nor -1.
TEST(FoldRecord, NoFieldTakesPart) { EXPECT_EQ(Events(Hidden{}), "ObjectStart(0,AnyType) ObjectFinished"); }

// The type contains itself through children, so any walk over its field and element types has to
// stop when it meets Node again.
struct Node {
  std::string name;
  std::vector<Node> children;
  static constexpr auto Fields() { return std::tuple{Field("Name", &Node::name), Field("Children", &Node::children)}; }
};

TEST(FoldRecord, RecursiveTypes) {
  Node root{"r", {Node{"a", {}}, Node{"b", {Node{"c", {}}}}}};
  EXPECT_EQ(Json(root),
            R"({"name":"r","children":[{"name":"a","children":[]},{"name":"b","children":[{"name":"c","children":[]}]}]})");
}

struct Point {
  Int x = 0;
  static constexpr auto Fields() { return std::tuple{Field("X", &Point::x)}; }
};
// Reaches Point as a value, a null pointer, a sequence element and a map value. The non-null ones
// are numbered 1 to 3, so the output shows which was folded where.
struct HoldsPoints {
  Point p{1};
  const Point* pp = nullptr;
  std::vector<Point> ps{Point{2}};
  std::map<std::string, Point> m{{"k", Point{3}}};
  static constexpr auto Fields() {
    return std::tuple{Field("P", &HoldsPoints::p), Field("Pp", &HoldsPoints::pp), Field("Ps", &HoldsPoints::ps),
                      Field("M", &HoldsPoints::m)};
  }
};

// The pointer can be null: a null Point* is handed to the function rather than turned into Nil, so
// a fold function for a record has to handle that case.
Status FoldPoint(const Point* p, ExtVisitor& v) {
  if (p == nullptr) return v.OnString("null point");
  return v.OnString("pt" + std::to_string(p->x));
}
// Sends a different event from FoldPoint, so the output shows which of the two was used.
Status FoldPointAgain(const Point* p, ExtVisitor& v) { return v.OnInt(p ? p->x : -1); }

TEST(Folders, UserFunctionsForRecords) {
  const auto opt = Folders(FoldPoint);
  EXPECT_EQ(Events(Point{5}, opt), "String(pt5)");
  const Point pt{6};
  // A function registered for Point also serves a pointer to Point.
  EXPECT_EQ(Events(&pt, opt), "String(pt6)");
  const Point* none = nullptr;
  EXPECT_EQ(Events(none, opt), "String(null point)");
  EXPECT_EQ(Events(HoldsPoints{}, opt),
            "ObjectStart(4,AnyType) Key(p) String(pt1) Key(pp) String(null point) Key(ps) ArrayStart(1,AnyType) "
            "String(pt2) ArrayFinished Key(m) ObjectStart(1,AnyType) Key(k) String(pt3) ObjectFinished "
            "ObjectFinished");
  // The later registration wins, within one option and across options.
  EXPECT_EQ(Events(Point{5}, Folders(FoldPoint, FoldPointAgain)), "Int(5)");
  EXPECT_EQ(Events(Point{5}, Folders(FoldPointAgain), Folders(FoldPoint)), "String(pt5)");
  // Without a function in it the option changes nothing, and the built-in record form is used.
  EXPECT_EQ(Events(Point{5}, Folders()), "ObjectStart(1,AnyType) Key(x) Int64(5) ObjectFinished");
}

struct Named {
  std::string s = "v";
  std::vector<std::string> seq{"a"};
  static constexpr auto Fields() { return std::tuple{Field("S", &Named::s), Field("Seq", &Named::seq)}; }
};

TEST(Folders, UserFunctionForStrings) {
  const auto opt = Folders([](const std::string* s, ExtVisitor& v) { return v.OnString("<" + *s + ">"); });
  EXPECT_EQ(Events(std::string("x"), opt), "String(<x>)");
  // The function replaces single strings, but a sequence of strings still goes out whole as
  // StringArray, and ObjectOf below as StringObject. A string inside a dynamic value is replaced
  // too.
  EXPECT_EQ(Events(Named{}, opt), "ObjectStart(2,AnyType) Key(s) String(<v>) Key(seq) StringArray[a] ObjectFinished");
  EXPECT_EQ(Events(base::ValueMap{{"k", "w"}}, opt), "ObjectStart(1,AnyType) Key(k) String(<w>) ObjectFinished");
  EXPECT_EQ(Events(ObjectOf<std::string>{{"k", "w"}}, opt), "StringObject{k:w}");
}

TEST(Folders, TimeStamps) {
  // The 3600 does not shift the text, which is rendered in UTC: 1709593689 seconds fall on
  // 23:08:09 of the day shown. The fraction 123000000 loses its trailing zeros and becomes .123.
  const base::Value ts(base::Timestamp{1709593689123000000, 3600});
  EXPECT_EQ(Events(ts), "String(2024-03-04T23:08:09.123Z)");
  const auto opt = Folders([](const base::Timestamp* t, ExtVisitor& v) { return v.OnInt64(t->unix_nanos); });
  EXPECT_EQ(Events(ts, opt), "Int64(1709593689123000000)");
}

// Wraps Point in a record, so that a refusal happens after ObjectStart and Key have gone out.
struct Errs {
  Point p;
  static constexpr auto Fields() { return std::tuple{Field("P", &Errs::p)}; }
};

// A value held as its JSON number text, as the JSON decoders keep numbers.
class NumberText final : public base::Object {
 public:
  explicit NumberText(std::string t) : t_(std::move(t)) {}
  std::string TypeName() const override { return "test.Number"; }
  std::optional<std::string> Text() const override { return t_; }
  // Returns the same characters as Text, so the spelling of a number, such as 2.50, is kept.
  std::optional<std::string> Json() const override { return t_; }

 private:
  std::string t_;
};

TEST(Folders, NumbersHeldAsTextFoldAsNumbers) {
  base::ValueList l;
  // Covers the outcomes of parsing: 1 fits a signed integer and 2^64 - 1 only an unsigned one,
  // 1e999 is beyond the range of a double, and the 23 digits of the last fit only a rounded
  // double.
  for (const char* t : {"1", "2.50", "-0.5e3", "18446744073709551615", "1e999", "12345678901234567890123"}) {
    l.push_back(base::Value(std::shared_ptr<const base::Object>(std::make_shared<NumberText>(t))));
  }
  // Two numbers with a space between them are not one JSON number. Unquoted they would make the
  // array invalid, so they go out as a string in both modes.
  l.push_back(base::Value(std::shared_ptr<const base::Object>(std::make_shared<NumberText>("1 2"))));
  const base::Value v(std::move(l));
  // A writer for outputs takes them as written.
  std::string out;
  StringSink sink(out);
  json::Visitor w(sink);
  // Keeps 2.50 and 1e999 as spelled; without this setting the writer produces the numeric forms
  // checked further down.
  w.SetNumberText(true);
  auto it = NewIterator(w);
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Fold(v));
  EXPECT_EQ(out, R"([1,2.50,-0.5e3,18446744073709551615,1e999,12345678901234567890123,"1 2"])");
  // Any other receiver gets numbers, and texts where no number holds them.
  EXPECT_EQ(Json(v), R"([1,2.5,-500,18446744073709551615,"1e999",1.2345678901234568e+22,"1 2"])");
  EXPECT_EQ(Events(v),
            "ArrayStart(7,AnyType) Int64(1) Float64(2.5) Float64(-500) Uint64(18446744073709551615) String(1e999) "
            "Float64(1.2345678901234568e+22) String(1 2) ArrayFinished");
}

TEST(Folders, ErrorsEndTheFold) {
  const auto opt = Folders([](const Point*, ExtVisitor&) -> Status { return base::Unexpected("point refused"); });
  // The fold stops at once: no finish events are sent for the open object and array, and the
  // second element is not visited.
  EXPECT_EQ(Events(std::vector<Errs>{Errs{}, Errs{}}, opt),
            "ArrayStart(2,AnyType) ObjectStart(1,AnyType) Key(p) error: point refused");
}

TEST(Iterator, CachesFoldersPerType) {
  ExtRecorder rec;
  auto it = NewIterator(rec);
  ASSERT_TRUE(it->Fold(Entry{}));
  // The number itself is no part of the check, only that a second fold of the same type adds
  // nothing to it.
  const std::size_t n = it->CachedFolders();
  ASSERT_TRUE(it->Fold(Entry{}));
  EXPECT_EQ(it->CachedFolders(), n);
}

// ---------------------------------------------------------------------------

TEST(Tags, Parse) {
  struct Case {
    std::string tag;
    std::string name;
    bool squash, omit_empty, omit;
  };
  // A key of exactly "-" omits the field, but with a space before it the key is an ordinary name.
  // Options are trimmed yet case-sensitive, and empty or unknown ones are ignored.
  const std::vector<Case> cases = {
      {"-", "", false, false, true},
      {"-,omitempty", "", false, false, true},
      {" -", "-", false, false, false},
      {",omitempty", "", false, true, false},
      {",inline", "", true, false, false},
      {",squash", "", true, false, false},
      {"x, omitempty", "x", false, true, false},
      {"x,OmitEmpty", "x", false, false, false},
      {"name,omit", "name", false, false, true},
      {" @timestamp ", "@timestamp", false, false, false},
      {"a,,inline,unknown", "a", true, false, false},
  };
  for (const auto& c : cases) {
    const ParsedTag t = ParseTags(c.tag);
    EXPECT_EQ(t.name, c.name) << c.tag;
    EXPECT_EQ(t.opts.squash, c.squash) << c.tag;
    EXPECT_EQ(t.opts.omit_empty, c.omit_empty) << c.tag;
    EXPECT_EQ(t.opts.omit, c.omit) << c.tag;
  }
  // A tag name wins over the field name and is taken unchanged; without one the whole field name
  // is lower-cased, so ID becomes id.
  EXPECT_EQ(FieldKey("DocType", ""), "doctype");
  EXPECT_EQ(FieldKey("ID", ""), "id");
  EXPECT_EQ(FieldKey("Timestamp", "@timestamp"), "@timestamp");
  EXPECT_FALSE(IsExportedName("lower"));
  EXPECT_FALSE(IsExportedName("_x"));
  EXPECT_TRUE(IsExportedName("Upper"));
}

TEST(SymbolCache, LeastRecentlyUsedGoesFirst) {
  SymbolCache c;
  // While the cache is disabled, Get returns a reference to one reused string, so first must be
  // read before the next call to Get.
  const std::string* first = &c.Get("a");
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(c.size(), 0u);  // disabled: nothing kept

  c.Enable(2);
  // With room for two, a and b fill the cache, the second Get of a makes b the oldest, and c then
  // pushes b out.
  const std::string* a1 = &c.Get("a");
  (void)c.Get("b");
  const std::string* a2 = &c.Get("a");
  EXPECT_EQ(a1, a2);  // the stored string, not a copy
  (void)c.Get("c");
  EXPECT_EQ(c.size(), 2u);
  // The address is compared because a newly stored "a" would have the same text.
  const std::string* a3 = &c.Get("a");
  EXPECT_EQ(a1, a3);  // "b" was evicted, "a" kept
  EXPECT_EQ(c.Get("c"), "c");
}

TEST(TypeInfo, IdentityAndFacts) {
  // Each type has one description, so identity is tested by address. DocType is distinct from
  // std::string although both are of string kind.
  EXPECT_NE(&TypeOf<DocType>(), &TypeOf<std::string>());
  EXPECT_EQ(TypeOf<DocType>().kind, Kind::String);
  EXPECT_TRUE(TypeOf<DocType>().declared);
  // twin() leads from a declared type to its structural one, here the type it derives from.
  EXPECT_EQ(&TypeOf<DocType>().twin(), &TypeOf<std::string>());
  EXPECT_EQ(&TypeOf<Entry>(), &TypeOf<const Entry>());
  EXPECT_EQ(TypeOf<MapStr>().kind, Kind::Map);
  EXPECT_NE(&TypeOf<MapStr>(), &TypeOf<base::ValueMap>());
  EXPECT_EQ(&TypeOf<MapStr>().twin(), &TypeOf<base::ValueMap>());
  EXPECT_EQ(TypeOf<Int>().kind, Kind::Int);
  EXPECT_EQ(TypeOf<std::int64_t>().kind, Kind::Int64);
  EXPECT_EQ(TypeOf<Level>().kind, Kind::Int);
  EXPECT_EQ((TypeOf<std::array<Int, 3>>().length), 3u);
  EXPECT_EQ(&TypeOf<std::unique_ptr<Point>>().elem(), &TypeOf<Point>());
  // Plain int has the kind Int32, unlike Int, which has a kind of its own.
  EXPECT_EQ((TypeOf<std::map<int, Int>>().key().kind), Kind::Int32);
  const auto fields = TypeOf<Doc>().fields();
  // The list holds all six declared fields, even Internal, whose "-" tag keeps it out of the
  // folded output.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].name, "Key");
  EXPECT_EQ(fields[0].tag, "_key");
  EXPECT_EQ(&fields[4].type(), &TypeOf<base::ValueMap>());
  EXPECT_TRUE(TypeOf<Zeroable>().is_zeroer);
  EXPECT_TRUE(TypeOf<Unclosed>().folder);
  EXPECT_EQ(TypeOf<Node>().kind, Kind::Struct);
}

TEST(Errors, TextsAndIdentity) {
  // Storing addresses works only because each accessor returns a reference to an object that lives
  // on after the call.
  const std::vector<std::pair<const base::Error*, std::string>> all = {
      {&ErrNotInitialized(), "Unfolder is not initialized"},
      {&ErrUnsupported(), "unsupported"},
      {&ErrRequiresPointer(), "requires pointer"},
      {&ErrMapRequiresStringKey(), "map requires string key"},
      {&ErrSquashNeedObject(), "require map or struct when using squash/inline"},
      {&ErrInlineAndOmitEmpty(), "inline and omitempty must not be set at the same time"},
      {&ErrExpectedArray(), "expected array"},
      {&ErrExpectedObject(), "expected object"},
      {&ErrExpectedObjectKey(), "waiting for object key or object end marker"},
      {&ErrExpectedObjectValue(), "expected object value"},
      {&ErrExpectedObjectClose(), "missing object close"},
      {&ErrUnexpectedNil(), "unexpected nil value received"},
      {&ErrUnexpectedBool(), "unexpected bool value received"},
      {&ErrUnexpectedNum(), "unexpected numeric value received"},
      {&ErrUnexpectedString(), "unexpected string value received"},
      {&ErrUnexpectedArrayStart(), "unexpected array start"},
      {&ErrUnexpectedArrayEnd(), "array closed early"},
      {&ErrUnexpectedObjectStart(), "unexpected object start"},
      {&ErrUnexpectedObjectEnd(), "unexpected object close"},
  };
  // Is must hold on the diagonal alone: an error matches itself and none of the others, however
  // close their texts are.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first->Text(), all[i].second);
    // Made once, and each its own value.
    for (std::size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i].first->Is(*all[j].first), i == j) << i << " " << j;
  }
  EXPECT_TRUE(ErrUnsupported().SameAs(ErrUnsupported()));
}

}  // namespace
}  // namespace shapewire::nativetype
