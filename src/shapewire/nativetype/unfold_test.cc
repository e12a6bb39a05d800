/*
 * Checks the Unfolder, which receives parse events one at a time and writes them into a typed C++
 * target. Most tests feed JSON text through json::Parser, which drives the event methods; others
 * call those methods directly to produce sequences or sized integers that the text does not offer.
 * An Unfolder used again goes through SetTarget, the events of one value, then Reset. Later tests
 * register functions that take over the handling of a type, either by converting a value,
 * supplying a state or processing a filled buffer. The last part folds random records with each
 * writer and reads them back with the matching parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "shapewire/cborl/parser.h"
#include "shapewire/cborl/writer.h"
#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"
#include "shapewire/ubjson/parser.h"
#include "shapewire/ubjson/writer.h"

namespace shapewire::nativetype {
namespace {

using base::Field;

// Takes the Unfolder from the caller, who has already set its target, so that one carrying
// registered functions can be used as well.
Status FromJSON(Unfolder& u, std::string_view text) {
  json::Parser p(u);
  return p.Parse(text);
}

// Gives "" on success, so one EXPECT_EQ covers both outcome and message. The "target: " prefix
// tells a type refused by SetTarget from input refused while parsing. Each call has a new
// Unfolder, so a failed parse leaves nothing behind in it, but the target keeps its contents from
// one call to the next.
template <class T>
std::string UnfoldJSON(T& target, std::string_view text) {
  Unfolder u;
  if (auto st = u.SetTarget(&target); !st) return "target: " + st.error().Text();
  auto st = FromJSON(u, text);
  return st ? "" : st.error().Text();
}

TEST(Unfolder, WithoutTarget) {
  Unfolder u;
  auto st = u.OnInt64(1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotInitialized()));
  EXPECT_FALSE(u.OnArrayFinished());
  EXPECT_FALSE(u.OnKeyRef("a"));

  std::int8_t small = 0;
  ASSERT_TRUE(u.SetTarget(&small));
  ASSERT_TRUE(u.OnInt64(300));  // wraps to the width
  // 300 - 256 = 44, which fits a signed byte, so the wrapped value stays positive.
  EXPECT_EQ(small, 44);
  // One value completes a scalar target. The Unfolder then refuses events just as it did before
  // SetTarget, even without a Reset.
  EXPECT_EQ(u.OnInt64(1).error().Text(), "Unfolder is not initialized");
  u.Reset();
  EXPECT_EQ(u.OnNil().error().Text(), "Unfolder is not initialized");
}

TEST(Unfolder, Scalars) {
  double d = 0;
  EXPECT_EQ(UnfoldJSON(d, "2.5"), "");
  EXPECT_EQ(d, 2.5);
  std::uint64_t big = 0;
  // The largest uint64 does not fit int64 and is not exact as a double, so this passes only if the
  // number stays unsigned all the way.
  EXPECT_EQ(UnfoldJSON(big, "18446744073709551615"), "");
  EXPECT_EQ(big, ~std::uint64_t{0});
  Int truncated = 0;
  // The fraction is cut off toward zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(UnfoldJSON(truncated, "-7.9"), "");
  EXPECT_EQ(truncated, -7);
  std::string s = "old";
  // A null overwrites the target with its empty value instead of leaving "old" in place.
  EXPECT_EQ(UnfoldJSON(s, "null"), "");
  EXPECT_EQ(s, "");
  bool b = false;
  EXPECT_EQ(UnfoldJSON(b, "1"), "unsupported");
  // An enum is filled through its underlying integer. No check is made against the enumerators, so
  // 3 is stored although only 0 has a name.
  enum class Level : std::int32_t { kA = 0 };
  Level l = Level::kA;
  EXPECT_EQ(UnfoldJSON(l, "3"), "");
  EXPECT_EQ(static_cast<int>(l), 3);
}

TEST(Unfolder, NestedSequences) {
  std::vector<std::vector<Int>> v;
  EXPECT_EQ(UnfoldJSON(v, "[[1],[2,3]]"), "");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (std::vector<Int>{1}));
  EXPECT_EQ(v[1], (std::vector<Int>{2, 3}));
  EXPECT_EQ(UnfoldJSON(v, "{}"), "expected array");
  EXPECT_EQ(UnfoldJSON(v, R"([{"a":1}])"), "expected array");
  // A null element still takes its place in the sequence, as a zero, so the 3 stays at index 2.
  EXPECT_EQ(UnfoldJSON(v, R"([[1,null,3]])"), "");
  EXPECT_EQ(v[0], (std::vector<Int>{1, 0, 3}));
}

// Nesting must not be bounded by a small fixed depth, and dynamic values must keep their kinds and
// an empty key.
TEST(Unfolder, DeepDynamicValues) {
  base::Value v;
  std::string text = std::string(40, '[') + "1" + std::string(40, ']');
  EXPECT_EQ(UnfoldJSON(v, text), "");
  const base::Value* p = &v;
  // Each round steps into the only element of the current list, so after 40 rounds p stands on the
  // innermost integer.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(p->IsList());
    ASSERT_EQ(p->AsList().size(), 1u);
    p = &p->AsList()[0];
  }
  EXPECT_EQ(*p, base::Value(std::int64_t{1}));
  base::Value m;
  EXPECT_EQ(UnfoldJSON(m, R"({"a":{"b":[true,null,"x"]},"c":-1,"":"e"})"), "");
  base::ValueMap want{{"a", base::ValueMap{{"b", base::Value::List({true, nullptr, "x"})}}},
                      {"c", base::Value(std::int64_t{-1})},
                      {"", "e"}};
  EXPECT_EQ(m, base::Value(want));
}

// Without a Wire name, a field is matched by its name in lower case, so "A" is read from key "a".
// The "-" and "omit" options both take a field out of unfolding, even where "also" names a key.
struct AB {
  Int a = 0;
  Int b = 0;
  std::string skipped = "keep";
  std::string also = "keep";
  static constexpr auto Fields() {
    return std::tuple{Field("A", &AB::a), Field("B", &AB::b), Field("Skipped", &AB::skipped).Wire("-"),
                      Field("Also", &AB::also).Wire("also,omit")};
  }
};

TEST(Unfolder, UnknownKeysAreSkippedWithTheirValues) {
  AB ab;
  // The skipped "x" holds an object with an "a" of its own; that 2 must not reach ab.a. Key "A"
  // does not match either, since matching respects case, so ab.a ends as 1 and not 2 or 9.
  EXPECT_EQ(UnfoldJSON(ab, R"({"a":1,"x":[1,{"a":2,"k":[[]]}],"A":9,"skipped":"no","also":"no","y":null,"b":2})"),
            "");
  EXPECT_EQ(ab.a, 1);
  EXPECT_EQ(ab.b, 2);
  EXPECT_EQ(ab.skipped, "keep");
  EXPECT_EQ(ab.also, "keep");
  EXPECT_EQ(UnfoldJSON(ab, "[1]"), "expected object");
  // The parser raises this one. Counting from zero, byte 7 is the 2 that stands where a key is
  // due.
  EXPECT_EQ(UnfoldJSON(ab, R"({"a":1,2})"), "expected JSON object field name at byte 7");

  // Directly through events: what does not fit a skipped value is refused.
  Unfolder u;
  ASSERT_TRUE(u.SetTarget(&ab));
  ASSERT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
  ASSERT_TRUE(u.OnKey("x"));
  ASSERT_TRUE(u.OnArrayStart(-1, BaseType::AnyType));
  // A refused event leaves the skipping state as it was, which is why the array can still be
  // closed below.
  EXPECT_EQ(u.OnObjectFinished().error().Text(), "unsupported");
  EXPECT_EQ(u.OnKey("k").error().Text(), "unsupported");
  ASSERT_TRUE(u.OnArrayFinished());
  // The skipped value is complete, so the record is waiting for a key again and a bare value is
  // out of order.
  EXPECT_EQ(u.OnInt64(1).error().Text(), "waiting for object key or object end marker");
}

struct Inner {
  std::string name;
  static constexpr auto Fields() { return std::tuple{Field("Name", &Inner::name)}; }
};
// The inline option lifts the fields of Inner into the parent, so "name" is read beside "id" with
// no enclosing "inner" object.
struct WithInline {
  Int id = 0;
  Inner inner;
  static constexpr auto Fields() {
    return std::tuple{Field("ID", &WithInline::id), Field("Inner", &WithInline::inner).Wire(",inline")};
  }
};
// A ValueMap marked inline is refused by SetTarget, before any input is read.
struct InlineMap {
  base::ValueMap m;
  static constexpr auto Fields() { return std::tuple{Field("M", &InlineMap::m).Wire(",inline")}; }
};
// Its own field and the one lifted from Inner both claim the key "name". The squash option lifts
// fields as inline does.
struct Duplicate {
  std::string name;
  Inner inner;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &Duplicate::name), Field("Inner", &Duplicate::inner).Wire(",squash")};
  }
};

TEST(Unfolder, RecordsInlineAndBuildErrors) {
  WithInline w;
  EXPECT_EQ(UnfoldJSON(w, R"({"id":3,"name":"n"})"), "");
  EXPECT_EQ(w.id, 3);
  EXPECT_EQ(w.inner.name, "n");
  InlineMap im;
  EXPECT_EQ(UnfoldJSON(im, "{}"), "target: require map or struct when using squash/inline");
  Duplicate d;
  EXPECT_EQ(UnfoldJSON(d, "{}"), "target: duplicate field name name");
}

struct Item {
  Int x = 0;
  Int y = 0;
  static constexpr auto Fields() { return std::tuple{Field("X", &Item::x), Field("Y", &Item::y)}; }
};

// Elements already in the vector are written in place, so a key absent from the input leaves the
// old member value. A caller who needs clean elements must clear the vector first.
TEST(Unfolder, SequencesReuseTheirElements) {
  std::vector<Item> items(5, Item{7, 8});
  EXPECT_EQ(UnfoldJSON(items, R"([{"x":1},{"y":2}])"), "");
  // The five old elements are cut to the two that the input holds.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].x, 1);
  // Left over from the initial Item{7, 8}, since the first object sets x only.
  EXPECT_EQ(items[0].y, 8);
  EXPECT_EQ(items[1].x, 7);
  EXPECT_EQ(items[1].y, 2);
  std::vector<Item> none;
  EXPECT_EQ(UnfoldJSON(none, "[]"), "");
  EXPECT_TRUE(none.empty());
}

struct Ptrs {
  std::unique_ptr<Int> p = std::make_unique<Int>(5);
  std::optional<std::string> o;
  std::map<std::string, std::vector<Int>> m;
  static constexpr auto Fields() {
    return std::tuple{Field("P", &Ptrs::p), Field("O", &Ptrs::o), Field("M", &Ptrs::m)};
  }
};

TEST(Unfolder, PointersAndMaps) {
  Ptrs p;
  const Int* old = p.p.get();
  EXPECT_EQ(UnfoldJSON(p, R"({"p":6,"o":"s","m":{"a":[1,2],"b":null}})"), "");
  ASSERT_TRUE(p.p);
  // The former pointee belonged to the unique_ptr that was refilled, so old is compared here but
  // never read through.
  EXPECT_NE(p.p.get(), old);  // a fresh pointee
  EXPECT_EQ(*p.p, 6);
  EXPECT_EQ(p.o, "s");
  EXPECT_EQ(p.m["a"], (std::vector<Int>{1, 2}));
  // A null map value still creates its key, with an empty vector; at() would throw if the key were
  // absent.
  EXPECT_TRUE(p.m.at("b").empty());
  EXPECT_EQ(UnfoldJSON(p, R"({"p":null})"), "");
  EXPECT_FALSE(p.p);
  std::map<std::string, Int> m;
  Unfolder u;
  ASSERT_TRUE(u.SetTarget(&m));
  ASSERT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
  ASSERT_TRUE(u.OnKey("k"));
  // A second key may not follow until the first has received its value.
  EXPECT_EQ(u.OnKey("j").error().Text(), "expected object value");
}


// Has no Fields(), so the test below fills it through a registered function.
struct Stamp {
  std::int64_t ns = 0;
};
// Holds Stamp and std::string both as direct fields and as sequence elements, because registered
// functions do not apply equally in those places.
struct Stamped {
  Stamp at;
  std::string name;
  std::vector<std::string> tags;
  std::vector<Stamp> history;
  static constexpr auto Fields() {
    return std::tuple{Field("At", &Stamped::at), Field("Name", &Stamped::name), Field("Tags", &Stamped::tags),
                      Field("History", &Stamped::history)};
  }
};

TEST(Unfolders, PrimitiveUserFunctions) {
  // The pointer parameter selects the target type a function handles; the second parameter is the
  // type the incoming value is converted to before the call.
  auto u = Unfolder::New({Unfolders(
      [](Stamp* t, std::int64_t v) -> Status {
        if (v < 0) return base::Unexpected("negative time");
        t->ns = v;
        return {};
      },
      [](std::string* s, std::string v) -> Status {
        *s = "<" + v + ">";
        return {};
      })});
  ASSERT_TRUE(u);
  Stamped st;
  ASSERT_TRUE((*u)->SetTarget(&st));
  ASSERT_TRUE(FromJSON(**u, R"({"at":5,"name":"n","tags":["t"],"history":[1,2.9]})"));
  EXPECT_EQ(st.at.ns, 5);
  EXPECT_EQ(st.name, "<n>");                           // a field of a registered type
  EXPECT_EQ(st.tags, (std::vector<std::string>{"t"}));  // elements of a common sequence are not
  ASSERT_EQ(st.history.size(), 2u);
  EXPECT_EQ(st.history[1].ns, 2);  // converted to the function's value type
  (*u)->Reset();

  std::string top;
  ASSERT_TRUE((*u)->SetTarget(&top));  // a common top-level target is not
  ASSERT_TRUE(FromJSON(**u, R"("x")"));
  EXPECT_EQ(top, "x");
  (*u)->Reset();

  Stamp s;
  ASSERT_TRUE((*u)->SetTarget(&s));
  // An error returned by the function reaches the caller of Parse with its text unchanged.
  EXPECT_EQ(FromJSON(**u, "-1").error().Text(), "negative time");
  (*u)->Reset();
  ASSERT_TRUE((*u)->SetTarget(&s));
  // Numbers are converted to the function's int64 parameter, but a bool is not.
  EXPECT_EQ(FromJSON(**u, "true").error().Text(), "unsupported");
}


// A time stamp read from {"s":..,"ns":..} by a state of its own.
struct Clock {
  std::int64_t s = 0, ns = 0;
};
// Remembers the last key until its integer arrives, then writes straight into the Clock. It does
// not own the Clock, which must outlive the state. Integers do not end the state; only the end of
// the object does.
class ClockState final : public BaseUnfoldState {
 public:
  explicit ClockState(Clock* c) : c_(c) {}
  // Nothing to do, but the override is needed: the base class answers an object start with an
  // error.
  Status OnObjectStart(UnfoldCtx&, std::int64_t, BaseType) override { return {}; }
  Status OnKey(UnfoldCtx&, const std::string& k) override {
    key_ = k;
    return {};
  }
  // Every key other than "s" is stored in ns.
  Status OnInt(UnfoldCtx&, std::int64_t v) override {
    (key_ == "s" ? c_->s : c_->ns) = v;
    return {};
  }
  // Accepts both integer events, so the state does not depend on which one a parser sends for a
  // non-negative number.
  Status OnUint(UnfoldCtx& ctx, std::uint64_t v) override { return OnInt(ctx, static_cast<std::int64_t>(v)); }
  Status OnObjectFinished(UnfoldCtx& ctx) override {
    // Hands control back to the enclosing record. Without it, the record's next key would arrive
    // here.
    ctx.Done();
    return {};
  }

 private:
  Clock* c_;
  std::string key_;
};

struct Timed {
  Clock at;
  Int after = 0;
  static constexpr auto Fields() { return std::tuple{Field("At", &Timed::at), Field("After", &Timed::after)}; }
};

// Records every event it gets as text; ends itself on a scalar.
class Probe final : public BaseUnfoldState {
 public:
  explicit Probe(std::string* log) : log_(log) {}
  // The int and uint labels differ so that the log shows which handler a sized event was widened
  // to.
  Status OnInt(UnfoldCtx& ctx, std::int64_t v) override { return Note(ctx, "int " + std::to_string(v)); }
  Status OnUint(UnfoldCtx& ctx, std::uint64_t v) override { return Note(ctx, "uint " + std::to_string(v)); }
  Status OnFloat(UnfoldCtx& ctx, double v) override { return Note(ctx, "float " + base::FormatFloat(v)); }
  Status OnString(UnfoldCtx& ctx, const std::string& v) override { return Note(ctx, "string " + v); }

 private:
  Status Note(UnfoldCtx& ctx, std::string s) {
    *log_ += s + ";";
    ctx.Done();
    return {};
  }
  std::string* log_;
};

struct Probed {
  std::string log;
};

// Supplies its own state.
struct SelfUnfolding {
  std::string log;
  // Found without any registration, so a plain Unfolder is enough. The state keeps a pointer to
  // log, so this object must stay where it is while it is being filled.
  std::shared_ptr<UnfoldState> Expand() { return std::make_shared<Probe>(&log); }
};

TEST(Unfolders, StateFunctions) {
  auto u = Unfolder::New({Unfolders([](Clock* c) -> std::shared_ptr<UnfoldState> {
    return std::make_shared<ClockState>(c);
  })});
  ASSERT_TRUE(u);
  Timed t;
  ASSERT_TRUE((*u)->SetTarget(&t));
  ASSERT_TRUE(FromJSON(**u, R"({"at":{"s":3,"ns":4},"after":9})"));
  EXPECT_EQ(t.at.s, 3);
  EXPECT_EQ(t.at.ns, 4);
  EXPECT_EQ(t.after, 9);  // the record took the next key after the state's Done

  auto p = Unfolder::New({Unfolders(
      [](Probed* p) -> std::shared_ptr<UnfoldState> { return std::make_shared<Probe>(&p->log); })});
  Probed pr;
  // Each entry sends one narrow or by-reference event, and together they reach the four handlers
  // Probe overrides.
  for (auto feed : std::vector<std::function<Status(Unfolder&)>>{
           [](Unfolder& x) { return x.OnInt8(-3); }, [](Unfolder& x) { return x.OnByte(7); },
           [](Unfolder& x) { return x.OnFloat32(3.5f); }, [](Unfolder& x) { return x.OnStringRef("s"); }}) {
    ASSERT_TRUE((*p)->SetTarget(&pr));
    ASSERT_TRUE(feed(**p));
    EXPECT_EQ((*p)->OnNil().error().Text(), "Unfolder is not initialized");  // Done popped the state
    (*p)->Reset();
  }
  // pr serves all four rounds and the log is only appended to, so it lists the events in feeding
  // order.
  EXPECT_EQ(pr.log, "int -3;uint 7;float 3.5;string s;");
  ASSERT_TRUE((*p)->SetTarget(&pr));
  // Probe does not override these handlers, so the base class answers. An error does not pop the
  // state, and each later event still reaches it.
  EXPECT_EQ((*p)->OnObjectStart(-1, BaseType::AnyType).error().Text(), "unexpected object start");
  EXPECT_EQ((*p)->OnKey("k").error().Text(), "unexpected string value received");
  EXPECT_EQ((*p)->OnBool(true).error().Text(), "unexpected bool value received");
  (*p)->Reset();

  SelfUnfolding self;
  Unfolder plain;
  ASSERT_TRUE(plain.SetTarget(&self));
  ASSERT_TRUE(plain.OnUint64(1));
  EXPECT_EQ(self.log, "uint 1;");

  auto none = Unfolder::New({Unfolders([](Probed*) -> std::shared_ptr<UnfoldState> { return nullptr; })});
  // A function that returns no state goes unreported here; the error comes with the first event.
  ASSERT_TRUE((*none)->SetTarget(&pr));
  EXPECT_EQ((*none)->OnInt(1).error().Text(), "no unfold state returned");
}

TEST(Unfolders, ContPushDone) {
  Unfolder u;
  std::string log;
  // Measured instead of assumed, because the stack has a bottom entry that is never removed.
  const std::size_t base = u.Depth();
  u.Push(std::make_shared<Probe>(&log));
  EXPECT_EQ(u.Depth(), base + 1);
  // Cont replaces the top state where Push adds one, so the depth stays the same and the first
  // probe never gets an event.
  u.Cont(std::make_shared<Probe>(&log));
  EXPECT_EQ(u.Depth(), base + 1);
  ASSERT_TRUE(u.OnInt(1));  // the state ends itself
  EXPECT_EQ(u.Depth(), base);
  u.Done();  // never below the bottom entry
  EXPECT_EQ(u.Depth(), base);
  EXPECT_EQ(log, "int 1;");
}


struct Celsius {
  double c = 0;
};
struct Weather {
  Celsius temp;
  std::string place;
  static constexpr auto Fields() { return std::tuple{Field("Temp", &Weather::temp), Field("Place", &Weather::place)}; }
};

TEST(Unfolders, ProcessingFunctions) {
  using Process = std::function<Status(Celsius*, std::vector<double>&)>;
  // The returned pair is a buffer for the input and a function that runs once the buffer is
  // filled. The buffer's type decides what input is accepted, so an object is refused with
  // "expected array". Each call makes a new vector, which keeps readings of one target out of the
  // next.
  auto u = Unfolder::New({Unfolders([](Celsius*) {
    // The input holds readings in Fahrenheit; the target keeps their mean.
    Process process = [](Celsius* t, std::vector<double>& f) -> Status {
      // Keeps the mean below from dividing by zero; the text surfaces as the parse error.
      if (f.empty()) return base::Unexpected("no readings");
      double sum = 0;
      for (double x : f) sum += x;
      // For 212 and 32 the mean is 122, and (122 - 32) * 5 / 9 = 50.
      t->c = (sum / static_cast<double>(f.size()) - 32) * 5 / 9;
      return {};
    };
    return std::pair{std::make_shared<std::vector<double>>(), process};
  })});
  ASSERT_TRUE(u);
  Weather w;
  ASSERT_TRUE((*u)->SetTarget(&w));
  ASSERT_TRUE(FromJSON(**u, R"({"temp":[212,32],"place":"x"})"));
  EXPECT_DOUBLE_EQ(w.temp.c, 50);
  EXPECT_EQ(w.place, "x");
  (*u)->Reset();
  Celsius c;
  ASSERT_TRUE((*u)->SetTarget(&c));
  EXPECT_EQ(FromJSON(**u, "[]").error().Text(), "no readings");
  (*u)->Reset();
  ASSERT_TRUE((*u)->SetTarget(&c));
  EXPECT_EQ(FromJSON(**u, "{}").error().Text(), "expected array");
}

// The stored-event record, round-tripped through each codec.
struct Entry {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  base::ValueMap meta;
  base::ValueMap fields;
  static constexpr auto Fields() {
    return std::tuple{Field("Timestamp", &Entry::timestamp), Field("Flags", &Entry::flags),
                      Field("Meta", &Entry::meta), Field("Fields", &Entry::fields)};
  }
};

// Number kinds that the encodings do not keep apart compare by value: JSON
// has one number type, CBOR one for non-negative integers.
bool SameValue(const base::Value& a, const base::Value& b, bool json) {
  // Brings signed and unsigned integers to one type that keeps the sign, so int64 5 equals uint64
  // 5 but int64 -1 does not equal the largest uint64.
  const auto num = [](const base::Value& v, long double& out) {
    if (auto* i = v.IfInt()) return out = static_cast<long double>(*i), true;
    if (auto* u = v.IfUint()) return out = static_cast<long double>(*u), true;
    return false;
  };
  long double x, y;
  if (num(a, x) && num(b, y)) return x == y && (a.IfUint() ? *a.IfUint() == static_cast<std::uint64_t>(y) || y < 0 : true);
  // In JSON a float without a fraction may come back as an integer, so a mixed pair is compared as
  // doubles. A side that is no number becomes NAN, which equals nothing, so a float never matches
  // a string.
  if (json && (a.IfFloat() || b.IfFloat())) {
    const double fa = a.IfFloat() ? *a.IfFloat() : a.IfInt() ? static_cast<double>(*a.IfInt()) : a.IfUint() ? static_cast<double>(*a.IfUint()) : NAN;
    const double fb = b.IfFloat() ? *b.IfFloat() : b.IfInt() ? static_cast<double>(*b.IfInt()) : b.IfUint() ? static_cast<double>(*b.IfUint()) : NAN;
    return fa == fb;
  }
  // Has to follow the number cases, which accept pairs of different kinds.
  if (a.kind() != b.kind()) return false;
  if (a.IsList()) {
    const auto &la = a.AsList(), &lb = b.AsList();
    if (la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); ++i) {
      if (!SameValue(la[i], lb[i], json)) return false;
    }
    return true;
  }
  if (a.IsMap()) {
    const auto &ma = a.AsMap(), &mb = b.AsMap();
    if (ma.size() != mb.size()) return false;
    // Walks both maps in step, checking only ia against its end; the equal sizes checked above
    // keep ib in range.
    for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !SameValue(ia->second, ib->second, json)) return false;
    }
    return true;
  }
  return a == b;
}

// Lists and maps are cases 7 and up, drawn only while depth is below 3. Starting at 1, containers
// can appear at depths 1 and 2 and everything at depth 3 is a scalar, so the recursion ends.
base::Value RandomValue(std::mt19937_64& r, int depth) {
  switch (r() % (depth < 3 ? 9 : 7)) {
    case 0: return base::Value();
    case 1: return base::Value(r() % 2 == 0);
    case 2: return base::Value(static_cast<std::int64_t>(r()));
    // A third of the draws take the largest uint64, which a signed path could not hold.
    case 3: return base::Value(r() % 3 == 0 ? ~std::uint64_t{0} : r());
    case 4: {
      double d;
      // Random bits cover the whole range of exponents. Infinities and NaN are drawn again, since
      // JSON has no number for them and NaN would not equal itself.
      do {
        const std::uint64_t bits = r();
        std::memcpy(&d, &bits, sizeof(d));
      } while (!std::isfinite(d));
      return base::Value(d);
    }
    case 5: return base::Value(std::string(r() % 3 == 0 ? 0 : r() % 40, static_cast<char>('a' + r() % 26)));
    // Mixes a quote, a backslash, a line break and a two-byte UTF-8 character, so escaping has to
    // survive the trip.
    case 6: return base::Value(std::string("\"<\xc3\xa9\\\n>"));
    case 7: {
      base::ValueList l;
      for (int i = static_cast<int>(r() % 4); i > 0; --i) l.push_back(RandomValue(r, depth + 1));
      return base::Value(std::move(l));
    }
    default: {
      base::ValueMap m;
      for (int i = static_cast<int>(r() % 4); i > 0; --i) {
        // emplace ignores a key that is already present, so the map may end up smaller than the
        // drawn count.
        m.emplace(r() % 4 == 0 ? std::string() : "k" + std::to_string(r() % 100), RandomValue(r, depth + 1));
      }
      return base::Value(std::move(m));
    }
  }
}

// One Unfolder serves all 300 records, so state left over from one would show up in the next. The
// fixed seed lets a failure at a given n be repeated.
template <class Writer, class Parser>
void RoundTrip(bool json) {
  std::mt19937_64 r(42);
  Unfolder u;
  for (int n = 0; n < 300; ++n) {
    Entry in;
    in.timestamp = static_cast<std::int64_t>(r());
    in.flags = static_cast<std::uint8_t>(r());
    for (int i = static_cast<int>(r() % 5); i > 0; --i) in.meta.emplace("m" + std::to_string(i), RandomValue(r, 1));
    for (int i = static_cast<int>(r() % 8); i > 0; --i) {
      // Any non-empty fields map includes the empty key, because the countdown always reaches 1.
      in.fields.emplace(i == 1 ? std::string() : "f" + std::to_string(i), RandomValue(r, 1));
    }
    std::string bytes;
    StringSink sink(bytes);
    Writer w(sink);
    auto it = NewIterator(w);
    ASSERT_TRUE(it->Fold(in));
    Entry out;
    out.fields.emplace("stale", 1);  // a fresh record is filled key by key
    out.fields.clear();
    ASSERT_TRUE(u.SetTarget(&out));
    Parser p(u);
    auto st = p.Parse(bytes);
    ASSERT_TRUE(st) << st.error().Text();
    // Readies the shared Unfolder for the next SetTarget.
    u.Reset();
    EXPECT_EQ(out.timestamp, in.timestamp);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_TRUE(SameValue(base::Value(out.meta), base::Value(in.meta), json)) << n;
    EXPECT_TRUE(SameValue(base::Value(out.fields), base::Value(in.fields), json)) << n;
  }
}

// Only JSON passes true, which lets a float match an integer; the two binary formats must bring a
// float back as a float.
TEST(RoundTrip, StoredEntryThroughJSON) { RoundTrip<json::Visitor, json::Parser>(true); }
TEST(RoundTrip, StoredEntryThroughCBOR) { RoundTrip<cborl::Visitor, cborl::Parser>(false); }
TEST(RoundTrip, StoredEntryThroughUBJSON) { RoundTrip<ubjson::Visitor, ubjson::Parser>(false); }

}  // namespace
}  // namespace shapewire::nativetype
