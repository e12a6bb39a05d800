// The generated unfolder states: which of the 25 events each member handles
// and how it rejects the rest, the conversions, list sizing, map merging,
// nested containers under dynamic values, user functions, and documents
// written by Python's codecs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "shapewire/cborl/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/json/parser.h"
#include "shapewire/nativetype/unfold.h"
#include "shapewire/ubjson/parser.h"

namespace shapewire::nativetype {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The lowest values serve as expected results: a NaN, an infinity or a float too large for the
// signed intermediate converts to them, so kI64Min and kI32Min recur in the conversion checks
// below.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// A constant expression cannot have undefined behaviour, so these also prove
// every path defined.
static_assert(ConvertNum<Elem::Int8>(std::int64_t{300}) == 44);
// NaN has no integer value, so it becomes the lowest int64. Its bit pattern is the top bit alone,
// which read as unsigned is 2^63.
static_assert(ConvertNum<Elem::Uint64>(kNaN) == std::uint64_t{1} << 63);
// 1e19 lies between 2^63 and 2^64, beyond int64 but within uint64, and comes through exactly. The
// next line's 1e20 is past 2^64 and falls back to 2^63.
static_assert(ConvertNum<Elem::Uint64>(1e19) == 10000000000000000000u);
static_assert(ConvertNum<Elem::Uint64>(1e20) == std::uint64_t{1} << 63);
// A negative float goes through int64 first: -1.0 becomes -1, whose 64 bits are all ones. On the
// next line -1e30 is below the int64 range and gives the lowest value instead.
static_assert(ConvertNum<Elem::Uint64>(-1.0) == kU64Max);
static_assert(ConvertNum<Elem::Uint64>(-1e30) == std::uint64_t{1} << 63);
static_assert(ConvertNum<Elem::Int64>(kNaN) == kI64Min);
static_assert(ConvertNum<Elem::Int64>(-std::numeric_limits<double>::infinity()) == kI64Min);
static_assert(ConvertNum<Elem::Int32>(3e9) == kI32Min);
// The fraction is dropped before the range matters: -2147483648.9 truncates to -2147483648, which
// is the lowest int32 itself.
static_assert(ConvertNum<Elem::Int32>(-2147483648.9) == kI32Min);
// A 16-bit target uses a 32-bit intermediate. 1e10 does not fit it, so the intermediate is
// 0x80000000, and the low 16 bits of that are 0.
static_assert(ConvertNum<Elem::Int16>(1e10) == 0);
static_assert(ConvertNum<Elem::Uint8>(-2.7) == 254);
// 16777217 is 2^24 + 1, the first integer a float32 cannot hold. It lies halfway between two
// floats and rounds to the one with the even significand, 16777216.
static_assert(ConvertNum<Elem::Float32>(Int{16777217}) == 16777216.0f);
static_assert(ConvertNum<Elem::Float32>(1e300) == std::numeric_limits<float>::infinity());
// The double -3.4028235e38 is slightly beyond the largest finite float in magnitude, but nearer to
// it than to the next step, so it rounds back to that maximum and not to infinity.
static_assert(ConvertNum<Elem::Float32>(-3.4028235e38) == -std::numeric_limits<float>::max());
// This double is the midpoint between the largest float and 2^128. Ties go to the even
// significand, which here means infinity, so it marks the exact edge of overflow.
static_assert(ConvertNum<Elem::Float32>(3.4028235677973366e38) == std::numeric_limits<float>::infinity());

using Feed = std::function<Status(Unfolder&)>;

// Floats are compared by their bytes, not with ==, so that a NaN would match an identical NaN and
// a -0.0 would not pass for 0.0. Other types use their own equality.
template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else {
    return a == b;
  }
}

// A target type with no fields declared for unfolding, so a registered user function is what
// receives its value. The got member lets the rejection test see that the target was left alone.
struct Box {
  std::string got;
};

// One event through every route into element type E: a scalar target, a
// sequence element, a map value and a user function's value; all four must
// agree with want.
template <Elem E>
void Check(const char* what, const Feed& feed, const StorageOf<E>& want) {
  using T = StorageOf<E>;
  SCOPED_TRACE(std::string(what) + " into " + std::string(ElemTraits<E>::name));
  // The same unfolder serves the scalar, sequence and map routes one after another without a
  // Reset, so a route that left anything on the stacks would disturb the next one.
  Unfolder u;
  T scalar{};
  ASSERT_TRUE(u.SetTarget(&scalar));
  ASSERT_TRUE(feed(u));
  EXPECT_TRUE(Same(scalar, want));
  EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());  // the state popped itself

  SeqOf<E> list;
  ASSERT_TRUE(u.SetTarget(&list));
  // The length is announced as 1 and the element type as AnyType, so the conversion is decided by
  // the target's element type E and not by a type in the document.
  ASSERT_TRUE(u.OnArrayStart(1, BaseType::AnyType));
  ASSERT_TRUE(feed(u));
  ASSERT_TRUE(u.OnArrayFinished());
  ASSERT_EQ(list.size(), 1u);
  // The cast is needed for bool: operator[] on a std::vector<bool> returns a proxy object, and
  // Same takes two references to one real type.
  EXPECT_TRUE(Same(static_cast<T>(list[0]), want));

  MapOf<E> map;
  ASSERT_TRUE(u.SetTarget(&map));
  ASSERT_TRUE(u.OnObjectStart(1, BaseType::AnyType));
  ASSERT_TRUE(u.OnKey("k"));
  ASSERT_TRUE(feed(u));
  ASSERT_TRUE(u.OnObjectFinished());
  EXPECT_TRUE(Same(map.at("k"), want));

  // There is no user-function route for Ifc; AddMembers and UserMaker leave it out in the same
  // way.
  if constexpr (E != Elem::Ifc) {
    T seen{};
    // The function's signature selects both ends: Box* is the target type it is registered for and
    // T the type the event is converted to. The lambda writes to seen by reference, so seen must
    // outlive the events sent.
    auto user = Unfolder::New({Unfolders([&seen](Box*, T v) -> Status {
      seen = v;
      return {};
    })});
    ASSERT_TRUE(user);
    Box box;
    ASSERT_TRUE((*user)->SetTarget(&box));
    ASSERT_TRUE(feed(**user));
    EXPECT_TRUE(Same(seen, want));
  }
}

// The event text is used twice, as the trace label and as a call on u, so OnInt64(300) becomes
// u.OnInt64(300). Because E is given explicitly, want converts to the storage type; an argument
// containing a comma needs parentheses around it, since braces do not protect it from the
// preprocessor.
#define CONV(E, event, want) Check<Elem::E>(#event, [](Unfolder& u) { return u.event; }, want)

