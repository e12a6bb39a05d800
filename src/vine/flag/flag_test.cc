#include "vine/flag/flag.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vine::flag {
namespace {

std::string Show(const ConfigPtr& c) {
  auto v = c->Reify();
  return v ? base::ToText(*v) : v.error().Text();
}

TEST(Flag, KeyValueForms) {
  auto f = NewFlagKeyValue(nullptr, true, {PathSep(".")});
  ASSERT_TRUE(f->Set("a.b=1"));
  ASSERT_TRUE(f->Set("a.c=x"));
  ASSERT_TRUE(f->Set("flag"));
  ASSERT_TRUE(f->Set("key="));
  ASSERT_TRUE(f->Set("list=1,2"));
  ASSERT_TRUE(f->Set("eq=a=b"));
  ASSERT_TRUE(f->Set("blank=' '"));
  ASSERT_TRUE(f->Set("nul=  "));
  EXPECT_EQ(Show(f->Config()), "map[a:map[b:1 c:x] blank:  eq:a=b flag:true list:[1 2] nul:<nil>]");
  EXPECT_FALSE(f->Config()->HasField("key"));
  EXPECT_EQ(f->Config()->Uint("a.b", -1, {PathSep(".")}).value(), 1u);
}

TEST(Flag, LaterWinsAndErrors) {
  auto f = NewFlagKeyValue(nullptr, false, {PathSep(".")});
  ASSERT_TRUE(f->Set("a=1"));
  ASSERT_TRUE(f->Set("a=2"));
  EXPECT_EQ(Show(f->Config()), "map[a:2]");

  auto st = f->Set("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "argument 'x' is empty ");
  auto bad = NewFlagKeyValue(nullptr, true, {});
  auto e = bad->Set("x=[");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "array closing ']' missing when parsing '['");
  // The collector keeps the first error and merges nothing afterwards...
  EXPECT_TRUE(bad->Set("y=1"));
  EXPECT_FALSE(bad->Config()->HasField("y"));
  // ...while a later Set still reports only its own parse error.
  EXPECT_EQ(bad->Set("z={").error().Text(), "expected key when parsing '{'");
  EXPECT_EQ(bad->collector().Error()->Text(), "array closing ']' missing when parsing '['");
}

TEST(Flag, ExpansionInValues) {
  auto f = NewFlagKeyValue(nullptr, true, {PathSep("."), VarExp});
  ASSERT_TRUE(f->Set("a=${b}"));
  ASSERT_TRUE(f->Set("b=7"));
  EXPECT_EQ(f->Config()->Uint("a", -1, {PathSep("."), VarExp}).value(), 7u);
}

// Arguments a careless or hostile caller may give: each ends in an error
// that names the setting and the command line, never in a tree beyond the
// bounds.
TEST(Flag, HostileArgumentsEndInErrors) {
  const OptionList opts{PathSep("."), VarExp, MetaData(Meta{"command line flag"})};
  std::string dotted = "a";
  for (int i = 1; i < 30000; ++i) dotted += ".a";
  struct Case {
    std::string what, arg, want;
  };
  const std::vector<Case> cases = {
      {"dotted key", dotted + "=1",
       "nesting deeper than 256 levels accessing 'a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a....' "
       "(source:'command line flag')"},
      {"dotted key into a nested value", dotted.substr(0, 2 * 250) + "={b: {c: {d: {e: {f: {g: 1}}}}}}",
       "nesting deeper than 256 levels accessing"},
      {"value nested past its grammar", "x=" + std::string(200, '['), "nesting"},
  };
  for (const auto& c : cases) {
    auto f = NewFlagKeyValue(nullptr, true, opts);
    auto st = f->Set(c.arg);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Text().substr(0, c.want.size()), c.want) << c.what << ": " << st.error().Text();
  }
  // Below the bound a dotted key is a path.
  auto f = NewFlagKeyValue(nullptr, true, opts);
  ASSERT_TRUE(f->Set(dotted.substr(0, 2 * 256 - 1) + "=1"));
}

}  // namespace
}  // namespace vine::flag
