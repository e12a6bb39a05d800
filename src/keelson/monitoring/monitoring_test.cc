/*
 * Drives the registry tree, its snapshots, published variables and namespaces through their public
 * functions. Most tests build a private root with NewRegistry, add variables under dotted names,
 * and compare what a flat snapshot, a struct snapshot or a recorded event stream yields, so
 * naming, modes and nesting are checked by their visible effect. A few tests touch process-wide
 * state (the default registry, published names, the shared namespaces) and must leave it usable
 * for the tests that run after them. The threaded tests rely on jthread joining when its vector
 * leaves the block, and read results only after that.
 */
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/monitoring/monitoring.h"

namespace keelson::monitoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Records the event stream of a visit.
class Recorder final : public Visitor {
 public:
  // An event becomes one string with its kind before the colon, so a test can match a whole visit,
  // order included, against a flat list.
  void OnBool(bool b) override { events.push_back(b ? "bool:true" : "bool:false"); }
  void OnFloat(double f) override { events.push_back("float:" + base::FormatFloat(f)); }
  void OnInt(std::int64_t i) override { events.push_back("int:" + std::to_string(i)); }
  void OnUint(std::uint64_t u) override { events.push_back("uint:" + std::to_string(u)); }
  void OnKey(std::string_view k) override { events.push_back("key:" + std::string(k)); }
  void OnRegistryFinished() override { events.push_back("}"); }
  void OnRegistryStart() override { events.push_back("{"); }
  void OnString(std::string_view s) override { events.push_back("string:" + std::string(s)); }
  void OnStringSlice(std::span<const std::string> l) override {
    // A span owns nothing, so the text is made during the call; an empty slice reads "strings:[]".
    events.push_back("strings:" + base::ToText(std::vector<std::string>(l.begin(), l.end())));
  }
  // Grows with every visit and is not reset, so a test that wants one visit alone needs a new
  // Recorder.
  std::vector<std::string> events;
};