TEST(Conversions, EveryExampleThroughEveryRoute) {
  // Integers keep the low bits of the width.
  CONV(Int8, OnInt64(300), 44);
  // A byte is unsigned: 200 does not fit an int8 and keeps its eight bits, 200 - 256 = -56.
  CONV(Int8, OnByte(200), -56);
  // A negative source is sign-extended to the wider width before it is read as unsigned, so the
  // int8 -1 gives 65535 here and not 255.
  CONV(Uint16, OnInt8(-1), 65535);
  CONV(Uint64, OnInt8(-1), kU64Max);
  CONV(Uint, OnInt8(-1), kU64Max);
  CONV(Int, OnUint64(kU64Max), -1);
  CONV(Int32, OnUint32(4294967295u), -1);
  CONV(Int, OnUint32(4294967295u), 4294967295);
  // 5000000000 - 2^32 = 705032704, the low 32 bits.
  CONV(Uint32, OnUint64(5000000000u), 705032704u);
  // Floats truncate toward zero through a signed 32- or 64-bit intermediate.
  CONV(Int8, OnFloat64(-1.5), -1);
  CONV(Int8, OnFloat64(-2.7), -2);
  CONV(Uint8, OnFloat64(-2.7), 254);
  CONV(Uint8, OnFloat64(300.5), 44);
  // 300.7 and 300.5 both become 300 and then 300 - 256 = 44, which shows that the fraction is cut
  // and not rounded to 301.
  CONV(Uint8, OnFloat64(300.7), 44);
  CONV(Uint16, OnFloat32(70000.0f), 4464);
  // Int32 and Uint32 part here. 3e9 is too large for the 32-bit intermediate used for Int32, which
  // gives kI32Min, while Uint32 goes through 64 bits and keeps 3000000000.
  CONV(Int32, OnFloat64(3e9), kI32Min);
  CONV(Uint32, OnFloat64(3e9), 3000000000u);
  CONV(Uint32, OnFloat32(3.0e9f), 3000000000u);
  CONV(Int32, OnFloat64(1e10), kI32Min);
  CONV(Int16, OnFloat64(1e10), 0);
  // 1e10 fits the 64-bit intermediate, so the low 32 bits are taken from the true value:
  // 10000000000 - 2 * 2^32 = 1410065408.
  CONV(Uint32, OnFloat64(1e10), 1410065408u);
  CONV(Int64, OnFloat64(1e20), kI64Min);
  // 1e20 does not fit even the 64-bit intermediate. That becomes the lowest int64, whose low 32
  // bits are all zero.
  CONV(Uint32, OnFloat64(1e20), 0u);
  CONV(Uint64, OnFloat64(-1.0), kU64Max);
  CONV(Uint64, OnFloat64(1e19), 10000000000000000000u);
  CONV(Uint64, OnFloat64(1e20), std::uint64_t{1} << 63);
  // NaN takes the intermediate's lowest value before its low bits.
  CONV(Uint64, OnFloat64(kNaN), std::uint64_t{1} << 63);
  CONV(Uint, OnFloat64(kNaN), std::uint64_t{1} << 63);
  CONV(Int64, OnFloat64(kNaN), kI64Min);
  CONV(Int32, OnFloat64(kNaN), kI32Min);
  // Narrow targets turn NaN into 0 for this reason: the lowest value has its one set bit at the
  // top, and the low 8, 16 or 32 bits kept for Int16, Uint8 and Uint32 do not include it.
  CONV(Int16, OnFloat64(kNaN), 0);
  CONV(Uint8, OnFloat64(kNaN), 0);
  CONV(Uint32, OnFloat64(kNaN), 0u);
  CONV(Int, OnFloat64(std::numeric_limits<double>::infinity()), kI64Min);
  // Into floats: the nearest value.
  CONV(Float32, OnInt(16777217), 16777216.0f);
  // The largest uint64 is 2^64 - 1; the nearest float32 is 2^64, so the result is one above the
  // source.
  CONV(Float32, OnUint64(kU64Max), 18446744073709551616.0f);
  CONV(Float32, OnFloat64(0.1), 0.1f);
  // Widening adds no digits: the expected value is the float32 nearest 0.1 as a double, which
  // differs from the double literal 0.1.
  CONV(Float64, OnFloat32(0.1f), static_cast<double>(0.1f));
  // A null is the zero value of every member.
  CONV(Int8, OnNil(), 0);
  CONV(Float64, OnNil(), 0.0);
  CONV(Bool, OnNil(), false);
  CONV(String, OnNil(), "");
  CONV(Ifc, OnNil(), base::Value());
  // Dynamic values keep the kind base::Value has for each event.
  CONV(Ifc, OnByte(7), base::Value(std::uint64_t{7}));
  CONV(Ifc, OnUint(7), base::Value(std::uint64_t{7}));
  CONV(Ifc, OnInt32(7), base::Value(std::int64_t{7}));
  CONV(Ifc, OnFloat32(0.5f), base::Value(0.5));
  CONV(Ifc, OnStringRef("s"), base::Value("s"));
  // 2^63 + 5 is above the int64 range and not representable as a double, so a route through either
  // type would change the value.
  CONV(Ifc, OnUint64((std::uint64_t{1} << 63) + 5), base::Value((std::uint64_t{1} << 63) + 5));
  CONV(String, OnStringRef("r"), "r");
  CONV(Bool, OnBool(true), true);

  // A null replaces what a target held, a dynamic value's kind included.
  Unfolder u;
  base::Value held("x");
  std::string text = "x";
  // No Reset is needed between the two targets, because a null completes a scalar value and leaves
  // the unfolder ready for the next SetTarget.
  ASSERT_TRUE(u.SetTarget(&held));
  ASSERT_TRUE(u.OnNil());
  ASSERT_TRUE(u.SetTarget(&text));
  ASSERT_TRUE(u.OnNil());
  EXPECT_TRUE(held.IsNull());
  EXPECT_EQ(text, "");
}

#undef CONV

// ---- Which events each member handles.

template <class T>
T Sample() {
  // Values that a stray write would visibly change: neither 9 nor "before" is a payload that
  // AllEvents sends, and none of the samples is the zero value a null would store.
  if constexpr (std::is_same_v<T, base::Value>) return base::Value("before");
  else if constexpr (std::is_same_v<T, std::string>) return "before";
  else if constexpr (std::is_same_v<T, bool>) return true;
  else return static_cast<T>(9);
}

// Calls the state object directly with the unfolder as an argument, unlike the other tests, which
// go through the unfolder's own event methods. This lets the table aim an event at the state that
// is current, the child-done events included.
struct EventCase {
  Ev ev;
  std::function<Status(const EngineState&, Unfolder&)> call;
};

// One entry for each Ev value. The matrix test compares the size with kEventCount, and its
// expected rejection total depends on the same set, so a new event needs an entry here and a new
// total there.
std::vector<EventCase> AllEvents() {
  return {
      {Ev::ArrayFinished, [](const EngineState& s, Unfolder& u) { return s.OnArrayFinished(u); }},
      {Ev::ArrayStart, [](const EngineState& s, Unfolder& u) { return s.OnArrayStart(u, 2, BaseType::AnyType); }},
      {Ev::Bool, [](const EngineState& s, Unfolder& u) { return s.OnBool(u, true); }},
      {Ev::Byte, [](const EngineState& s, Unfolder& u) { return s.OnByte(u, 7); }},
      {Ev::ChildArrayDone, [](const EngineState& s, Unfolder& u) { return s.OnChildArrayDone(u); }},
      {Ev::ChildObjectDone, [](const EngineState& s, Unfolder& u) { return s.OnChildObjectDone(u); }},
      {Ev::Float32, [](const EngineState& s, Unfolder& u) { return s.OnFloat32(u, 1.5f); }},
      {Ev::Float64, [](const EngineState& s, Unfolder& u) { return s.OnFloat64(u, 2.5); }},
      {Ev::Int, [](const EngineState& s, Unfolder& u) { return s.OnInt(u, -3); }},
      {Ev::Int16, [](const EngineState& s, Unfolder& u) { return s.OnInt16(u, -4); }},
      {Ev::Int32, [](const EngineState& s, Unfolder& u) { return s.OnInt32(u, -5); }},
      {Ev::Int64, [](const EngineState& s, Unfolder& u) { return s.OnInt64(u, -6); }},
      {Ev::Int8, [](const EngineState& s, Unfolder& u) { return s.OnInt8(u, -7); }},
      {Ev::Key, [](const EngineState& s, Unfolder& u) { return s.OnKey(u, "k2"); }},
      {Ev::KeyRef, [](const EngineState& s, Unfolder& u) { return s.OnKeyRef(u, "k3"); }},
      {Ev::Nil, [](const EngineState& s, Unfolder& u) { return s.OnNil(u); }},
      {Ev::ObjectFinished, [](const EngineState& s, Unfolder& u) { return s.OnObjectFinished(u); }},
      {Ev::ObjectStart, [](const EngineState& s, Unfolder& u) { return s.OnObjectStart(u, 2, BaseType::AnyType); }},
      {Ev::String, [](const EngineState& s, Unfolder& u) { return s.OnString(u, "s"); }},
      {Ev::StringRef, [](const EngineState& s, Unfolder& u) { return s.OnStringRef(u, "r"); }},
      {Ev::Uint, [](const EngineState& s, Unfolder& u) { return s.OnUint(u, 3); }},
      {Ev::Uint16, [](const EngineState& s, Unfolder& u) { return s.OnUint16(u, 4); }},
      {Ev::Uint32, [](const EngineState& s, Unfolder& u) { return s.OnUint32(u, 5); }},
      {Ev::Uint64, [](const EngineState& s, Unfolder& u) { return s.OnUint64(u, 6); }},
      {Ev::Uint8, [](const EngineState& s, Unfolder& u) { return s.OnUint8(u, 8); }},
  };
}

// A member made current on a fresh target: how to get there, its target,
// its own predicate and the error of its base.
struct Member {
  std::string name;
  // The member's own static predicate decides which half of the matrix test a pair goes to. The
  // fixed rejection total at the end keeps a wrong predicate from passing unnoticed.
  std::function<bool(Ev)> handles;
  const base::Error* base_error;
  // Makes the member current in u over a fresh target; returns a check that
  // the target still holds what it held then.
  std::function<std::function<bool()>(Unfolder& u)> setup;
  // User members have a null setup and take another path: their function must be registered when
  // the unfolder is created, so the test builds the unfolder with UserMaker instead of preparing
  // an existing one.
  bool user = false;
};

template <class T>
struct Targets {
  T scalar = Sample<T>();
  std::vector<T> list{Sample<T>()};
  ObjectOf<T> map{{"a", Sample<T>()}};
};

