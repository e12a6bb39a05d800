// The dynamic value's containers against the standard ones they replace,
// texts and keys of every storage, frozen containers written through values,
// exact number types, and values made in arenas and freed elsewhere.

#include "base/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <latch>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/error.h"

namespace base {
namespace {

std::vector<std::string> Keys(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.emplace_back(k);
  return out;
}

// Keys sort by their bytes as std::string does: high bytes after low ones,
// a prefix before what extends it, inline and out-of-line keys alike.
TEST(ValueMapTest, KeysInByteOrder) {
  const std::vector<std::string> keys = {
      "", "a", "a.b", "ab", "b", "\xff", "\x01", "message", "event.sequence", "event", "facility_label",
      "exactly-15-byte", "exactly-16-bytes", "a-key-well-beyond-the-inline-size", "a-key-well-beyond-the-inline-sizf",
      std::string("nul\0inside", 10), "Z", "z",
  };
  std::map<std::string, int> want;
  ValueMap m;
  std::mt19937 rng(7);
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  int i = 0;
  for (const auto& k : shuffled) {
    want.emplace(k, i);
    m.emplace(k, i);
    ++i;
  }
  std::vector<std::string> order;
  for (const auto& [k, v] : want) order.push_back(k);
  EXPECT_EQ(Keys(m), order);
  for (const auto& [k, v] : want) {
    auto it = m.find(k);
    ASSERT_NE(it, m.end()) << k;
    EXPECT_EQ(it->second, Value(v)) << k;
    EXPECT_EQ(it->first.view(), k);
  }
  EXPECT_EQ(m.find("absent"), m.end());
  EXPECT_EQ(Key::Static("a-static-name-longer-than-inline").view(), "a-static-name-longer-than-inline");
}

// Random operations on the flat map and on std::map give the same map.
TEST(ValueMapTest, AgreesWithStdMapUnderRandomOperations) {
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::map<std::string, std::int64_t> want;
    ValueMap m;
    const int keySpace = round < 10 ? 6 : 60;  // small maps scan, larger ones bisect
    for (int op = 0; op < 400; ++op) {
      const std::string k = "k" + std::to_string(rng() % keySpace) + (rng() % 3 == 0 ? std::string(20, 'x') : "");
      const auto v = static_cast<std::int64_t>(rng() % 1000);
      switch (rng() % 6) {
        case 0: {
          const bool a = want.try_emplace(k, v).second;
          EXPECT_EQ(m.try_emplace(k, v).second, a);
          break;
        }
        case 1: {
          const bool a = want.insert_or_assign(k, v).second;
          EXPECT_EQ(m.insert_or_assign(k, v).second, a);
          break;
        }
        case 2: EXPECT_EQ(m.erase(k), want.erase(k)); break;
        case 3: {
          want[k] = v;
          m[k] = v;
          break;
        }
        case 4: {
          auto it = m.find(k);
          if (it != m.end()) {
            m.erase(it);
            want.erase(k);
          }
          break;
        }
        default: m.emplace_hint(m.end(), k, v), want.emplace_hint(want.end(), k, v);
      }
    }
    ASSERT_EQ(m.size(), want.size());
    auto it = m.begin();
    for (const auto& [k, v] : want) {
      EXPECT_EQ(it->first, k);
      EXPECT_EQ(it->second, Value(v));
      ++it;
    }
  }
}

TEST(ValueMapTest, UnsortedAppendsKeepTheLastOfEqualKeys) {
  for (int n : {5, 100}) {
    ValueMap m;
    std::map<std::string, int> want;
    for (int i = 0; i < n; ++i) {
      const std::string k = "k" + std::to_string((i * 7) % (n / 2 + 1));
      m.AppendUnsorted(Key(k), Value(i));
      want[k] = i;
    }
    m.Sort();
    ASSERT_EQ(m.size(), want.size()) << n;
    auto it = m.begin();
    for (const auto& [k, v] : want) {
      EXPECT_EQ(it->first, k) << n;
      EXPECT_EQ(it->second, Value(v)) << n;
      ++it;
    }
  }
}

TEST(ValueTest, TextsOfEveryLength) {
  for (std::size_t n : {0, 1, 13, 14, 15, 16, 100, 5000}) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    const Value v(s);
    EXPECT_EQ(v.kind(), Kind::kString);
    EXPECT_EQ(v.AsString(), s) << n;
    Value copy = v;
    Value moved = std::move(copy);
    EXPECT_EQ(moved.AsString(), s);
    EXPECT_TRUE(copy.IsNull());
    EXPECT_EQ(moved, v);
    EXPECT_EQ(Value::Static(s), v);
  }
  static const char kLong[] = "a static text of more than fourteen bytes";
  const Value st = Value::Static(kLong);
  EXPECT_EQ(st.AsString().data(), kLong);  // not copied
  EXPECT_FALSE(Value(1).IfString());
}

