/*
 * Checks the geo map, the interface filter and the refreshed map without touching the real host or
 * waiting for real time. Interfaces are passed in as a fixed list, and time comes from a counter
 * that the test moves by hand. The refresh test is one sequence: its build counter runs on through
 * every step, so later expectations depend on the earlier calls.
 */
#include "keelson/processors/util/util.h"

#include <gtest/gtest.h>

#include <atomic>

namespace keelson::processors::util {
namespace {

using namespace std::chrono_literals;

TEST(GeoConfigToMap, LocationsAndBlankKeys) {
  // An empty location is accepted because the key is optional. The rejected ones cover a wrong
  // separator, a missing half, an exponent, a point without digits, an inner space, a plus sign
  // and a third number.
  struct Case {
    std::string location;
    bool ok;
  } cases[] = {{"40.7, -74.0", true}, {" 40.7 ,-74 ", true}, {"-0.5,0", true}, {"", true},
               {"40.7;-74.0", false}, {"40.7", false},       {"1e5, 3", false}, {"40., 3", false},
               {"4 0, 3", false},     {"+40, 3", false},     {"40, 3, 2", false}};
  for (const Case& c : cases) {
    GeoConfig g;
    g.Location = c.location;
    auto m = GeoConfigToMap(g);
    ASSERT_EQ(m.has_value(), c.ok) << c.location;
    if (!c.ok) {
      EXPECT_EQ(m.error().Text(), "Invalid lat,lon  string for add_observer_metadata: " + c.location);
    }
  }
  GeoConfig g;
  g.CityName = "Oslo";
  g.Name.assign(2, ' ');
  g.RegionName.assign(1, '\t');
  g.Location = "59.9, 10.7";
  auto m = GeoConfigToMap(g);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), R"({"city_name":"Oslo","location":"59.9, 10.7"})");
}

TEST(NetInfoFrom, SkipsLoopbackAndDropsPrefixes) {
  using hostprobe::providers::shared::Interface;
  std::vector<Interface> list = {
      {1, "lo", true, {"127.0.0.1/8", "::1/128"}, ""},
      {2, "eth0", false, {"10.0.0.5/24", "fe80::1/64"}, "00:1a:2b:3c:4d:5e"},
      {3, "tun0", false, {"10.8.0.1"}, ""},
  };
  NetInfo got = NetInfoFrom(list);
  EXPECT_EQ(got.ips, (std::vector<std::string>{"10.0.0.5", "fe80::1", "10.8.0.1"}));
  EXPECT_EQ(got.macs, (std::vector<std::string>{"00:1a:2b:3c:4d:5e"}));
  EXPECT_FALSE(got.error);

  got = NetInfoFrom({list[0]});
  EXPECT_TRUE(got.ips.empty());
  EXPECT_TRUE(got.macs.empty());
}

// The counter sits behind a shared pointer, so the function handed to the map and this object read
// the same time, and Advance takes effect on a map that is already built.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  Clock Fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

TEST(RefreshedMap, OncePerPeriodAndFailuresKeepThePreviousMap) {
  FakeClock clock;
  RefreshedMap m(5min, clock.Fn());
  int builds = 0;
  bool fail = false;
  auto build = [&]() -> base::Result<common::MapStr> {
    ++builds;
    if (fail) return base::Unexpected(base::Error("facts unavailable"));
    return common::MapStr{{"n", builds}};
  };
  EXPECT_TRUE(m.Get().Empty());
  ASSERT_TRUE(m.Refresh(build));
  ASSERT_TRUE(m.Refresh(build));
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(m.Get().String(), R"({"n":1})");

  // One nanosecond short of the period is still fresh; the next advance lands exactly on its end,
  // which is due.
  clock.Advance(5min - 1ns);
  ASSERT_TRUE(m.Refresh(build));
  EXPECT_EQ(builds, 1) << "due only once the period has passed";
  clock.Advance(1ns);
  fail = true;
  auto st = m.Refresh(build);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "facts unavailable");
  EXPECT_EQ(m.Get().String(), R"({"n":1})");
  ASSERT_TRUE(m.Refresh(build));
  EXPECT_EQ(builds, 2) << "a failed attempt is not retried before the next period";

  RefreshedMap every(0s, clock.Fn());
  fail = false;
  ASSERT_TRUE(every.Refresh(build));
  ASSERT_TRUE(every.Refresh(build));
  // The first map ran two builds, the second of them failing, and a zero time to live adds one per
  // call: 2 + 2 = 4.
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(every.Get().String(), R"({"n":4})");
}

}  // namespace
}  // namespace keelson::processors::util