// Appends the states for one element type, each with the shortest event sequence that makes it
// current: six for every type and a seventh, the user state, for all but Ifc. The order of the
// entries carries no meaning; the user entries are found again by name.
template <Elem E>
void AddMembers(std::vector<Member>& out) {
  using T = StorageOf<E>;
  const std::string n(ElemTraits<E>::name);
  // Takes ownership of the raw target and copies its content. The returned check holds both, so
  // the target lives as long as the check does and the caller must keep the check while it sends
  // events. A shared_ptr is used because std::function requires a copyable callable.
  const auto keep = [](auto* holder) {
    auto shared = std::shared_ptr<std::remove_pointer_t<decltype(holder)>>(holder);
    auto before = *holder;
    return [shared, before] { return *shared == before; };
  };
  // The start state is current as soon as the target is set. It accepts nothing but an array
  // start, hence an error of its own.
  out.push_back({"ArrStart" + n, ArrStart<E>::handles, &ErrExpectedArray(), [keep](Unfolder& u) {
                   auto* t = new SeqOf<E>{Sample<T>()};
                   EXPECT_TRUE(u.SetTarget(t));
                   return keep(t);
                 }});
  // The target holds two elements and two are announced. The keep call comes after the start, so
  // anything the start itself does to the list is part of the baseline and not counted as a
  // change.
  out.push_back({"Arr" + n, Arr<E>::handles, &ErrUnsupported(), [keep](Unfolder& u) {
                   auto* t = new SeqOf<E>{Sample<T>(), Sample<T>()};
                   EXPECT_TRUE(u.SetTarget(t));
                   EXPECT_TRUE(u.OnArrayStart(2, BaseType::AnyType));
                   return keep(t);
                 }});
  out.push_back({"MapStart" + n, MapStart<E>::handles, &ErrExpectedObject(), [keep](Unfolder& u) {
                   auto* t = new MapOf<E>{{"a", Sample<T>()}};
                   EXPECT_TRUE(u.SetTarget(t));
                   return keep(t);
                 }});
  // After the object start a map waits for a key or the end of the object. The length of -1 means
  // it is not known in advance.
  out.push_back({"MapKey" + n, MapKey<E>::handles, &ErrExpectedObjectKey(), [keep](Unfolder& u) {
                   auto* t = new MapOf<E>{{"a", Sample<T>()}};
                   EXPECT_TRUE(u.SetTarget(t));
                   EXPECT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
                   return keep(t);
                 }});
  // The key "a" already has an entry, so a rejected value event that wrote to it or removed it
  // would be caught by the comparison.
  out.push_back({"Map" + n, Map<E>::handles, &ErrUnsupported(), [keep](Unfolder& u) {
                   auto* t = new MapOf<E>{{"a", Sample<T>()}};
                   EXPECT_TRUE(u.SetTarget(t));
                   EXPECT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
                   EXPECT_TRUE(u.OnKey("a"));
                   return keep(t);
                 }});
  out.push_back({"Primitive" + n, Primitive<E>::handles, &ErrUnsupported(), [keep](Unfolder& u) {
                   auto* t = new T(Sample<T>());
                   EXPECT_TRUE(u.SetTarget(t));
                   return keep(t);
                 }});
  if constexpr (E != Elem::Ifc) {
    // The null setup is matched by the true flag; the test must look at the flag first, since
    // calling an empty std::function throws.
    Member user{"User" + n, User<E>::handles, &ErrUnsupported(), nullptr, true};
    out.push_back(std::move(user));
  }
}

std::vector<Member> AllMembers() {
  std::vector<Member> out;
  // Expands AddMembers over the indexes 0 to kElemCount - 1, cast to Elem, so the enumerators must
  // be numbered from 0 without gaps. The comma fold runs them from left to right.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (AddMembers<static_cast<Elem>(I)>(out), ...);
  }(std::make_index_sequence<kElemCount>());
  return out;
}

// The user-primitive members, made current through a registered function
// that counts its calls.
template <Elem E>
std::unique_ptr<Unfolder> UserUnfolder(int* calls, Box* box) {
  // The counter is held by pointer and must still exist while events are sent. The value is
  // ignored: what matters is whether the function ran at all.
  auto u = Unfolder::New({Unfolders([calls](Box*, StorageOf<E>) -> Status {
    ++*calls;
    return {};
  })});
  EXPECT_TRUE(u);
  EXPECT_TRUE((*u)->SetTarget(box));
  return std::move(*u);
}

// Turns a name known at run time into a template instantiation, by comparing it with the name of
// each element type. A name that matches none leaves the returned function empty, and calling that
// throws std::bad_function_call.
std::function<std::unique_ptr<Unfolder>(int*, Box*)> UserMaker(const std::string& name) {
  std::function<std::unique_ptr<Unfolder>(int*, Box*)> found;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // A templated lambda, because J has to be a compile-time constant for the if constexpr that
    // keeps UserUnfolder from being instantiated for Ifc.
    const auto one = [&]<std::size_t J>() {
      constexpr Elem e = static_cast<Elem>(J);
      if constexpr (e != Elem::Ifc) {
        if (name == "User" + std::string(ElemTraits<e>::name)) found = UserUnfolder<e>;
      }
    };
    (one.template operator()<I>(), ...);
  }(std::make_index_sequence<kElemCount>());
  return found;
}

TEST(GeneratedStates, EveryMemberTimesEveryEvent) {
  const auto members = AllMembers();
  // Six states for each of 15 element types, and user states for the 14 that are not Ifc: 104
  // members, hence 104 * 25 = 2600 pairs.
  ASSERT_EQ(members.size(), 6u * 15 + 14);
  const auto events = AllEvents();
  ASSERT_EQ(events.size(), kEventCount);
  std::size_t rejections = 0;
  for (const auto& m : members) {
    for (const auto& e : events) {
      SCOPED_TRACE(m.name + " " + std::string(EventName(e.ev)));
      // A new unfolder and target for each pair, so that an event that is handled cannot affect
      // the outcome of the next one.
      Unfolder plain;
      std::unique_ptr<Unfolder> owned;
      Unfolder* u = &plain;
      std::function<bool()> unchanged;
      int calls = 0;
      Box box{"kept"};
      if (m.user) {
        owned = UserMaker(m.name)(&calls, &box);
        u = owned.get();
        // For a user state the target is a Box that the function does not touch, so the call
        // counter is the main sign that a rejected event got through.
        unchanged = [&] { return calls == 0 && box.got == "kept"; };
      } else {
        unchanged = m.setup(*u);
      }
      // Taken after the setup, so it includes what the member itself pushed on the stacks. A
      // rejection has to leave exactly this state.
      const UnfoldSnapshot before = u->Snapshot();
      const EngineState& state = u->Top();
      if (m.handles(e.ev)) {
        // Handled: the child-done events only after a nested container of
        // the member's own, which the engine reports.
        if (e.ev == Ev::ChildArrayDone) {
          // An empty nested container is opened and closed through the unfolder. Its end is what
          // makes the engine send the child-done event to the state below; calling that event
          // directly would have no finished child to store.
          ASSERT_TRUE(u->OnArrayStart(0, BaseType::AnyType));
          EXPECT_TRUE(u->OnArrayFinished());
        } else if (e.ev == Ev::ChildObjectDone) {
          ASSERT_TRUE(u->OnObjectStart(0, BaseType::AnyType));
          EXPECT_TRUE(u->OnObjectFinished());
        } else {
          EXPECT_TRUE(e.call(state, *u));
        }
        // A handled event is checked for success alone; the values it stores are the subject of
        // the conversion, sequence and map tests.
        continue;
      }
      ++rejections;
      const Status st = e.call(state, *u);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().SameAs(*m.base_error)) << st.error().Text();
      // A refused event must change neither the stacks nor the target, so a caller can still send
      // an event the state accepts.
      EXPECT_EQ(u->Snapshot(), before);
      EXPECT_TRUE(unchanged());
    }
  }
  // 15 × (24 + 24 + 22) for the start and key states; the element,
  // value and primitive states by group; the user states without Ifc.
  const std::size_t value_states = 3 + 22 + 21 + 12 * 10 + 2 * (4 + 23 + 22 + 12 * 11);
  // Bool handles Bool and Nil, leaving 23 rejections; String handles String, StringRef and Nil,
  // leaving 22; the 12 number types handle the 13 number events and Nil, leaving 11 each. The
  // map-value and primitive states reject the same numbers, plus 4 for Ifc. A sequence element
  // also accepts ArrayFinished, so its counts are one lower.
  const std::size_t user_states = 23 + 22 + 12 * 11;
  // The sum is 1050 + 528 + 177 = 1755 of the 2600 pairs. Fixing the total means that a state
  // which starts or stops handling an event fails here, even though the loop above follows the
  // predicates.
  EXPECT_EQ(rejections, 15u * (24 + 24 + 22) + value_states + user_states);
}

// ---- Sequences.

struct SizingCase {
  const char* what;
  std::optional<std::vector<std::int64_t>> existing;  // none: absent
  // A negative length stands for one that the document does not give.
  std::int64_t announced;
  int elements;
  std::size_t size, capacity;  // capacity 0: whatever growth gives
};

