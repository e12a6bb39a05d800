/*
 * Exercises the field map by building small maps, calling one operation and comparing the whole
 * result by deep equality. Failures are told apart in two ways: a missing key by
 * Is(ErrKeyNotFound()), other refusals mostly by their exact text. Several refused writes are
 * followed by a comparison of the map, so that a partial change would show. Deep equality cannot
 * tell a shared container from an equal copy, so the sharing rules are checked through addresses
 * and handles instead.
 */
#include "keelson/common/mapstr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "base/jsontext.h"

namespace keelson::common {
namespace {

using base::Value;

// The parentheses of this call keep the commas of an entry list together inside a test macro,
// where a bare MapStr{...} would be split into several arguments.
MapStr M(std::initializer_list<MapStr::Entry> e) { return MapStr(e); }

TEST(MapStrPath, LookupRule) {
  struct Case {
    const char* name;
    MapStr map;
    const char* key;
    Value want;  // null: expect ErrKeyNotFound
  };
  // In the fourth case the walk finds no entry "a.b.c", splits off the head "a", finds nothing
  // there either and stops. The head "a.b" is never tried, so the map stored under it stays out of
  // reach.
  const Case cases[] = {
      {"whole key wins over split", M({{"a.b", 1}, {"a", M({{"b", 2}})}}), "a.b", 1},
      {"split at first dot, then literal", M({{"a", M({{"b.c", 3}})}}), "a.b.c", 3},
      {"nested path", M({{"a", M({{"b", M({{"c", 4}})}})}}), "a.b.c", 4},
      {"never below a literal dotted key", M({{"a.b", M({{"c", 1}})}}), "a.b.c", Value()},
      {"empty key is a key", M({{"", 5}}), "", 5},
      {"absent", MapStr(), "x", Value()},
      {"absent map reads as empty", MapStr(nullptr), "x.y", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.map.GetValue(c.key);
    if (c.want.IsNull()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrKeyNotFound()));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MapStrPath, KeyNotFoundIsOneSharedError) {
  EXPECT_EQ(ErrKeyNotFound().Text(), "key not found");
  auto wrapped = base::Error("reading field", MapStr().GetValue("x").error());
  EXPECT_TRUE(wrapped.Is(ErrKeyNotFound()));
  // Equal text is not enough: a fresh error with the same words is not the shared one, while the
  // wrapped error above still leads back to it.
  EXPECT_FALSE(base::Error("key not found").Is(ErrKeyNotFound()));
}

TEST(MapStrPath, HasKeyReportsTheWalk) {
  MapStr m;
  EXPECT_EQ(m.HasKey("x"), false);
  auto deep = m.HasKey("x.y");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrKeyNotFound()));

