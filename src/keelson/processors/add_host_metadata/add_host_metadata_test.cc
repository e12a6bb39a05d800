/*
 * Checks the merged `host` group in two ways: against the real facts of the Linux provider, and
 * against a fake provider whose host name tells which read it came from. The fake can be made to
 * fail, which shows that events pass and that the last good map is kept. A settable clock drives
 * expiry, and a zero cache time forces a read at every event. The processor reads once while it is
 * built, so the call counts below start from one.
 */
#include "keelson/processors/add_host_metadata/add_host_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hostprobe/hostprobe.h"
#include "hostprobe/providers/linux/linux.h"
#include "hostprobe/providers/shared/shared.h"
#include "keelson/logp/capture.h"
#include "keelson/metric/system/host/host.h"

namespace keelson::processors::add_host_metadata {
namespace {

using namespace std::chrono_literals;
namespace types = hostprobe::types;
namespace registry = hostprobe::internal::registry;

// Only the host facts matter here; the CPU and memory calls return empty values to satisfy the
// interface.
class FixedHost final : public types::Host {
 public:
  explicit FixedHost(std::string name) { info.Hostname = std::move(name), info.Architecture = "x86_64"; }
  base::Result<types::CPUTimes> CPUTime() const override { return types::CPUTimes{}; }
  types::HostInfo Info() const override { return info; }
  base::Result<types::HostMemoryInfo> Memory() const override { return types::HostMemoryInfo{}; }
  types::HostInfo info;
};

// A host source that fails while `failing` is set.
class FlakyProvider final : public registry::HostProvider {
 public:
  std::string String() const override { return "flaky"; }
  registry::HostResult Host() const override {
    // Counted before the failure check, so failed reads use up numbers too: after four failures
    // the first good host is `web5`.
    ++calls;
    if (failing) return {nullptr, base::Error("cannot read host facts")};
    return {std::make_shared<FixedHost>("web" + std::to_string(calls.load())), std::nullopt};
  }
  // Mutable because Host() is const, and atomic because the concurrent test may call it from
  // several threads.
  mutable std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
};

// Copies of the clock and the functions made by Fn() share one counter through the pointer.
// Advance() therefore reaches a processor that was built earlier.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  util::Clock Fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

// Tests that read real facts call this first. The flag makes the order and number of such tests
// irrelevant, as registration happens once per process.
void linuxProvider() {
  static std::once_flag once;
  std::call_once(once, [] { hostprobe::providers::linux::Register(); });
}

// A failed build is recorded and returned as null, so callers assert before they use the
// processor.
ProcessorPtr make(const std::string& yaml, Options opts = {}) {
  auto p = NewWithOptions(*common::NewConfigFrom(yaml), opts);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

drift::Event event(common::MapStr fields = {}) {
  drift::Event e;
  e.fields = std::move(fields);
  return e;
}

// The whole event is compared with the mapped host facts plus what the event already held, so an
// unexpected extra key fails too. Without their settings, `host.name` and `host.ip` must be
// missing.
TEST(AddHostMetadata, HostFactsOfTheProvider) {
  linuxProvider();
  auto p = make("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "add_host_metadata=[netinfo.enabled=[false], cache.ttl=[5m0s]]");
  auto h = hostprobe::Host();
  ASSERT_FALSE(h.error);
  // The event brings its own `host.os.type`, which must survive: the facts are merged into an
  // existing group and don't replace it.
  auto e = event(common::MapStr{{"message", "x"}, {"host", common::MapStr{{"os", common::MapStr{{"type", "linux"}}}}}});
  ASSERT_EQ(p->Run(&e).event, &e);
  common::MapStr want = metric::system::host::MapHostInfo(h.host->Info());
  (void)want.Put("host.os.type", base::Value("linux"));
  (void)want.Put("message", base::Value("x"));
  EXPECT_EQ(e.fields, want) << e.fields.String();
  // A look-up error counts as true here, so it fails the check and is not taken for a missing key.
  EXPECT_FALSE(e.fields.HasKey("host.name").value_or(true));
  EXPECT_FALSE(e.fields.HasKey("host.ip").value_or(true));

  // A text `host` gives way to the group.
  auto plain = event(common::MapStr{{"host", "text"}});
  p->Run(&plain);
  EXPECT_EQ(plain.fields.GetValue("host.hostname")->AsString(), h.host->Info().Hostname);
}

TEST(AddHostMetadata, NetInfoNameAndGeo) {
  linuxProvider();
  auto p = make(
      "netinfo.enabled: true\n"
      "name: my-host\n"
      "geo: {city_name: Oslo, name: ' ', location: '59.9, 10.7'}\n");
  ASSERT_TRUE(p);
  auto e = event();
  p->Run(&e);
  std::vector<base::Value> ips, macs;
  auto interfaces = hostprobe::providers::shared::Interfaces();
  ASSERT_TRUE(interfaces);
  for (const auto& itf : *interfaces) {
    if (itf.loopback) continue;
    for (const auto& ip : itf.ips) ips.emplace_back(ip.substr(0, ip.find('/')));
    if (!itf.mac.empty()) macs.emplace_back(itf.mac);
  }
  ASSERT_FALSE(ips.empty()) << "the test host has a non-loopback address";
  EXPECT_EQ(*e.fields.GetValue("host.ip"), base::Value(base::ValueList(ips.begin(), ips.end())));
  // A machine may have addresses but no hardware address; the key must then be missing, not hold
  // an empty list.
  if (macs.empty()) {
    EXPECT_FALSE(e.fields.HasKey("host.mac").value_or(true));
  } else {
    EXPECT_EQ(*e.fields.GetValue("host.mac"), base::Value(base::ValueList(macs.begin(), macs.end())));
  }
  EXPECT_EQ(e.fields.GetValue("host.name")->AsString(), "my-host");
  // The geo name was a single blank, and such a value is dropped from the group.
  EXPECT_EQ(common::MapStr(e.fields.GetValue("host.geo")->MapHandle()).String(), R"({"city_name":"Oslo","location":"59.9, 10.7"})");

  // Every event gets its own copy: changing one leaves the next untouched.
  (void)e.fields.Put("host.geo.city_name", base::Value("Bergen"));
  (void)e.fields.Put("host.os.name", base::Value("changed"));
  auto next = event();
  p->Run(&next);
  EXPECT_EQ(next.fields.GetValue("host.geo.city_name")->AsString(), "Oslo");
  EXPECT_NE(next.fields.GetValue("host.os.name")->AsString(), "changed");
}

TEST(AddHostMetadata, SettingsErrors) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"geo: {location: '40.7;-74.0'}", "Invalid lat,lon  string for add_observer_metadata: 40.7;-74.0"},
      {"cache.ttl: soon", "fail to unpack the add_host_metadata configuration: "},
      {"netinfo: {enabled: maybe}", "fail to unpack the add_host_metadata configuration: "},
  };
  for (const Case& c : cases) {
    auto p = New(*common::NewConfigFrom(c.yaml));
    ASSERT_FALSE(p) << c.yaml;
    // Only the beginning is compared, because the unpacking errors go on with details of the
    // setting.
    EXPECT_EQ(p.error().Text().substr(0, c.want.size()), c.want) << p.error().Text();
  }
}

// A source that fails from the start must neither stop the build nor lose or change an event.
TEST(AddHostMetadata, FailingSourceLosesNoEvent) {
  FlakyProvider provider;
  registry::Registry reg;
  // The provider lives on the stack, so the shared pointer gets a deleter that does nothing. It is
  // declared before the registry and the processor and thus outlives both.
  reg.Register(std::shared_ptr<registry::Provider>(&provider, [](auto*) {}));
  provider.failing = true;
  logp::Capture logs;
  auto p = make("cache.ttl: 0", {&reg, {}});
  ASSERT_TRUE(p);
  for (int i = 0; i < 3; ++i) {
    auto e = event(common::MapStr{{"n", i}});
    auto r = p->Run(&e);
    ASSERT_EQ(r.event, &e) << "the event goes on";
    EXPECT_FALSE(r.error);
    EXPECT_EQ(e.fields.String(), base::Sprintf(R"({"n":%d})", i));
  }
  // One read at build time and one for each of the three events.
  EXPECT_EQ(provider.calls.load(), 4) << "with cache.ttl 0 every event reads host facts";
  bool logged = false;
  for (const auto& l : logs.Lines()) logged |= l.find("cannot read host facts") != std::string::npos;
  EXPECT_TRUE(logged);

  // Once the source works the map is there; a later failure keeps it.
  provider.failing = false;
  auto e = event();
  p->Run(&e);
  EXPECT_EQ(e.fields.GetValue("host.hostname")->AsString(), "web5");
  provider.failing = true;
  auto again = event();
  EXPECT_FALSE(p->Run(&again).error);
  // The sixth read fails, so the event gets the map of the fifth.
  EXPECT_EQ(again.fields.GetValue("host.hostname")->AsString(), "web5");
}

// The build makes read 1, and five events within the minute reuse `web1`. Moving the clock 61 s
// passes the 60 s limit, so the next event makes read 2 and sees `web2`.
TEST(AddHostMetadata, RefreshesOncePerTTL) {
  FlakyProvider provider;
  registry::Registry reg;
  reg.Register(std::shared_ptr<registry::Provider>(&provider, [](auto*) {}));
  FakeClock clock;
  auto p = make("cache.ttl: 1m", {&reg, clock.Fn()});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "add_host_metadata=[netinfo.enabled=[false], cache.ttl=[1m0s]]");
  for (int i = 0; i < 5; ++i) {
    auto e = event();
    p->Run(&e);
    EXPECT_EQ(e.fields.GetValue("host.hostname")->AsString(), "web1");
  }
  clock.Advance(61s);
  auto e = event();
  p->Run(&e);
  EXPECT_EQ(e.fields.GetValue("host.hostname")->AsString(), "web2");
  EXPECT_EQ(provider.calls.load(), 2);
}

// One instance, eight threads: the refresh races the readers.
TEST(AddHostMetadata, ConcurrentRuns) {
  FlakyProvider provider;
  registry::Registry reg;
  reg.Register(std::shared_ptr<registry::Provider>(&provider, [](auto*) {}));
  auto p = make("cache.ttl: 0", {&reg, {}});
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto e = event();
        p->Run(&e);
        // Only the presence of the name is checked, since its number changes with the refreshes of
        // all threads. The write that follows must stay within this event's copy of the shared
        // map.
        if (!e.fields.HasKey("host.hostname").value_or(false)) ++bad;
        (void)e.fields.Put("host.hostname", base::Value("mine"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace keelson::processors::add_host_metadata