TEST(Sequences, SizedByTheAnnouncedLengthAndCutToWhatArrived) {
  const SizingCase cases[] = {
      {"3 announced, 3 arrive", std::nullopt, 3, 3, 3, 3},
      {"3 announced, 5 arrive", std::nullopt, 3, 5, 5, 0},
      {"5 announced, 3 arrive", std::nullopt, 5, 3, 3, 5},
      {"unknown into 4", std::vector<std::int64_t>{9, 9, 9, 9}, -1, 2, 2, 4},
      {"4 announced into 2", std::vector<std::int64_t>{9, 9}, 4, 4, 4, 0},
      {"2 announced into 6", std::vector<std::int64_t>{9, 9, 9, 9, 9, 9}, 2, 2, 2, 6},
      {"0 announced, absent", std::nullopt, 0, 0, 0, 0},
      {"unknown, absent", std::nullopt, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int64_t> v;
    if (c.existing) {
      v = *c.existing;
      // Brings the capacity down to the size, so that the expected capacities of 4 and 6 come from
      // the old storage and not from spare room left by the assignment.
      v.shrink_to_fit();
    }
    // Remembered to tell reuse from reallocation: equal contents alone would not show whether the
    // old storage was kept.
    const auto* storage = v.data();
    Unfolder u;
    ASSERT_TRUE(u.SetTarget(&v));
    ASSERT_TRUE(u.OnArrayStart(c.announced, BaseType::AnyType));
    // The elements count up from 1, so none equals the old 9s. An element left over from the
    // earlier content or written at the wrong index shows up in the comparison below.
    for (int i = 0; i < c.elements; ++i) ASSERT_TRUE(u.OnInt8(static_cast<std::int8_t>(i + 1)));
    ASSERT_TRUE(u.OnArrayFinished());
    // The size follows the elements that arrived, not the announcement. With 5 announced and 3
    // sent the list ends at size 3 while its capacity stays 5.
    ASSERT_EQ(v.size(), c.size);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], static_cast<std::int64_t>(i + 1));
    if (c.capacity != 0) {
      EXPECT_EQ(v.capacity(), c.capacity);
    }
    // Holds for 2 elements into 4 and 2 into 6. The case of 4 into 2 is left out because the list
    // must grow, and then the storage may move.
    if (c.existing && c.existing->size() >= c.size) {
      EXPECT_EQ(v.data(), storage);  // no new storage
    }
    if (!c.existing && c.elements == 0) {
      EXPECT_EQ(v.capacity(), 0u);  // still absent
    }
    EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());
  }
}

TEST(Sequences, AnAnnouncedLengthTakesNoMoreThanTheBound) {
  // A streamed document is not bounded by its own size: 2^31 elements are
  // announced and none arrive.
  std::vector<std::int64_t> ints;
  base::ValueList values;
  Unfolder u;
  ASSERT_TRUE(u.SetTarget(&ints));
  ubjson::Parser p(u);
  // The length is passed explicitly because the text contains zero bytes, at which a plain C
  // string would end.
  ASSERT_TRUE(p.Write(std::string("[$L#L\x00\x00\x00\x00\x80\x00\x00\x00", 13)));
  // The bound counts elements, not bytes: the int64 list here and the list of dynamic values below
  // both stop at 65536. A longer list is still possible, it grows as its elements arrive.
  EXPECT_EQ(ints.capacity(), 65536u);
  // The document is unfinished, so the array is still open in the unfolder. Reset drops it before
  // another target is set.
  u.Reset();
  ASSERT_TRUE(u.SetTarget(&values));
  cborl::Parser c(u);
  ASSERT_TRUE(c.Write(std::string("\x9a\x80\x00\x00\x00", 5)));
  EXPECT_EQ(values.capacity(), 65536u);
  // Under a dynamic value the slot is bounded alike, and a reset drops it.
  base::Value any;
  u.Reset();
  ASSERT_TRUE(u.SetTarget(&any));
  cborl::Parser d(u);
  ASSERT_TRUE(d.Write(std::string("\x81\x9a\x80\x00\x00\x00\x01", 7)));
  // Both arrays are still open at this point, the outer one and the one announced inside it.
  EXPECT_EQ(u.Snapshot().arrays, 2u);
  u.Reset();
  EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());

  // Nested announcements share one allowance per value: three levels of
  // 2^31 reserve the bound once, not three times.
  ASSERT_TRUE(u.SetTarget(&any));
  // The outermost start uses up the allowance of 65536. The middle list gets no reservation and
  // grows for the one list stored in it, and the innermost receives no element and keeps a
  // capacity of 0.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(u.OnArrayStart(std::int64_t{1} << 31, BaseType::AnyType));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(u.OnArrayFinished());
  const base::ValueList& outer = any.AsList();
  // Although 2^31 elements were announced, the list is cut to the single nested one that arrived.
  ASSERT_EQ(outer.size(), 1u);
  const base::ValueList& middle = outer[0].AsList();
  ASSERT_EQ(middle.size(), 1u);
  EXPECT_EQ(outer.capacity(), 65536u);
  EXPECT_LE(middle.capacity(), 4u);  // grown for its one element
  EXPECT_EQ(middle[0].AsList().capacity(), 0u);
  // A reset renews it.
  u.Reset();
  std::vector<std::int64_t> fresh;
  ASSERT_TRUE(u.SetTarget(&fresh));
  ASSERT_TRUE(u.OnArrayStart(3, BaseType::AnyType));
  // With the allowance still spent nothing would be reserved and the capacity would be 0; 3 shows
  // that the full announcement was granted again.
  EXPECT_EQ(fresh.capacity(), 3u);
}

TEST(Sequences, NullElementsAndRejections) {
  Unfolder u;
  std::vector<bool> b{true, true};
  std::vector<std::string> s{"x"};
  std::vector<float> f{1};
  base::ValueList a{1};
  // Feed is reused here to set a target instead of sending an event, so that four different target
  // types can go through one loop.
  for (const Feed& fill : {Feed([&](Unfolder& x) { return x.SetTarget(&b); }),
                           Feed([&](Unfolder& x) { return x.SetTarget(&s); }),
                           Feed([&](Unfolder& x) { return x.SetTarget(&f); }),
                           Feed([&](Unfolder& x) { return x.SetTarget(&a); })}) {
    ASSERT_TRUE(fill(u));
    ASSERT_TRUE(u.OnArrayStart(-1, BaseType::AnyType));
    ASSERT_TRUE(u.OnNil());
    ASSERT_TRUE(u.OnArrayFinished());
  }
  // Two elements were held and one null arrived: the null wrote the zero value over the first, and
  // the end of the array dropped the second.
  EXPECT_EQ(b, std::vector<bool>{false});
  EXPECT_EQ(s, std::vector<std::string>{""});
  EXPECT_EQ(f, std::vector<float>{0});
  EXPECT_EQ(a, base::ValueList{base::Value()});

  std::vector<Int> ints;
  ASSERT_TRUE(u.SetTarget(&ints));
  // A null is the zero value for an element but is refused in place of the array itself. The
  // refusal leaves the start state current, which is why the array start on the next line still
  // succeeds without a Reset.
  EXPECT_TRUE(u.OnNil().error().SameAs(ErrExpectedArray()));
  ASSERT_TRUE(u.OnArrayStart(-1, BaseType::AnyType));
  EXPECT_TRUE(u.OnString("x").error().SameAs(ErrUnsupported()));
  // A sequence of integers has no place for a nested container, so its start is refused like any
  // other unsuitable value.
  EXPECT_TRUE(u.OnArrayStart(-1, BaseType::AnyType).error().SameAs(ErrUnsupported()));
}

// ---- Maps.

TEST(Maps, MergeIntoTheTarget) {
  Unfolder u;
  ObjectOf<Int> m{{"a", 1}, {"b", 2}};
  ASSERT_TRUE(u.SetTarget(&m));
  ASSERT_TRUE(json::Parser(u).Parse(R"({"b":5,"c":6,"c":7})"));
  // The entry "a" is absent from the document and stays, "b" is overwritten, and of the two values
  // for "c" the later one wins.
  EXPECT_EQ(m, (ObjectOf<Int>{{"a", 1}, {"b", 5}, {"c", 7}}));
  ASSERT_TRUE(u.SetTarget(&m));
  ASSERT_TRUE(json::Parser(u).Parse("{}"));
  // An empty object adds nothing and removes nothing; unlike a sequence, a map is not cut to what
  // arrived.
  EXPECT_EQ(m.size(), 3u);

  ObjectOf<std::string> s{{"x", "y"}};
  ASSERT_TRUE(u.SetTarget(&s));
  ASSERT_TRUE(json::Parser(u).Parse(R"({"x":null,"n":null})"));
  // A null for a key that exists is stored as the zero value. The old "y" is replaced, the key is
  // not skipped.
  EXPECT_EQ(s, (ObjectOf<std::string>{{"x", ""}, {"n", ""}}));
}