// Null stands for the default registry, both when adding and when collecting. The match on exactly
// one entry needs that registry to hold no other integer at this point, so a test that leaves one
// behind would break this one.
TEST(Registry, DottedNameInDefaultCreatesUnnamedRegistry) {
  auto b = NewInt(nullptr, "a.b");
  auto a = Default().GetRegistry("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name(), "");
  auto snap = CollectFlatSnapshot(nullptr, Mode::Full, false);
  EXPECT_THAT(snap.Ints, ElementsAre(Pair("a.b", 0)));
  b->Add(3);
  EXPECT_EQ(CollectFlatSnapshot(nullptr, Mode::Full, false).Ints.at("a.b"), 3);
  // Also takes away "a", which is empty by then, and so puts the process-wide registry back as it
  // was.
  Default().Remove("a.b");
  EXPECT_EQ(Default().Get("a"), nullptr);
}

// A registry's name is its parent's name, a dot and its own path: "y" made under "x" is "x.y". The
// root is unnamed, so "p.q" made there is just "p.q", and the "p" created on the way stays
// unnamed.
TEST(Registry, ChildNames) {
  auto r = NewRegistry();
  auto x = r->NewRegistry("x");
  auto y = x->NewRegistry("y");
  EXPECT_EQ(y->Name(), "x.y");
  auto pq = r->NewRegistry("p.q");
  EXPECT_EQ(pq->Name(), "p.q");
  EXPECT_EQ(r->GetRegistry("p")->Name(), "");
  EXPECT_EQ(r->GetRegistry("p.q"), pq);
  EXPECT_EQ(r->GetRegistry("x.y"), y);
}

// A programming error that nothing catches ends the process.
TEST(Registry, GetOrNewRegistryMakesOneRegistry) {
  auto r = NewRegistry();
  // One slot per thread, sized up front: the threads write to different elements and need no lock,
  // and the vector does not move under them.
  std::vector<std::shared_ptr<Registry>> got(8);
  {
    std::vector<std::jthread> threads;
    // Whichever thread loses the race must get the winner's registry, not a panic over the used
    // name.
    for (auto& g : got) threads.emplace_back([&] { g = r->GetOrNewRegistry("keelson.outputErrs"); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  EXPECT_EQ(got.front()->Name(), "keelson.outputErrs");
  EXPECT_EQ(r->GetRegistry("keelson.outputErrs"), got.front());
  NewInt(r.get(), "n");
  // The name holds a variable, so neither the insert nor the second lookup can give a registry,
  // and only the panic is left.
  EXPECT_THROW(r->GetOrNewRegistry("n"), base::ProgrammingError);
}

TEST(RegistryDeathTest, UsedNameStops) {
  // An exception leaving a noexcept function calls std::terminate, which makes the thrown error a
  // process death that can be matched.
  EXPECT_DEATH(([]() noexcept {
                 auto r = NewRegistry();
                 NewInt(r.get(), "x");
                 NewBool(r.get(), "x");
               }()),
               "name x already used");
  // Here the clash is on the way down: "a" is a variable, so nothing can be put below it.
  EXPECT_DEATH(([]() noexcept {
                 auto r = NewRegistry();
                 NewInt(r.get(), "a");
                 r->NewRegistry("a.b");
               }()),
               "name a already used");
}

TEST(Registry, FailedAddLeavesRegistryUnchanged) {
  auto r = NewRegistry();
  NewInt(r.get(), "a.b.c");
  // The clash is below the top; nothing of the new path may stay behind.
  EXPECT_THROW(NewInt(r.get(), "a.b.c"), base::ProgrammingError);
  // The walk reaches "c", finds a variable and stops, so the error names that one segment and not
  // the whole path.
  EXPECT_THROW(NewInt(r.get(), "a.b.c.d"), base::ProgrammingError);
  // Add does not replace, not even one registry by another.
  EXPECT_THROW(r->Add("a", NewRegistry(), Mode::Full), base::ProgrammingError);
  auto snap = CollectFlatSnapshot(r.get(), Mode::Full, false);
  EXPECT_THAT(snap.Ints, ElementsAre(Pair("a.b.c", 0)));
  try {
    NewInt(r.get(), "a.b.c.d");
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "name c already used");
  }
}

TEST(Registry, Lookups) {
  auto r = NewRegistry();
  NewInt(r.get(), "a");
  NewString(r.get(), "s.t");
  // "a" is a variable, so going below it is an error inside the lookup; Get turns that into null,
  // the same answer as for a missing name.
  EXPECT_EQ(r->Get("a.b"), nullptr);
  EXPECT_EQ(r->Get(""), nullptr);
  // Splits into "s", "" and "t", and "s" has no entry with an empty name.
  EXPECT_EQ(r->Get("s..t"), nullptr);
  EXPECT_EQ(r->GetRegistry("a"), nullptr);
  EXPECT_NE(r->Get("s.t"), nullptr);
  EXPECT_NE(r->GetRegistry("s"), nullptr);
  // Empty segments are names like any other.
  NewInt(r.get(), "e..f");
  EXPECT_NE(r->Get("e..f"), nullptr);
  // Splits into "e" and "", which is the in-between registry holding "f"; it was made implicitly
  // and so has no name.
  EXPECT_EQ(r->GetRegistry("e.")->Name(), "");
}

// Removal by identity: RemoveIf acts only if the entry still is the object passed in. The test
// keeps first alive, so second cannot have been given the same address and the comparison is
// sound.
TEST(Registry, ReplaceAndRemoveOnlyWhatIsExpected) {
  auto r = NewRegistry();
  auto first = r->NewRegistry("out.t1");
  NewInt(first.get(), "n")->Set(5);
  auto second = r->ReplaceRegistry("out.t1");
  EXPECT_EQ(r->GetRegistry("out.t1"), second);
  EXPECT_EQ(second->Name(), first->Name());
  EXPECT_EQ(r->Get("out.t1.n"), nullptr);  // starts from zero
  EXPECT_FALSE(r->RemoveIf("out.t1", first.get()));
  EXPECT_EQ(r->GetRegistry("out.t1"), second);
  EXPECT_TRUE(r->RemoveIf("out.t1", second.get()));
  EXPECT_EQ(r->Get("out"), nullptr);  // emptied registries are pruned as by Remove
  // "out" is already gone, so the walk ends at its first segment and reports that nothing was
  // removed.
  EXPECT_FALSE(r->RemoveIf("out.t1", second.get()));
  auto fresh = r->ReplaceRegistry("x.y");  // nothing to replace
  EXPECT_EQ(r->GetRegistry("x.y"), fresh);
}

TEST(Registry, RemovePrunesEmptiedRegistries) {
  // After removing the name, left lists the flat keys that must remain and registries_left the
  // registries that must still be found; when the latter is empty, "a" itself must be gone.
  struct Case {
    std::vector<std::string> vars;
    std::string remove;
    std::vector<std::string> left;
    std::vector<std::string> registries_left;
  };
  // In the second row "b" loses its only entry and is pruned, while "a" still holds "d" and stays.
  // In the last row "c" is a variable with nothing below it, so the tree is untouched.
  const std::vector<Case> cases = {
      {{"a.b.c"}, "a.b.c", {}, {}},
      {{"a.b.c", "a.d"}, "a.b.c", {"a.d"}, {"a"}},
      {{"a.b.c", "a.d"}, "a", {}, {}},
      {{"a.b.c"}, "a.x.y", {"a.b.c"}, {"a", "a.b"}},
      {{"a.b.c"}, "a.b.c.d", {"a.b.c"}, {"a", "a.b"}},
  };
  for (const auto& c : cases) {
    auto r = NewRegistry();
    for (const auto& v : c.vars) NewInt(r.get(), v);
    r->Remove(c.remove);
    std::vector<std::string> left;
    for (const auto& [k, v] : CollectFlatSnapshot(r.get(), Mode::Full, false).Ints) left.push_back(k);
    EXPECT_EQ(left, c.left) << c.remove;
    for (const auto& reg : c.registries_left) EXPECT_NE(r->GetRegistry(reg), nullptr) << reg;
    if (c.registries_left.empty()) {
      EXPECT_EQ(r->Get("a"), nullptr) << c.remove;
    }
  }
}

// Removal drops only the registry's share of the variable; the caller's pointer keeps it alive and
// counting.
TEST(Registry, VariableOutlivesRemoval) {
  auto r = NewRegistry();
  auto i = NewInt(r.get(), "x");
  r->Remove("x");
  i->Inc();
  EXPECT_EQ(i->Get(), 1);
  NewInt(r.get(), "x");  // the name is free again
  // Reads 0 and not 1, so the second "x" is a new variable and not the removed one come back.
  EXPECT_EQ(CollectFlatSnapshot(r.get(), Mode::Full, false).Ints.at("x"), 0);
}

TEST(Registry, UintKeepsFullRange) {
  auto r = NewRegistry();
  auto u = NewUint(r.get(), "u");
  auto small = NewUint(r.get(), "small");
  // Dec on zero wraps round to 2^64 - 1, which a signed 64-bit integer can't hold. Such a value is
  // reported as unsigned, while 5 fits and is reported as a plain integer, so the two land in
  // different maps.
  u->Dec();
  small->Set(5);
  EXPECT_EQ(u->Get(), std::numeric_limits<std::uint64_t>::max());

  auto flat = CollectFlatSnapshot(r.get(), Mode::Full, false);
  EXPECT_THAT(flat.Uints, ElementsAre(Pair("u", 18446744073709551615ull)));
  EXPECT_THAT(flat.Ints, ElementsAre(Pair("small", 5)));

  auto nested = CollectStructSnapshot(r.get(), Mode::Full, false);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->at("u"), base::Value(18446744073709551615ull));
  EXPECT_EQ(nested->at("small"), base::Value(std::int64_t{5}));

  std::vector<std::pair<std::string, base::Value>> seen;
  r->Do(Mode::Full, [&](const std::string& k, const base::Value& v) { seen.emplace_back(k, v); });
  // Matched without regard to order, so the test does not depend on how the registry stores its
  // entries.
  EXPECT_THAT(seen, UnorderedElementsAre(Pair("u", base::Value(18446744073709551615ull)),
                                         Pair("small", base::Value(std::int64_t{5}))));
}

// Both variables get the default mode, Full, and drop out of a Reported visit. The registry "sub"
// is entered all the same, which leaves its key and an empty pair of braces in the stream.
TEST(Registry, ModesFilterVariablesButNotRegistries) {
  auto r = NewRegistry();
  NewInt(r.get(), "sub.full");
  NewInt(r.get(), "top");

  Recorder rec;
  r->Visit(Mode::Reported, rec);
  EXPECT_THAT(rec.events, ElementsAre("{", "key:sub", "{", "}", "}"));
  auto flat = CollectFlatSnapshot(r.get(), Mode::Reported, false);
  EXPECT_THAT(flat.Ints, IsEmpty());
  // With no value to show, the struct snapshot is absent altogether, not an empty map.
  EXPECT_FALSE(CollectStructSnapshot(r.get(), Mode::Reported, false).has_value());

  // A variable inherits its registry's mode; its own options win.
  auto reported = r->NewRegistry("rep", {Report});
  NewInt(reported.get(), "inherits");
  // The variable's own option is applied after the inherited one, so it stays out of Reported
  // visits although "rep" is reported.
  NewInt(reported.get(), "hidden", {DoNotReport});
  NewInt(r.get(), "shown", {Report});
  flat = CollectFlatSnapshot(r.get(), Mode::Reported, false);
  EXPECT_THAT(flat.Ints, UnorderedElementsAre(Pair("rep.inherits", 0), Pair("shown", 0)));
  flat = CollectFlatSnapshot(r.get(), Mode::Full, false);
  // sub.full, top, rep.inherits, rep.hidden and shown.
  EXPECT_EQ(flat.Ints.size(), 5u);
}

TEST(Registry, FlatKeysComeFromEntryNamesOnly) {
  auto root = NewRegistry();
  auto named = root->NewRegistry("outer");
  // The dotted name is relative to the registry it is added to: "inner.s" seen from "outer",
  // "outer.inner.s" seen from the root.
  NewString(named.get(), "inner.s")->Set("v");
  NewBool(named.get(), "b")->Set(true);
  // A function that reports a bare value with no key is listed under its entry name alone.
  NewFunc(root.get(), "f", [](Mode, Visitor& v) { v.OnFloat(1.5); });
  // Visiting the child starts the names below it.
  auto flat = CollectFlatSnapshot(named.get(), Mode::Full, false);
  EXPECT_THAT(flat.Strings, ElementsAre(Pair("inner.s", "v")));
  flat = CollectFlatSnapshot(root.get(), Mode::Full, false);
  EXPECT_THAT(flat.Strings, ElementsAre(Pair("outer.inner.s", "v")));
  EXPECT_THAT(flat.Bools, ElementsAre(Pair("outer.b", true)));
  EXPECT_THAT(flat.Floats, ElementsAre(Pair("f", 1.5)));
}

TEST(Registry, StructSnapshotNestsAndOmitsEmptyGroups) {
  auto r = NewRegistry();
  NewInt(r.get(), "x")->Set(5);
  r->NewRegistry("sub");
  // Neither "sub" nor "deep" holds a value at any depth, so the map below has no key for them.
  r->NewRegistry("deep.empty");
  auto got = CollectStructSnapshot(r.get(), Mode::Full, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (base::ValueMap{{"x", base::Value(std::int64_t{5})}}));

  NewString(r.get(), "deep.er.s")->Set("t");
  // To report a group, the function brackets its keys with start and finish itself; they then nest
  // under the entry name.
  NewFunc(r.get(), "grp", [](Mode, Visitor& v) {
    v.OnRegistryStart();
    ReportStringSlice(v, "l", std::vector<std::string>{"p", "q"});
    ReportBool(v, "on", true);
    v.OnRegistryFinished();
  });
  got = CollectStructSnapshot(r.get(), Mode::Full, false);
  ASSERT_TRUE(got);
  const auto& deep = got->at("deep").AsMap();
  // "empty" is still registered next to "er" but holds nothing, so it is left out.
  EXPECT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep.at("er").AsMap().at("s"), base::Value("t"));
  const auto& grp = got->at("grp").AsMap();
  EXPECT_EQ(grp.at("l"), base::Value::List({"p", "q"}));
  EXPECT_EQ(grp.at("on"), base::Value(true));
  EXPECT_EQ(got->at("x"), base::Value(std::int64_t{5}));
}

// Function variables reached by one visit, at any depth, see one number;
// the next visit has a new one, and there is none outside a visit.
TEST(Registry, OneVisitNumberPerOutermostVisit) {
  auto r = NewRegistry();
  std::vector<std::uint64_t> seen;
  // Runs inside the visit, the only time CurrentVisit gives a number other than 0.
  const auto note = [&seen](Mode, Visitor& v) {
    seen.push_back(CurrentVisit());
    v.OnInt(1);
  };
  NewFunc(r.get(), "a", note);
  NewFunc(r.get(), "deep.er.b", note);
  NewFunc(r->NewRegistry("c").get(), "d", note);
  (void)CollectFlatSnapshot(r.get(), Mode::Full, false);
  (void)CollectStructSnapshot(r.get(), Mode::Full, false);
  // Three functions times two visits: the first three numbers come from the flat snapshot, the
  // last three from the struct one.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_NE(seen[0], 0u);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3), ElementsAre(seen[0], seen[0], seen[0]));
  EXPECT_THAT(std::vector(seen.begin() + 3, seen.end()), ElementsAre(seen[3], seen[3], seen[3]));
  EXPECT_NE(seen[3], seen[0]);
  EXPECT_EQ(CurrentVisit(), 0u);
}

TEST(Registry, ReportHelpers) {
  Recorder rec;
  ReportBool(rec, "enabled", true);
  // Writes the key, then wraps what the callback reports in start and finish.
  ReportNamespace(rec, "ns", [&] { ReportInt(rec, "n", -1); });
  ReportUint(rec, "big", std::numeric_limits<std::uint64_t>::max());
  // 7 fits a signed integer and so arrives through OnInt, unlike the maximum above.
  ReportUint(rec, "fits", 7);
  EXPECT_THAT(rec.events, ElementsAre("key:enabled", "bool:true", "key:ns", "{", "key:n", "int:-1", "}",
                                      "key:big", "uint:18446744073709551615", "key:fits", "int:7"));

  auto r = NewRegistry();
  NewFunc(r.get(), "f", [](Mode, Visitor& v) {
    v.OnRegistryStart();
    ReportBool(v, "enabled", true);
    v.OnRegistryFinished();
  });
  EXPECT_THAT(CollectFlatSnapshot(r.get(), Mode::Full, false).Bools, ElementsAre(Pair("f.enabled", true)));
}

TEST(UniqueList, CountsAndNames) {
  auto r = NewRegistry();
  auto l = NewUniqueList();
  // The lambda holds its own share of the list, so the entry stays valid after l goes out of
  // scope.
  NewFunc(r.get(), "inputs", [l](Mode m, Visitor& v) { l->Report(m, v); }, {Report});
  l->Add("x");
  l->Add("x");
  l->Remove("x");
  l->Remove("y");
  // Two adds and two removes bring the count to 0, although "y" was never added. "x" was added
  // twice and removed once, so its name is still listed.
  auto flat = CollectFlatSnapshot(r.get(), Mode::Reported, false);
  EXPECT_THAT(flat.Ints, ElementsAre(Pair("inputs.count", 0)));
  EXPECT_THAT(flat.StringSlices, ElementsAre(Pair("inputs.names", ElementsAre("x"))));

  auto fresh = NewUniqueList();
  // Removing an unknown name still lowers the count, here to -1, and puts nothing in the names.
  fresh->Remove("y");
  Recorder rec;
  fresh->Report(Mode::Full, rec);
  EXPECT_THAT(rec.events, ElementsAre("{", "key:count", "int:-1", "key:names", "strings:[]", "}"));
}

TEST(ErrorTexts, OnlyReportedVisitsDrain) {
  auto r = NewRegistry();
  auto errs = std::make_shared<ErrorTexts>();
  NewFunc(r.get(), "errors", [errs](Mode m, Visitor& v) { errs->Report(m, v); }, {Report});
  // Each call is a whole visit in the given mode, so reading as Reported has the side effect under
  // test. at() also checks that the key is present even when the text is empty.
  auto read = [&](Mode m) { return CollectFlatSnapshot(r.get(), m, false).Strings.at("errors.errMessage"); };

  errs->Record("b failed");
  errs->Record("a failed");
  errs->Record("a failed");
  // Recorded as b, a, a: the texts come out sorted, repeated ones once, each closed by a
  // semicolon.
  EXPECT_EQ(read(Mode::Full), "a failed;b failed;");  // the reporter and the stats endpoint
  EXPECT_EQ(read(Mode::Full), "a failed;b failed;");
  EXPECT_EQ(read(Mode::Reported), "a failed;b failed;");  // the heartbeat takes them
  EXPECT_EQ(read(Mode::Reported), "");
  errs->Record("c failed");
  EXPECT_EQ(read(Mode::Full), "c failed;");
  EXPECT_EQ(read(Mode::Reported), "c failed;");
}

TEST(Mode, Texts) {
  EXPECT_EQ(ToString(Mode::Reported), "reported");
  EXPECT_EQ(base::Sprintf("%v", Mode::Full), "full");
  // A value outside the enumerators still gets a text and does not fail.
  EXPECT_EQ(ToString(static_cast<Mode>(7)), "Mode(7)");
}

// An option of the kind no production code uses: publish the variables.
Options Publishing(Options o) {
  o.publish_expvar = true;
  return o;
}

// The entries of m whose names start with prefix.
template <class V>
std::map<std::string, V, std::less<>> Under(const std::map<std::string, V, std::less<>>& m, std::string_view prefix) {
  std::map<std::string, V, std::less<>> out;
  for (const auto& [k, v] : m) {
    if (k.starts_with(prefix)) out.emplace(k, v);
  }
  return out;
}

TEST(Expvar, PublishedRegistriesAndVisit) {
  // A name stays published for the life of the process: each run of this
  // test publishes under names of its own and looks only at those.
  static int runs = 0;
  // Gives "pubtest1" on the first run and "pubtest2" when the test is repeated in the same
  // process.
  const std::string p = base::Sprintf("pubtest%v", ++runs);

  auto r = NewRegistry({Publishing});
  auto s = NewString(r.get(), p + ".s");
  s->Set("a<b");
  // The published form is JSON text: quoted, with the less-than sign escaped.
  EXPECT_EQ(GetExpvar(p + ".s")->String(), "\"a\\u003cb\"");
  auto clear = r->Clear();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Text(), "Can not clear registry with metrics being exported via expvar");
  // A refused Clear leaves the entries in place.
  EXPECT_NE(r->Get(p + ".s"), nullptr);

  auto n = std::make_shared<ExpvarInt>();
  n->Set(4);
  auto m = std::make_shared<ExpvarMap>();
  auto f = std::make_shared<ExpvarFloat>();
  f->Set(0.5);
  m->Set("f", f);
  // Only the top-level name is skipped, so the same key inside a map must survive.
  m->Set("cmdline", std::make_shared<ExpvarFunc>([] { return std::string("\"kept below top\""); }));
  Publish(p + "_n", n);
  Publish(p + "_m", m);
  // This function returns a JSON string, which a snapshot decodes; the next one returns a JSON
  // array, which stays as raw text.
  Publish(p + "_q", std::make_shared<ExpvarFunc>([] { return std::string("\"x\\ny\""); }));
  Publish(p + "_raw", std::make_shared<ExpvarFunc>([] { return std::string("[1]"); }));
  // The top-level command line is left out of snapshots, whoever published it.
  if (GetExpvar("cmdline") == nullptr) {
    Publish("cmdline", std::make_shared<ExpvarFunc>([] { return std::string("\"skipped\""); }));
  }

  // The registry is empty, so whatever shows up here comes from the published variables.
  auto flat = CollectFlatSnapshot(NewRegistry().get(), Mode::Full, true);
  EXPECT_THAT(Under(flat.Ints, p + "_"), ElementsAre(Pair(p + "_n", 4)));
  EXPECT_THAT(Under(flat.Floats, p + "_"), ElementsAre(Pair(p + "_m.f", 0.5)));
  EXPECT_THAT(Under(flat.Strings, p + "_"), UnorderedElementsAre(Pair(p + "_m.cmdline", "kept below top"),
                                                                 Pair(p + "_q", "x\ny"), Pair(p + "_raw", "[1]")));
  EXPECT_EQ(flat.Strings.count("cmdline"), 0u);
  EXPECT_THAT(Under(flat.Strings, p + "."), IsEmpty());  // the registry reports its own variables

  auto own = NewRegistry();
  // The same key with 1 in the registry and 4 published, to see which one the snapshot keeps.
  NewInt(own.get(), p + "_n")->Set(1);
  auto nested = CollectStructSnapshot(own.get(), Mode::Full, true);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->at(p + "_n"), base::Value(std::int64_t{4}));  // published wins on equal keys
  EXPECT_EQ(nested->count("cmdline"), 0u);
  EXPECT_EQ(CollectStructSnapshot(NewRegistry().get(), Mode::Full, true)->count(p + "_m"), 1u);
  EXPECT_THROW(Publish(p + "_n", n), base::ProgrammingError);
}

