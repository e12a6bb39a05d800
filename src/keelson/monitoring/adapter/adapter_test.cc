/*
 * Registers metrics through adapters with different filter chains and checks both ends: what the
 * adapter's Get hands back, and what the monitoring registry shows in a snapshot or a direct
 * lookup. Each test has its own parent registry, so child names clash only where a test wants them
 * to. Several tests use the same filters in different orders, because a filter acts on the state
 * left by those before it.
 */
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/monitoring/adapter/adapter.h"
#include "keelson/monitoring/monitoring.h"

namespace keelson::monitoring::adapter {
namespace {

namespace m = metrics;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// False for a null pointer as well, so a metric that was not found fails the check too.
template <class T>
bool Is(const m::MetricPtr& p) {
  return std::dynamic_pointer_cast<T>(p) != nullptr;
}

// With no filter to accept it, the metric stays out of the parent's snapshot but is still returned
// by Get. The shadow registry also guards against duplicates, as the second registration shows.
TEST(Adapter, WithoutFiltersEverythingStaysInTheShadow) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib");
  auto c = std::make_shared<m::StandardCounter>();
  ASSERT_TRUE(a->Register("hits", c));
  c->Inc(2);
  EXPECT_EQ(a->Get("hits"), c);
  auto snap = CollectFlatSnapshot(parent.get(), Mode::Full, false);
  EXPECT_THAT(snap.Ints, IsEmpty());
  auto again = a->Register("hits", std::make_shared<m::StandardCounter>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "metric 'hits' already registered");
}

TEST(Adapter, AcceptedMetricsAreVariables) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {Accept()});
  auto c = std::make_shared<m::StandardCounter>();
  ASSERT_TRUE(a->Register("hits", c));
  c->Inc(3);
  // Taken from the adapter's own registry, so the key is plain "hits"; a snapshot of the parent
  // would put "lib." before it.
  auto snap = CollectFlatSnapshot(a->GetRegistry().get(), Mode::Full, false);
  EXPECT_THAT(snap.Ints, ElementsAre(Pair("hits", 3)));
  // The state's mode defaults to Full and no filter changes it, so a snapshot limited to Reported
  // leaves the counter out.
  EXPECT_THAT(CollectFlatSnapshot(a->GetRegistry().get(), Mode::Reported, false).Ints, IsEmpty());
  EXPECT_EQ(a->Get("hits"), c);  // the library metric, not its wrapper
  EXPECT_EQ(a->GetRegistry()->Name(), "lib");
}

TEST(Adapter, EveryWrappedKindReportsItsValue) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "k", {Accept()});
  auto g = std::make_shared<m::StandardGauge>();
  g->Update(-4);
  auto gf = std::make_shared<m::StandardGaugeFloat64>();
  gf->Update(2.5);
  auto meter = std::make_shared<m::StandardMeter>();
  meter->Mark(6);
  ASSERT_TRUE(a->Register("gauge", g));
  ASSERT_TRUE(a->Register("gaugef", gf));
  ASSERT_TRUE(a->Register("fgauge", std::make_shared<m::FunctionalGauge>([] { return std::int64_t{9}; })));
  ASSERT_TRUE(a->Register("fgaugef", std::make_shared<m::FunctionalGaugeFloat64>([] { return 0.5; })));
  ASSERT_TRUE(a->Register("meter", meter));
  // Values are read during this visit through the shared metric, and the functional gauges are
  // called then. The meter appears as its count, the integer 6.
  auto snap = CollectFlatSnapshot(parent.get(), Mode::Full, false);
  EXPECT_THAT(snap.Ints, UnorderedElementsAre(Pair("k.gauge", -4), Pair("k.fgauge", 9), Pair("k.meter", 6)));
  EXPECT_THAT(snap.Floats, UnorderedElementsAre(Pair("k.gaugef", 2.5), Pair("k.fgaugef", 0.5)));
}