TEST(ValueTest, CopiesShareContainersAndClonesDoNot) {
  Value m = Value::Map();
  Value alias = m;
  alias.AsMap().emplace("k", 1);
  EXPECT_EQ(m.AsMap().size(), 1u);
  Value deep = m.Clone();
  deep.AsMap().emplace("j", 2);
  EXPECT_EQ(m.AsMap().size(), 1u);
  EXPECT_EQ(m.MapHandle().get(), alias.MapHandle().get());
  EXPECT_NE(m.MapHandle().get(), deep.MapHandle().get());

  Value l = Value::List({1, "x"});
  Value la = l;
  la.AsList().push_back(Value(true));
  EXPECT_EQ(l.AsList().size(), 3u);
  EXPECT_EQ(l, Value::List({1, "x", true}));
}

// A frozen map is shared by every event it goes into; writing through one of
// them copies just the level written, and the others never see the write.
TEST(ValueTest, FrozenContainersAreCopiedOnWrite) {
  Value shared(ValueMap{{"agent", Value(ValueMap{{"name", Value("a1")}, {"tags", Value::List({"t"})}})},
                        {"flat", Value(1)}});
  shared.Freeze();
  ASSERT_TRUE(std::as_const(shared).AsMap().frozen());

  Value mine = shared;
  ValueMap& top = mine.AsMap();  // writing: this value's own copy
  EXPECT_FALSE(top.frozen());
  EXPECT_NE(&top, &std::as_const(shared).AsMap());
  // The nested map is still the shared one until written.
  EXPECT_EQ(top.find("agent")->second.MapHandle().get(), std::as_const(shared).AsMap().find("agent")->second.MapHandle().get());
  top.find("agent")->second.AsMap().insert_or_assign("name", Value("mine"));
  top.emplace("new", 2);

  const ValueMap& original = std::as_const(shared).AsMap();
  EXPECT_EQ(original.size(), 2u);
  EXPECT_EQ(original.find("agent")->second.AsMap().find("name")->second, Value("a1"));
  EXPECT_EQ(std::as_const(mine).AsMap().find("agent")->second.AsMap().find("name")->second, Value("mine"));
  EXPECT_TRUE(original.find("agent")->second.AsMap().find("tags")->second.AsList().frozen());

  // Clones are unfrozen throughout.
  Value c = shared.Clone();
  EXPECT_FALSE(std::as_const(c).AsMap().find("agent")->second.AsMap().frozen());
}

// Every way a handle offered into its container's elements, and that a
// container's own writers offer. A handle reads only; these hold for its
// Mutable() and for a plain container, so that each checks a route that is
// there.
template <class M>
concept WritesAtKey = requires(M m) { m["k"] = Value(1); };
template <class M>
concept WritesFound = requires(M m) { m.find("k")->second = Value(1); };
template <class M>
concept WritesAtIndex = requires(M m) { m[0] = Value(1); };
template <class M>
concept WritesEnds = requires(M m) { m.front() = Value(1); } || requires(M m) { m.back() = Value(1); };
template <class M>
concept WritesData = requires(M m) { m.data()[0] = Value(1); };
template <class M>
concept WritesIterated = requires(M m) { *m.begin() = *m.begin(); };
template <class M>
concept Assigns = requires(M m, const std::remove_cvref_t<M>& other) { m = other; };
template <class M>
concept Swaps = requires(M m, std::remove_cvref_t<M>& other) { m.swap(other); };

template <class M>
constexpr bool kWritesMap = WritesAtKey<M> || WritesFound<M> || WritesIterated<M> || Assigns<M> || Swaps<M>;
template <class L>
constexpr bool kWritesList = WritesAtIndex<L> || WritesEnds<L> || WritesData<L> || WritesIterated<L> || Assigns<L> ||
                             Swaps<L>;

static_assert(!kWritesMap<decltype(*std::declval<const Ref<ValueMap>&>())>);
static_assert(!kWritesList<decltype(*std::declval<const Ref<ValueList>&>())>);
static_assert(WritesAtKey<ValueMap&> && WritesFound<ValueMap&> && WritesIterated<ValueMap&> && Assigns<ValueMap&> &&
              Swaps<ValueMap&>);