TEST(Maps, Rejections) {
  struct Case {
    const char* what;
    std::function<Status(Unfolder&)> before;
    std::function<Status(Unfolder&)> event;
    const base::Error* err;
  };
  const auto open = [](Unfolder& u) { return u.OnObjectStart(-1, BaseType::AnyType); };
  // Stops at the first failure and returns it, so a case whose preparation breaks fails at its own
  // check and not at the event under test.
  const auto open_key = [](Unfolder& u) -> Status {
    if (auto st = u.OnObjectStart(-1, BaseType::AnyType); !st) return st;
    return u.OnKey("k");
  };
  const Case cases[] = {
      {"null for the map", [](Unfolder&) -> Status { return {}; }, [](Unfolder& u) { return u.OnNil(); },
       &ErrExpectedObject()},
      {"array for the map", [](Unfolder&) -> Status { return {}; },
       [](Unfolder& u) { return u.OnArrayStart(0, BaseType::AnyType); }, &ErrExpectedObject()},
      {"string for a key", open, [](Unfolder& u) { return u.OnString("k"); }, &ErrExpectedObjectKey()},
      {"end after a key", open_key, [](Unfolder& u) { return u.OnObjectFinished(); }, &ErrUnsupported()},
      {"key after a key", open_key, [](Unfolder& u) { return u.OnKeyRef("j"); }, &ErrUnsupported()},
      {"string for a number", open_key, [](Unfolder& u) { return u.OnString("1"); }, &ErrUnsupported()},
      {"nested object for a number", open_key, [](Unfolder& u) { return u.OnObjectStart(0, BaseType::AnyType); },
       &ErrUnsupported()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectOf<Int> m{{"a", 1}};
    Unfolder u;
    ASSERT_TRUE(u.SetTarget(&m));
    ASSERT_TRUE(c.before(u));
    // Taken after the preparation, so the cases with an open object or a pending key compare
    // against that state and not against an idle unfolder.
    const auto before = u.Snapshot();
    const Status st = c.event(u);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(*c.err));
    EXPECT_EQ(u.Snapshot(), before);
    // In the open_key cases this also shows that a pending key creates no entry: "k" must not
    // appear in the map before its value has been accepted.
    EXPECT_EQ(m, (ObjectOf<Int>{{"a", 1}}));
  }
}

TEST(Maps, CompleteOnlyOnceTheWholeValueArrived) {
  Unfolder u;
  // With no target set nothing is outstanding, so a new unfolder counts as complete. SetTarget
  // changes that until a whole value has arrived.
  EXPECT_TRUE(u.Complete());
  ObjectOf<Int> m;
  ASSERT_TRUE(u.SetTarget(&m));
  EXPECT_FALSE(u.Complete());
  // A document cut after a key: the parser may not notice, the unfolder does.
  (void)cborl::Parser(u).Parse(std::string("\xa2\x61" "a\x01\x61" "b", 6));
  EXPECT_FALSE(u.Complete());
  // The first pair is already in the target although the object never ended. A caller that reads
  // the target must therefore ask Complete() first.
  EXPECT_EQ(m, (ObjectOf<Int>{{"a", 1}}));
  // The position is kept by the unfolder and not by the parser, so an event sent by hand supplies
  // the value of the pending key and the object can then be closed.
  ASSERT_TRUE(u.OnInt8(2));
  ASSERT_TRUE(u.OnObjectFinished());
  EXPECT_TRUE(u.Complete());
  u.Reset();
  EXPECT_TRUE(u.Complete());
}

TEST(Maps, BorrowedKeysAndStringsAreCopied) {
  Unfolder u;
  base::ValueMap m;
  ASSERT_TRUE(u.SetTarget(&m));
  std::string buf = "key";
  ASSERT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
  ASSERT_TRUE(u.OnKeyRef(buf));
  // The buffer is overwritten while the key is still waiting for its value. Had the unfolder kept
  // a view of it, the entry would be stored under "text".
  buf = "text";
  ASSERT_TRUE(u.OnStringRef(buf));
  buf = "XXXX";
  ASSERT_TRUE(u.OnObjectFinished());
  EXPECT_EQ(m, (base::ValueMap{{"key", "text"}}));
}

// ---- Nested containers under dynamic values.

// Events as one parser would send them, with a check after each.
TEST(AnyValues, NestedContainersTakeTheAnnouncedElementType) {
  struct Case {
    const char* what;
    std::function<Status(Unfolder&)> nested;  // after the key "n"
    base::Value want;
  };
  const Case cases[] = {
      {"int16 array",
       [](Unfolder& u) -> Status {
         if (auto st = u.OnArrayStart(2, BaseType::Int16Type); !st) return st;
         // The announced type decides the element type, whatever event follows: 70000 - 65536 =
         // 4464 is stored although it came as an int32.
         if (auto st = u.OnInt32(70000); !st) return st;
         if (auto st = u.OnInt16(-2); !st) return st;
         return u.OnArrayFinished();
       },
       base::Value::List({std::int64_t{4464}, std::int64_t{-2}})},
      {"byte array", [](Unfolder& u) -> Status {
         if (auto st = u.OnArrayStart(2, BaseType::ByteType); !st) return st;
         if (auto st = u.OnByte(1); !st) return st;
         // Byte elements are unsigned in a dynamic value, so 255 stays 255 and does not become -1.
         if (auto st = u.OnByte(255); !st) return st;
         return u.OnArrayFinished();
       },
       base::Value::List({std::uint64_t{1}, std::uint64_t{255}})},
      {"zero-type array", [](Unfolder& u) -> Status {
         // ZeroType announces no particular type, so the nested list takes any value, here a
         // string.
         if (auto st = u.OnArrayStart(1, BaseType::ZeroType); !st) return st;
         if (auto st = u.OnString("s"); !st) return st;
         return u.OnArrayFinished();
       },
       base::Value::List({"s"})},
      {"empty array", [](Unfolder& u) -> Status {
         if (auto st = u.OnArrayStart(0, BaseType::AnyType); !st) return st;
         return u.OnArrayFinished();
       },
       base::Value::List()},
      {"int16 object", [](Unfolder& u) -> Status {
         if (auto st = u.OnObjectStart(1, BaseType::Int16Type); !st) return st;
         if (auto st = u.OnKey("x"); !st) return st;
         // 65537 = 65536 + 1, so 1 remains in 16 bits. The announced type governs the values of an
         // object just as it does the elements of an array.
         if (auto st = u.OnUint32(65537); !st) return st;
         return u.OnObjectFinished();
       },
       base::Value(base::ValueMap{{"x", std::int64_t{1}}})},
      {"byte object", [](Unfolder& u) -> Status {
         if (auto st = u.OnObjectStart(1, BaseType::ByteType); !st) return st;
         if (auto st = u.OnKey("x"); !st) return st;
         // -1 becomes 255, and the expected value is unsigned, because the object was announced
         // with bytes.
         if (auto st = u.OnInt64(-1); !st) return st;
         return u.OnObjectFinished();
       },
       base::Value(base::ValueMap{{"x", std::uint64_t{255}}})},
      {"empty float object", [](Unfolder& u) -> Status {
         if (auto st = u.OnObjectStart(0, BaseType::Float32Type); !st) return st;
         return u.OnObjectFinished();
       },
       base::Value::Map()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Under a map's key, a sequence element and a single value alike.
    base::ValueMap m;
    base::ValueList l;
    base::Value one;
    // One unfolder runs all three routes of a case, so anything a nested container leaves behind
    // reaches the next route or the snapshot check at the end.
    Unfolder u;
    ASSERT_TRUE(u.SetTarget(&m));
    ASSERT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
    ASSERT_TRUE(u.OnKey("n"));
    ASSERT_TRUE(c.nested(u));
    ASSERT_TRUE(u.OnObjectFinished());
    EXPECT_EQ(m.at("n"), c.want);
    ASSERT_TRUE(u.SetTarget(&l));
    ASSERT_TRUE(u.OnArrayStart(-1, BaseType::AnyType));
    ASSERT_TRUE(c.nested(u));
    ASSERT_TRUE(u.OnArrayFinished());
    EXPECT_EQ(l, base::ValueList{c.want});
    ASSERT_TRUE(u.SetTarget(&one));
    // There is no surrounding start or end: the nested container is itself the value, and its end
    // completes the target.
    ASSERT_TRUE(c.nested(u));
    EXPECT_EQ(one, c.want);
    EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());
  }
}