TEST(Adapter, HistogramIsAGroupOfStatistics) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "response", {Accept()});
  // The sample has room for 1028 values and gets 100, so none is dropped and the statistics below
  // are exact.
  auto h = std::make_shared<m::StandardHistogram>(std::make_shared<m::UniformSample>(1028, 7));
  for (int v = 1; v <= 100; ++v) h->Update(v);
  ASSERT_TRUE(a->Register("ptr", h));
  auto snap = CollectFlatSnapshot(parent.get(), Mode::Full, false);
  EXPECT_THAT(snap.Ints, UnorderedElementsAre(Pair("response.ptr.count", 100), Pair("response.ptr.min", 1),
                                              Pair("response.ptr.max", 100)));
  // The percentiles match position p * (n + 1) with interpolation: 0.75 * 101 = 75.75 lies between
  // the values 75 and 76. For p999 the position 100.899 is past the end, which gives the largest
  // value, 100. The deviation is that of the whole population, the root of (100 * 100 - 1) / 12 =
  // 833.25.
  EXPECT_THAT(snap.Floats, UnorderedElementsAre(Pair("response.ptr.mean", 50.5),
                                                Pair("response.ptr.stddev", testing::DoubleNear(28.866, 1e-3)),
                                                Pair("response.ptr.median", 50.5), Pair("response.ptr.p75", 75.75),
                                                Pair("response.ptr.p95", testing::DoubleNear(95.95, 1e-9)),
                                                Pair("response.ptr.p99", testing::DoubleNear(99.99, 1e-9)),
                                                Pair("response.ptr.p999", 100)));
}

TEST(Adapter, NameFiltersApplyToLookupsToo) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {ToLowerName(), Accept()});
  ASSERT_TRUE(a->Register("Hits", std::make_shared<m::StandardCounter>()));
  EXPECT_NE(a->GetRegistry()->Get("hits"), nullptr);
  // "HITS" is lowered to "hits" before the lookup and so meets the first metric. The error quotes
  // the name as the caller wrote it.
  auto dup = a->Register("HITS", std::make_shared<m::StandardCounter>());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "metric 'HITS' already registered");

  // A name filter placed after Accept still renames.
  auto b = NewMetricsAdapter(*parent, "up", {Accept(), ToUpperName()});
  ASSERT_TRUE(b->Register("ñame.straße", std::make_shared<m::StandardGauge>()));
  // The sharp s stays as it is: letters are mapped one by one, never to the pair "SS".
  EXPECT_NE(b->GetRegistry()->Get("ÑAME.STRAßE"), nullptr);

  auto renamed = NewMetricsAdapter(*parent, "ren", {ModifyName([](std::string_view s) {
                                                      return "x_" + std::string(s);
                                                    }),
                                                    Accept()});
  ASSERT_TRUE(renamed->Register("y", std::make_shared<m::StandardGauge>()));
  EXPECT_NE(renamed->GetRegistry()->Get("x_y"), nullptr);
}

// A sigma at the end of a word becomes the ordinary small sigma, not the final form, because the
// mapping does not look at neighbouring letters. The byte 0xff is not valid UTF-8 and passes
// unchanged. The literals are split after it because "\xffA" would be read as one longer hex
// escape.
TEST(Adapter, CaseMappingCoversOtherScriptsAndKeepsBadBytes) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {ToLowerName(), Accept()});
  ASSERT_TRUE(a->Register("ΣΑΣ.ÄÖ.\xff" "A", std::make_shared<m::StandardGauge>()));
  EXPECT_NE(a->GetRegistry()->Get("σασ.äö.\xff" "a"), nullptr);
}

// A timer and a no-op counter are accepted but have no wrapper, so they are kept nowhere. That is
// why registering the same name twice succeeds here, unlike in the other tests.
TEST(Adapter, AcceptedKindsWithoutWrapperAreNotKept) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {Accept()});
  ASSERT_TRUE(a->Register("t", std::make_shared<m::StandardTimer>()));
  EXPECT_EQ(a->GetRegistry()->Get("t"), nullptr);
  EXPECT_TRUE(a->Register("t", std::make_shared<m::StandardTimer>()));
  EXPECT_TRUE(a->Register("nil", std::make_shared<m::NilCounter>()));
  EXPECT_TRUE(a->Register("nil", std::make_shared<m::NilCounter>()));
}

