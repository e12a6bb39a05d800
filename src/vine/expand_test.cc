/*
 * Builds small trees whose texts hold ${...} references and checks what reads of them give:
 * values, node kinds and exact error messages. ETree parses the texts into nodes when the tree is
 * built, and Read or a typed getter resolves them later, so the options of the build and of the
 * read can differ, and several tests rely on that. Tests that use the environment set process-wide
 * variables first and leave them set, so each takes its own names. The last test pins the bound on
 * expanded length.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vine/testutil_test.h"

namespace vine {
namespace {

using testing::L;
using testing::M;
using testing::Text;

const OptionList kExp{PathSep("."), VarExp, ResolveEnv};

// Marks the test failed but goes on with an empty tree when the build fails, so callers can use
// the result without a null check.
ConfigPtr ETree(const base::Value& v, const OptionList& opts = kExp) {
  auto c = Config::NewFrom(v, opts);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : Config::New();
}

// Puts value and failure into one string, so a single comparison covers both; the ERR: prefix
// keeps an error text from passing for a value.
std::string Read(const ConfigPtr& c, std::string_view key, const OptionList& opts = kExp) {
  auto s = c->String(key, -1, opts);
  return s ? *s : "ERR:" + s.error().Text();
}

TEST(Expand, Scanning) {
  struct Case {
    const char* in;
    const char* want;  // the constant text, or nullptr for a dynamic node
  };
  // a$b and a lone $ keep the dollar, $$ gives one, and $} gives a plain brace, so x$}y reads x}y.
  const Case cases[] = {
      {"abc", "abc"}, {"a$$b", "a$b"}, {"$${x}", "${x}"}, {"$", "$"},
      {"a$b", "a$b"}, {"x$}y", "x}y"}, {"${a}", nullptr}, {"${a:b}", nullptr},
      {"x${a}", nullptr}, {"${${name}}", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ETree(M({{"v", c.in}}));
    NodePtr n = t->fields.Get("v");
    if (c.want == nullptr) {
      EXPECT_EQ(n->Kind(), NodeKind::kDynamic) << c.in;
    } else {
      // ASSERT, not EXPECT: the static_cast below is unchecked, so the test must stop here if the
      // node is not a StringNode.
      ASSERT_EQ(n->Kind(), NodeKind::kString) << c.in;
      EXPECT_EQ(static_cast<StringNode&>(*n).s, c.want) << c.in;
    }
  }
  // A dynamic value gives back the text it was parsed from, defaults and
  // escapes included.
  for (const char* written : {"${a}", "${a:b}", "pre-${OTHER:x}-post", "${a:${b:c}}", "$${x}${a:+$$}", "${a:?no $} here}"}) {
    auto e = ParseSplice(written, ".");
    ASSERT_TRUE(e) << written;
    EXPECT_EQ(MakeDynValue(*e, written)->String(), written);
  }
}

TEST(Expand, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"abc${x", "missing '}' parsing splice accessing 'v' (source:'x.yml')"},
      {"${}", "empty expansion parsing splice accessing 'v' (source:'x.yml')"},
      {"${:x}", "empty expansion parsing splice accessing 'v' (source:'x.yml')"},
  };
  for (const auto& c : cases) {
    auto t = Config::NewFrom(M({{"v", c.in}}), {PathSep("."), VarExp, MetaData(Meta{"x.yml"})});
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().Text(), c.want);
  }
  std::string deep;
  // One hundred openers pass kMaxExpansionDepth, which is 64, and none is closed, so the parser
  // must answer with an error.
  for (int i = 0; i < 100; ++i) deep += "${";
  EXPECT_FALSE(ParseSplice(deep + "x", "."));
}

TEST(Expand, References) {
  auto t = ETree(M({{"a", 5},
                    {"b", "x"},
                    {"sub", M({{"port", 1}})},
                    {"list", L({"first", "second"})},
                    {"r1", "x${a}"},
                    {"r2", "${b}${a}"},
                    {"r3", "${sub.port}"},
                    {"r4", "${list.0}"},
                    {"r5", "x${sub}"},
                    {"r6", "${a}${a}"},
                    {"d1", "${nope:}"},
                    {"d2", "${nope:abc}"},
                    {"d3", "${a:abc}"},
                    {"d4", "${nope:${b}}"},
                    {"d5", "${nope:a:b}"},
                    {"d6", "${nope:tcp://h}"},
                    {"alt1", "${b:+set}"},
                    {"alt2", "${nope:+set}"},
                    {"err1", "${nope:?nope must be set}"}}));
  // The number 5 is turned into text and joined to its surroundings: r1 is x plus 5, r2 is b's x
  // plus a's 5.
  EXPECT_EQ(Read(t, "r1"), "x5");
  EXPECT_EQ(Read(t, "r2"), "x5");
  EXPECT_EQ(Read(t, "r3"), "1");
  EXPECT_EQ(Read(t, "r4"), "first");
  // A failed resolution has no kind name: the getter's message shows ''.
  EXPECT_EQ(Read(t, "r5"), "ERR:can not convert '' into 'string' accessing 'r5'");
  EXPECT_TRUE(t->String("r5", -1, kExp).error().Is(ErrTypeMismatch));
  EXPECT_EQ(Read(t, "r6"), "55");
  // The joined text is typed again on reading, so two references to 5 make the number 55, not 10.
  EXPECT_EQ(t->Uint("r6", -1, kExp).value(), 55u);
  EXPECT_EQ(Read(t, "d1"), "");
  EXPECT_EQ(Read(t, "d2"), "abc");
  EXPECT_EQ(Read(t, "d3"), "5");
  EXPECT_EQ(Read(t, "d4"), "x");
  // The name ends at the first colon and the rest is the default, further colons included:
  // nope:a:b gives a:b.
  EXPECT_EQ(Read(t, "d5"), "a:b");
  EXPECT_EQ(Read(t, "d6"), "tcp://h");
  EXPECT_EQ(Read(t, "alt1"), "set");
  EXPECT_EQ(Read(t, "alt2"), "");
  EXPECT_EQ(ReasonOf(t->String("err1", -1, kExp).error()).Text(), "nope must be set");

  // A lone reference keeps the referenced node's kind.
  auto rs = ETree(M({{"sub", M({{"port", 1}})}, {"rs", "${sub}"}}));
  auto sub = rs->Child("rs", -1, kExp);
  ASSERT_TRUE(sub);
  EXPECT_TRUE((*sub)->HasField("port"));
  EXPECT_EQ(rs->Uint("rs.port", -1, kExp).value(), 1u);
}

TEST(Expand, AltGivesTypedText) {
  auto t = ETree(M({{"x", ""}, {"a", "${x:+on}"}, {"y", "v"}, {"b", "${y:+on}"}}));
  // An empty string still exists; the alternative is typed text.
  EXPECT_EQ(t->Bool("a", -1, kExp).value(), true);
  EXPECT_EQ(t->Bool("b", -1, kExp).value(), true);
  EXPECT_EQ(Read(ETree(M({{"c", "${nope:+on}"}})), "c"), "");
}

TEST(Expand, EnvironmentAndTyping) {
  ::setenv("SKERRY_T_PORT", "5044", 1);
  ::setenv("SKERRY_T_LIST", "a,b", 1);
  ::setenv("SKERRY_T_EMPTY", "", 1);
  auto t = ETree(M({{"port", "${SKERRY_T_PORT}"},
                    {"list", "${SKERRY_T_LIST}"},
                    {"empty", "${SKERRY_T_EMPTY}"},
                    {"unset", "${SKERRY_T_UNSET_X}"},
                    {"inner", "x${SKERRY_T_UNSET_X}"}}));
  Options o = MakeOptions(kExp);
  // Resolving the node itself shows the kind the text was given, before a getter can convert it:
  // 5044 becomes an unsigned number.
  auto port = t->fields.Get("port")->Resolve(o);
  ASSERT_TRUE(port);
  EXPECT_EQ((*port)->Kind(), NodeKind::kUint);
  EXPECT_EQ(t->Uint("port", -1, kExp).value(), 5044u);
  EXPECT_EQ(t->CountField("list", kExp).value(), 2);
  // A variable that is set but empty counts as missing, just like one that is not set.
  EXPECT_TRUE(t->String("empty", -1, kExp).error().Is(ErrMissing));
  EXPECT_TRUE(t->String("unset", -1, kExp).error().Is(ErrMissing));
  EXPECT_TRUE(t->String("inner", -1, kExp).error().Is(ErrMissing));
  struct Unset {
    std::string v = "d";
    static constexpr auto Fields() { return std::tuple{base::Field("V", &Unset::v).Config("unset")}; }
  };
  // Unpack does not fall back to the member's initial d: the key exists, so a reference that
  // cannot be resolved is an error.
  Unset u;
  auto ust = t->Unpack(&u, kExp);
  ASSERT_FALSE(ust);
  EXPECT_EQ(ust.error().Text(), "missing field accessing 'unset'");

  // Without resolvers a lone reference found nowhere is an empty string.
  EXPECT_EQ(Read(t, "unset", {PathSep(".")}), "");
  EXPECT_EQ(ReasonOf(t->String("inner", -1, {PathSep(".")}).error()).Text(),
            "can not resolve reference: SKERRY_T_UNSET_X");
}

TEST(Expand, NullAndBlankTexts) {
  ::setenv("SKERRY_T_NULL", "null", 1);
  ::setenv("SKERRY_T_BLANK", "   ", 1);
  auto t = ETree(M({{"n", "${SKERRY_T_NULL}"}, {"b", "${SKERRY_T_BLANK}"}}));
  Options o = MakeOptions(kExp);
  EXPECT_EQ(t->fields.Get("n")->Resolve(o).value()->Kind(), NodeKind::kNil);
  // Three blanks come back unchanged, although internal::parse::Value reads such a text as null.
  EXPECT_EQ(Read(t, "b"), "   ");
}

TEST(Expand, Cycles) {
  auto t = ETree(M({{"a", "${b}"}, {"b", "${a}"}, {"host", "h"}, {"port", 1}, {"url", "${host}:${port}/${host}"},
                    {"c", "${d}"}, {"d", "${host}"}, {"self", M({{"x", "${self}"}})}}));
  auto r = t->String("a", -1, kExp);
  ASSERT_FALSE(r);
  // The cyclic error sits beneath the getter's conversion error; Is and ReasonOf reach it, while
  // Text shows the outer message.
  EXPECT_TRUE(r.error().Is(ErrCyclicReference));
  // Reading a resolves b, which leads back to a, whose reference to b is
  // still being resolved.
  EXPECT_EQ(ReasonOf(r.error()).Text(), "cyclic reference detected for key: 'b'");
  EXPECT_EQ(r.error().Text(), "can not convert '' into 'string' accessing 'a'");
  // A name used twice in one value is no cycle.
  EXPECT_EQ(Read(t, "url"), "h:1/h");
  EXPECT_EQ(Read(t, "c"), "h");
  // Under the no-op resolver a cycle reads as its own reference text.
  EXPECT_EQ(Read(t, "a", {PathSep("."), ResolveNOOP}), "${b}");
  // A reference that leads back into its own sub-tree ends.
  auto v = t->Reify(kExp);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrCyclicReference));
}

TEST(Expand, EnvTreesAndStops) {
  auto env = ETree(M({{"b", M({{"c", "from-env"}})}, {"x", M({{"y", "env-y"}})}}));
  auto t = ETree(M({{"v", "${b.c}"}, {"x", M({{"z", 1}})}, {"w", "${x.y}"}}));
  // This list has no resolver, so a lone reference that the lookup gives up on reads as an empty
  // string, as w does below.
  OptionList opts{PathSep("."), VarExp, Env(env)};
  EXPECT_EQ(Read(t, "v", opts), "from-env");  // b absent here: the env tree is searched
  // x present but y absent: the lookup stops at this tree and goes to resolvers.
  EXPECT_EQ(Read(t, "w", opts), "");
}

TEST(Expand, RemoveDoesNotParse) {
  ::setenv("SKERRY_T_L", "[a, b]", 1);
  auto t = ETree(M({{"l", "${SKERRY_T_L}"}}));
  // Typed, the text would be a list with an element 0, but Remove refuses to expand l on its way
  // to it.
  auto r = t->Remove("l.0", -1, kExp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoParse));
  EXPECT_EQ(r.error().Text(), "parsing dynamic configs is disabled accessing 'l'");
}

TEST(Expand, CacheWithinOneOperation) {
  auto t = ETree(M({{"a", "${b}"}, {"b", 1}}));
  Options o = MakeOptions(kExp);
  auto& dyn = static_cast<DynamicNode&>(*t->fields.Get("a"));
  auto first = dyn.GetValue(o);
  auto second = dyn.GetValue(o);
  ASSERT_TRUE(first && second);
  // Comparing addresses proves the second call gave back the same node; equal contents would not.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(o.parsed->size(), 1u);
}

}  // namespace
}  // namespace vine

namespace vine {
namespace {

TEST(Expand, ExpandedLengthIsBounded) {
  // Each level doubles the text; the bound stops the growth with an error.
  base::ValueMap m{{"a0", base::Value(std::string(1024, 'x'))}};
  for (int i = 1; i <= 12; ++i) {
    // The length of a value is 1024 times 2 to the power i: a2 has 4096 characters, a10 has
    // 1048576, exactly kMaxExpandedLength, and a11 is the first beyond it.
    m["a" + std::to_string(i)] = base::Value(base::Sprintf("${a%d}${a%d}", i - 1, i - 1));
  }
  auto t = Config::NewFrom(base::Value(std::move(m)), {PathSep("."), VarExp});
  // Building only parses the references, so the tree is accepted; the growth starts when a value
  // is read.
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->String("a2", -1, {PathSep("."), VarExp}).value().size(), 4096u);
  auto big = (*t)->String("a12", -1, {PathSep("."), VarExp});
  ASSERT_FALSE(big);
  EXPECT_TRUE(ReasonOf(big.error()).Text().starts_with("expanded value longer than")) << big.error().Text();
}

}  // namespace
}  // namespace vine