  // A segment that is present but holds no map is a third outcome, a type error, kept apart from
  // both "absent" results above.
  MapStr s{{"a", "text"}};
  auto bad = s.HasKey("a.b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "expected map but type is string");
}

TEST(MapStrPut, CreatesIntermediatesAndReturnsPrevious) {
  MapStr m;
  auto first = m.Put("a.b.c", 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsNull());
  EXPECT_EQ(m, M({{"a", M({{"b", M({{"c", 1}})}})}}));
  auto second = m.Put("a.b.c", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Value(1));
  EXPECT_EQ(m.GetValue("a.b.c"), Value(2));
}

TEST(MapStrPut, NonMapSegmentFailsAndLeavesMap) {
  // The string at "a" must neither be replaced by a map nor lose its value when the key tries to
  // go through it.
  MapStr m{{"a", "text"}};
  auto r = m.Put("a.b", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expected map but type is string");
  EXPECT_EQ(m, M({{"a", "text"}}));
}

// DottedKey(3) is "k.k.k". In a map without such keys, a key of n segments is stored in the nth
// map counted from the root, so n is also the depth at which the value lands.
std::string DottedKey(int segments) {
  std::string k = "k";
  for (int i = 1; i < segments; ++i) k += ".k";
  return k;
}

// The depth a value reaches where it is put counts the maps its key walks
// through: a refused put creates nothing, and a whole dotted key met on the
// way ends the walk higher.
TEST(MapStrPut, RefusesWhatNoOutputEncodesChangingNothing) {
  // The two levels are the map and the list inside it. Put under 510 segments they end at level
  // 512 and fit; under 511 they would end at 513 and are refused.
  const Value nested = Value(base::ValueMap{{"x", base::Value::List({1})}});  // 2 levels
  struct Case {
    std::string key;
    Value value;
    bool taken;
  } cases[] = {
      {DottedKey(512), 1, true},
      {DottedKey(513), 1, false},
      {DottedKey(2100), 1, false},
      {DottedKey(510), nested, true},
      {DottedKey(511), nested, false},
      {"a.b", std::numeric_limits<double>::quiet_NaN(), false},
      {"a.b", Value(base::ValueMap{{"c", -std::numeric_limits<double>::infinity()}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    // The unrelated entry makes leftovers visible: an intermediate map created before the refusal
    // would appear beside "z".
    MapStr m{{"z", 1}};
    auto r = m.Put(c.key, c.value);
    EXPECT_EQ(r.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(m, M({{"z", 1}}));
    }
  }
  MapStr m;
  auto r = m.Put(DottedKey(513), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::EndsWith("...: nesting deeper than 512 levels"));
  auto inf = m.Put("a.b", std::numeric_limits<double>::infinity());
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Text(), "a.b: +Inf is not a finite number");

  // A whole dotted key of 600 segments under "a" is met by the walk: the
  // value lands 2 levels down, where it fits.
  MapStr literal{{"a", M({{DottedKey(600), 0}})}};
  // The root is left through "a", and there the whole remaining key is met, so the walk ends in
  // the second map. The value's own two levels bring the total to 4.
  EXPECT_TRUE(literal.Put("a." + DottedKey(600), nested));
  EXPECT_EQ(literal.GetValue("a." + DottedKey(600)), nested);
  // With one more segment the remaining key no longer equals the literal, so the walk splits at
  // every dot and would need 602 maps.
  EXPECT_FALSE(literal.Put("a." + DottedKey(600) + ".k", 1));
}

TEST(MapStrDelete, RemovesAndReportsAbsent) {
  MapStr m{{"a", M({{"b", 1}, {"c", 2}})}};
  ASSERT_TRUE(m.Delete("a.b"));
  // Only the last segment's entry goes; the map at "a" stays with what is left in it.
  EXPECT_EQ(m, M({{"a", M({{"c", 2}})}}));
  auto again = m.Delete("a.b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKeyNotFound()));
  EXPECT_TRUE(MapStr(nullptr).Delete("a").error().Is(ErrKeyNotFound()));
}

TEST(MapStrCopy, CopyFieldsTo) {
  MapStr src{{"a", M({{"b", 1}})}};
  MapStr dst;
  // The value arrives under the same dotted key, with the map at "a" created in the destination.
  ASSERT_TRUE(src.CopyFieldsTo(dst, "a.b"));
  EXPECT_EQ(dst, M({{"a", M({{"b", 1}})}}));
  EXPECT_TRUE(src.CopyFieldsTo(dst, "nope").error().Is(ErrKeyNotFound()));
}

TEST(MapStrClone, ClonesMapsSharesOtherValues) {
  Value list = Value::List({1, 2});
  MapStr m{{"a", M({{"b", 1}})}, {"l", list}};
  MapStr c = m.Clone();
  EXPECT_EQ(c, m);
  // Writing through the clone and reading the original shows that the nested map was copied; the
  // address comparison below shows that the list was not.
  ASSERT_TRUE(c.Put("a.b", 2));
  EXPECT_EQ(m.GetValue("a.b"), Value(1));
  EXPECT_EQ(c.Find("l").value()->IfList(), list.IfList());
}

TEST(MapStrMerge, UpdateIsShallow) {
  MapStr m{{"a", M({{"x", 1}})}, {"k", 1}};
  // The map at "a" is replaced as a whole, so "x" is gone afterwards, while "k", which the other
  // map lacks, stays.
  m.Update(M({{"a", M({{"y", 2}})}}));
  EXPECT_EQ(m, M({{"a", M({{"y", 2}})}, {"k", 1}}));
}

TEST(MapStrMerge, DeepUpdate) {
  MapStr z{{"z", 3}};
  MapStr m{{"a", M({{"x", 1}})}, {"b", 1}, {"keep", true}};
  MapStr other{{"a", M({{"y", 2}})}, {"b", z}, {"l", Value::List({1})}};
  m.DeepUpdate(other);
  EXPECT_EQ(m, M({{"a", M({{"x", 1}, {"y", 2}})}, {"b", M({{"z", 3}})}, {"keep", true},
                  {"l", Value::List({1})}}));
  // The map stored at b is the other map's own nested map.
  EXPECT_EQ(m.Find("b").value()->IfMap(), z.Handle().get());
  // Lists are replaced, not merged.
  m.DeepUpdate(M({{"l", Value::List({2})}}));
  EXPECT_EQ(m.GetValue("l"), Value::List({2}));
}

TEST(MapStrFlatten, DottedKeysAndNoEmptyMaps) {
  MapStr m{{"a", MapStr()}, {"b", M({{"c", 1}, {"d", M({{"e", "x"}})}})}, {"f", 2}};
  EXPECT_EQ(m.Flatten(), M({{"b.c", 1}, {"b.d.e", "x"}, {"f", 2}}));
}

TEST(MapStrTags, AddTags) {
  MapStr strings{{"tags", Value::List({"x"})}};
  ASSERT_TRUE(AddTags(strings, {"y"}));
  EXPECT_EQ(strings.GetValue("tags"), Value::List({"x", "y"}));

  MapStr absent;
  ASSERT_TRUE(AddTags(absent, {"a", "b"}));
  EXPECT_EQ(absent.GetValue("tags"), Value::List({"a", "b"}));

  // A key holding null counts as present, so it gets a type error instead of a new list.
  MapStr null_tags{{"tags", nullptr}};
  auto r = AddTags(null_tags, {"y"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expected string array by type is <nil>");

  MapStr nested;
  ASSERT_TRUE(AddTagsWithKey(nested, "meta.tags", {"t"}));
  EXPECT_EQ(nested.GetValue("meta.tags"), Value::List({"t"}));
}

TEST(MapStrTags, SharedListIsNotChanged) {
  // Both maps hold this one list, so an append in place through a would show in b and in shared.
  Value shared = Value::List({"x"});
  MapStr a{{"tags", shared}};
  MapStr b{{"tags", shared}};
  ASSERT_TRUE(AddTags(a, {"y"}));
  EXPECT_EQ(shared, Value::List({"x"}));
  EXPECT_EQ(b.GetValue("tags"), Value::List({"x"}));
}

TEST(MapStrMergeFields, IntoFieldsOrRoot) {
  MapStr ev{{"msg", "m"}};
  ASSERT_TRUE(MergeFields(ev, M({{"env", "prod"}}), false));
  EXPECT_EQ(ev, M({{"msg", "m"}, {"fields", M({{"env", "prod"}})}}));

  MapStr root{{"msg", "m"}};
  ASSERT_TRUE(MergeFields(root, M({{"env", "prod"}}), true));
  EXPECT_EQ(root, M({{"msg", "m"}, {"env", "prod"}}));

  MapStr bad{{"fields", "text"}};
  auto r = MergeFields(bad, M({{"env", "prod"}}), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expected map but type is string");
  EXPECT_EQ(bad, M({{"fields", "text"}}));

  // Merging at the root of the absent map reports success, drops the fields and leaves the map
  // absent.
  MapStr absent(nullptr);
  EXPECT_TRUE(MergeFields(absent, M({{"a", 1}}), true));
  EXPECT_TRUE(absent.IsNull());
}

TEST(MapStrText, JSONForms) {
  // The expected text covers sorted keys at both levels, escaped <, & and >, a time printed in UTC
  // with its 123456789 nanoseconds cut to .123, and the largest 64-bit unsigned number without
  // loss of digits.
  MapStr m{{"b", M({{"y", 1}, {"x", "<a&b>"}})}, {"a", Value::List({true, nullptr, 1.5})},
           {"t", base::Timestamp{1709622489123456789, 8 * 3600}}, {"u", std::uint64_t{18446744073709551615u}}};
  EXPECT_EQ(m.String(),
            R"({"a":[true,null,1.5],"b":{"x":"\u003ca\u0026b\u003e","y":1},"t":"2024-03-05T07:08:09.123Z",)"
            R"("u":18446744073709551615})");
  EXPECT_EQ(M({{"a", M({{"b", 1}})}, {"c", Value::List({})}}).StringToPrint(),
            "{\n  \"a\": {\n    \"b\": 1\n  },\n  \"c\": []\n}");
  EXPECT_EQ(M({{"f", std::nan("")}}).String(), "Not valid json: unsupported float value: NaN");
}

TEST(MapStrText, MarshalLogObjectSorted) {
  struct Recorder : ObjectEncoder {
    std::vector<std::string> seen;
    void AddAny(std::string_view k, const Value& v) override { seen.push_back(std::string(k) + "=" + base::ToText(v)); }
    void OpenObject(std::string_view k) override { seen.push_back(std::string(k) + "{"); }
    void CloseObject() override { seen.push_back("}"); }
  } rec;
  ASSERT_TRUE(M({{"b", 1}, {"a", M({{"d", 2}, {"c", 3}})}}).MarshalLogObject(rec));
  EXPECT_THAT(rec.seen, testing::ElementsAre("a{", "c=3", "d=2", "}", "b=1"));
}

TEST(MapStrPointerTest, SharedCell) {
  MapStrPointer none;
  EXPECT_TRUE(none.Get().IsNull());

  MapStrPointer p = NewMapStrPointer(M({{"v", 1}}));
  MapStrPointer copy = p;
  MapStr m{{"v", 2}};
  // Setting through the copy must be visible through p. Equal handles also show that publishing
  // shares the map instead of cloning it.
  copy.Set(m);
  EXPECT_EQ(p.Get().Handle(), m.Handle());
  EXPECT_EQ(copy.Get().Handle(), m.Handle());
}

TEST(MapStrPointerTest, ConcurrentSetAndGet) {
  MapStrPointer p = NewMapStrPointer(M({{"v", 0}}));
  // The writer has its own copy of the pointer, which shares the cell with p, and the jthread
  // joins when the test leaves its scope.
  std::jthread writer([p]() mutable {
    for (int i = 1; i <= 1000; ++i) p.Set(MapStr{{"v", i}});
  });
  std::int64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t v = p.Get().GetValue("v")->AsInt();
    // The writer only counts upwards, so the reader may see a value twice or miss some, but a
    // smaller value after a larger one would mean that an old map came back.
    EXPECT_GE(v, last);
    last = v;
  }
}

}  // namespace
}  // namespace keelson::common
