/*
 * Checks which metrics an adapter exposes, which stay in its shadow registry, and that adapters
 * over one agentkit registry share what is exposed. The tests register metrics through the library
 * interface and read the result back as dotted names and values. The Kafka test works on the
 * process-wide Default tree; the others build a root of their own.
 */
#include "agentkit/monitoring/adapter/adapter.h"

#include <map>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentkit::monitoring::adapter {
namespace {

namespace m = keelson::monitoring::metrics;

std::map<std::string, base::Value> Values(monitoring::Registry& r) {
  std::map<std::string, base::Value> out;
  r.Do(Mode::Full, [&](const std::string& name, const base::Value& v) { out[name] = v; });
  return out;
}

std::shared_ptr<monitoring::Registry> Root() {
  return std::make_shared<monitoring::Registry>("", std::make_shared<const Options>());
}

TEST(AgentkitAdapter, KafkaFiltersExposeTheByteMetersOnly) {
  // Counts factory runs, to show that finding an existing metric does not build another.
  int built = 0;
  std::function<m::MetricPtr()> meter = [&] {
    ++built;
    return std::make_shared<m::StandardMeter>();
  };

  auto first = KafkaMetricsAdapter();
  m::MetricPtr in = first->GetOrRegister("incoming-byte-rate", meter);
  ASSERT_NE(std::dynamic_pointer_cast<m::StandardMeter>(in), nullptr);
  std::dynamic_pointer_cast<m::Meter>(in)->Mark(1500);
  EXPECT_EQ(Values(Default()).at("keelson.outputs.kafka.bytes_read").AsInt(), 1500);

  auto second = KafkaMetricsAdapter();
  EXPECT_EQ(second->GetRegistry(), first->GetRegistry());
  // The second adapter has an empty shadow, so it can get this pointer only by unwrapping the
  // variable in the shared registry.
  EXPECT_EQ(second->GetOrRegister("incoming-byte-rate", meter), in);
  EXPECT_EQ(second->Get("incoming-byte-rate"), in);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(second->Register("incoming-byte-rate", meter).error().Text(),
            "metric 'incoming-byte-rate' already registered");

  // The second name merely starts with an accepted one; Rename needs an exact match, so both
  // become no-op meters.
  for (const char* name : {"request-rate", "incoming-byte-rate-for-broker-1"}) {
    m::MetricPtr other = first->GetOrRegister(name, meter);
    EXPECT_NE(std::dynamic_pointer_cast<m::NilMeter>(other), nullptr) << name;
    EXPECT_EQ(first->Get(name), other) << name;
  }
  // The two no-ops sit in the first adapter's shadow. The exposed meter is not counted there, and
  // the second adapter's shadow stays empty.
  EXPECT_EQ(first->GetAll().size(), 2u);
  EXPECT_EQ(second->GetAll().size(), 0u);
  EXPECT_EQ(Values(*first->GetRegistry()).size(), 1u);

  // Removes the variable bytes_read through its original name; the shadow's two entries are
  // unaffected.
  first->Unregister("incoming-byte-rate");
  EXPECT_TRUE(Values(*first->GetRegistry()).empty());
  EXPECT_EQ(first->GetAll().size(), 2u);
}

TEST(AgentkitAdapter, WithoutFiltersEverythingStaysInTheShadow) {
  auto root = Root();
  auto a = NewMetricsAdapter(*root, "plain");
  auto counter = std::make_shared<m::StandardCounter>();
  EXPECT_EQ(a->GetOrRegister("c", counter), counter);
  EXPECT_EQ(a->Get("c"), counter);
  // The child registry "plain" exists but holds no variables, so a visit reports nothing.
  EXPECT_TRUE(Values(*root).empty());
  std::vector<std::string> names;
  a->Each([&](const std::string& n, const m::MetricPtr&) { names.push_back(n); });
  EXPECT_THAT(names, ::testing::ElementsAre("c"));
}

TEST(AgentkitAdapter, AcceptedHistogramsAreGroupsAndTimersGoNowhere) {
  auto root = Root();
  auto a = NewMetricsAdapter(*root, "k", {Accept()});
  auto h = std::dynamic_pointer_cast<m::Histogram>(
      a->GetOrRegister("lat", std::function<m::MetricPtr()>([] { return m::NewUniformHistogram(100); })));
  ASSERT_NE(h, nullptr);
  for (int i = 1; i <= 4; ++i) h->Update(i * 10);
  // A copy taken before the timers are registered; the last check compares its size with a fresh
  // visit.
  const auto values = Values(*root);
  std::vector<std::string> ints, floats;
  for (const auto& [name, v] : values) {
    if (v.kind() == base::Kind::kInt) ints.push_back(name);
    if (v.kind() == base::Kind::kFloat) floats.push_back(name);
  }
  EXPECT_THAT(ints, ::testing::UnorderedElementsAre("k.lat.count", "k.lat.min", "k.lat.max"));
  EXPECT_THAT(floats, ::testing::UnorderedElementsAre("k.lat.mean", "k.lat.stddev", "k.lat.median", "k.lat.p75",
                                                      "k.lat.p95", "k.lat.p99", "k.lat.p999"));
  EXPECT_EQ(values.at("k.lat.max").AsInt(), 40);

  auto timer = [] { return std::make_shared<m::StandardTimer>(); };
  auto t1 = a->GetOrRegister("t", std::function<m::MetricPtr()>(timer));
  auto t2 = a->GetOrRegister("t", std::function<m::MetricPtr()>(timer));
  // Accept takes the timer, but no wrapper exists for its kind, so it is stored nowhere and the
  // second call builds a new one.
  EXPECT_NE(t1, t2);
  EXPECT_EQ(values.size(), Values(*root).size());
}

TEST(AgentkitAdapter, ConcurrentRegistrationsOfOneNameEndWithOneVariable) {
  auto root = Root();
  std::vector<std::shared_ptr<MetricsRegistryAdapter>> adapters;
  std::vector<m::MetricPtr> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // slot of the presized vector, so got needs no lock.
    threads.emplace_back([&, i] {
      auto a = GetMetricsAdapter(*root, "shared.reg", {Rename("x", "y")});
      got[i] = a->GetOrRegister("x", std::function<m::MetricPtr()>([] { return std::make_shared<m::StandardCounter>(); }));
    });
  }
  for (auto& t : threads) t.join();
  // All eight must hold the same counter: the first thread to register adds y, and the others find
  // it through their own adapters.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace agentkit::monitoring::adapter
