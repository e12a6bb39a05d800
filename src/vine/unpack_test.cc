/*
 * Builds small trees with the M, L and Tree helpers, unpacks them into records whose Fields()
 * tables name keys and rules, and compares the results with expected values or exact error texts.
 * UnpackErr wraps one value in a one-field record and turns success or failure into a string, so
 * leaf conversions become one-line checks. The Rules record does the same job for validators,
 * driven by a table of inputs and messages. Several tests unpack into a record that already has
 * values, because keeping defaults and leaving a target untouched after a failure are the main
 * behaviours under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "vine/testutil_test.h"

namespace vine {
namespace {

using namespace std::chrono_literals;
using testing::L;
using testing::M;
using testing::Text;
using testing::Tree;

// Splits keys at dots, so "flush.min_events" means min_events inside flush. Tests that pass no
// options use plain keys.
const OptionList kDot{PathSep(".")};

struct Flush {
  int min_events = 2048;
  std::chrono::nanoseconds timeout = 1s;
  static constexpr auto Fields() {
    return std::tuple{base::Field("MinEvents", &Flush::min_events).Config("min_events").Validate("min=1"),
                      base::Field("Timeout", &Flush::timeout).Config("timeout")};
  }
};

struct Common {
  std::string name = "default";
  static constexpr auto Fields() { return std::tuple{base::Field("Name", &Common::name).Config("name")}; }
};

// Covers the ways a field finds its key: a plain name, a dotted path, an inline record that reads
// the parent's tree, and no configured name at all.
struct Output {
  std::chrono::nanoseconds timeout = 10s;
  std::vector<std::string> hosts{"localhost:5044"};
  int min_events = 2048;
  Common common;
  std::uint64_t BulkMaxSize = 50;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Timeout", &Output::timeout).Config("timeout"),
        base::Field("Hosts", &Output::hosts).Config("hosts"),
        base::Field("MinEvents", &Output::min_events).Config("flush.min_events").Validate("min=1"),
        base::Field("Common", &Output::common).Config(",inline"),
        base::Field("BulkMaxSize", &Output::BulkMaxSize),
    };
  }
};

TEST(Unpack, DefaultsStayWhereSilent) {
  // "extra" matches no field and is ignored. "name" sits at the top level because Common is
  // inline, and "bulkmaxsize" is the lower-case form of the untagged field.
  auto t = Tree(M({{"hosts", L({"b", "c"})}, {"extra", 1}, {"bulkmaxsize", 7}, {"name", "n"}}));
  Output o;
  ASSERT_TRUE(t->Unpack(&o, kDot));
  EXPECT_EQ(o.timeout, 10s);
  // The default holds one host. By index, "b" replaces it and "c" is added, so nothing of the
  // default is left.
  EXPECT_EQ(o.hosts, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(o.min_events, 2048);
  EXPECT_EQ(o.common.name, "n");
  EXPECT_EQ(o.BulkMaxSize, 7u);

  // An empty list has no element to overlay, so the default host stays.
  Output e;
  ASSERT_TRUE(Tree(M({{"hosts", base::Value(base::ValueList{})}}))->Unpack(&e, kDot));
  EXPECT_EQ(e.hosts, (std::vector<std::string>{"localhost:5044"}));
}

TEST(Unpack, DottedKeyAndFailureLeavesRecord) {
  Output o;
  ASSERT_TRUE(Tree(M({{"flush", M({{"min_events", 5}})}}))->Unpack(&o, kDot));
  EXPECT_EQ(o.min_events, 5);
  Output o2;
  // A dotted key in the source and a nested dictionary describe the same tree.
  ASSERT_TRUE(Tree(M({{"flush.min_events", 6}}))->Unpack(&o2, kDot));
  EXPECT_EQ(o2.min_events, 6);

  Output bad;
  // timeout is declared before MinEvents, so it has already become 5s in the working copy when 0
  // breaks min=1. The checks below show that this copy is dropped as a whole.
  auto t = Config::NewFrom(M({{"timeout", 5}, {"flush", M({{"min_events", 0}})}}),
                           {PathSep("."), MetaData(Meta{"x.yml"})});
  ASSERT_TRUE(t);
  auto st = (*t)->Unpack(&bad, kDot);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "requires value >= 1 accessing 'flush.min_events' (source:'x.yml')");
  EXPECT_EQ(bad.timeout, 10s);  // the earlier field is not kept either
  EXPECT_EQ(bad.min_events, 2048);
}

// A tree under a dotted key names each segment once in errors, as written
// and once a merge has copied it into another tree.
TEST(Unpack, TreeUnderADottedKeyNamesItsPathOnce) {
  auto written = Config::NewFrom(M({{"protocol.tcp", M({{"flush", M({{"min_events", 0}})}})}}),
                                 {PathSep("."), MetaData(Meta{"x.yml"})});
  ASSERT_TRUE(written);
  auto merged = Config::New();
  ASSERT_TRUE(merged->Merge(*written, kDot));
  // Both trees must give the same text, so the context has to survive the merge as well as the
  // splitting of "protocol.tcp".
  for (const ConfigPtr& t : {*written, merged}) {
    auto protocol = t->Child("protocol", -1, kDot);
    ASSERT_TRUE(protocol);
    auto tcp = (*protocol)->Child("tcp", -1, kDot);
    ASSERT_TRUE(tcp);
    Output o;
    // Unpacks the inner tree on its own, yet the error must still name the path from the root.
    auto st = (*tcp)->Unpack(&o, kDot);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "requires value >= 1 accessing 'protocol.tcp.flush.min_events' (source:'x.yml')");
  }
}

TEST(Unpack, ListModes) {
  // All four lists start equal, so the results differ only through their tags.
  struct Holder {
    std::vector<std::string> l{"a", "b", "c"};
    std::vector<std::string> r{"a", "b", "c"};
    std::vector<std::string> ap{"a", "b", "c"};
    std::vector<std::string> pre{"a", "b", "c"};
    static constexpr auto Fields() {
      return std::tuple{base::Field("L", &Holder::l).Config("l"), base::Field("R", &Holder::r).Config("r,replace"),
                        base::Field("Ap", &Holder::ap).Config("ap,append"),
                        base::Field("Pre", &Holder::pre).Config("pre,prepend")};
    }
  };
  Holder h;
  ASSERT_TRUE(Tree(M({{"l", L({"x"})}, {"r", L({"x"})}, {"ap", L({"x"})}, {"pre", L({"x"})}}))->Unpack(&h));
  EXPECT_EQ(base::ToText(h.l), "[x b c]");
  EXPECT_EQ(base::ToText(h.r), "[x]");
  EXPECT_EQ(base::ToText(h.ap), "[a b c x]");
  EXPECT_EQ(base::ToText(h.pre), "[x a b c]");

  // With nothing to add, replace is the one mode that changes the list, and it empties it.
  const base::Value empty(base::ValueList{});
  Holder e;
  ASSERT_TRUE(Tree(M({{"l", empty}, {"r", empty}, {"ap", empty}, {"pre", empty}}))->Unpack(&e));
  EXPECT_EQ(base::ToText(e.l), "[a b c]");
  EXPECT_EQ(base::ToText(e.r), "[]");
  EXPECT_EQ(base::ToText(e.ap), "[a b c]");
  EXPECT_EQ(base::ToText(e.pre), "[a b c]");

  // A single value reads as a list of one; a dictionary as an empty list.
  std::vector<std::string> one;
  auto single = Tree(M({{"v", "solo"}}));
  FieldOptions fo{nullptr, {}, {}};
  Options o;
  // Has to be set before the call, since ReifyMergeValue dereferences opts at once. Calling it
  // directly tests the list code without a record around it.
  fo.opts = &o;
  ASSERT_TRUE(ReifyMergeValue(fo, single->fields.Get("v"), one));
  EXPECT_EQ(base::ToText(one), "[solo]");
  std::vector<std::string> none{"keep"};
  ASSERT_TRUE(ReifyMergeValue(fo, Tree(M({{"v", M({{"a", 1}})}}))->fields.Get("v"), none));
  EXPECT_EQ(base::ToText(none), "[keep]");
}

TEST(Unpack, RecordListsMergeByIndex) {
  struct Elem {
    int a = 0;
    int b = 0;
    static constexpr auto Fields() {
      return std::tuple{base::Field("A", &Elem::a).Config("a"), base::Field("B", &Elem::b).Config("b")};
    }
  };
  struct Holder {
    // One default element {1, 2}, which shows what a partial record in the tree keeps.
    std::vector<Elem> list{{1, 2}};
    static constexpr auto Fields() { return std::tuple{base::Field("List", &Holder::list).Config("list")}; }
  };
  Holder h;
  // Element 0 brings only b, so {1, 2} becomes {1, 5}. Element 1 has no default beneath it and
  // starts from a new Elem, giving {9, 0}.
  ASSERT_TRUE(Tree(M({{"list", L({M({{"b", 5}}), M({{"a", 9}})})}}))->Unpack(&h));
  ASSERT_EQ(h.list.size(), 2u);
  EXPECT_EQ(h.list[0].a, 1);
  EXPECT_EQ(h.list[0].b, 5);
  EXPECT_EQ(h.list[1].a, 9);
}

// Returns "ok:" and the value's text, or the error's text. The key is "x", so failures end in
// "accessing 'x'".
template <class T>
std::string UnpackErr(const base::Value& v) {
  struct Holder {
    T x{};
    static constexpr auto Fields() { return std::tuple{base::Field("X", &Holder::x).Config("x")}; }
  };
  Holder h;
  auto st = Tree(M({{"x", v}}))->Unpack(&h);
  return st ? std::string("ok:") + base::ToText(h.x) : st.error().Text();
}

TEST(Unpack, LeafConversions) {
  // The first word quoted is the kind held in the tree and the second is the target's. 70000 is a
  // valid unsigned number but exceeds 65535, so both read 'uint'.
  EXPECT_EQ(UnpackErr<std::uint16_t>(70000), "can not convert 'uint' into 'uint' accessing 'x'");
  // 128 is one above the largest std::int8_t, while -128 in the next check is exactly its smallest
  // value.
  EXPECT_EQ(UnpackErr<std::int8_t>(128), "can not convert 'uint' into 'int' accessing 'x'");
  EXPECT_EQ(UnpackErr<std::int8_t>(-128), "ok:-128");
  // The largest float is about 3.4e38, so 1e39 is out of range and 1e38 fits.
  EXPECT_EQ(UnpackErr<float>(1e39), "can not convert 'float' into 'float' accessing 'x'");
  EXPECT_EQ(UnpackErr<float>(1e38), "ok:1e+38");
  EXPECT_EQ(UnpackErr<std::uint32_t>(-1), "can not convert 'int' into 'uint' accessing 'x'");
  // Strings are parsed as numbers, prefix included, and fractions are cut off, so 1.9 gives 1. A
  // bool does not turn into a number.
  EXPECT_EQ(UnpackErr<int>("0x10"), "ok:16");
  EXPECT_EQ(UnpackErr<int>(1.9), "ok:1");
  EXPECT_EQ(UnpackErr<int>(true), "can not convert 'bool' into 'int' accessing 'x'");
  EXPECT_EQ(UnpackErr<std::string>(5), "ok:5");
  EXPECT_EQ(UnpackErr<std::string>(true), "ok:true");
  EXPECT_EQ(UnpackErr<std::string>(1.5), "ok:1.5");
  EXPECT_EQ(UnpackErr<std::string>(M({{"a", 1}})), "can not convert 'object' into 'string' accessing 'x'");
  EXPECT_EQ(UnpackErr<bool>("yes"), "can not convert 'string' into 'bool' accessing 'x'");

  // The reasons are the shared values.
  struct H16 {
    std::uint16_t x = 0;
    static constexpr auto Fields() { return std::tuple{base::Field("X", &H16::x).Config("x")}; }
  };
  H16 h;
  // The text does not tell an overflow from other failed conversions, so the reason behind it is
  // checked too.
  EXPECT_TRUE(Tree(M({{"x", 70000}}))->Unpack(&h).error().Is(ErrOverflow));
  struct HU {
    unsigned x = 0;
    static constexpr auto Fields() { return std::tuple{base::Field("X", &HU::x).Config("x")}; }
  };
  HU hu;
  EXPECT_TRUE(Tree(M({{"x", -1}}))->Unpack(&hu).error().Is(ErrNegative));
}

TEST(Unpack, Durations) {
  using D = std::chrono::nanoseconds;
  // A bare number counts as seconds, whole or fractional.
  EXPECT_EQ(UnpackErr<D>(30), "ok:30s");
  EXPECT_EQ(UnpackErr<D>(1.5), "ok:1.5s");
  EXPECT_EQ(UnpackErr<D>("1m30s"), "ok:1m30s");
  EXPECT_EQ(UnpackErr<D>("250ms"), "ok:250ms");
  EXPECT_EQ(UnpackErr<D>("-5s"), "ok:-5s");
  // A string needs a unit, even where the plain number 10 would be accepted. The duration error
  // appears as it is, without the "can not convert" wording of other leaves.
  EXPECT_EQ(UnpackErr<D>("10"), "missing unit in duration \"10\" accessing 'x'");
  // 1e12 seconds are 1e21 nanoseconds, far above the 64-bit limit of about 9.2e18.
  EXPECT_EQ(UnpackErr<D>(1e12), "integer overflow accessing 'x'");
}

TEST(Unpack, Regexps) {
  // Only the prefix is compared, so the test does not depend on how a Regexp prints.
  EXPECT_EQ(UnpackErr<Regexp>("^a+").substr(0, 3), "ok:");
  // The group is never closed. Start and end of the message are checked, which leaves the parser's
  // own wording in the middle open.
  const std::string bad = UnpackErr<Regexp>("a(");
  EXPECT_TRUE(bad.starts_with("Failed to compile regular expression with 'error parsing regexp: "));
  EXPECT_TRUE(bad.ends_with(" accessing 'x'"));
}

TEST(Unpack, FixedArray) {
  struct H3 {
    std::array<int, 3> x{};
    static constexpr auto Fields() { return std::tuple{base::Field("X", &H3::x).Config("x")}; }
  };
  H3 h3;
  // Two elements for three places fail on the count, before any element is converted.
  EXPECT_EQ(Tree(M({{"x", L({1, 2})}}))->Unpack(&h3).error().Text(),
            "array of length 2 does not meet required length 3 accessing 'x'");
  struct H {
    std::array<int, 2> x{};
    static constexpr auto Fields() { return std::tuple{base::Field("X", &H::x).Config("x")}; }
  };
  H h;
  ASSERT_TRUE(Tree(M({{"x", L({4, 5})}}))->Unpack(&h));
  EXPECT_EQ(h.x[1], 5);
}

// Each field carries one rule or a small combination. Several defaults, such as the 0 in posnz and
// nz, would break their own rule, which is accepted as long as the tree has no such key.
struct Rules {
  int mm = 0;
  int pos = 0;
  int posnz = 0;
  int nz = 0;
  bool flag = true;
  std::string req = "d";
  std::vector<std::string> reqlist;
  // The bare 1 in min=1 means one second for a duration field.
  std::chrono::nanoseconds dur = 5s;
  std::uint64_t umax = 0;
  // A negative bound cannot be read as an unsigned number, so a value for this field fails
  // whatever it is. Without a value the bound is never parsed.
  std::uint64_t uneg = 0;
  // The spaces around "=" are part of the test.
  int sneg = 0;
  std::map<std::string, int> reqmap;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("MM", &Rules::mm).Config("mm").Validate("min=0, max=9"),
        base::Field("Pos", &Rules::pos).Config("pos").Validate("positive"),
        base::Field("PosNZ", &Rules::posnz).Config("posnz").Validate("positive,nonzero"),
        base::Field("NZ", &Rules::nz).Config("nz").Validate("nonzero"),
        base::Field("Flag", &Rules::flag).Config("flag").Validate("nonzero"),
        base::Field("Req", &Rules::req).Config("req").Validate("required"),
        base::Field("ReqList", &Rules::reqlist).Config("reqlist").Validate("required"),
        base::Field("Dur", &Rules::dur).Config("dur").Validate("min=1"),
        base::Field("UMax", &Rules::umax).Config("umax").Validate("max=1024"),
        base::Field("UNeg", &Rules::uneg).Config("uneg").Validate("min=-1"),
        base::Field("SNeg", &Rules::sneg).Config("sneg").Validate("min = -1"),
        base::Field("ReqMap", &Rules::reqmap).Config("reqmap").Validate("required"),
    };
  }
};

TEST(Validate, RuleTable) {
  struct Case {
    base::Value in;
    const char* want;  // "" = ok
  };
  // Supplies the three required fields so that a case only names what it tests. Extras are written
  // last and can therefore override them, as the reqlist cases do.
  auto with = [&](std::initializer_list<std::pair<const std::string, base::Value>> extra) {
    base::ValueMap m{{"req", base::Value("v")}, {"reqlist", L({"a"})}, {"reqmap", M({{"k", 1}})}};
    for (const auto& [k, v] : extra) m[k] = v;
    return base::Value(std::move(m));
  };
  // Rules run in their written order: posnz = 0 passes positive and then fails nonzero, while -1
  // already fails positive. For required, null and absent both read as missing, and an empty
  // string or list as empty, but an empty map passes. The two cases built without with() and
  // lacking a value for req also lack the other required fields; req is named because it is
  // declared first. "500ms" fails because the bound is one second.
  const Case cases[] = {
      {with({}), ""},
      {with({{"mm", 0}}), ""},
      {with({{"mm", 9}}), ""},
      {with({{"mm", -1}}), "requires value >= 0 accessing 'mm'"},
      {with({{"mm", 10}}), "requires value <= 9 accessing 'mm'"},
      {with({{"pos", 0}}), ""},
      {with({{"pos", -1}}), "negative value accessing 'pos'"},
      {with({{"posnz", 0}}), "zero value accessing 'posnz'"},
      {with({{"posnz", -1}}), "negative value accessing 'posnz'"},
      {with({{"nz", 0}}), "zero value accessing 'nz'"},
      {with({{"flag", false}}), ""},
      {M({{"req", nullptr}}), "missing required field accessing 'req'"},
      {base::Value::Map(), "missing required field accessing 'req'"},
      {M({{"req", ""}}), "empty field accessing 'req'"},
      {with({{"reqlist", base::Value(base::ValueList{})}}), "empty field accessing 'reqlist'"},
      {with({{"reqlist", L({"a", ""})}}), "empty field accessing 'reqlist.1'"},
      {with({{"reqlist", L({"a"})}}), ""},
      {with({{"dur", "500ms"}}), "requires duration >= 1 accessing 'dur'"},
      {with({{"dur", "1s"}}), ""},
      {with({{"umax", 1024}}), ""},
      {with({{"umax", 1025}}), "requires value <= 1024 accessing 'umax'"},
      {with({{"uneg", 5}}), "\"-1\" is not a valid unsigned integer accessing 'uneg'"},
      {with({{"sneg", -1}}), ""},
      {with({{"sneg", -2}}), "requires value >= -1 accessing 'sneg'"},
      {with({{"reqmap", base::Value::Map()}}), ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, so no value carries over from the last one.
    Rules r;
    auto st = Tree(c.in)->Unpack(&r, kDot);
    // Success becomes an empty string, which matches a want of "". The input is printed when a
    // case fails.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << Text(c.in);
  }
}

TEST(Validate, Declarations) {
  auto p = ParseValidatorTags("min=0, max=9");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  // The space after the comma is not part of the rule, and the parameter stays text until the rule
  // is applied.
  EXPECT_EQ((*p)[1].param, "9");
  EXPECT_EQ(ParseValidatorTags("nonempty").error().Text(), "unknown validator 'nonempty'");
  // Rule names are case-sensitive.
  EXPECT_EQ(ParseValidatorTags("NonZero").error().Text(), "unknown validator 'NonZero'");
  // A trailing comma declares one more rule with an empty name, and that name is unknown.
  EXPECT_EQ(ParseValidatorTags("min=1,").error().Text(), "unknown validator ''");
  // The name is already taken, so registration is refused.
  EXPECT_TRUE(RegisterValidator("min", nullptr).error().SameAs(ErrDuplicateValidator));
  // Bare numbers count as seconds here too, so 1.5 gives 1500ms.
  EXPECT_EQ(Param2Duration("1.5").value(), 1500ms);
  EXPECT_EQ(Param2Duration("10ms").value(), 10ms);
  EXPECT_EQ(Param2Duration("0").value(), 0s);

  struct Bad {
    int x = 0;
    static constexpr auto Fields() { return std::tuple{base::Field("X", &Bad::x).Config("x").Validate("nonempty")}; }
  };
  Bad b;
  auto st = Tree(M({{"x", 1}}))->Unpack(&b);
  ASSERT_FALSE(st);
  // A bad rule is an error in the record's declaration and not in the input, so it is raised as an
  // assertion. The value 1 itself would be fine. Only the beginning is compared because a trace
  // follows.
  EXPECT_TRUE(st.error().Text().starts_with("(assert) unknown validator 'nonempty'\nTrace:"));
}

struct Checked2 {
  int lo = 5;
  int hi = 10;
  // Compares two fields, which a rule on a single field cannot do.
  base::Status Validate() const {
    if (lo > hi) return base::Unexpected("lo above hi");
    return {};
  }
  static constexpr auto Fields() {
    return std::tuple{base::Field("Lo", &Checked2::lo).Config("lo"), base::Field("Hi", &Checked2::hi).Config("hi")};
  }
};

TEST(Validate, RecordHookSeesDefaults) {
  struct Outer {
    Checked2 q;
    static constexpr auto Fields() { return std::tuple{base::Field("Q", &Outer::q).Config("queue")}; }
  };
  Outer o;
  // The tree sets only lo. 20 is above the default hi of 10, so the check fails on a mix of input
  // and default, and the error names the record "queue" rather than one of its fields.
  auto st = Tree(M({{"queue", M({{"lo", 20}})}}))->Unpack(&o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "lo above hi accessing 'queue'");
  EXPECT_EQ(o.q.lo, 5);
}

// Unpacks itself from a string and has no Fields(), so it is handled as a leaf. An unknown name
// returns an error before v is touched.
struct Level {
  int v = 0;
  base::Status Unpack(const std::string& s) {
    if (s == "debug") {
      v = 1;
    } else if (s == "info") {
      v = 2;
    } else {
      return base::Unexpected("invalid level '" + s + "'");
    }
    return {};
  }
};

// Has both a hook for trees and a field table, to show which of them is used.
struct SelfRead {
  ConfigPtr seen;
  int fields_visited = 0;
  int x = 0;
  base::Status Unpack(const ConfigPtr& c) {
    // Keeps a handle to the tree, which stays alive with this object.
    seen = c;
    return {};
  }
  base::Status Validate() const { return seen ? base::Status{} : base::Unexpected("no tree"); }
  static constexpr auto Fields() { return std::tuple{base::Field("X", &SelfRead::x).Config("x")}; }
};

TEST(Unpack, Hooks) {
  struct H {
    Level level;
    std::shared_ptr<Level> ref;
    SelfRead self;
    static constexpr auto Fields() {
      return std::tuple{base::Field("Level", &H::level).Config("level"), base::Field("Ref", &H::ref).Config("ref"),
                        base::Field("Self", &H::self).Config("self")};
    }
  };
  H h;
  // level exists already and goes straight to its hook. ref is null, so a new Level is made,
  // filled from "info" and then stored. self gets its whole tree.
  ASSERT_TRUE(Tree(M({{"level", "debug"}, {"ref", "info"}, {"self", M({{"x", 3}})}}))->Unpack(&h));
  EXPECT_EQ(h.level.v, 1);
  ASSERT_TRUE(h.ref);
  EXPECT_EQ(h.ref->v, 2);
  ASSERT_TRUE(h.self.seen);
  EXPECT_EQ(h.self.x, 0);  // fields are not visited
  H bad;
  auto st = Tree(M({{"level", "loud"}}))->Unpack(&bad);
  ASSERT_FALSE(st);
  // The hook returns only its own message; the path is added around it.
  EXPECT_EQ(st.error().Text(), "invalid level 'loud' accessing 'level'");
}

TEST(Unpack, TreesMapsGenerics) {
  struct H {
    // sub starts null and pre holds a tree, so one is shared and the other merged. text already
    // holds a string, which decides how the 5 is stored.
    ConfigPtr sub;
    ConfigPtr pre = Config::New();
    std::map<std::string, int> m{{"x", 1}};
    std::map<std::string, base::Value> gm;
    base::Value any;
    base::Value text = base::Value("t");
    static constexpr auto Fields() {
      return std::tuple{base::Field("Sub", &H::sub).Config("sub"), base::Field("Pre", &H::pre).Config("pre"),
                        base::Field("M", &H::m).Config("m"),     base::Field("GM", &H::gm).Config("gm"),
                        base::Field("Any", &H::any).Config("any"), base::Field("Text", &H::text).Config("text")};
    }
  };
  H h;
  ASSERT_TRUE(h.pre->SetInt("a", -1, 1));
  auto src = Tree(M({{"sub", M({{"k", 1}})},
                     {"pre", M({{"b", 2}})},
                     {"m", M({{"y", 2}})},
                     {"gm", M({{"n", nullptr}, {"v", 1}})},
                     {"any", M({{"l", L({1, "a"})}})},
                     {"text", 5}}));
  ASSERT_TRUE(src->Unpack(&h));
  // Compares addresses: a null handle takes the source's own subtree, not a copy. The Options is a
  // throwaway, needed only as an argument.
  EXPECT_EQ(h.sub.get(), src->fields.Get("sub")->ToConfig(*std::make_unique<Options>()).value().get());
  EXPECT_EQ(Text(h.pre->Reify().value()), "map[a:1 b:2]");
  EXPECT_EQ(base::ToText(h.m), "map[x:1 y:2]");
  // The null entry "n" is left out, so only "v" remains.
  EXPECT_EQ(h.gm.size(), 1u);
  EXPECT_EQ(Text(h.any), "map[l:[1 a]]");
  EXPECT_EQ(Text(h.text), "5");
  // The value being replaced was a string, so the number 5 arrives as the text "5".
  EXPECT_TRUE(h.text.IsString());

  // Maps, lists and trees can be the top-level target themselves, without a record around them.
  std::map<std::string, int> top;
  ASSERT_TRUE(Tree(M({{"a", 1}}))->Unpack(&top));
  EXPECT_EQ(top["a"], 1);
  std::vector<int> list;
  ASSERT_TRUE(Tree(L({1, 2}))->Unpack(&list));
  EXPECT_EQ(list.size(), 2u);
  ConfigPtr into = Config::New();
  ASSERT_TRUE(Tree(M({{"z", 1}}))->Unpack(&into));
  EXPECT_TRUE(into->HasField("z"));

  EXPECT_TRUE(Tree(M({{"a", 1}}))->Unpack(static_cast<Output*>(nullptr)).error().Is(ErrNilValue));
  // The free function checks for a missing source first; the member function could not be called
  // without a tree.
  EXPECT_TRUE(Unpack(ConfigPtr(), &top).error().Is(ErrNilConfig));
}

TEST(Unpack, NullReferenceAndInline) {
  struct Inner {
    int a = 7;
    int b = 8;
    static constexpr auto Fields() {
      return std::tuple{base::Field("A", &Inner::a).Config("a"), base::Field("B", &Inner::b).Config("b")};
    }
  };
  struct H {
    std::shared_ptr<Inner> p;
    std::shared_ptr<Inner> in;
    static constexpr auto Fields() {
      return std::tuple{base::Field("P", &H::p).Config("p"), base::Field("In", &H::in).Config(",inline")};
    }
  };
  H h;
  auto st = Tree(M({{"p", M({{"a", 1}})}}))->Unpack(&h);
  // p could have been filled, but the null inline reference fails the whole unpack and h stays as
  // it was.
  ASSERT_FALSE(st);  // an inline null reference
  EXPECT_TRUE(st.error().Text().starts_with("(assert) require map or struct when inling 'In'"));
  h.in = std::make_shared<Inner>();
  // "a" appears twice: the one inside p fills a newly made Inner, and the top-level one goes to
  // the inline Inner that now exists.
  ASSERT_TRUE(Tree(M({{"p", M({{"a", 1}})}, {"a", 3}}))->Unpack(&h));
  ASSERT_TRUE(h.p);
  EXPECT_EQ(h.p->a, 1);
  EXPECT_EQ(h.p->b, 8);  // a new record is default-constructed
  EXPECT_EQ(h.in->a, 3);
}

TEST(Unpack, PositionalTreeKeepsDefaults) {
  Output o;
  // A positional tree has no names, so each lookup comes back missing and the defaults stay. No
  // field of Output is required, so this is no error.
  ASSERT_TRUE(Tree(L({1, 2}))->Unpack(&o));
  EXPECT_EQ(o.timeout, 10s);
}

}  // namespace
}  // namespace vine

namespace vine {
namespace {

struct Switch {
  bool on = false;
  base::Status Unpack(bool b) {
    on = b;
    return {};
  }
};
// The parameter is std::int64_t because the integer hook is recognised by that exact type. The
// count is checked before it is stored, so a refused value leaves n alone.
struct Count {
  std::int64_t n = 0;
  base::Status Unpack(std::int64_t v) {
    if (v < 0) return base::Unexpected("count below zero");
    n = v;
    return {};
  }
};

TEST(Unpack, ScalarHooksMapsAndSharedKeys) {
  struct Inner {
    std::string name;
    static constexpr auto Fields() { return std::tuple{base::Field("Name", &Inner::name).Config("name")}; }
  };
  struct H {
    Switch sw;
    Count count;
    Inner inner;
    std::string name;
    static constexpr auto Fields() {
      return std::tuple{base::Field("Sw", &H::sw).Config("sw"), base::Field("Count", &H::count).Config("count"),
                        base::Field("Inner", &H::inner).Config(",inline"), base::Field("Name", &H::name).Config("name")};
    }
  };
  H h;
  // The hook asks for a bool and the tree holds the string "true", so the node converts it first.
  // The single "name" serves both the inline record and H itself.
  ASSERT_TRUE(testing::Tree(testing::M({{"sw", "true"}, {"count", 3}, {"name", "both"}}))->Unpack(&h));
  EXPECT_TRUE(h.sw.on);
  EXPECT_EQ(h.count.n, 3);
  EXPECT_EQ(h.inner.name, "both");  // no key is consumed
  EXPECT_EQ(h.name, "both");
  H bad;
  EXPECT_EQ(testing::Tree(testing::M({{"count", -1}}))->Unpack(&bad).error().Text(),
            "count below zero accessing 'count'");

  // The key "1" would parse as a number, but a map whose key type is not a string is refused
  // before its entries are read.
  struct IntKeys {
    std::map<int, int> m;
    static constexpr auto Fields() { return std::tuple{base::Field("M", &IntKeys::m).Config("m")}; }
  };
  IntKeys k;
  auto st = testing::Tree(testing::M({{"m", testing::M({{"1", 2}})}}))->Unpack(&k);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrKeyTypeNotString));
}

}  // namespace
}  // namespace vine
