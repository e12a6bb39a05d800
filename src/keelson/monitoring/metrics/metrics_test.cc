/*
 * Checks the metrics library through numbers that can be worked out by hand. A fake clock replaces
 * real time in the rate and duration tests, and fixed seeds make the sample tests repeatable. The
 * registry is tried with duplicate names and a factory, the no-op forms with updates they must
 * ignore, and the last test updates a counter, a histogram and a meter from several threads.
 */
#include <cmath>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/monitoring/metrics/metrics.h"

namespace keelson::monitoring::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::DoubleNear;
using ::testing::ElementsAre;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Clock Fn() {
    // The function holds a pointer to this clock, so the clock must outlive the meter or timer and
    // stay in place.
    return [this] { return now; };
  }
};

TEST(Sample, StatisticsAndPercentiles) {
  // A reservoir as large as the input keeps every value, so the results are exact whatever the
  // seed.
  UniformSample s(100, 1);
  for (int v = 100; v >= 1; --v) s.Update(v);
  const auto snap = s.Snapshot();
  EXPECT_EQ(snap.Count(), 100);
  EXPECT_EQ(snap.Min(), 1);
  EXPECT_EQ(snap.Max(), 100);
  EXPECT_EQ(snap.Sum(), 5050);
  EXPECT_DOUBLE_EQ(snap.Mean(), 50.5);
  EXPECT_DOUBLE_EQ(snap.Variance(), 833.25);
  EXPECT_DOUBLE_EQ(snap.StdDev(), std::sqrt(833.25));
  const double ps[] = {0.5, 0.75, 0.95, 0.99, 0.999, 0.0};
  // Ranks are p * 101: 0.95 gives 95.95, between the values 95 and 96, while 0.999 gives 100.9,
  // past the end, and so the maximum.
  EXPECT_THAT(snap.Percentiles(ps), ElementsAre(50.5, 75.75, DoubleNear(95.95, 1e-9), DoubleNear(99.99, 1e-9),
                                                100, 1));

  const SampleSnapshot empty;
  EXPECT_EQ(empty.Min(), 0);
  EXPECT_EQ(empty.Mean(), 0);
  EXPECT_EQ(empty.Percentile(0.99), 0);
}

TEST(Sample, ReservoirStaysBoundedAndUniform) {
  UniformSample s(1028, 42);
  for (int v = 0; v < 100000; ++v) s.Update(v);
  const auto snap = s.Snapshot();
  EXPECT_EQ(snap.Count(), 100000);
  EXPECT_EQ(snap.Size(), 1028u);
  // A reservoir that kept only early or late values would sit far from the middle.
  EXPECT_NEAR(snap.Mean(), 50000, 5000);
  EXPECT_GT(snap.Max(), 90000);
  EXPECT_LT(snap.Min(), 10000);
  s.Clear();
  EXPECT_EQ(s.Snapshot().Size(), 0u);
}

TEST(Histogram, DelegatesToSample) {
  auto h = NewUniformHistogram(2048);
  for (int v : {3, 1, 2}) h->Update(v);
  EXPECT_EQ(h->Count(), 3);
  EXPECT_EQ(h->Sum(), 6);
  EXPECT_EQ(h->Min(), 1);
  EXPECT_EQ(h->Max(), 3);
  EXPECT_DOUBLE_EQ(h->Mean(), 2);
  // Rank 0.5 * 4 = 2 falls on the second of the sorted values.
  EXPECT_DOUBLE_EQ(h->Percentile(0.5), 2);
}

TEST(Meter, RatesTickWithTheClock) {
  FakeClock clock;
  StandardMeter m(clock.Fn());
  m.Mark(60);
  EXPECT_EQ(m.Rate1(), 0);  // no tick yet
  clock.now += 5s;
  // The first tick sets the rate to 60 events / 5 s = 12 in each average.
  EXPECT_DOUBLE_EQ(m.Rate1(), 12);
  EXPECT_DOUBLE_EQ(m.Rate15(), 12);
  clock.now += 60s;  // twelve idle ticks decay the one-minute rate by 1/e
  EXPECT_NEAR(m.Rate1(), 12 / std::exp(1.0), 1e-9);
  // 60 s is a fifth of the five-minute window, hence the exponent -0.2.
  EXPECT_NEAR(m.Rate5(), 12 * std::exp(-0.2), 1e-9);
  EXPECT_EQ(m.Count(), 60);
  EXPECT_DOUBLE_EQ(m.RateMean(), 60.0 / 65.0);
  // 24 h is 17280 ticks, of which 4096 are run; that alone scales the fifteen-minute rate by about
  // e^-22.8.
  clock.now += 24h;  // a long idle stretch catches up without spinning
  EXPECT_LT(m.Rate15(), 1e-6);
}