// Nothing accepts these metrics, so the no-op replacements go to the shadow registry and Get
// returns them in place of the registered objects.
TEST(Adapter, NilifyReplacesIgnoredStandardKinds) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {MetricsNilify()});
  ASSERT_TRUE(a->Register("h", std::make_shared<m::StandardHistogram>(std::make_shared<m::UniformSample>(8))));
  ASSERT_TRUE(a->Register("c", std::make_shared<m::StandardCounter>()));
  ASSERT_TRUE(a->Register("g", std::make_shared<m::StandardGauge>()));
  ASSERT_TRUE(a->Register("gf", std::make_shared<m::StandardGaugeFloat64>()));
  ASSERT_TRUE(a->Register("t", std::make_shared<m::StandardTimer>()));
  ASSERT_TRUE(a->Register("m", std::make_shared<m::StandardMeter>()));
  ASSERT_TRUE(a->Register("e", m::NewEWMA1()));
  ASSERT_TRUE(a->Register("hc", std::make_shared<m::StandardHealthcheck>([](m::Healthcheck&) {})));
  ASSERT_TRUE(a->Register("fg", std::make_shared<m::FunctionalGauge>([] { return std::int64_t{1}; })));
  EXPECT_TRUE(Is<m::NilHistogram>(a->Get("h")));
  EXPECT_TRUE(Is<m::NilCounter>(a->Get("c")));
  EXPECT_TRUE(Is<m::NilGauge>(a->Get("g")));
  EXPECT_TRUE(Is<m::NilGaugeFloat64>(a->Get("gf")));
  EXPECT_TRUE(Is<m::NilTimer>(a->Get("t")));
  EXPECT_TRUE(Is<m::NilMeter>(a->Get("m")));
  EXPECT_TRUE(Is<m::NilEWMA>(a->Get("e")));
  EXPECT_TRUE(Is<m::NilHealthcheck>(a->Get("hc")));
  EXPECT_TRUE(Is<m::FunctionalGauge>(a->Get("fg")));  // no no-op form

  // Accepted metrics pass unchanged; placed first, Nilify sees them ignored.
  auto keep = NewMetricsAdapter(*parent, "keep", {Accept(), MetricsNilify()});
  auto c = std::make_shared<m::StandardCounter>();
  ASSERT_TRUE(keep->Register("c", c));
  EXPECT_EQ(keep->Get("c"), c);
  // The counter is still ignored when the first filter sees it, so it is swapped and only then
  // accepted. Registration succeeds all the same.
  auto first = NewMetricsAdapter(*parent, "first", {MetricsNilify(), Accept()});
  ASSERT_TRUE(first->Register("c", std::make_shared<m::StandardCounter>()));
  EXPECT_EQ(first->GetRegistry()->Get("c"), nullptr);  // a no-op counter has no wrapper
}

TEST(Adapter, ConstructorIsCalledOnce) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {Accept()});
  int made = 0;
  ASSERT_TRUE(a->Register("c", std::function<m::MetricPtr()>([&]() -> m::MetricPtr {
                            ++made;
                            return std::make_shared<m::StandardCounter>();
                          })));
  // The duplicate check ahead of the addition works by name alone and must not build the metric; a
  // second build would make this 2.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(Is<m::StandardCounter>(a->Get("c")));
}

// Tells two conflicts apart: a child registry name used twice in the parent throws, while a metric
// name used twice in one adapter comes back as an error.
TEST(Adapter, UsedNamesAreProgrammingErrors) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {ModifyName([](std::string_view) { return std::string("same"); }),
                                              Accept()});
  EXPECT_THROW(NewMetricsAdapter(*parent, "lib"), base::ProgrammingError);
  ASSERT_TRUE(a->Register("one", std::make_shared<m::StandardCounter>()));
  // "two" is renamed onto "same" too, so the lookup finds it: an error, not a crash.
  EXPECT_FALSE(a->Register("two", std::make_shared<m::StandardCounter>()));
}

TEST(Adapter, ConcurrentRegistrationsOfOneNameGiveOneSuccess) {
  auto parent = NewRegistry();
  auto a = NewMetricsAdapter(*parent, "lib", {Accept()});
  std::atomic<int> ok{0};
  {
    // The inner scope matters: the vector's jthreads join when it ends, so all eight attempts are
    // over before ok is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Each thread brings its own counter, so only the name can collide. Exactly one succeeds
        // because Register keeps its lock from the lookup to the addition.
        if (a->Register("c", std::make_shared<m::StandardCounter>())) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
}

}  // namespace
}  // namespace keelson::monitoring::adapter
