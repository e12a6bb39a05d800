/*
 * Checks the extraction and mapping functions at two levels: the splitter, the key-value parser
 * and the deep release are called directly, while the registered functions are called by name
 * through a fixture that runs them on one event and reads the fields they leave. Many tests make
 * several calls on the same event, so a later expectation can depend on fields written earlier,
 * and the order of calls matters. Error texts are compared whole, so rewording a message in the
 * functions breaks these tests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "dsl/functions/extract.h"
#include "dsl/resource/resource.h"
#include "keelson/drift/event.h"

namespace dsl::functions {
namespace {

using ast::Value;

Value S(std::string s) { return Value::String(std::move(s)); }
Value Named(std::string name, Value v) { return Value::DefaultArgs(std::move(name), std::move(v)); }
// Builds a map with the single entry {name: type}, the shape in which a field list describes one
// field.
base::Value FieldInfo(std::string name, std::string type) {
  ast::PlainMap m;
  m.Set(base::Value(std::move(name)), base::Value(std::move(type)));
  return base::Value(std::shared_ptr<const base::Object>(std::make_shared<ast::PlainMap>(std::move(m))));
}
// The order given is kept, and it matters: e_regex and the separator functions pair descriptions
// with groups or cells by position, whereas e_kv picks its pairs by name.
Value Infos(std::vector<std::pair<std::string, std::string>> items) {
  base::ValueList l;
  for (auto& [n, t] : items) l.push_back(FieldInfo(n, t));
  return Value::Tuple(std::move(l));
}
// Keys keep their type, so the text "500" and the integer 500 would be two different entries.
Value MapOf(std::vector<std::pair<base::Value, base::Value>> entries) {
  ast::PlainMap m;
  for (auto& [k, v] : entries) m.Set(k, v);
  return Value::Map(std::make_shared<const ast::PlainMap>(std::move(m)));
}

// Functions write through view and the tests read the result from ev, so both must stand for the
// same event. ev is declared first because view is built from it, and tests start afresh by
// assigning to ev, which leaves view usable.
class Extract : public ::testing::Test {
 protected:
  base::Result<Value> call(std::string_view name, std::vector<Value> args) { return Call(name, view, args); }
  // The marker text tells an absent field from one that holds null or an empty text, which several
  // tests need to distinguish.
  base::Value get(std::string_view key) const { return ev.GetValue(key).value_or(base::Value("<missing>")); }
  std::string err(const base::Result<Value>& r) const { return r ? std::string("<ok>") : r.error().Text(); }

  keelson::drift::Event ev;
  model::AgentEvent view{ev};
};

TEST(Split, QuoteTable) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;
  };
  // An empty error means that want is compared. A trailing separator gives a last empty cell after
  // a bare value ("a," gives two cells) but none after a quoted one ("'a'," gives one). A
  // backslash before a quote keeps it from opening or closing a value, and the backslash stays in
  // the cell.
  const Case cases[] = {
      {"a,'b,c',d", {"a", "b,c", "d"}, ""},
      {"'x'", {"x"}, ""},
      {"''", {""}, ""},
      {"'a',", {"a"}, ""},
      {"a,", {"a", ""}, ""},
      {"a'b',c", {}, "the quote should appear in pairs"},
      {"'abc", {}, "the quote should appear in pairs"},
      {"'a'b,c", {}, "the quote need neighbour the separator or appear at the boundary of the string"},
      {"'a''b'", {}, "the quote need neighbour the separator or appear at the boundary of the string"},
      {"a\\'b,c", {"a\\'b", "c"}, ""},
      {"'a\\'b',c", {"a\\'b", "c"}, ""},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    auto got = SplitWithSepAndQuote(c.text, "'", ",");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Without a quote the empty text is one empty cell, whereas the table above expects no cell at
  // all for it when a quote is given.
  EXPECT_EQ(*SplitWithSepAndQuote("", "", ","), std::vector<std::string>{""});
  EXPECT_EQ(*SplitWithSepAndQuote("a  b", "", " "), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(*SplitWithSepAndQuote("a||b|c", "", "||"), (std::vector<std::string>{"a", "b|c"}));
  // An empty separator cuts after every character, not every byte: é takes two bytes in UTF-8 and
  // must stay whole.
  EXPECT_EQ(*SplitWithSepAndQuote("aé", "", ""), (std::vector<std::string>{"a", "é"}));
}

TEST(KV, ParseTable) {
  struct Case {
    std::string pattern, text;
    std::int64_t k, v;
    KVPairs want;
    std::string error;
  };
  // The count in the index error includes the whole match, so two groups give 3 and the highest
  // usable index is 2. That check needs a match: the same index 3 on "no pairs here" gives an
  // empty result without an error. A group that took no part in the match, as in "a=", reads as an
  // empty text.
  const Case cases[] = {
      {R"((\w+)=(\w+))", "a=1 b=2", 1, 2, {{"a", "1"}, {"b", "2"}}, ""},
      {R"((\w+)=(\w+))", "a=1 a=3", 1, 2, {{"a", "3"}}, ""},
      {R"((\w+)=(\w+))", "a=1", 2, 1, {{"1", "a"}}, ""},
      {R"((\w+)=(\w+))", "a=1", 3, 2, {}, "kv parser failed, len(groups) 3 should greater than index of KV:3, 2"},
      {R"((\w+)=(\w+))", "no pairs here", 3, 2, {}, ""},
      {R"((\w+)=(\w+)?)", "a=", 1, 2, {{"a", ""}}, ""},
      {R"((\w+)=(\w+))", "a=1", 0, 2, {}, "key or value index must greater than zero in KV parser"},
      {R"((\w+)", "a=1", 1, 2, {}, "regex Compile failed"},
      // Empty matches move on one character and never repeat at a match's end.
      {R"((\w*)=?(\w*))", "a=1 é b", 1, 2, {{"", ""}, {"a", "1"}, {"b", ""}}, ""},
  };
  for (const Case& c : cases) {
    auto got = KVParse(c.text, c.pattern, c.k, c.v);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.pattern << " " << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.text;
  }
}

// The first pattern can match the empty text at any place, so this also shows that the greedy
// first group takes all 200,000 characters as one key.
TEST(KV, HostilePatternsEndInLinearTime) {
  const std::string line(200'000, 'x');
  auto pairs = KVParse(line + "=y", R"((\w*)=?(\w*))", 1, 2);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at(line), "y");
  // Catastrophic for a backtracking engine; RE2 stays linear.
  const std::string as = std::string(10'240, 'a') + "b";
  const auto start = std::chrono::steady_clock::now();
  // The closing b keeps $ from ever holding after the run of a's, so nothing matches; for KVParse
  // that is success with an empty map, unlike e_regex, which reports an error.
  auto none = KVParse(as, "(a+)+$", 1, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Extract, RegexTypedAndNamedGroups) {
  // The field n holds a number on purpose: further down it stands for a source that is present but
  // not a text.
  ev.fields = keelson::common::MapStr{{"msg", "alice 42 rest"}, {"n", 7}, {"kept", "old"}};
  ASSERT_TRUE(call("e_regex", {S("msg"), S(R"((\S+) (\d+))"), Infos({{"user", "string"}, {"num", "int"}, {"x", "int"}})}));
  EXPECT_EQ(get("user"), base::Value("alice"));
  EXPECT_EQ(get("num"), base::Value(42));
  EXPECT_EQ(get("x"), base::Value("<missing>"));  // more descriptions than groups

  // fill-auto keeps a non-empty field; letters as int give 0, a non-true word false.
  ASSERT_TRUE(call("e_regex", {S("msg"), S(R"((\S+) (\S+) (\S+))"),
                               Infos({{"kept", "string"}, {"b", "bool"}, {"i", "int"}})}));
  EXPECT_EQ(get("kept"), base::Value("old"));
  EXPECT_EQ(get("b"), base::Value(false));
  EXPECT_EQ(get("i"), base::Value(0));

  // Named groups set the descriptions aside and are texts.
  ASSERT_TRUE(call("e_regex", {S("msg"), S(R"((\S+) (?P<digits>\d+)(z)?)"), Infos({{"ignored", "int"}})}));
  // The value stays the text "42" although the group matches digits only, since no type applies to
  // named groups.
  EXPECT_EQ(get("digits"), base::Value("42"));
  EXPECT_EQ(get("ignored"), base::Value("<missing>"));

  // Descriptions may also come as the named argument fields_info. Under another name, as in the
  // next call, they are passed over without an error and no field is set.
  ASSERT_TRUE(call("e_regex", {S("msg"), S(R"((\S+) (\d+))"), Named("fields_info", Infos({{"fi", "int"}, {"fn", "int"}}))}));
  EXPECT_EQ(get("fn"), base::Value(42));
  ASSERT_TRUE(call("e_regex", {S("msg"), S(R"((\S+) (\d+))"), Named("other", Infos({{"no", "int"}}))}));
  EXPECT_EQ(get("no"), base::Value("<missing>"));

  // pack_json gathers the results in one map under the given field instead of setting them on the
  // event; types still apply, so pn is the integer 42. A match without groups packs an empty map
  // rather than leaving the field out.
  ASSERT_TRUE(call("e_regex", {S("msg"), S(R"((\S+) (\d+))"), Infos({{"pu", "string"}, {"pn", "int"}}),
                               Named("pack_json", S("packed"))}));
  EXPECT_EQ(get("packed"), base::Value(base::ValueMap{{"pu", "alice"}, {"pn", 42}}));
  EXPECT_EQ(get("pu"), base::Value("<missing>"));
  ASSERT_TRUE(call("e_regex", {S("msg"), S("alice"), Named("pack_json", S("empty"))}));
  EXPECT_EQ(get("empty"), base::Value(base::ValueMap{}));

  EXPECT_EQ(err(call("e_regex", {S("msg"), S("^nomatch")})), "regex cannot match this log");
  // A bad pattern is reported only for a text source.
  EXPECT_EQ(err(call("e_regex", {S("msg"), S("(x")})), "function[e_regex] invalid arg value");
  // Neither a number nor an absent field is an error: both calls succeed although the pattern
  // could not compile.
  EXPECT_EQ(err(call("e_regex", {S("n"), S("(x")})), "<ok>");
  EXPECT_EQ(err(call("e_regex", {S("gone"), S("(x")})), "<ok>");
  EXPECT_EQ(err(call("e_regex", {S("msg")})), "function[e_regex] not matched args with min: 2, max: 5, actual: 1");
  // Log text never meets a backtracking engine.
  ev.fields = keelson::common::MapStr{{"msg", std::string(10'240, 'a') + "b"}};
  EXPECT_EQ(err(call("e_regex", {S("msg"), S("(a+)+$")})), "regex cannot match this log");
}

TEST_F(Extract, JSONNamingFormats) {
  struct Case {
    std::vector<Value> options;
    std::vector<std::string> names;
  };
  // The source is {"a":{"b":1},"c":2}. By default a leaf takes its own key alone; root puts the
  // source field's name in front, parent and full also bring in a, and two levels are too few to
  // tell those two apart. Format names are case-sensitive: "Parent" acts like the default. Depth 1
  // stops at a and keeps its map as the value; depth 0 yields nothing.
  const Case cases[] = {
      {{Named("sep", S("_"))}, {"b", "c"}},
      {{Named("fmt", S("root")), Named("sep", S("_"))}, {"content_b", "content_c"}},
      {{Named("fmt", S("parent")), Named("sep", S("_"))}, {"content_a_b", "content_c"}},
      {{Named("fmt", S("full")), Named("sep", S("_"))}, {"content_a_b", "content_c"}},
      {{Named("fmt", S("Parent")), Named("sep", S("_"))}, {"b", "c"}},
      {{Named("depth", Value::Int(1))}, {"a", "c"}},
      {{Named("prefix", S("p_")), Named("suffix", S("_s"))}, {"p_b_s", "p_c_s"}},
      {{Named("depth", Value::Int(0))}, {}},
      {{Named("depth", S("x"))}, {"b", "c"}},  // a named value of another type is ignored
  };
  for (const Case& c : cases) {
    ev = {};
    ev.fields = keelson::common::MapStr{{"content", R"({"a":{"b":1},"c":2})"}};
    std::vector<Value> args{S("content")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(err(call("e_json", args)), "<ok>") << (&c - cases);
    std::vector<std::string> names;
    for (const auto& [k, v] : ev.fields) {
      // The source field stays on the event, so it is skipped. The remaining names are compared in
      // the order the event's fields iterate.
      if (k != "content") names.push_back(k);
    }
    EXPECT_EQ(names, c.names) << ::testing::PrintToString(args.size());
  }
  ev = {};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is read as 9007199254740992.
  // The repeated x ends as 6, and the null sets no field under the default mode.
  ev.fields = keelson::common::MapStr{{"content", R"({"x":5,"big":9007199254740993,"n":null,"k.y":"d","x":6})"}};
  ASSERT_EQ(err(call("e_json", {S("content")})), "<ok>");
  EXPECT_EQ(get("big"), base::Value(9007199254740992.0));
  EXPECT_EQ(get("n"), base::Value("<missing>"));
  EXPECT_EQ(get("x"), base::Value(6.0));
  EXPECT_EQ(get("k.y"), base::Value("d"));  // a dotted key is a path
  // With overwrite the null is written, so n now exists and holds null.
  ASSERT_EQ(err(call("e_json", {S("content"), Named("mode", S("overwrite"))})), "<ok>");
  EXPECT_EQ(get("n"), base::Value());
}

TEST_F(Extract, JSONBadInputAndDepth) {
  const std::pair<std::string, bool> cases[] = {
      {"[1]", false}, {"\"t\"", false}, {"{", false}, {R"({"a":1e400})", false}, {"null", true},
      {"{\"a\":\"\xff\"}", true},
  };
  for (const auto& [text, ok] : cases) {
    ev = {};
    ev.fields = keelson::common::MapStr{{"j", text}};
    EXPECT_EQ(call("e_json", {S("j")}).has_value(), ok) << text;
  }
  // Reads the event left by the last case of the loop, the one with the ill-formed byte; a case
  // added after it would break this line.
  EXPECT_EQ(get("a"), base::Value("\xEF\xBF\xBD"));
  // Given by position, a depth of the wrong type is an error, whereas the naming test shows that a
  // named one is ignored.
  EXPECT_EQ(err(call("e_json", {S("j"), S("x")})),
            "function[e_json] invalid arg type on 2th position with expected:ast.Int but actual: ast.String");

  std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  ev.fields = keelson::common::MapStr{{"j", deep}};
  EXPECT_EQ(err(call("e_json", {S("j")})), "JSON nesting deeper than 512 levels");
  // The outer object is a level too, so 511 lists inside it reach exactly the allowed 512.
  const std::size_t n = kMaxJSONDepth - 1;
  ev = {};
  ev.fields = keelson::common::MapStr{{"j", "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}"}};
  ASSERT_EQ(err(call("e_json", {S("j")})), "<ok>");
  // The event's own release recurses per level, so the deep value is taken
  // out and released here.
  base::Value a = get("a");
  ASSERT_TRUE(a.IsList());
  // The field goes first because ReleaseDeep empties only what it holds alone; while the event
  // still shared the list, the deep levels would be left for the event's release.
  ASSERT_TRUE(ev.fields.Delete("a"));
  ReleaseDeep(std::move(a));
}

// A deep release empties only what it holds alone: a table kept for ever
// (whose count stays where it was, here at two), a frozen map and a list
// held elsewhere come out of it intact.
TEST(ReleaseDeep, LeavesWhatOthersHold) {
  static const base::Value* const table = [] {
    auto* t = new base::Value(base::ValueMap{{"k", base::Value(std::string(40, 't'))}});  // never freed, by design
    // The second holder must be alive when KeepForever runs: that is what fixes the count at two,
    // even after this copy is gone.
    const base::Value also = *t;
    t->KeepForever();
    return t;
  }();
  base::Value frozen(base::ValueMap{{"f", base::Value(1)}});
  frozen.Freeze();
  const base::Value held = base::Value::List({base::Value(std::string(40, 'h'))});
  // Three entries are also held outside this map and must survive; only "own" belongs to it alone
  // and can be emptied.
  ReleaseDeep(base::Value(base::ValueMap{{"table", *table},
                                         {"frozen", frozen},
                                         {"held", held},
                                         {"own", base::Value::List({base::Value::List({1})})}}));
  EXPECT_EQ(table->AsMap().find("k")->second, base::Value(std::string(40, 't')));
  EXPECT_EQ(std::as_const(frozen).AsMap().size(), 1u);
  EXPECT_EQ(held.AsList().front(), base::Value(std::string(40, 'h')));
}

TEST_F(Extract, SeparatorFamily) {
  ev.fields = keelson::common::MapStr{{"@raw", "x,42"}, {"t", "a  b"}, {"n", 3}};
  const Value ab = Infos({{"a", "string"}, {"b", "int"}});
  ASSERT_TRUE(call("e_csv", {S("@raw"), ab}));
  EXPECT_EQ(get("a"), base::Value("x"));
  EXPECT_EQ(get("b"), base::Value(42));
  // Two blanks in a row enclose an empty cell, so "a  b" gives "a", "" and "b".
  ASSERT_TRUE(call("e_sep", {S("t"), Infos({{"s1", "s"}, {"s2", "s"}, {"s3", "s"}})}));
  EXPECT_EQ(get("s2"), base::Value(""));
  EXPECT_EQ(get("s3"), base::Value("b"));
  // One field for the two cells of "x,42" fails under restrict, and the failure comes before any
  // field is set.
  EXPECT_EQ(err(call("e_csv", {S("@raw"), Infos({{"only", "s"}}), Named("restrict", Value::Bool(true))})),
            "values and fields length isn't same with restrict mode");
  EXPECT_EQ(get("only"), base::Value("<missing>"));
  // A named restrict that is not a Bool is ignored and the surplus cell is dropped; the same text
  // by position, in the next call, is an error. The positions after the field list are separator,
  // quote and restrict.
  ASSERT_TRUE(call("e_csv", {S("@raw"), Infos({{"c1", "s"}}), Named("restrict", S("yes"))}));
  EXPECT_EQ(err(call("e_csv", {S("@raw"), Infos({{"c1", "s"}}), S(","), S(""), S("yes")})),
            "function[e_sep] invalid arg type on 5th position with expected:ast.Bool but actual: ast.String");
  EXPECT_EQ(err(call("e_psv", {S("a"), ab, S("|"), S(""), Value::Bool(false), S("m"), S("x")})),
            "function[e_psv] not matched args with min: 2, max: 6, actual: 7");
  EXPECT_EQ(err(call("e_psv", {Value::Int(1), ab})),
            "function[e_sep] invalid arg type on 1th position with expected:ast.String but actual: ast.Int");
  ev.fields.Put("semi", "p;q");
  ASSERT_TRUE(call("e_csv", {S("semi"), Infos({{"q1", "s"}, {"q2", "s"}}), S(";")}));
  EXPECT_EQ(get("q2"), base::Value("q"));
  ev.fields.Put("quoted", "'u,v',w");
  ASSERT_TRUE(call("e_csv", {S("quoted"), Infos({{"u", "s"}, {"w", "s"}}), Named("quote", S("'"))}));
  EXPECT_EQ(get("u"), base::Value("u,v"));
  EXPECT_EQ(get("w"), base::Value("w"));
  // A source that is a number or absent is skipped with success.
  ASSERT_TRUE(call("e_tsv", {S("n"), ab}));
  ASSERT_TRUE(call("e_tsv", {S("gone"), ab}));
  // Empty text: one value without a quote, none with one.
  ev.fields.Put("e", "");
  EXPECT_TRUE(call("e_csv", {S("e"), Infos({{"e1", "s"}}), Named("restrict", Value::Bool(true))}));
  EXPECT_EQ(err(call("e_csv", {S("e"), Infos({{"e1", "s"}}), S(","), S("'"), Value::Bool(true)})),
            "values and fields length isn't same with restrict mode");
}

TEST_F(Extract, KeyValues) {
  ev.fields = keelson::common::MapStr{{"m", "a=1 b=2"}, {"n", 5}};
  // The field list acts as a filter by name: a is converted to an integer, b is not listed and so
  // not set, and zz has no pair and stays absent.
  ASSERT_TRUE(call("e_kv", {S("m"), S(R"((\w+)=(\w+))"), Value::Int(1), Value::Int(2), Named("fields_info", Infos({{"a", "int"}, {"zz", "int"}}))}));
  EXPECT_EQ(get("a"), base::Value(1));
  EXPECT_EQ(get("b"), base::Value("<missing>"));
  ASSERT_TRUE(call("e_kv", {S("m"), S(R"((\w+)=(\w+))"), Value::Int(1), Value::Int(2)}));
  EXPECT_EQ(get("b"), base::Value("2"));
  EXPECT_EQ(get("a"), base::Value(1));  // fill-auto
  EXPECT_EQ(err(call("e_kv", {S("m"), S("x"), Value::Int(1), Value::Int(2), MapOf({})})),
            "function[e_kv] invalid arg type on 5th position with expected:ast.Tuple but actual: ast.Map");
  // With a sixth argument after it, the same map in fifth place is accepted. The mode overwrite
  // then replaces the integer 1 with the text "1" from the pair.
  ASSERT_TRUE(call("e_kv", {S("m"), S(R"((\w+)=(\w+))"), Value::Int(1), Value::Int(2), MapOf({}), S("overwrite")}));
  EXPECT_EQ(get("a"), base::Value("1"));
  // The source is looked at before the pattern, so "(x", which does not compile, goes unreported
  // for a number or an absent field.
  ASSERT_TRUE(call("e_kv", {S("n"), S("(x"), Value::Int(1), Value::Int(2)}));
  ASSERT_TRUE(call("e_kv", {S("gone"), S("(x"), Value::Int(1), Value::Int(2)}));
}

TEST_F(Extract, DictMapCaseMatrix) {
  const Value literal = MapOf({{base::Value("GET"), base::Value("read")}});
  auto id = resource::RegisterMap("extract-test", *literal.IfMap());
  ASSERT_TRUE(id);
  const Value registered = Value::MapID(*id);
  struct Case {
    const Value* map;
    std::string method;
    bool case_insensitive;
    std::string want;
  };
  // With the flag false all three spellings are found in both kinds of map. With it true the
  // literal map takes only the exact key, while the registered one also takes the all-lower "get"
  // but not "Get". A miss writes an empty text.
  const Case cases[] = {
      {&literal, "GET", true, "read"},     {&literal, "get", true, ""},       {&literal, "Get", true, ""},
      {&literal, "GET", false, "read"},    {&literal, "get", false, "read"},  {&literal, "Get", false, "read"},
      {&registered, "GET", true, "read"},  {&registered, "get", true, "read"}, {&registered, "Get", true, ""},
      {&registered, "GET", false, "read"}, {&registered, "get", false, "read"}, {&registered, "Get", false, "read"},
  };
  for (const Case& c : cases) {
    ev = {};
    ev.fields = keelson::common::MapStr{{"method", c.method}};
    ASSERT_TRUE(call("e_dict_map", {*c.map, S("method"), S("op"), Named("case_insensitive", Value::Bool(c.case_insensitive))}));
    EXPECT_EQ(get("op"), base::Value(c.want)) << c.method << " " << c.case_insensitive << (c.map == &literal ? " literal" : " registered");
  }
  // The value holds only an id, so the map must stay registered until the loop is done. Afterwards
  // the id finds nothing and the call still succeeds, writing the missing text even though "GET"
  // was a key.
  resource::UnRegister("extract-test");
  ev = {};
  ev.fields = keelson::common::MapStr{{"method", "GET"}};
  ASSERT_TRUE(call("e_dict_map", {registered, S("method"), S("op"), Named("missing", S("gone"))}));
  EXPECT_EQ(get("op"), base::Value("gone"));
}

TEST_F(Extract, DictMapStatusAndErrors) {
  const Value status = MapOf({{base::Value("200"), base::Value("OK")}, {base::Value("404"), base::Value("Not Found")},
                              {base::Value(500), base::Value("int key")}});
  // The integer 200 is found under the text key "200", so the field is compared as text; the old
  // status_text is replaced.
  ev.fields = keelson::common::MapStr{{"status", 200}, {"status_text", "x"}};
  ASSERT_TRUE(call("e_dict_map", {status, S("status"), S("status_text")}));
  EXPECT_EQ(get("status_text"), base::Value("OK"));
  ev.fields.Put("status", 500);  // integer keys never match
  ASSERT_TRUE(call("e_dict_map", {status, S("status"), S("status_text")}));
  EXPECT_EQ(get("status_text"), base::Value(""));
  // fill goes by whether the field exists: the empty text left by the call before counts as
  // present and stays. Only after the field is deleted does "n/a" get in.
  ASSERT_TRUE(call("e_dict_map", {status, S("status"), S("status_text"), Named("missing", S("n/a")), Named("mode", S("fill"))}));
  EXPECT_EQ(get("status_text"), base::Value(""));
  ev.fields.Delete("status_text");
  ASSERT_TRUE(call("e_dict_map", {status, S("status"), S("status_text"), Named("missing", S("n/a")), Named("mode", S("fill"))}));
  EXPECT_EQ(get("status_text"), base::Value("n/a"));
  ev.fields.Put("b", "404");
  // Several sources may be given: a is absent here, and b supplies "404". Below, a is present but
  // its "999" has no entry, and b is still used.
  ASSERT_TRUE(call("e_dict_map", {status, Value::Tuple(base::ValueList{"a", "b"}), S("t")}));
  EXPECT_EQ(get("t"), base::Value("Not Found"));
  ev.fields.Put("a", "999");
  ASSERT_TRUE(call("e_dict_map", {status, Value::Tuple(base::ValueList{"a", "b"}), S("t2")}));
  EXPECT_EQ(get("t2"), base::Value("Not Found"));
  EXPECT_EQ(err(call("e_dict_map", {S("m"), S("status"), S("t")})),
            "function[e_dict_map] invalid arg type on 1th position with expected:ast.Map but actual: ast.String");
  // The first argument is wrong here too, yet the third is reported: the third position is checked
  // before the first.
  EXPECT_EQ(err(call("e_dict_map", {S("m"), S("status"), Value::Int(1)})),
            "function[e_dict_map] invalid arg type on 3th position with expected:ast.String but actual: ast.Int");
}

TEST_F(Extract, TableMap) {
  auto table = std::make_shared<ast::Table>(ast::Table{
      {"code", "country", "n"},
      {base::ValueList{"SHORT"}, base::ValueList{"FR", "France"}, base::ValueList{"DE", "Germany", 49},
       base::ValueList{1, "one"}}});
  const Value t = Value::Table(table);
  struct Case {
    std::optional<base::Value> code;
    base::Value want;
  };
  // An absent source field gives the missing text "none", but a field whose value matches no row
  // leaves the output unset, so "IT" writes nothing.
  const Case cases[] = {
      {base::Value("DE"), "Germany"}, {std::nullopt, "none"}, {base::Value("IT"), "<missing>"},
      {base::Value("FR"), "France"},  {base::Value(1), "<missing>"},  // number cells never match
      {base::Value("SHORT"), "<missing>"},                             // the row has no country cell
  };
  for (const Case& c : cases) {
    ev = {};
    ev.fields = keelson::common::MapStr{};
    if (c.code) ev.fields.Put("code", *c.code);
    ASSERT_EQ(err(call("e_table_map", {t, S("code"), S("country"), S("none")})), "<ok>");
    EXPECT_EQ(get("country"), c.want) << (c.code ? ast::PlainText(*c.code) : "missing");
  }
  ev.fields.Put("code", "FR");
  ASSERT_TRUE(call("e_table_map", {t, S("code"), Value::Tuple(base::ValueList{"country", "n"}),
                                   Value::Tuple(base::ValueList{"-", "-"})}));
  EXPECT_EQ(get("n"), base::Value("<missing>"));  // FR's row lacks the cell
  // A single text counts as one missing value, which does not fit two output fields; the call
  // above gives one for each.
  EXPECT_EQ(err(call("e_table_map", {t, S("code"), Value::Tuple(base::ValueList{"country", "n"}), S("none")})),
            "missing count not equal output_fields count");
  EXPECT_EQ(err(call("e_table_map", {t, S("code"), S("country")})),
            "function[e_table_map] invalid arg type on 4th position with expected:ast.String or ast.Tuple but actual: ast.Null");
  // The event has the field, but the table has no column of that name: the call succeeds and sets
  // nothing, not even the missing text.
  ev.fields = keelson::common::MapStr{{"nope", "DE"}};
  ASSERT_TRUE(call("e_table_map", {t, S("nope"), S("country"), S("none")}));
  EXPECT_EQ(get("country"), base::Value("<missing>"));
}

}  // namespace
}  // namespace dsl::functions