TEST(Timer, RecordsDurationsAndRate) {
  FakeClock clock;
  StandardTimer t(clock.Fn());
  t.Update(2ms);
  // The timed function moves the clock itself, so the duration is exactly 4 ms.
  t.Time([&] { clock.now += 4ms; });
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(t.Min(), 2'000'000);
  EXPECT_EQ(t.Max(), 4'000'000);
  EXPECT_EQ(t.Sum(), 6'000'000);
}

TEST(Metrics, NoOpFormsIgnoreUpdates) {
  NilCounter c;
  c.Inc(5);
  NilGauge g;
  g.Update(3);
  NilGaugeFloat64 gf;
  gf.Update(1.5);
  NilHistogram h;
  h.Update(9);
  NilMeter m;
  m.Mark(1);
  NilTimer t;
  int ran = 0;
  t.Time([&] { ++ran; });
  NilEWMA e;
  e.Update(4);
  e.Tick();
  NilHealthcheck hc;
  hc.Unhealthy(base::Error("x"));
  EXPECT_EQ(c.Count() + g.Value() + h.Count() + m.Count() + t.Count(), 0);
  EXPECT_EQ(gf.Value() + e.Rate(), 0);
  EXPECT_EQ(ran, 1);  // the timed function still runs
  EXPECT_FALSE(hc.Error().has_value());
}

TEST(Metrics, GaugesCountersAndHealthchecks) {
  StandardCounter c;
  c.Inc(3);
  c.Dec(1);
  EXPECT_EQ(c.Count(), 2);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  std::int64_t source = 7;
  FunctionalGauge fg([&] { return source; });
  // Changed after construction to show that the gauge calls its function on each read.
  source = 8;
  EXPECT_EQ(fg.Value(), 8);
  EXPECT_THROW(fg.Update(1), base::ProgrammingError);
  FunctionalGaugeFloat64 ff([] { return 0.25; });
  EXPECT_EQ(ff.Value(), 0.25);

  StandardHealthcheck hc([](Healthcheck& h) { h.Unhealthy(base::Error("disk full")); });
  StandardRegistry r;
  ASSERT_TRUE(r.Register("hc", std::make_shared<StandardHealthcheck>(
                                    [](Healthcheck& h) { h.Unhealthy(base::Error("disk full")); })));
  r.RunHealthchecks();
  auto checked = std::dynamic_pointer_cast<Healthcheck>(r.Get("hc"));
  ASSERT_TRUE(checked->Error().has_value());
  EXPECT_EQ(checked->Error()->Text(), "disk full");
  checked->Healthy();
  EXPECT_FALSE(checked->Error().has_value());
}

TEST(Registry, GetOrRegisterKeepsTheFirst) {
  StandardRegistry r;
  auto first = std::make_shared<StandardCounter>();
  EXPECT_EQ(r.GetOrRegister("c", first), first);
  int made = 0;
  // Wrapped explicitly: a bare lambda would need two user-defined conversions, to std::function
  // and then to MetricOrFactory, which C++ does not chain.
  auto got = r.GetOrRegister("c", std::function<MetricPtr()>([&]() -> MetricPtr {
                               ++made;
                               return std::make_shared<StandardCounter>();
                             }));
  EXPECT_EQ(got, first);
  EXPECT_EQ(made, 0);  // the constructor runs only for a new name

  // A different kind of metric under the same name is refused too.
  auto dup = r.Register("c", std::make_shared<StandardGauge>());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "duplicate metric: c");
  ASSERT_TRUE(r.Register("b", std::make_shared<StandardGauge>()));
  std::vector<std::string> names;
  r.Each([&](const std::string& n, const MetricPtr&) { names.push_back(n); });
  EXPECT_THAT(names, ElementsAre("b", "c"));
  r.Unregister("c");
  EXPECT_EQ(r.Get("c"), nullptr);
  r.UnregisterAll();
  EXPECT_EQ(r.Get("b"), nullptr);
}

TEST(Metrics, ConcurrentUpdates) {
  StandardCounter c;
  auto h = NewUniformHistogram(1028);
  StandardMeter m;
  {
    // A jthread joins when destroyed, so the block ends after the last update and the totals below
    // are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          c.Inc(1);
          h->Update(i);
          m.Mark(1);
        }
      });
    }
  }
  EXPECT_EQ(c.Count(), 20000);
  EXPECT_EQ(h->Count(), 20000);
  EXPECT_EQ(m.Count(), 20000);
}

}  // namespace
}  // namespace keelson::monitoring::metrics