// An any value keeps the exact type of the event that made it, and of the
// elements a nested container was announced with; folding it gives the same
// events back, so a second unfolding (and a writer) sees what the first did.
TEST(AnyValues, KeepTheExactTypesOfTheirEvents) {
  struct Case {
    const char* what;
    Feed feed;
    base::Type type;
    base::Value want;
    std::string json;
  };
  const Case cases[] = {
      {"byte", [](Unfolder& u) { return u.OnByte(7); }, base::Type::kUint8, std::uint64_t{7}, "7"},
      {"uint8", [](Unfolder& u) { return u.OnUint8(8); }, base::Type::kUint8, std::uint64_t{8}, "8"},
      {"uint", [](Unfolder& u) { return u.OnUint(9); }, base::Type::kUint, std::uint64_t{9}, "9"},
      {"uint16", [](Unfolder& u) { return u.OnUint16(65535); }, base::Type::kUint16, std::uint64_t{65535}, "65535"},
      {"uint32", [](Unfolder& u) { return u.OnUint32(1); }, base::Type::kUint32, std::uint64_t{1}, "1"},
      {"uint64", [](Unfolder& u) { return u.OnUint64(kU64Max); }, base::Type::kUint64, kU64Max,
       "18446744073709551615"},
      {"int", [](Unfolder& u) { return u.OnInt(-1); }, base::Type::kInt, std::int64_t{-1}, "-1"},
      {"int8", [](Unfolder& u) { return u.OnInt8(-8); }, base::Type::kInt8, std::int64_t{-8}, "-8"},
      {"int16", [](Unfolder& u) { return u.OnInt16(-16); }, base::Type::kInt16, std::int64_t{-16}, "-16"},
      {"int32", [](Unfolder& u) { return u.OnInt32(7); }, base::Type::kInt32, std::int64_t{7}, "7"},
      {"int64", [](Unfolder& u) { return u.OnInt64(kI64Min); }, base::Type::kInt64, kI64Min,
       "-9223372036854775808"},
      // A float32 is written as the float32 it is, not as the double it
      // converts to.
      {"float32", [](Unfolder& u) { return u.OnFloat32(0.1f); }, base::Type::kFloat32,
       static_cast<double>(0.1f), "0.1"},
      {"float64", [](Unfolder& u) { return u.OnFloat64(0.1); }, base::Type::kFloat64, 0.1, "0.1"},
      {"bool", [](Unfolder& u) { return u.OnBool(true); }, base::Type::kBool, true, "true"},
      {"string", [](Unfolder& u) { return u.OnStringRef("s"); }, base::Type::kString, "s", "\"s\""},
      {"nil", [](Unfolder& u) { return u.OnNil(); }, base::Type::kAny, base::Value(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Value v;
    Unfolder u;
    ASSERT_TRUE(u.SetTarget(&v));
    ASSERT_TRUE(c.feed(u));
    EXPECT_EQ(v, c.want);
    // Equality does not look at the width: a uint8 7 and a uint16 65535 both match a value built
    // from a uint64. The exact type therefore needs a check of its own.
    EXPECT_EQ(v.type(), c.type);

    // Folded into a fresh unfolder: the same type again.
    base::Value again;
    Unfolder second;
    ASSERT_TRUE(second.SetTarget(&again));
    // The iterator folds a value into events and the second unfolder receives them, so the round
    // trip needs no document in between.
    auto it = NewIterator(second);
    ASSERT_TRUE(it);
    ASSERT_TRUE(it->Fold(v));
    EXPECT_EQ(again.type(), c.type);
    EXPECT_EQ(again, c.want);

    std::string out;
    StringSink sink(out);
    json::Visitor w(sink);
    auto jt = NewIterator(w);
    ASSERT_TRUE(jt);
    ASSERT_TRUE(jt->Fold(v));
    // For the float32 case this tells the types apart: written as a double the same value would
    // read 0.10000000149011612 and not 0.1.
    EXPECT_EQ(out, c.json);
  }

  // Containers: a typed sequence or table holds elements of its type; an
  // untyped one any values.
  struct Nested {
    const char* what;
    Feed feed;
    base::Type elem;
  };
  const Nested nested[] = {
      {"byte array",
       [](Unfolder& u) -> Status {
         if (auto st = u.OnArrayStart(2, BaseType::ByteType); !st) return st;
         if (auto st = u.OnByte(1); !st) return st;
         if (auto st = u.OnByte(2); !st) return st;
         return u.OnArrayFinished();
       },
       base::Type::kUint8},
      {"int32 object",
       [](Unfolder& u) -> Status {
         if (auto st = u.OnObjectStart(1, BaseType::Int32Type); !st) return st;
         if (auto st = u.OnKey("x"); !st) return st;
         if (auto st = u.OnInt64(5); !st) return st;
         return u.OnObjectFinished();
       },
       base::Type::kInt32},
      {"any array",
       [](Unfolder& u) -> Status {
         if (auto st = u.OnArrayStart(-1, BaseType::AnyType); !st) return st;
         if (auto st = u.OnInt16(3); !st) return st;
         return u.OnArrayFinished();
       },
       base::Type::kAny},
  };
  for (const Nested& c : nested) {
    SCOPED_TRACE(c.what);
    base::Value v;
    Unfolder u;
    ASSERT_TRUE(u.SetTarget(&v));
    ASSERT_TRUE(c.feed(u));
    base::Value again;
    Unfolder second;
    ASSERT_TRUE(second.SetTarget(&again));
    auto it = NewIterator(second);
    ASSERT_TRUE(it);
    ASSERT_TRUE(it->Fold(v));
    // The original and the refolded value go through the same checks, so an element type that
    // folding announces wrongly or omits is caught on the second.
    for (const base::Value* got : {&v, &again}) {
      if (const base::ValueList* l = got->IfList()) {
        // The list's element type is checked apart from the elements, since an untyped list
        // holding one int16 has elements of kInt16 while the list itself is kAny.
        EXPECT_EQ(l->elem_type(), c.elem);
        // Elements of an untyped list keep their own event's type.
        for (const auto& e : *l) EXPECT_EQ(e.type(), c.elem == base::Type::kAny ? base::Type::kInt16 : c.elem);
      } else {
        ASSERT_TRUE(got->IsMap());
        EXPECT_EQ(got->AsMap().elem_type(), c.elem);
        for (const auto& [k, e] : got->AsMap()) EXPECT_EQ(e.type(), c.elem);
      }
    }
    EXPECT_EQ(v, again);
  }
  // Exact keeps the width it is given, while a plain 1 becomes an int64. The %T verb prints that
  // exact type.
  EXPECT_EQ(base::Sprintf("%T %T", base::Value::Exact(base::Type::kInt32, std::int64_t{1}), base::Value(1)),
            "int32 int64");
}

TEST(AnyValues, ThreeLevelsDeepRestoreEachLevel) {
  // {"a":[{"b":[1]},2],"c":{"d":{"e":null}},"f":3}, each level checked
  // against the stacks it started from.
  Unfolder u;
  base::Value v;
  ASSERT_TRUE(u.SetTarget(&v));
  // What a finished level must give back: the depths, target and hint of
  // its parent; a parent map has used its pending key.
  const auto shape = [](const UnfoldSnapshot& s) {
    // The number of keys and the current index are left out because they do change when a nested
    // container ends; finish checks those two by their own rule.
    return std::tuple{s.states, s.ptrs, s.idxs, s.base_types, s.arrays, s.maps_any, s.maps_primitive, s.ptr,
                      s.base_type};
  };
  // A stack of the snapshots taken just before each start. Containers end in the reverse order of
  // their starts, so the last entry belongs to the one being finished.
  std::vector<UnfoldSnapshot> open;
  const auto start = [&](bool obj) {
    open.push_back(u.Snapshot());
    return obj ? u.OnObjectStart(-1, BaseType::AnyType) : u.OnArrayStart(-1, BaseType::AnyType);
  };
  const auto finish = [&](bool obj, bool in_map) -> Status {
    auto st = obj ? u.OnObjectFinished() : u.OnArrayFinished();
    if (!st) return st;
    const UnfoldSnapshot want = open.back();
    open.pop_back();
    const UnfoldSnapshot got = u.Snapshot();
    EXPECT_EQ(shape(got), shape(want));
    // Inside a map the pending key is consumed when the child is stored, so one key fewer remains
    // than before the child began.
    EXPECT_EQ(got.keys + (in_map ? 1 : 0), want.keys);
    // Inside a sequence the index moves on past the stored child. In a map the index stays as it
    // was.
    EXPECT_EQ(got.idx, want.idx + (in_map ? 0 : 1));
    return {};
  };
  ASSERT_TRUE(start(true));
  ASSERT_TRUE(u.OnKey("a"));
  ASSERT_TRUE(start(false));
  ASSERT_TRUE(start(true));
  ASSERT_TRUE(u.OnKey("b"));
  ASSERT_TRUE(start(false));
  ASSERT_TRUE(u.OnInt64(1));
  // Open at this point are the lists under "a" and "b" and, on the map side, the root object and
  // the one that holds "b".
  EXPECT_EQ(u.Snapshot().arrays, 2u);
  EXPECT_EQ(u.Snapshot().maps_any, 2u);
  // The two arguments say what is ending and what surrounds it: here the list under "b" ends
  // inside an object, and on the next line that object ends inside the list under "a".
  ASSERT_TRUE(finish(false, true));
  ASSERT_TRUE(finish(true, false));
  ASSERT_TRUE(u.OnInt64(2));
  ASSERT_TRUE(finish(false, true));
  ASSERT_TRUE(u.OnKey("c"));
  ASSERT_TRUE(start(true));
  ASSERT_TRUE(u.OnKeyRef("d"));
  ASSERT_TRUE(start(true));
  ASSERT_TRUE(u.OnKey("e"));
  ASSERT_TRUE(u.OnNil());
  ASSERT_TRUE(finish(true, true));
  ASSERT_TRUE(finish(true, true));
  ASSERT_TRUE(u.OnKey("f"));
  ASSERT_TRUE(u.OnUint8(3));
  // The root is closed directly and not through finish: it has no parent to return to, and the
  // state to compare with is that of an idle unfolder.
  ASSERT_TRUE(u.OnObjectFinished());
  EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());
  const base::Value want(base::ValueMap{
      {"a", base::Value::List({base::Value(base::ValueMap{{"b", base::Value::List({std::int64_t{1}})}}),
                               std::int64_t{2}})},
      {"c", base::Value(base::ValueMap{{"d", base::Value(base::ValueMap{{"e", base::Value()}})}})},
      {"f", std::uint64_t{3}}});
  EXPECT_EQ(v, want);
}

// ---- User functions.

struct Tiny {
  std::int8_t v = 0;
};
enum class Short : std::int16_t {};
// Wraps the enum so that the user function has a target type of its own, and takes the enum as its
// value type.
struct Shorty {
  Short v{};
};
// A record in which a field with a user function is followed by a plain one, used to see that the
// record carries on after the function has failed.
struct Holder {
  Tiny tiny;
  Int after = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tiny", &Holder::tiny), base::Field("After", &Holder::after)};
  }
};