static_assert(WritesAtIndex<ValueList&> && WritesEnds<ValueList&> && WritesData<ValueList&> &&
              WritesIterated<ValueList&> && Assigns<ValueList&> && Swaps<ValueList&>);
static_assert(std::same_as<decltype(std::declval<Ref<ValueMap>&>().Mutable()), ValueMap&>);
static_assert(std::same_as<decltype(std::declval<const Ref<ValueMap>&>().get()), const ValueMap*>);

// A handle writes a frozen container through its own copy of the level it
// writes; one not frozen it writes in place, for every holder. A writer
// taken before the freeze is refused, and a container kept for ever is never
// one holder's alone.
TEST(ValueTest, HandlesWriteAFrozenContainerThroughTheirOwnCopy) {
  Value shared(ValueMap{{"agent", Value(ValueMap{{"name", Value("a1")}})}, {"n", Value(1)}});
  shared.Freeze();
  Ref<ValueMap> h = shared.MapHandle();
  const Ref<ValueMap> other = h;
  ValueMap& mine = h.Mutable();
  EXPECT_FALSE(mine.frozen());
  EXPECT_NE(h.get(), other.get());
  EXPECT_EQ(other.get(), std::as_const(shared).IfMap());
  mine["n"] = Value(2);
  mine.find("agent")->second.AsMap().insert_or_assign("name", Value("mine"));
  EXPECT_EQ(&h.Mutable(), &mine);  // its own now: no second copy
  EXPECT_EQ(other->find("n")->second, Value(1));
  EXPECT_EQ(other->find("agent")->second.AsMap().find("name")->second, Value("a1"));
  EXPECT_TRUE(other->frozen());
  EXPECT_EQ(other.use_count(), 2);

  Ref<ValueList> list = ValueList::Share(ValueList{1, 2});
  const Ref<ValueList> alias = list;
  list.Mutable()[0] = Value("x");
  EXPECT_EQ(list.get(), alias.get());
  EXPECT_EQ(alias->front(), Value("x"));

  Value v(ValueMap{{"k", Value(1)}});
  ValueMap* before = v.IfMap();
  ValueList* items = Value(alias).IfList();
  v.Freeze();
  Value(alias).Freeze();
  ValueMap fresh{{"k", Value(3)}};
  EXPECT_THROW(*before = fresh, ProgrammingError);
  EXPECT_THROW(before->swap(fresh), ProgrammingError);
  EXPECT_THROW(fresh.swap(*before), ProgrammingError);
  const ValueList none;
  EXPECT_THROW(*items = none, ProgrammingError);
  EXPECT_EQ(std::as_const(v).AsMap().find("k")->second, Value(1));
  EXPECT_EQ(fresh.find("k")->second, Value(3));
  EXPECT_EQ(alias->size(), 2u);

  static const Value* const kept = new Value(ValueMap{{"k", Value(1)}});  // never freed, by design
  kept->KeepForever();
  Ref<ValueMap> held = kept->MapHandle();
  EXPECT_GT(held.use_count(), 2);
  EXPECT_NE(&held.Mutable(), std::as_const(*kept).IfMap());
}

TEST(ValueTest, ExactNumberTypesSurviveCopiesAndClones) {
  struct Case {
    Value v;
    Type type;
  };
  const Case cases[] = {
      {Value(7), Type::kInt64},
      {Value(7u), Type::kUint64},
      {Value::Exact(Type::kInt, std::int64_t{7}), Type::kInt},
      {Value::Exact(Type::kUint, std::uint64_t{7}), Type::kUint},
      {Value(0.5), Type::kFloat64},
      {Value::Exact(Type::kInt32, std::int64_t{7}), Type::kInt32},
      {Value::Exact(Type::kInt64, std::int64_t{7}), Type::kInt64},
      {Value::Exact(Type::kUint8, std::uint64_t{200}), Type::kUint8},
      {Value::Exact(Type::kFloat32, 0.5), Type::kFloat32},
      {Value(true), Type::kBool},
      {Value("s"), Type::kString},
      {Value(), Type::kAny},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.type(), c.type) << TypeName(c.type);
    EXPECT_EQ(Value(c.v).type(), c.type);
    EXPECT_EQ(c.v.Clone().type(), c.type);
  }
  // Exact types are not part of equality.
  EXPECT_EQ(Value::Exact(Type::kInt32, std::int64_t{7}), Value(7));
  EXPECT_THROW(Value::Exact(Type::kString, std::int64_t{1}), ProgrammingError);

  ValueList bytes{Value::Exact(Type::kUint8, std::uint64_t{1})};
  bytes.set_elem_type(Type::kUint8);
  const Value l(std::move(bytes));
  EXPECT_EQ(l.Clone().AsList().elem_type(), Type::kUint8);
}

