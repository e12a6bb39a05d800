/*
 * Checks how merging and normalization behave by building trees from literals, records and maps,
 * then reading them back as text. The Merge tests cover two inputs meeting: list modes, nulls, and
 * scalars against sub-trees. The Normalize tests cover one input becoming a tree: key naming,
 * squashing, dotted keys, node kinds, shared trees and variable expansion. Most compare rendered
 * text; node kinds are read directly where the text would hide a difference.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "vine/testutil_test.h"

namespace vine {
namespace {

using testing::L;
using testing::M;
using testing::Reified;
using testing::Text;
using testing::Tree;

// Splits keys at dots. Tests that need nested keys or dotted error paths pass this option.
const OptionList kDot{PathSep(".")};

TEST(Merge, NamedEntries) {
  auto t = Tree(M({{"a", M({{"y", 2}})}, {"b", 3}}));
  // Only a.x is new. The merge goes down into a, so a.y and b survive.
  ASSERT_TRUE(t->Merge(M({{"a", M({{"x", 1}})}}), kDot));
  EXPECT_EQ(t->FlattenedKeys(), (std::vector<std::string>{"a.x", "a.y", "b"}));

  auto r = Tree(M({{"a", M({{"y", 2}})}, {"b", 3}}));
  // Replacing works on the whole set of named entries: b disappears although the new input never
  // mentions it, and a loses y.
  ASSERT_TRUE(r->Merge(M({{"a", M({{"x", 1}})}}), {PathSep("."), ReplaceValues}));
  EXPECT_EQ(Text(Reified(r)), "map[a:map[x:1]]");

  auto keep = Tree(M({{"a", 1}}));
  // An empty map has nothing to put in place, so even replace mode keeps the old entries.
  ASSERT_TRUE(keep->Merge(base::Value::Map(), {ReplaceValues}));
  EXPECT_EQ(Text(Reified(keep)), "map[a:1]");
}

TEST(Merge, NullAndTopLevel) {
  auto t = Tree(M({{"a", 1}}));
  // A null value is recognized at run time and a nullptr by its type; both must succeed and change
  // nothing.
  ASSERT_TRUE(t->Merge(base::Value()));
  ASSERT_TRUE(t->Merge(nullptr));
  EXPECT_EQ(Text(Reified(t)), "map[a:1]");
  auto s = t->Merge(base::Value("text"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "type 'string' is not supported on top level of config, only dictionary or list");
  // A number is refused for the same reason as the string above: only maps and lists can be the
  // root.
  EXPECT_FALSE(t->Merge(base::Value(5)));
}

TEST(Merge, ListModes) {
  struct Case {
    OptionList opts;
    base::Value from;
    const char* want;
  };
  const base::Value nine = L({9});
  const base::Value empty = base::Value(base::ValueList{});
  // The default mode merges by position, so 9 replaces the first element and 2 and 3 stay. An
  // empty list changes nothing in any of the four modes, replace included.
  const Case cases[] = {
      {{}, nine, "[9 2 3]"},
      {{AppendValues}, nine, "[1 2 3 9]"},
      {{PrependValues}, nine, "[9 1 2 3]"},
      {{ReplaceValues}, nine, "[9]"},
      {{}, empty, "[1 2 3]"},
      {{AppendValues}, empty, "[1 2 3]"},
      {{PrependValues}, empty, "[1 2 3]"},
      {{ReplaceValues}, empty, "[1 2 3]"},
  };
  // Each case starts from a fresh tree, because Merge changes its target.
  for (const auto& c : cases) {
    auto t = Tree(L({1, 2, 3}));
    ASSERT_TRUE(t->Merge(c.from, c.opts));
    EXPECT_EQ(Text(Reified(t)), c.want);
  }
  // Under a name, mode 2 replaces the named entries as a whole.
  auto named = Tree(M({{"l", L({1, 2, 3})}}));
  ASSERT_TRUE(named->Merge(M({{"l", L({9})}}), {ReplaceValues}));
  EXPECT_EQ(Text(Reified(named)), "map[l:[9]]");
  auto longer = Tree(M({{"l", L({1})}}));
  // Position 0 is overwritten and the two positions beyond the old end are added.
  ASSERT_TRUE(longer->Merge(M({{"l", L({7, 8, 9})}})));
  EXPECT_EQ(Text(Reified(longer)), "map[l:[7 8 9]]");
  auto subs = Tree(M({{"l", L({M({{"a", 1}})})}}));
  // Maps at the same position merge by key instead of replacing each other.
  ASSERT_TRUE(subs->Merge(M({{"l", L({M({{"b", 2}})})}})));
  EXPECT_EQ(Text(Reified(subs)), "map[l:[map[a:1 b:2]]]");
  // Positions keep their paths after prepending.
  auto pre = Tree(M({{"l", L({1})}}));
  // Prepending moves the old element from position 0 to 1, and its key must follow.
  ASSERT_TRUE(pre->Merge(M({{"l", L({0})}}), {PathSep("."), PrependValues}));
  EXPECT_EQ(pre->FlattenedKeys(), (std::vector<std::string>{"l.0", "l.1"}));
}

TEST(Merge, NullsAndScalars) {
  struct Case {
    base::Value to, from;
    const char* want;
  };
  // Null never erases a value, while a scalar and a sub-tree replace each other in either
  // direction. Within a single input the last two pairs would be duplicate keys.
  const Case cases[] = {
      {M({{"v", M({{"x", 1}})}}), M({{"v", nullptr}}), "map[v:map[x:1]]"},
      {M({{"v", nullptr}}), M({{"v", M({{"x", 1}})}}), "map[v:map[x:1]]"},
      {M({{"v", M({{"x", 1}})}}), M({{"v", 5}}), "map[v:5]"},
      {M({{"v", 5}}), M({{"v", M({{"x", 1}})}}), "map[v:map[x:1]]"},
  };
  for (const auto& c : cases) {
    auto t = Tree(c.to);
    ASSERT_TRUE(t->Merge(c.from));
    EXPECT_EQ(Text(Reified(t)), c.want);
  }
  // null over null becomes an empty sub-tree.
  auto t = Tree(M({{"v", nullptr}}));
  ASSERT_TRUE(t->Merge(M({{"v", nullptr}})));
  Options o;
  EXPECT_EQ(t->fields.Get("v")->Kind(), NodeKind::kSub);
}

// Covers both key rules: MaxBytes has no declaration and uses its lower-cased name, and Name is
// left out although it also declares a key.
struct Plain {
  std::int64_t max_bytes = 7;
  std::string name = "n";
  static constexpr auto Fields() {
    return std::tuple{base::Field("MaxBytes", &Plain::max_bytes), base::Field("Name", &Plain::name).Config("name,ignore")};
  }
};

// The scalar goes in first as a.b = 1, which creates the sub-tree a. The map member then meets
// that sub-tree and merges into it, so its b = 2 wins.
struct DottedFirst {
  int ab = 1;
  std::map<std::string, int> a{{"b", 2}};
  static constexpr auto Fields() {
    return std::tuple{base::Field("AB", &DottedFirst::ab).Config("a.b"), base::Field("A", &DottedFirst::a).Config("a")};
  }
};

// The same keys in the opposite order: a already holds b = 2 when the dotted key arrives, so
// scalar meets scalar at a.b and the input is refused.
struct MapFirst {
  std::map<std::string, base::Value> a{{"b", base::Value(2)}};
  int ab = 1;
  static constexpr auto Fields() {
    return std::tuple{base::Field("A", &MapFirst::a).Config("a"), base::Field("AB", &MapFirst::ab).Config("a.b")};
  }
};

struct Inner {
  int x = 1;
  static constexpr auto Fields() { return std::tuple{base::Field("X", &Inner::x).Config("x")}; }
};
// The pointer is null by default, which lets one record test both a working squash and a refused
// one.
struct Squashed {
  std::shared_ptr<Inner> inner;
  int y = 2;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Inner", &Squashed::inner).Config(",squash"), base::Field("Y", &Squashed::y).Config("y")};
  }
};
struct SquashMap {
  std::map<std::string, int> extra;
  static constexpr auto Fields() { return std::tuple{base::Field("Extra", &SquashMap::extra).Config(",inline")}; }
};

TEST(Normalize, Records) {
  EXPECT_EQ(Text(Reified(Tree(Plain{}))), "map[maxbytes:7]");
  // The second field merges into the first...
  auto first = Config::NewFrom(DottedFirst{}, kDot);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Text(Reified(*first)), "map[a:map[b:2]]");
  // ...but a scalar meeting a scalar is a duplicate key.
  auto dup = Config::NewFrom(MapFirst{}, kDot);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "duplicate key accessing 'a.b'");

  Squashed s;
  s.inner = std::make_shared<Inner>();
  // x appears beside y and not under a key of its own, because the inner record is squashed
  // through its pointer.
  EXPECT_EQ(Text(Reified(Tree(s))), "map[x:1 y:2]");
  auto null_squash = Config::NewFrom(Squashed{}, kDot);
  // A null squashed pointer is a type mismatch, and the message names the member, Inner.
  ASSERT_FALSE(null_squash);
  EXPECT_TRUE(null_squash.error().Is(ErrTypeMismatch));
  EXPECT_TRUE(null_squash.error().Text().starts_with("(assert) require map or struct when squash merging 'Inner'"));
  // An empty squashed map adds no entries, so the record gives an empty tree, which reads back as
  // null.
  EXPECT_TRUE(Reified(Tree(SquashMap{})).IsNull());
}

TEST(Normalize, DottedKeysEitherOrder) {
  // std::map visits "a" before "a.b"; both orders are shown through records above.
  EXPECT_EQ(Text(Reified(Tree(M({{"a.b", 1}, {"a", M({{"c", 2}})}})))), "map[a:map[b:1 c:2]]");
  // The null under a gives way to the sub-tree that a.b needs.
  EXPECT_EQ(Text(Reified(Tree(M({{"a", nullptr}, {"a.b", 1}})))), "map[a:map[b:1]]");
}

TEST(Normalize, ValueKinds) {
  // Covers the sign split for integers: a positive one is stored as uint, zero and negative ones
  // as int. Rendered text would look alike, so the kinds are compared.
  auto t = Tree(M({{"p", 5}, {"z", 0}, {"n", -5}}));
  EXPECT_EQ(t->fields.Get("p")->Kind(), NodeKind::kUint);
  EXPECT_EQ(t->fields.Get("z")->Kind(), NodeKind::kInt);
  EXPECT_EQ(t->fields.Get("n")->Kind(), NodeKind::kInt);

  // Durations are stored as text in mixed units: 90 minutes reads "1h30m0s" and 1500 microseconds
  // reads "1.5ms".
  std::map<std::string, std::chrono::nanoseconds> d{{"d", std::chrono::minutes(90)},
                                                    {"z", std::chrono::nanoseconds(0)},
                                                    {"ms", std::chrono::microseconds(1500)}};
  auto dt = Tree(base::Value());
  ASSERT_TRUE(dt->Merge(d));
  EXPECT_EQ(dt->String("d", -1).value(), "1h30m0s");
  EXPECT_EQ(dt->String("z", -1).value(), "0s");
  EXPECT_EQ(dt->String("ms", -1).value(), "1.5ms");

  auto re = Regexp::Compile("^a+$");
  ASSERT_TRUE(re);
  std::map<std::string, Regexp> rm{{"r", *re}};
  auto rt = Config::NewFrom(rm);
  EXPECT_EQ((*rt)->String("r", -1).value(), "^a+$");

  // An RE2 can not be copied, so it is held by pointer, which also takes it through the pointer
  // branch before its pattern is stored.
  std::map<std::string, std::shared_ptr<re2::RE2>> raw{{"r", std::make_shared<re2::RE2>("x+")}};
  EXPECT_EQ((*Config::NewFrom(raw))->String("r", -1).value(), "x+");

  auto empty = Tree(M({{"l", base::Value(base::ValueList{})}}));
  Options o;
  // An empty list must still know that it is a list.
  auto l = empty->fields.Get("l")->ToConfig(o).value();
  EXPECT_TRUE(l->IsArray());
  EXPECT_FALSE(l->IsDict());

  // The key type is refused, and the message spells out the map type with sized integers.
  std::map<int, int> bad{{1, 2}};
  auto k = Config::NewFrom(bad);
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrKeyTypeNotString));
  EXPECT_TRUE(k.error().Text().starts_with("(assert) string key required when merging into 'map[int32]int32'"));

  // The function is set on purpose, since an empty one would be stored as null.
  std::map<std::string, std::function<void()>> fn{{"f", [] {}}};
  auto f = Config::NewFrom(fn);
  ASSERT_FALSE(f);
  EXPECT_TRUE(InfoOf(f.error())->Critical());
}

TEST(Normalize, TreesAreShared) {
  auto inner = Tree(M({{"x", 1}}));
  std::map<std::string, ConfigPtr> m{{"sub", inner}};
  auto t = Config::NewFrom(m);
  ASSERT_TRUE(t);
  // The caller's pointer now reports its place in the new tree, which shows that the tree was
  // attached and not copied.
  EXPECT_EQ(inner->Path("."), "sub");
}

TEST(Normalize, VarExp) {
  const OptionList on{PathSep("."), VarExp};
  // Covers the outcomes with expansion on: text with a reference becomes a dynamic node that still
  // renders its source, text without one stays a string, and "$$" shrinks to a single "$".
  auto t = Tree(M({{"a", "${a}"}, {"b", "x${a}"}, {"c", "plain"}, {"d", "a$$b"}}), on);
  EXPECT_EQ(t->fields.Get("a")->Kind(), NodeKind::kDynamic);
  EXPECT_EQ(static_cast<DynamicNode&>(*t->fields.Get("a")).dyn()->String(), "${a}");
  EXPECT_EQ(static_cast<DynamicNode&>(*t->fields.Get("b")).dyn()->String(), "x${a}");
  EXPECT_EQ(t->fields.Get("c")->Kind(), NodeKind::kString);
  EXPECT_EQ(static_cast<StringNode&>(*t->fields.Get("d")).s, "a$b");
  // Without the option the same texts are ordinary strings, with "${a}" left as it is.
  auto off = Tree(M({{"a", "${a}"}, {"b", "x${a}"}}));
  EXPECT_EQ(off->fields.Get("a")->Kind(), NodeKind::kString);
  EXPECT_EQ(off->fields.Get("b")->Kind(), NodeKind::kString);

  // The brace is never closed. The error must name the full path s.x and the source, so the
  // context has to be in place before the text is parsed.
  auto bad = Config::NewFrom(M({{"s", M({{"x", "abc${x"}})}}), {PathSep("."), VarExp, MetaData(Meta{"x.yml"})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "missing '}' parsing splice accessing 's.x' (source:'x.yml')");
}

TEST(Normalize, Lists) {
  // Vectors and fixed-size arrays are both accepted as the root and take the same list path.
  std::vector<int> v{1, 2};
  auto t = Config::NewFrom(v);
  ASSERT_TRUE(t);
  EXPECT_EQ(Text(Reified(*t)), "[1 2]");
  std::array<std::string, 2> a{"x", "y"};
  EXPECT_EQ(Text(Reified(*Config::NewFrom(a))), "[x y]");
}

}  // namespace
}  // namespace vine

namespace vine {
namespace {
// Optional members name their value type, like pointers do.
TEST(TypeNames, OptionalMembers) {
  // An optional exposes its content type differently from a smart pointer, yet both must give "*"
  // followed by the inner name.
  EXPECT_EQ(TypeName<std::optional<std::int64_t>>(), "*int64");
  EXPECT_EQ(TypeName<std::shared_ptr<std::string>>(), "*string");
}
}  // namespace
}  // namespace vine
