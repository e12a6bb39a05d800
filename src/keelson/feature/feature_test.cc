/*
 * Tests registration, look-up and the description texts, each on a fresh registry except for the
 * last test, which uses the process-wide one. Two small functions of the same type stand for two
 * different factories, told apart by address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/feature/feature.h"

namespace keelson::feature {
namespace {

using ::testing::UnorderedElementsAre;

// The results differ so that a test can tell which factory it got back by calling it.
int MemQueue(int) { return 1; }
int OtherQueue(int) { return 2; }

TEST(Feature, LookupIsCaseInsensitive) {
  auto r = NewRegistry();
  auto f = New("Queue", "Mem", &MemQueue, NewDetails("mem", "", Stability::Stable));
  ASSERT_TRUE(r->Register(f));
  auto found = r->Lookup("queue", "mem");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, f);
  // As needs the exact stored type, here the function pointer type; asking for double below yields
  // null instead of a conversion.
  ASSERT_NE((*found)->Factory().As<int (*)(int)>(), nullptr);
  EXPECT_EQ((*(*found)->Factory().As<int (*)(int)>())(0), 1);
  EXPECT_EQ((*found)->Factory().As<double>(), nullptr);
  EXPECT_TRUE(r->Lookup("QUEUE", "MEM"));
}

TEST(Feature, RegisteringTwice) {
  auto r = NewRegistry();
  auto f = New("queue", "mem", &MemQueue, NewDetails("mem", "", Stability::Beta));
  ASSERT_TRUE(r->Register(f));
  EXPECT_TRUE(r->Register(f));  // the same feature again is ignored
  // Equal by name, namespace and the very same factory, not by object.
  EXPECT_TRUE(r->Register(New("queue", "mem", &MemQueue, nullptr)));

  struct Case {
    std::shared_ptr<Feature> f;
    const char* want;
  };
  // The first two cases land on the taken slot "queue"/"mem" and fail the comparison; the last two
  // stop at the factory check. The messages show the lower-cased names, so "Spool" appears as
  // "spool".
  const Case cases[] = {
      {New("queue", "mem", &OtherQueue, nullptr),
       "could not register new feature 'mem' in namespace 'queue', feature name must be unique"},
      {New("Queue", "MEM", &MemQueue, nullptr),  // names differ before lower-casing
       "could not register new feature 'mem' in namespace 'queue', feature name must be unique"},
      {New("queue", "Spool", Factory(), nullptr), "feature 'spool' cannot be registered with a nil factory"},
      {New("queue", "nullfn", static_cast<int (*)(int)>(nullptr), nullptr),
       "feature 'nullfn' cannot be registered with a nil factory"},
  };
  for (const auto& c : cases) {
    auto st = r->Register(c.f);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Neither the equal object registered above nor the refused ones replaced the first feature.
  EXPECT_EQ(*r->Lookup("queue", "mem"), f);

  // Callables other than function pointers carry an identity of their own.
  static const char kId = 0, kOtherId = 0;
  auto lambda = [](int) { return 3; };
  // Only the address counts as identity: both static chars hold 0 but are separate objects, so the
  // third call conflicts although it passes the same lambda.
  EXPECT_TRUE(r->Register(New("queue", "l", Factory::WithIdentity(lambda, &kId), nullptr)));
  EXPECT_TRUE(r->Register(New("queue", "l", Factory::WithIdentity(lambda, &kId), nullptr)));
  EXPECT_FALSE(r->Register(New("queue", "l", Factory::WithIdentity(lambda, &kOtherId), nullptr)));
}

TEST(Feature, LookupFailures) {
  auto r = NewRegistry();
  ASSERT_TRUE(r->Register(New("keelson.queue", "mem", &MemQueue, nullptr)));
  ASSERT_TRUE(r->Register(New("keelson.queue", "spool", &OtherQueue, nullptr)));
  // The namespace is looked up first, so its absence is reported and the name is not mentioned.
  auto ns = r->Lookup("Nope", "mem");
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Text(), "unknown namespace named 'nope'");
  auto name = r->Lookup("keelson.queue", "Disk");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "unknown feature 'disk' in namespace 'keelson.queue'");
  EXPECT_EQ(r->LookupAll("none").error().Text(), "unknown namespace named 'none'");
  auto all = r->LookupAll("KEELSON.queue");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& f : *all) names.push_back(f->Name());
  // The features come from an unordered map, so the check must not depend on their order.
  EXPECT_THAT(names, UnorderedElementsAre("mem", "spool"));
  // A nil factory is refused before its namespace is made.
  ASSERT_FALSE(r->Register(New("empty.ns", "x", Factory(), nullptr)));
  // Had the namespace been made, this would succeed with an empty list.
  EXPECT_FALSE(r->LookupAll("empty.ns"));
}

TEST(Feature, Texts) {
  EXPECT_EQ(ToString(Stability::Undefined), "Undefined");
  EXPECT_EQ(ToString(Stability::Experimental), "Experimental");
  // The enum has a fixed underlying type, so the cast from 7 is well defined even though no
  // enumerator has that value.
  EXPECT_EQ(ToString(static_cast<Stability>(7)), "Stability(7)");
  auto d = NewDetails("queue.mem", "docs", Stability::Beta);
  d->Info = "in-memory queue";
  EXPECT_EQ(d->String(), "name: queue.mem, description: in-memory queue (Beta)");
  // The object is changed before the feature takes it, so the text below carries both the info and
  // the deprecation.
  d->Deprecated = true;
  EXPECT_EQ(d->String(), "name: queue.mem, description: in-memory queue (deprecated, Beta)");
  auto f = New("queue", "mem", &MemQueue, d);
  EXPECT_EQ(f->String(), "queue/mem (description: name: queue.mem, description: in-memory queue (deprecated, Beta))");
  ASSERT_EQ(f->Features().size(), 1u);
  // Compares pointers: the feature lists itself, not a copy.
  EXPECT_EQ(f->Features().front(), f);
}

TEST(Feature, MustRegisterStopsOnConflict) {
  // This entry stays in the global registry for the rest of the process, hence a namespace of its
  // own. Repeating the test in one process still passes, because the same feature is accepted
  // again.
  MustRegister(New("test.must", "a", &MemQueue, nullptr));
  EXPECT_TRUE(GlobalRegistry().Lookup("test.must", "a"));
  // The panic surfaces as an exception, which lets the test observe the conflict without ending
  // the process.
  EXPECT_THROW(MustRegister(New("test.must", "a", &OtherQueue, nullptr)), base::ProgrammingError);
}

}  // namespace
}  // namespace keelson::feature
