/*
 * Checks how trees are addressed: splitting a path into names and indexes, then reading, writing,
 * testing, removing and counting entries through it. The tests build small trees with the test
 * helpers and compare typed results, exact error texts or a printed dump of the whole tree. A dump
 * taken after a refused write shows that nothing changed.
 */
#include <gtest/gtest.h>

#include "vine/testutil_test.h"

namespace vine {
namespace {

using testing::L;
using testing::M;
using testing::Reified;
using testing::Text;
using testing::Tree;

// Without this option the path separator is empty, and a name such as a.b stays one field.
const OptionList kDot{PathSep(".")};

TEST(Path, Parse) {
  auto p = ParsePath("a.b.0.c", ".");
  ASSERT_EQ(p.fields.size(), 4u);
  EXPECT_FALSE(p.fields[1].is_index);
  EXPECT_TRUE(p.fields[2].is_index);
  EXPECT_EQ(ParsePath("a.b.0.c", "").fields.size(), 1u);
  EXPECT_TRUE(ParseField("5").is_index);
  EXPECT_EQ(ParseField("0x10").index, 16);
  EXPECT_EQ(ParseField("010").index, 8);
  EXPECT_EQ(ParseField("-1").index, -1);
  EXPECT_FALSE(ParseField("").is_index);
  EXPECT_FALSE(ParseField("a1").is_index);
  EXPECT_EQ(ParsePath("a..b", ".").fields.size(), 3u);
  EXPECT_EQ(ParsePathIdx("", ".", 7).String(), "7");
  EXPECT_EQ(ParsePathIdx("a.b", ".", -1).String(), "a.b");
  EXPECT_EQ(ParsePathIdx("a/b", "/", 2).String(), "a/b/2");
}

TEST(Access, Getters) {
  auto t = Tree(M({{"output", M({{"hosts", L({"a", "b"})}})}}));
  EXPECT_EQ(t->String("output.hosts", 1, kDot).value(), "b");
  EXPECT_EQ(t->String("output.hosts.0", -1, kDot).value(), "a");

  auto list = Tree(L({true, false}));
  // An empty name with an index addresses the list held by the tree itself.
  EXPECT_EQ(list->Bool("", 0).value(), true);

  auto port = Tree(M({{"port", "80"}}));
  EXPECT_EQ(port->Int("port", -1).value(), 80);
  auto bad = Tree(M({{"port", "abc"}}));
  auto r = bad->Int("port", -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can not convert 'string' into 'int' accessing 'port'");
  EXPECT_EQ(InfoOf(r.error())->Path(), "port");
  EXPECT_TRUE(r.error().Is(base::ErrSyntax));
}

TEST(Access, WalkErrors) {
  struct Case {
    base::Value tree;
    const char* path;
    const char* want;  // value or error text
    bool ok;
  };
  // A scalar answers to index 0 like a list of one, so x.0 reads y and x.1 is missing. Going below
  // x.1 fails differently, because x is a string and not an object.
  const Case cases[] = {
      {M({{"x", "y"}}), "x.0", "y", true},
      {M({{"x", "y"}}), "x.1", "missing field accessing '1'", false},
      {M({{"x", "y"}}), "x.1.z", "required 'object', but found 'string' in field 'x'", false},
      {base::Value::Map(), "a.b.c", "missing field accessing 'a'", false},
      {M({{"a", M({{"b", base::Value::Map()}})}}), "a.b.c", "missing field accessing 'a.b.c'", false},
      {M({{"a", L({1})}}), "a.-1", "missing field accessing '-1'", false},
  };
  for (const auto& c : cases) {
    auto t = Tree(c.tree);
    auto r = t->String(c.path, -1, kDot);
    if (c.ok) {
      // A failure has to stop the test here, because the next line dereferences r.
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Text(), c.want) << c.path;
    }
  }
}

TEST(Access, Setters) {
  // A null entry gives way to a tree when a write goes below it; the string in the next block does
  // not.
  auto t = Tree(M({{"a", nullptr}}));
  ASSERT_TRUE(t->SetInt("a.b", -1, 1, kDot));
  EXPECT_EQ(Text(Reified(t)), "map[a:map[b:1]]");

  auto s = Tree(M({{"a", "x"}}));
  auto st = s->SetInt("a.b", -1, 1, kDot);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "required 'object', but found 'string' in field 'a'");
  EXPECT_EQ(Text(Reified(s)), "map[a:x]");

  auto l = Tree(M({{"list", L({1})}}));
  ASSERT_TRUE(l->SetString("list", 3, "v", kDot));
  EXPECT_EQ(Text(Reified(l)), "map[list:[1 <nil> <nil> v]]");
  // ToConfig takes Options by non-const reference, which a temporary cannot bind to; the
  // dereferenced unique_ptr gives an lvalue that lives until the full expression ends.
  EXPECT_EQ(l->fields.Get("list")->ToConfig(*std::make_unique<Options>()).value()->fields.a->at(1)->Path(), "list.1");
  EXPECT_EQ(l->fields.Get("list")->ToConfig(*std::make_unique<Options>()).value()->fields.a->at(2)->Path(), "list.2");

  auto l2 = Tree(M({{"list", L({1})}}));
  ASSERT_TRUE(l2->SetInt("list.3.b", -1, 7, kDot));
  EXPECT_EQ(Text(Reified(l2)), "map[list:[1 <nil> <nil> map[b:7]]]");

  // A negative index is refused and changes nothing.
  auto n = Tree(M({{"list", L({1})}}));
  auto neg = n->SetInt("list.-1.b", -1, 7, kDot);
  ASSERT_FALSE(neg);
  EXPECT_TRUE(neg.error().Is(ErrIndexOutOfRange));
  EXPECT_EQ(Text(Reified(n)), "map[list:[1]]");

  auto m = Config::New();
  ASSERT_TRUE(m->SetString("x", -1, "v", {MetaData(Meta{"x.yml"})}));
  auto miss = m->Int("x", -1);
  EXPECT_EQ(miss.error().Text(), "can not convert 'string' into 'int' accessing 'x' (source:'x.yml')");
}

TEST(Access, HasRemoveCount) {
  auto t = Tree(M({{"a", 1}}));
  // Looking below the number 1 is an error, while a path whose first name is absent is simply
  // false.
  auto h = t->Has("a.b", -1, kDot);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrExpectedObject));
  EXPECT_FALSE(Config::New()->Has("a.b", -1, kDot).value());

  auto l = Tree(M({{"list", L({1, 2})}}));
  EXPECT_TRUE(l->Remove("list.0", -1, kDot).value());
  EXPECT_EQ(Text(Reified(l)), "map[list:[2]]");
  EXPECT_FALSE(l->Remove("list.5", -1, kDot).value());
  auto s = Tree(M({{"a", "x"}}));
  auto r = s->Remove("a.b", -1, kDot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "type mismatch");

  auto c = Tree(M({{"l", L({1, 2})}, {"d", M({{"x", 1}})}, {"n", nullptr}}));
  EXPECT_EQ(c->CountField("l").value(), 2);
  EXPECT_EQ(c->CountField("d").value(), 1);
  EXPECT_EQ(c->CountField("n").value(), 0);
  // An empty name counts the tree's own entries, here l, d and n.
  EXPECT_EQ(c->CountField("").value(), 3);
  auto absent = c->CountField("zz");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(ErrMissing));
}

TEST(Access, OptionsApplyInOrder) {
  Options o = MakeOptions({PathSep("."), PathSep("/")});
  EXPECT_EQ(o.path_sep, "/");
}

}  // namespace
}  // namespace vine