TEST(UserPrimitive, ConvertedValueOnceThenTheUnfolderBefore) {
  std::vector<std::int64_t> seen;
  std::string text;
  auto made = Unfolder::New({Unfolders(
      [&seen](Tiny* t, std::int8_t v) -> Status {
        // Recorded before the check for 13, so seen also counts the calls that end in an error.
        seen.push_back(v);
        if (v == 13) return base::Unexpected("thirteen");
        t->v = v;
        return {};
      },
      [&text](Box*, std::string v) -> Status {
        text = v;
        return {};
      },
      [&seen](Shorty* s, Short v) -> Status {
        s->v = v;
        seen.push_back(static_cast<std::int16_t>(v));
        return {};
      })});
  ASSERT_TRUE(made);
  Unfolder& u = **made;
  Tiny t;
  for (const Feed& f : {Feed([](Unfolder& x) { return x.OnUint8(255); }),
                        Feed([](Unfolder& x) { return x.OnInt64(300); }),
                        Feed([](Unfolder& x) { return x.OnFloat64(2.9); }),
                        Feed([](Unfolder& x) { return x.OnNil(); })}) {
    ASSERT_TRUE(u.SetTarget(&t));
    ASSERT_TRUE(f(u));
    EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());
  }
  // The uint8 255 arrives as -1, 300 as 44, 2.9 as 2 and the null as 0: the function sees values
  // already converted to its parameter type, and one call per event.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{-1, 44, 2, 0}));
  seen.clear();

  // A named type of a 16-bit kind receives 16-bit values.
  Shorty s;
  ASSERT_TRUE(u.SetTarget(&s));
  ASSERT_TRUE(u.OnInt32(70000));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{4464}));
  seen.clear();

  Box box;
  std::string buf = "borrowed";
  ASSERT_TRUE(u.SetTarget(&box));
  // The event passes a view of buf, but the function takes a std::string and receives its own
  // copy. Overwriting buf afterwards must not change text.
  ASSERT_TRUE(u.OnStringRef(buf));
  buf = "XXXXXXXX";
  EXPECT_EQ(text, "borrowed");

  for (const Feed& f : {Feed([](Unfolder& x) { return x.OnArrayStart(1, BaseType::AnyType); }),
                        Feed([](Unfolder& x) { return x.OnObjectStart(1, BaseType::AnyType); }),
                        Feed([](Unfolder& x) { return x.OnKey("k"); })}) {
    // The event refused in the previous round left the value open, so the unfolder is reset before
    // the next target is set.
    u.Reset();
    ASSERT_TRUE(u.SetTarget(&t));
    EXPECT_TRUE(f(u).error().SameAs(ErrUnsupported()));
  }
  // None of the refused events reached a registered function; seen was cleared before them.
  EXPECT_TRUE(seen.empty());

  // The function's error is the event's; the record takes the next key.
  u.Reset();
  Holder h;
  ASSERT_TRUE(u.SetTarget(&h));
  ASSERT_TRUE(u.OnObjectStart(-1, BaseType::AnyType));
  ASSERT_TRUE(u.OnKey("tiny"));
  EXPECT_EQ(u.OnInt64(13).error().Text(), "thirteen");
  ASSERT_TRUE(u.OnKey("after"));
  ASSERT_TRUE(u.OnInt64(5));
  ASSERT_TRUE(u.OnObjectFinished());
  EXPECT_EQ(h.after, 5);
}

struct Reading {
  Int a = 0;
  base::ValueMap inner;
  static constexpr auto Fields() {
    return std::tuple{base::Field("A", &Reading::a), base::Field("Inner", &Reading::inner)};
  }
};
// Both fields end up with the wire name "a", the second through Wire. Such a record cannot be
// unfolded, which the last part of the processing test relies on.
struct Clash {
  Int a = 0;
  Int b = 0;
  static constexpr auto Fields() { return std::tuple{base::Field("A", &Clash::a), base::Field("B", &Clash::b).Wire("a")}; }
};
// The parameter makes a separate target type for each cell type, so several processing functions
// can be registered in one Unfolders. The log records what the function saw in the finished cell.
template <class I>
struct Via {
  std::string log;
};

TEST(UserProcessing, RunsOnceTheCellIsComplete) {
  int runs = 0;
  const base::Error failed("process failed");
  const auto processing = [&]<class I>(I*, bool fail = false) {
    // Called with the target, it returns a pair: a new cell for the events to fill and the
    // function to run on that cell afterwards. Both lambdas hold runs and failed by reference, so
    // these must outlive the unfolder's use.
    return [&runs, &failed, fail](Via<I>*) {
      std::function<Status(Via<I>*, I&)> process = [&runs, &failed, fail](Via<I>* t, I& cell) -> Status {
        // Counted before the failure branch, so a run that returns an error is counted too.
        ++runs;
        if (fail) return base::Unexpected(failed);
        if constexpr (std::is_same_v<I, std::int8_t>) t->log = std::to_string(cell);
        else if constexpr (std::is_same_v<I, Reading>) t->log = std::to_string(cell.a);
        else if constexpr (std::is_same_v<I, base::Value>) t->log = std::to_string(cell.AsList().size());
        return {};
      };
      return std::pair{std::make_shared<I>(), process};
    };
  };
  auto made = Unfolder::New({Unfolders(processing(static_cast<std::int8_t*>(nullptr)),
                                       processing(static_cast<Reading*>(nullptr)),
                                       processing(static_cast<base::Value*>(nullptr)))});
  ASSERT_TRUE(made);
  Unfolder& u = **made;

  Via<std::int8_t> small;
  ASSERT_TRUE(u.SetTarget(&small));
  ASSERT_TRUE(u.OnInt64(300));
  // The event is converted to the cell's int8 first, 300 - 256 = 44, and the processing function
  // then sees the finished cell.
  EXPECT_EQ(small.log, "44");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());

  // A record cell: only the end of the record itself completes it.
  Via<Reading> rec;
  ASSERT_TRUE(u.SetTarget(&rec));
  ASSERT_TRUE(json::Parser(u).Parse(R"({"inner":{"x":{}},"a":7})"));
  // The field "a" comes after two nested objects have ended. If either end had completed the cell,
  // the log would show 0 and not 7.
  EXPECT_EQ(rec.log, "7");
  EXPECT_EQ(runs, 2);

  // A dynamic cell completes at the child-done after the array's end.
  Via<base::Value> any;
  ASSERT_TRUE(u.SetTarget(&any));
  ASSERT_TRUE(u.OnArrayStart(-1, BaseType::AnyType));
  ASSERT_TRUE(u.OnInt8(1));
  // The element has been stored but the array is still open, so the count must not have moved.
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(u.OnArrayFinished());
  EXPECT_EQ(any.log, "1");
  EXPECT_EQ(runs, 3);

  // A rejected event ends the value without the processing function.
  ASSERT_TRUE(u.SetTarget(&small));
  EXPECT_TRUE(u.OnString("x").error().SameAs(ErrUnsupported()));
  EXPECT_EQ(runs, 3);
  u.Reset();

  // The processing function's error is the completing event's.
  auto failing = Unfolder::New({Unfolders(processing(static_cast<std::int8_t*>(nullptr), true))});
  ASSERT_TRUE((*failing)->SetTarget(&small));
  EXPECT_TRUE((*failing)->OnInt8(1).error().SameAs(failed));

  // A cell whose type cannot be unfolded: that same error for every event.
  auto clash = Unfolder::New({Unfolders(processing(static_cast<Clash*>(nullptr)))});
  Via<Clash> c;
  // Setting the target succeeds even though the cell's type is unusable; the error is held back
  // until the first event.
  ASSERT_TRUE((*clash)->SetTarget(&c));
  const Status first = (*clash)->OnObjectStart(-1, BaseType::AnyType);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "duplicate field name a");
  // The rejected events do not use the error up: a key and a null, which a record would treat
  // differently, both get the one found for the type.
  EXPECT_TRUE((*clash)->OnKey("a").error().SameAs(first.error()));
  EXPECT_TRUE((*clash)->OnNil().error().SameAs(first.error()));
}

