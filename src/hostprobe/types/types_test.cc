/*
 * Checks the key rules of several ToValue methods and the text form of timestamps. Most cases
 * compare whole JSON texts, so an unexpected extra key fails a test just as a missing one does.
 */
#include "hostprobe/types/types.h"

#include <gtest/gtest.h>

#include "base/jsontext.h"

namespace hostprobe::types {
namespace {

using namespace std::chrono_literals;

// Keys come out in alphabetical order, not in the order in which ToValue adds them, so the
// expected texts must be sorted.
std::string J(const base::Value& v) { return *base::ToJSON(v); }

TEST(CPUTimes, TotalAndOmittedKeys) {
  CPUTimes t;
  t.User = 1s;
  t.System = 2s;
  EXPECT_EQ(t.Total(), 3s);
  EXPECT_EQ(J(t.ToValue()), R"({"system":2000000000,"user":1000000000})");
  // One nanosecond count above zero is enough to bring its key back.
  t.SoftIRQ = 5ns;
  EXPECT_EQ(J(t.ToValue()), R"({"soft_irq":5,"system":2000000000,"user":1000000000})");
}

TEST(HostInfo, EmptyFactsAreOmitted) {
  HostInfo h;
  h.Hostname = "web1";
  // The instant is 22:13:20.12 in UTC; the offset of 3600 seconds moves the printed clock to
  // 23:13:20.12.
  h.BootTime = base::Timestamp{1'700'000'000'120'000'000, 3600};
  const base::Value v = h.ToValue();
  const auto& m = v.AsMap();
  for (const char* k : {"id", "ip", "containerized"}) EXPECT_FALSE(m.contains(k)) << k;
  EXPECT_EQ(m.at("name").AsString(), "web1");
  EXPECT_FALSE(m.contains("hostname"));
  EXPECT_EQ(m.at("boot_time").AsString(), "2023-11-14T23:13:20.12+01:00");
  EXPECT_TRUE(m.at("mac").IsList());

  h.UniqueID = "abc";
  h.IPs = {"10.0.0.5/24"};
  // Set to false on purpose: the key must appear because the fact is known.
  h.Containerized = false;
  h.OS = OSInfo{};
  h.OS->Type = "linux";
  h.OS->Family = "debian";
  const base::Value full_value = h.ToValue();
  const auto& full = full_value.AsMap();
  EXPECT_EQ(full.at("id").AsString(), "abc");
  EXPECT_EQ(full.at("containerized").AsBool(), false);
  EXPECT_EQ(full.at("ip").AsList().size(), 1u);
  const auto& os = full.at("os").AsMap();
  EXPECT_FALSE(os.contains("build"));
  EXPECT_FALSE(os.contains("codename"));
  EXPECT_EQ(os.at("family").AsString(), "debian");
}

TEST(Records, OmitWhenEmpty) {
  struct Case {
    base::Value value;
    const char* json;
  };
  // Only Build is set, which shows that the other texts and numbers are written as "" and 0 while
  // the empty codename is left out.
  OSInfo build;
  build.Build = "19045.0";
  SeccompInfo filter;
  filter.Mode = "filter";
  SeccompInfo nnp = filter;
  nnp.NoNewPrivs = true;
  const Case cases[] = {
      {MemoryInfo{.Resident = 1, .Virtual = 2, .Metrics = {}}.ToValue(), R"({"resident_bytes":1,"virtual_bytes":2})"},
      {MemoryInfo{.Resident = 1, .Virtual = 2, .Metrics = {{"x", 3}}}.ToValue(),
       R"({"raw":{"x":3},"resident_bytes":1,"virtual_bytes":2})"},
      {filter.ToValue(), R"({"mode":"filter"})"},
      {nnp.ToValue(), R"({"mode":"filter","no_new_privs":true})"},
      {build.ToValue(),
       R"({"build":"19045.0","family":"","major":0,"minor":0,"name":"","patch":0,"platform":"","type":"","version":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.value), c.json);
}

TEST(FormatRFC3339Nano, FractionAndZone) {
  EXPECT_EQ(FormatRFC3339Nano({0, 0}), "1970-01-01T00:00:00Z");
  // 1.5 seconds after the epoch, seen 5 hours 30 minutes further west, falls on the evening
  // before.
  EXPECT_EQ(FormatRFC3339Nano({1'500'000'000, -5 * 3600 - 1800}), "1969-12-31T18:30:01.5-05:30");
  EXPECT_EQ(FormatRFC3339Nano({123, 0}), "1970-01-01T00:00:00.000000123Z");
}

}  // namespace
}  // namespace hostprobe::types
