/*
 * Pins down the agentkit registry tree: dotted paths, look-up failures, pruning on removal, visit
 * modes, clearing and namespaces. Most tests build a private unnamed root, add integer variables
 * and read them back through a visit. Misuse that should stop the process is caught as a
 * ProgrammingError and compared by its text.
 */
#include "agentkit/monitoring/monitoring.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentkit::monitoring {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Ignores the mode: whether it is visited at all depends on the mode given to Add.
struct IntVar final : Var {
  explicit IntVar(std::int64_t v) : v(v) {}
  void Visit(Mode, Visitor& vis) override { vis.OnInt(v); }
  std::int64_t v;
};

std::shared_ptr<Registry> Root() { return std::make_shared<Registry>("", std::make_shared<const Options>()); }

// Values of other kinds are skipped without notice, so an empty result does not prove an empty
// registry.
std::map<std::string, std::int64_t> Ints(Registry& r, Mode mode) {
  std::map<std::string, std::int64_t> out;
  r.Do(mode, [&](const std::string& name, const base::Value& v) {
    if (v.kind() == base::Kind::kInt) out[name] = v.AsInt();
  });
  return out;
}

// Returns "no panic" when f completes, so a missing panic shows up as a text mismatch.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::ProgrammingError& e) {
    return e.what();
  }
  return "no panic";
}

TEST(AgentkitRegistry, DottedNamesMakeUnnamedIntermediates) {
  auto root = Root();
  auto kafka = root->NewRegistry("keelson.outputs.kafka", {IgnorePublishExpvar});
  EXPECT_EQ(kafka->Name(), "keelson.outputs.kafka");
  EXPECT_EQ(root->GetRegistry("keelson.outputs.kafka"), kafka);
  ASSERT_NE(root->GetRegistry("keelson.outputs"), nullptr);
  // Intermediates are reachable by path but have an empty name; only the registry asked for
  // carries the full one.
  EXPECT_EQ(root->GetRegistry("keelson.outputs")->Name(), "");

  // The message names the segment that clashed, not the whole path. Below, "a.b" likewise fails on
  // a, which is a plain variable, and nothing is added.
  EXPECT_EQ(PanicText([&] { root->NewRegistry("keelson.outputs.kafka"); }), "name kafka already used");
  root->Add("a", std::make_shared<IntVar>(1), Mode::Full);
  EXPECT_EQ(PanicText([&] { root->Add("a.b", std::make_shared<IntVar>(2), Mode::Full); }), "name a already used");
  EXPECT_EQ(Ints(*root, Mode::Full), (std::map<std::string, std::int64_t>{{"a", 1}}));
}

TEST(AgentkitRegistry, LookUpFailures) {
  auto root = Root();
  root->Add("a", std::make_shared<IntVar>(1), Mode::Full);
  struct Case {
    const char* name;
    const char* want;  // "" for no variable without failure
  } cases[] = {{"missing", ""}, {"x.y", "name unknown"}, {"a.b", "name does not point to a valid variable"}};
  for (const auto& c : cases) {
    // Find tells three cases apart: null without an error, a missing parent, and a path through a
    // variable. Get turns all three into null.
    auto r = root->Find(c.name);
    EXPECT_EQ(r ? (*r ? "found" : "") : r.error().Text(), c.want) << c.name;
    EXPECT_EQ(root->Get(c.name), nullptr);
  }
}

TEST(AgentkitRegistry, RemovePrunesTheRegistriesItEmpties) {
  auto root = Root();
  auto kafka = root->NewRegistry("keelson.outputs.kafka");
  kafka->Add("bytes_read", std::make_shared<IntVar>(1), Mode::Full);
  // Removing through kafka itself empties it but leaves it in its parent, as pruning covers only
  // registries on the path walked.
  kafka->Remove("bytes_read");
  EXPECT_EQ(root->GetRegistry("keelson.outputs.kafka"), kafka);

  kafka->Add("bytes_read", std::make_shared<IntVar>(1), Mode::Full);
  // From the root the path includes kafka, outputs and keelson; each is left empty in turn, so the
  // whole branch goes.
  root->Remove("keelson.outputs.kafka.bytes_read");
  EXPECT_EQ(root->Get("keelson"), nullptr);
  root->Remove("keelson.none.x");  // missing: nothing happens
}

TEST(AgentkitRegistry, ModesGroupsAndClear) {
  auto root = Root();
  auto g = root->NewRegistry("g");
  g->Add("c", std::make_shared<IntVar>(3), Mode::Reported);
  g->Add("full", std::make_shared<IntVar>(4), Mode::Full);
  root->Add("top", std::make_shared<IntVar>(5), Mode::Full);
  // A Reported variable shows in both modes and a Full one only in Full, so g.full and top are
  // absent here.
  EXPECT_THAT(Ints(*root, Mode::Reported), ElementsAre(Pair("g.c", 3)));
  EXPECT_THAT(Ints(*root, Mode::Full), ElementsAre(Pair("g.c", 3), Pair("g.full", 4), Pair("top", 5)));
  EXPECT_EQ(ToString(Mode::Reported), "Reported");
  EXPECT_EQ(ToString(static_cast<Mode>(7)), "Mode(7)");

  ASSERT_TRUE(g->Clear());
  EXPECT_THAT(Ints(*root, Mode::Full), ElementsAre(Pair("top", 5)));
  // Clearing is refused because of the option alone; this registry has no entries.
  Registry publishing("p", std::make_shared<const Options>(Options{.publish_expvar = true}));
  EXPECT_EQ(publishing.Clear().error().Text(), "cannot clear registry with metrics being exported via expvar");
}

TEST(AgentkitRegistry, DefaultIsTheStatsNamespace) {
  // Compares addresses: the namespace must hold the very object that Default returns, not an equal
  // one.
  EXPECT_EQ(GetNamespace("stats").GetRegistry().get(), &Default());
  EXPECT_EQ(GetNamespace("other").GetRegistry(), nullptr);
}

}  // namespace
}  // namespace agentkit::monitoring