// A frozen map read and copied on write by many threads at once, each
// holding and dropping its own values of it: the counts and the copies are
// the only shared writes.
TEST(ValueTest, FrozenMapsServeManyThreads) {
  Value shared(ValueMap{{"agent", Value(ValueMap{{"name", Value(std::string(40, 'n'))}})}, {"n", Value(1)}});
  shared.Freeze();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      ArenaScope scope;
      for (int i = 0; i < 2000; ++i) {
        Value mine = shared;
        mine.AsMap().find("agent")->second.AsMap().insert_or_assign("thread", t);
        const Value& nested = std::as_const(shared).AsMap().find("agent")->second;
        if (nested.AsMap().size() != 1 || nested.AsMap().begin()->second.AsString().size() != 40) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::as_const(shared).AsMap().find("agent")->second.AsMap().size(), 1u);
}

// A container kept forever is held and dropped by every thread without a
// count, and a write through a holder still copies it first.
TEST(ValueTest, AMapKeptForeverIsNeverFreedAndStillCopiedOnWrite) {
  // Never freed by design: held here for the whole run.
  static const Value* const kept =
      new Value(ValueMap{{"agent", Value(ValueMap{{"name", Value(std::string(40, 'n'))}})}, {"n", Value(1)}});
  kept->KeepForever();
  const ValueMap& original = kept->AsMap();
  ASSERT_TRUE(original.frozen());
  EXPECT_TRUE(original.shared());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      ArenaScope scope;
      for (int i = 0; i < 2000; ++i) {
        Value mine = *kept;
        { Value more = mine; }
        mine.AsMap().insert_or_assign("thread", t);
        if (std::as_const(mine).AsMap().size() != 3 || kept->AsMap().size() != 2) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Held by the process: never by one holder alone.
  EXPECT_EQ(kept->MapHandle().use_count(), std::numeric_limits<long>::max());
  EXPECT_EQ(original.find("agent")->second.AsMap().begin()->second.AsString(), std::string(40, 'n'));
  EXPECT_TRUE(original.find("agent")->second.AsMap().frozen());
}

// A run of references counted at once: the map stays alive while any
// reference taken lives, and what is left of a run goes back at Reset and
// when the credits are destroyed.
TEST(ValueTest, RefCreditsCountARunAtOnce) {
  auto source = ValueMap::ShareEmpty(1);
  source.Mutable().EmplaceBack("k", std::string(100, 'k'));
  const auto from = [&]() -> const Ref<ValueMap>& { return source; };
  std::vector<Ref<ValueMap>> taken;
  {
    RefCredits<ValueMap> credits;
    int sourced = 0;
    for (int i = 0; i < 2500; ++i) {
      taken.push_back(credits.Take([&]() -> const Ref<ValueMap>& { ++sourced; return source; }, 1000));
    }
    EXPECT_EQ(sourced, 3);
    for (const auto& r : taken) EXPECT_EQ(r.get(), source.get());
    std::thread([&] { taken.clear(); }).join();
    EXPECT_TRUE(source->shared());  // the last run's 500 left
    credits.Reset();
    EXPECT_FALSE(source->shared());
    taken.push_back(credits.Take(from, 10));
  }
  taken.clear();
  EXPECT_FALSE(source->shared());
  EXPECT_EQ(source->find("k")->second.AsString(), std::string(100, 'k'));
  RefCredits<ValueMap> none;
  const Ref<ValueMap> absent;
  EXPECT_FALSE(none.Take([&]() -> const Ref<ValueMap>& { return absent; }));
}

// Lists nested n deep around a scalar.
Value Nested(int n) {
  Value v(1);
  for (int i = 0; i < n; ++i) v = Value::List({v});
  return v;
}

// What no output encodes is refused where it is written, named by the place
// below the writer's path; the bound counts the containers around the value.
TEST(ValueTest, CheckStorableRefusesNonFiniteNumbersAndNestingPastTheBound) {
  const double inf = std::numeric_limits<double>::infinity();
  ValueMap inner{{"ok", 1.5}, {"bad", Value::List({1, -inf})}};
  // A path hundreds of levels long is cut in the message.
  std::string deep = "f";
  for (int i = 0; i < kMaxValueNesting; ++i) deep += ".0";
  deep = deep.substr(0, 120) + "...: nesting deeper than 512 levels";
  struct Case {
    Value v;
    int depth;
    const char* error;  // empty: taken
  } cases[] = {
      {Value(2.5), 0, ""},
      {Value("nan"), kMaxValueNesting, ""},
      {Value(inf), 0, "f: +Inf is not a finite number"},
      {Value(std::nan("")), 3, "f: NaN is not a finite number"},
      {Value(ValueMap{{"m", Value(inner)}}), 0, "f.m.bad.1: -Inf is not a finite number"},
      {Value(1), kMaxValueNesting + 1, "f: nesting deeper than 512 levels"},
      {Nested(kMaxValueNesting), 0, ""},
      {Nested(kMaxValueNesting + 1), 0, deep.c_str()},
      {Nested(10), kMaxValueNesting - 10, ""},
      {Nested(10), kMaxValueNesting - 9, "f.0.0.0.0.0.0.0.0.0: nesting deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = CheckStorable(c.v, "f", c.depth);
    if (*c.error == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Events built in an arena on one thread and freed on another give every
// chunk back; values that outlive the scope, or the thread, stay intact.
TEST(ArenaTest, ValuesMadeInAScopeAreFreedFromAnyThread) {
  const std::int64_t before = detail::LiveChunks();
  std::vector<Value> made;
  std::thread producer([&] {
    ArenaScope scope;
    for (int i = 0; i < 5000; ++i) {
      if (i % 2 == 1) {
        // Made empty in its block and filled there, in key order.
        auto m = ValueMap::ShareEmpty(3);
        ValueMap& top = m.Mutable();
        top.EmplaceBack("message", std::string(100, static_cast<char>('a' + i % 26)));
        top.EmplaceBack("n", i);
        auto nested = ValueMap::ShareEmpty(1);
        nested.Mutable().EmplaceBack("k", std::string(40, 'k'));
        top.EmplaceBack("nested", std::move(nested));
        made.emplace_back(std::move(m));
        continue;
      }
      ValueMap m;
      m.emplace("message", std::string(100, static_cast<char>('a' + i % 26)));
      m.emplace("n", i);
      m.emplace("nested", Value(ValueMap{{"k", Value(std::string(40, 'k'))}}));
      made.emplace_back(std::move(m));
    }
  });
  producer.join();  // the thread and its current chunk are gone
  EXPECT_GT(detail::LiveChunks(), before);
  for (int i = 0; i < 5000; i += 997 + i % 2) {  // both forms
    const ValueMap& m = made[static_cast<std::size_t>(i)].AsMap();
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.find("n")->second.AsInt(), i);
    EXPECT_EQ(m.find("message")->second.AsString(), std::string(100, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(m.find("nested")->second.AsMap().find("k")->second.AsString(), std::string(40, 'k'));
  }
  std::thread consumer([&] { made.clear(); });
  consumer.join();
  EXPECT_EQ(detail::LiveChunks(), before);

  // Outside a scope (or inside a heap scope) nothing comes from a chunk.
  {
    ArenaScope scope;
    HeapScope heap;
    Value v(std::string(100, 'h'));
    auto m = ValueMap::ShareEmpty(4);
    m.Mutable().EmplaceBack("k", std::string(100, 'h'));
    EXPECT_EQ(detail::LiveChunks(), before);
  }
}

// A thread that builds and frees batches in turn builds the next batch in a
// chunk the last one emptied, not in one more from the allocator. Which of
// them is not the point, and what a thread keeps from earlier work (a chunk
// whose last value went only now) may come first: the batches are built on
// a thread of their own.
TEST(ArenaTest, AnEmptiedChunkServesTheThreadsNextOne) {
  const auto chunkOf = [](const Value& v) {
    return reinterpret_cast<std::uintptr_t>(v.AsString().data()) & ~(detail::kChunkBytes - 1);
  };
  std::thread([&] {
    ArenaScope scope;
    std::vector<Value> batch;
    for (int i = 0; i < 2000; ++i) batch.emplace_back(std::string(100, 'a'));
    std::set<std::uintptr_t> emptied;
    for (const Value& v : batch) emptied.insert(chunkOf(v));
    // The thread's current chunk is not emptied: the next batch goes on in it.
    const std::uintptr_t current = chunkOf(batch.back());
    emptied.erase(current);
    ASSERT_GE(emptied.size(), 2u);  // the batch spans chunks
    batch.clear();
    while (chunkOf(batch.emplace_back(std::string(100, 'b'))) == current) ASSERT_LT(batch.size(), 2000u);
    EXPECT_TRUE(emptied.contains(chunkOf(batch.back())));
    for (const Value& v : batch) EXPECT_EQ(v.AsString(), std::string(100, 'b'));
  }).join();
}

// Waiting chunks come out oldest first, only while more than Hold wait, and
// no more than Cap are kept.
TEST(ArenaTest, AgedRingHandsOutTheOldestBeyondWhatItHoldsBack) {
  detail::AgedRing<4> ring;
  int c[6];
  EXPECT_TRUE(ring.Put(&c[0], 4));
  EXPECT_TRUE(ring.Put(&c[1], 4));
  EXPECT_EQ(ring.Take(2), nullptr);  // two wait: held back
  EXPECT_TRUE(ring.Put(&c[2], 4));
  EXPECT_FALSE(ring.Put(&c[3], 3));  // full at the cap given
  EXPECT_TRUE(ring.Put(&c[3], 4));
  EXPECT_FALSE(ring.Put(&c[4], 8));  // full at its size
  EXPECT_EQ(ring.Take(2), &c[0]);
  EXPECT_EQ(ring.Take(2), &c[1]);
  EXPECT_EQ(ring.Take(2), nullptr);
  // Around the end of the ring.
  EXPECT_TRUE(ring.Put(&c[4], 4));
  EXPECT_TRUE(ring.Put(&c[5], 4));
  EXPECT_EQ(ring.Take(2), &c[2]);
  EXPECT_EQ(ring.Take(2), &c[3]);
  EXPECT_EQ(ring.Size(), 2u);
}

// Chunks emptied by a thread that builds nothing (an output's) wait in the
// process's queue, up to its capacity; a builder takes them again only while
// more than it holds back wait, and new chunks otherwise.
TEST(ArenaTest, ChunksAnOutputEmptiedWaitBeforeABuilderTakesThemAgain) {
  const std::int64_t before = detail::LiveChunks();
  const std::size_t cap = detail::kAgedHold + detail::kAgedRoom;
  const auto build = [](std::vector<Value>& into, std::size_t chunks) {
    std::thread t([&] {
      ArenaScope scope;
      for (std::size_t i = 0; i < chunks * 64; ++i) into.emplace_back(std::string(1000, 'x'));
    });
    t.join();
  };
  ASSERT_EQ(detail::AgedHold(), detail::kAgedHold);
  std::vector<Value> made;
  build(made, cap + 10);
  std::thread([&] { made.clear(); }).join();
  EXPECT_EQ(detail::LiveChunks(), before);
  EXPECT_EQ(detail::AgedChunks(), cap);  // the rest went back to the heap
  build(made, detail::kAgedRoom + 8);
  EXPECT_EQ(detail::AgedChunks(), detail::kAgedHold);
  std::thread([&] { made.clear(); }).join();
  EXPECT_EQ(detail::AgedChunks(), cap);
}

// The more threads build values at once, the more emptied chunks are held
// back, up to a bound; as they end, fewer again.
TEST(ArenaTest, MoreChunksAreHeldBackWhileMoreThreadsBuild) {
  ASSERT_EQ(detail::AgedHold(), detail::kAgedHold);
  for (const std::size_t builders : {std::size_t{4}, std::size_t{8}, std::size_t{12}}) {
    std::latch built(static_cast<std::ptrdiff_t>(builders)), done(1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < builders; ++i) {
      threads.emplace_back([&] {
        ArenaScope scope;
        Value v(std::string(100, 'x'));
        built.count_down();
        done.wait();
      });
    }
    built.wait();
    const std::size_t want = std::min(builders * detail::kAgedHoldPerBuilder, detail::kAgedHoldMost);
    // A thread of the test's own may have built values before.
    EXPECT_GE(detail::AgedHold(), want) << builders << " builders";
    EXPECT_LE(detail::AgedHold(), std::min(want + detail::kAgedHoldPerBuilder, detail::kAgedHoldMost));
    done.count_down();
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(detail::AgedHold(), detail::kAgedHold);
}

}  // namespace
}  // namespace base
