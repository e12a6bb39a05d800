/*
 * Checks the settings, error texts and event changes of the processor, mostly against a fixed host
 * rather than the real machine. The fixture keeps that host in a registry of its own and passes it
 * in through NewWithOptions, so events can be compared as whole JSON text. One test shares a
 * single processor among threads, and the last one uses New with the Linux providers and the real
 * host name.
 */
#include "keelson/processors/add_observer_metadata/add_observer_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hostprobe/hostprobe.h"
#include "hostprobe/providers/linux/linux.h"

namespace keelson::processors::add_observer_metadata {
namespace {

namespace types = hostprobe::types;
namespace registry = hostprobe::internal::registry;

class FixedHost final : public types::Host {
 public:
  base::Result<types::CPUTimes> CPUTime() const override { return types::CPUTimes{}; }
  types::HostInfo Info() const override {
    types::HostInfo i;
    i.Hostname = "obs1";
    return i;
  }
  base::Result<types::HostMemoryInfo> Memory() const override { return types::HostMemoryInfo{}; }
};

class Provider final : public registry::HostProvider {
 public:
  std::string String() const override { return "fixed"; }
  registry::HostResult Host() const override {
    // The flag is read on each call, so a test can make the host fail after the fixture has
    // registered the provider.
    if (failing) return {nullptr, base::Error("no facts")};
    return {std::make_shared<FixedHost>(), std::nullopt};
  }
  std::atomic<bool> failing{false};
};

struct Fixture : ::testing::Test {
  Provider provider;
  registry::Registry reg;
  // The registry takes a shared_ptr but the fixture owns provider, so the deleter does nothing.
  // Declaring provider before reg makes it outlive the registry that points to it.
  Fixture() { reg.Register(std::shared_ptr<registry::Provider>(&provider, [](auto*) {})); }
  ProcessorPtr make(const std::string& yaml) {
    auto p = NewWithOptions(*common::NewConfigFrom(yaml), {&reg, {}});
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }
};

using AddObserverMetadata = Fixture;

TEST_F(AddObserverMetadata, ExistingObserverUnlessOverwrite) {
  // By default an observer already in the event stays untouched. With overwrite it is replaced
  // whole, vendor included, even where it is plain text. The empty country_iso_code leaves no key
  // in geo.
  struct Case {
    std::string yaml;
    common::MapStr in;
    std::string want;
  } cases[] = {
      {"{}", {}, R"({"observer":{"hostname":"obs1"}})"},
      {"{}", {{"observer", common::MapStr{{"vendor", "acme"}}}}, R"({"observer":{"vendor":"acme"}})"},
      {"overwrite: true", {{"observer", common::MapStr{{"vendor", "acme"}}}}, R"({"observer":{"hostname":"obs1"}})"},
      {"overwrite: true", {{"observer", "text"}}, R"({"observer":{"hostname":"obs1"}})"},
      {"geo: {region_iso_code: NO-03, country_iso_code: ''}", {{"a", 1}},
       R"({"a":1,"observer":{"geo":{"region_iso_code":"NO-03"},"hostname":"obs1"}})"},
  };
  for (const Case& c : cases) {
    auto p = make(c.yaml);
    ASSERT_TRUE(p);
    drift::Event e;
    e.fields = c.in.Clone();
    auto r = p->Run(&e);
    EXPECT_EQ(r.event, &e);
    EXPECT_EQ(e.fields.String(), c.want) << c.yaml;
  }
}

TEST_F(AddObserverMetadata, SettingsAndFailures) {
  auto p = make("{}");
  EXPECT_EQ(p->String(), "add_observer_metadata=[netinfo.enabled=[false], cache.ttl=[5m0s]]");
  auto bad = New(*common::NewConfigFrom("geo: {location: '40.7;-74.0'}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Invalid lat,lon  string for add_observer_metadata: 40.7;-74.0");
  auto unpack = New(*common::NewConfigFrom("overwrite: [1]"));
  ASSERT_FALSE(unpack);
  // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
  // unpack detail open.
  EXPECT_EQ(unpack.error().Text().rfind("fail to unpack the add_observer_metadata configuration: ", 0), 0u);

  provider.failing = true;
  // With no facts to add, Run must return the event unchanged, without an error or an empty
  // observer group.
  auto empty = make("cache.ttl: 0");
  drift::Event e;
  e.fields = common::MapStr{{"n", 1}};
  auto r = empty->Run(&e);
  EXPECT_EQ(r.event, &e);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(e.fields.String(), R"({"n":1})");
}

TEST_F(AddObserverMetadata, ConcurrentRuns) {
  auto p = make("{cache.ttl: 0, overwrite: true}");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        drift::Event e;
        e.fields = common::MapStr{{"observer", common::MapStr{{"vendor", "v"}}}};
        p->Run(&e);
        // Comparing the whole text also catches a group that is half written or still holds the
        // old vendor.
        if (e.fields.String() != R"({"observer":{"hostname":"obs1"}})") ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(AddObserverMetadataLinux, HostNameOfTheMachine) {
  hostprobe::providers::linux::Register();
  auto p = New(*common::NewConfigFrom("netinfo.enabled: true"));
  ASSERT_TRUE(p);
  drift::Event e;
  (*p)->Run(&e);
  // The expected name comes from the library itself, since it differs between machines.
  EXPECT_EQ(e.fields.GetValue("observer.hostname")->AsString(), hostprobe::Host().host->Info().Hostname);
  EXPECT_TRUE(e.fields.HasKey("observer.ip").value_or(false));
}

}  // namespace
}  // namespace keelson::processors::add_observer_metadata