TEST(Namespaces, StatsIsDefaultAndOthersAreMadeOnce) {
  EXPECT_EQ(GetNamespace("stats").GetRegistry(), DefaultRef());
  auto& state = GetNamespace("state");
  EXPECT_EQ(&state, &GetNamespace("state"));
  auto reg = state.GetRegistry();
  EXPECT_EQ(reg, GetNamespace("state").GetRegistry());

  // A set of its own, so that SetRegistry below does not disturb the process-wide namespaces.
  auto own = NewNamespaces();
  std::vector<std::shared_ptr<Registry>> got(8);
  {
    std::vector<std::jthread> threads;
    // The threads race twice: to make the namespace "info" and to make its registry.
    for (auto& g : got) threads.emplace_back([&] { g = own->Get("info").GetRegistry(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  // Replaces a registry that was already made on first use.
  own->Get("info").SetRegistry(reg);
  EXPECT_EQ(own->Get("info").GetRegistry(), reg);
}

TEST(Registry, ConcurrentCountingAndVisiting) {
  auto r = NewRegistry();
  auto i = NewInt(r.get(), "task.events");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 10000; ++k) i->Inc();
      });
    }
    // Adds entries between visits while the others count, so visits, adds and increments overlap.
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        (void)CollectFlatSnapshot(r.get(), Mode::Full, false);
        NewInt(r.get(), "task.extra" + std::to_string(k));
      }
    });
  }
  EXPECT_EQ(i->Get(), 40000);
  // task.events and the 50 extras.
  EXPECT_EQ(CollectFlatSnapshot(r.get(), Mode::Full, false).Ints.size(), 51u);
}

}  // namespace
}  // namespace keelson::monitoring