// ---- Documents written by Python's codecs.

std::string RunPython(const std::string& code) {
  const std::string cmd = "/usr/bin/python3 -c \"" + code + "\"";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Binary documents travel as hex because the Python snippets write text to stdout. Digits are
// taken in pairs and a single one left at the end is ignored; a pair that does not begin with a
// number makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string bin;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bin;
}

// The document d (a Python expression) through the module's encoder.
std::string Encoded(const std::string& codec, const std::string& d) {
  if (codec == "json") return RunPython("import json,sys; sys.stdout.write(json.dumps(" + d + "))");
  if (codec == "cbor") return FromHex(RunPython("import cbor2,sys; sys.stdout.write(cbor2.dumps(" + d + ").hex())"));
  // Any name other than json and cbor means ubjson, here and in Parse below, so both functions
  // must keep the same names.
  return FromHex(RunPython("import ubjson,sys; sys.stdout.write(ubjson.dumpb(" + d + ").hex())"));
}

Status Parse(const std::string& codec, Unfolder& u, const std::string& doc) {
  if (codec == "json") return json::Parser(u).Parse(doc);
  if (codec == "cbor") return cborl::Parser(u).Parse(doc);
  return ubjson::Parser(u).Parse(doc);
}

// A record that puts a dynamic value, typed sequences, a typed map and a sequence of sequences
// side by side, so one document runs through several kinds of target. A document may leave fields
// out, as the byte string test does.
struct Doc {
  base::Value any;
  std::vector<std::int64_t> ints;
  std::vector<std::uint8_t> bytes;
  ObjectOf<double> floats;
  std::vector<std::vector<base::Value>> nested;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Any", &Doc::any), base::Field("Ints", &Doc::ints),
                      base::Field("Bytes", &Doc::bytes), base::Field("Floats", &Doc::floats),
                      base::Field("Nested", &Doc::nested)};
  }
};

TEST(Python, DocumentsOfEachCodecUnfoldWithTheirKinds) {
  // 2**63 + 5 does not fit an int64, and a double would lose the 5, so the value survives only as
  // an unsigned 64-bit integer.
  const std::string big = "2**63+5";
  // The -1 in 'n' has a similar purpose: near 2**62 doubles are hundreds apart, so a detour
  // through a float would drop it.
  const std::string doc = "{'any': {'u': " + big + ", 'n': -2**62-1, 'f': 1.5, 's': 'xy', 't': True, 'z': None, "
                          "'deep': [[[1, {'k': [" + big + "]}]]]}, 'ints': [1, -2, 2**40], "
                          "'floats': {'a': 0.25, 'b': -1e300}, 'nested': [[1, 'yz'], []]}";
  const base::Value want_any(base::ValueMap{
      {"u", (std::uint64_t{1} << 63) + 5},
      {"n", -(std::int64_t{1} << 62) - 1},
      {"f", 1.5},
      {"s", "xy"},
      {"t", true},
      {"z", base::Value()},
      {"deep", base::Value::List({base::Value::List({base::Value::List(
                   {std::int64_t{1},
                    base::Value(base::ValueMap{{"k", base::Value::List({(std::uint64_t{1} << 63) + 5})}})})})})}});
  // py-ubjson writes a one-character string as a char, which the UBJSON
  // parser reports as a byte: the texts here are longer.
  for (const std::string codec : {"json", "cbor", "ubjson"}) {
    SCOPED_TRACE(codec);
    const std::string bytes = Encoded(codec, doc);
    // Stops early when Python or the codec's module is missing, so that this does not show up as a
    // parse error.
    ASSERT_FALSE(bytes.empty());
    Unfolder u;
    Doc d;
    ASSERT_TRUE(u.SetTarget(&d));
    const Status st = Parse(codec, u, bytes);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());
    // Number kinds the codecs do not keep apart compare as base::Value has
    // them: JSON and CBOR give small non-negative integers unsigned or
    // signed by codec, so compare through their text.
    EXPECT_EQ(base::Sprintf("%v", d.any), base::Sprintf("%v", want_any));
    // The text comparison above cannot tell a signed from an unsigned number. These two values are
    // large enough to have one kind in all three codecs, so they are compared exactly.
    EXPECT_EQ(d.any.AsMap().at("u"), base::Value((std::uint64_t{1} << 63) + 5));
    EXPECT_EQ(d.any.AsMap().at("n"), base::Value(-(std::int64_t{1} << 62) - 1));
    EXPECT_EQ(d.ints, (std::vector<std::int64_t>{1, -2, std::int64_t{1} << 40}));
    EXPECT_EQ(d.floats, (ObjectOf<double>{{"a", 0.25}, {"b", -1e300}}));
    ASSERT_EQ(d.nested.size(), 2u);
    // The inner vector is copied into a dynamic list so that %v can print it, which again avoids
    // depending on whether a codec reports 1 as signed or unsigned.
    EXPECT_EQ(base::Sprintf("%v", base::Value(base::ValueList(d.nested[0].begin(), d.nested[0].end()))), "[1 yz]");
    EXPECT_TRUE(d.nested[1].empty());
  }
}

TEST(Python, Cbor2ByteStringsBecomeByteSequences) {
  // The doubled backslashes leave \x01 for Python to interpret; within double quotes the shell
  // passes a backslash before an x through unchanged.
  const std::string bytes = Encoded("cbor", "{'bytes': b'\\x01\\x02\\xff', 'any': [b'', b'\\x07']}");
  Unfolder u;
  Doc d;
  ASSERT_TRUE(u.SetTarget(&d));
  ASSERT_TRUE(cborl::Parser(u).Parse(bytes));
  EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{1, 2, 255}));
  // A dynamic value has no byte string kind here: the bytes become a list of unsigned numbers, and
  // an empty byte string an empty list.
  EXPECT_EQ(d.any, base::Value::List({base::Value::List(), base::Value::List({std::uint64_t{7}})}));
  EXPECT_EQ(u.Snapshot(), Unfolder().Snapshot());

  std::vector<std::uint8_t> top;
  ASSERT_TRUE(u.SetTarget(&top));
  // The same conversion with no record around it: the byte string is the whole document and fills
  // the sequence target directly.
  ASSERT_TRUE(cborl::Parser(u).Parse(Encoded("cbor", "b'abc'")));
  EXPECT_EQ(top, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(Python, PyUbjsonCountedContainers) {
  // container_count makes the encoder write the number of elements ahead of each container, so the
  // unfolder gets announced lengths, where the default encoding used by Encoded leaves them out.
  const std::string bytes = RunPython(
      "import ubjson,sys; sys.stdout.write(ubjson.dumpb({'ints': [1, 2, 300], 'any': [[" "2**63+5]]}, "
      "container_count=True).hex())");
  Unfolder u;
  Doc d;
  // Five old elements against three in the document: the result must hold just the new three, so
  // the record's field is cut in the same way as a sequence set as the target itself.
  d.ints = {9, 9, 9, 9, 9};
  ASSERT_TRUE(u.SetTarget(&d));
  ASSERT_TRUE(ubjson::Parser(u).Parse(FromHex(bytes)));
  EXPECT_EQ(d.ints, (std::vector<std::int64_t>{1, 2, 300}));
  EXPECT_EQ(d.any, base::Value::List({base::Value::List({(std::uint64_t{1} << 63) + 5})}));
}

}  // namespace
}  // namespace shapewire::nativetype
