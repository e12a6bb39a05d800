/*
 * Tests the Jolokia discovery at two levels. Most tests inject a scripted network, socket and
 * clock: the probe thread runs until FakeClock blocks it at a limit, the test waits for that with
 * Eventually, then looks at what Wire recorded. The JolokiaNet tests instead use the system
 * sockets and clock over a link between two network namespaces, with a responder thread on the far
 * side playing the agents. Events are handed over one at a time, so a test that records agents
 * needs a receiver, a Collector or a direct Recv, or the probing thread waits.
 */
#include "keelson/autodiscover/providers/jolokia/jolokia.h"

#include <condition_variable>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/appenders/config/config.h"
#include "keelson/autodiscover/autodiscover.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/providers/jolokia/testnet_test.h"
#include "keelson/autodiscover/testing_test.h"
#include "keelson/logp/capture.h"

namespace keelson::autodiscover::providers::jolokia {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

common::Config Yaml(const std::string& text) {
  auto c = common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Counts the messages that contain the text, not its occurrences: a line holding it twice adds
// one.
std::size_t Count(const logp::Capture& cap, std::string_view what) {
  std::size_t n = 0;
  for (const auto& m : cap.Messages()) n += m.find(what) != std::string::npos;
  return n;
}

// Polls in real time, whatever a FakeClock says. The condition is tested before the time limit, so
// it runs at least once and once more after the last sleep. It is called from the test's thread
// while the probes run, so it must take whatever locks its data needs.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto end = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- fakes of the host ----

class FakeClock final : public Clock {
 public:
  // A wait that would pass the limit blocks until the limit moves or stop.
  explicit FakeClock(std::chrono::nanoseconds limit) : limit_(kStart + limit) {}
  SteadyClock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The wait is recorded before it blocks, so a test that sees the n-th entry in Waits() knows
  // that the probe thread has finished round n and is at rest or about to be. A refused wait
  // leaves the time unchanged. With the limit at 1 s and the time at 1 s, a wait of 1 s would end
  // at 2 s and therefore blocks.
  bool Wait(std::chrono::nanoseconds d, std::stop_token st) override {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    // The stop token overload wakes on a stop request as well as on a notification, and returns
    // the predicate's value. A wait held by the limit thus ends with false when the discovery is
    // stopped, which lets its thread be joined.
    if (!cv_.wait(lock, st, [&] { return now_ + d <= limit_; })) return false;
    now_ += d;
    return true;
  }
  // Raising the limit releases the waits that now fit, so the notification is needed here.
  void SetLimit(std::chrono::nanoseconds limit) {
    std::lock_guard lock(mu_);
    limit_ = kStart + limit;
    cv_.notify_all();
  }
  // Moves the time without regard to the limit, which holds only waits. It never goes back, so
  // several sockets reaching the same deadline move it once. No notification is needed: a later
  // time can only make a blocked wait fit less.
  void AdvanceTo(SteadyClock::time_point t) {
    std::lock_guard lock(mu_);
    if (t > now_) now_ = t;
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Lies away from the clock's epoch, so a time_point left at its default is not taken for the
  // start of a test.
  static constexpr SteadyClock::time_point kStart{std::chrono::hours(1)};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  SteadyClock::time_point now_ = kStart;
  SteadyClock::time_point limit_;
  std::vector<std::chrono::nanoseconds> waits_;
};

class FakeNetwork final : public Network {
 public:
  struct Itf {
    std::string name;
    std::vector<std::string> addrs;
    // Keeps the interface in the listing but makes its address lookup fail, the same error an
    // unknown name gets.
    bool fail = false;
  };
  explicit FakeNetwork(std::vector<Itf> itfs) : itfs_(std::move(itfs)) {}
  base::Result<std::vector<std::string>> Interfaces() override {
    std::vector<std::string> out;
    for (const auto& i : itfs_) out.push_back(i.name);
    return out;
  }
  base::Result<std::vector<std::string>> Addresses(const std::string& name) override {
    for (const auto& i : itfs_) {
      if (i.name == name && !i.fail) return i.addrs;
    }
    return base::Unexpected(base::Error("no addresses here"));
  }

 private:
  std::vector<Itf> itfs_;
};

// What the fake sockets saw; the script gives each probe's replies.
struct Wire {
  // Guards the records below, which every socket of a test shares; exchanges on different
  // interfaces write them from different threads.
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<SteadyClock::time_point> sends;
  std::vector<SteadyClock::time_point> deadlines;
  std::vector<std::string> payloads;
  // Set it before the discovery starts. It runs inside Send with mu held, so it must not lock mu
  // or call Sends(). The argument is the number of sends made earlier on all sockets together,
  // which equals the probe round only when a single interface is selected.
  std::function<std::vector<std::string>(int probe)> script;

  std::size_t Sends() {
    std::lock_guard lock(mu);
    return sends.size();
  }
};

class FakeSocket final : public ProbeSocket {
 public:
  FakeSocket(std::shared_ptr<Wire> w, std::shared_ptr<FakeClock> c) : w_(std::move(w)), c_(std::move(c)) {}
  // Fetches all replies to this query at once; Read then hands them out one by one. They are kept
  // in the socket, so one exchange can't receive another's replies.
  base::Status Send(std::span<const char> d) override {
    std::lock_guard lock(w_->mu);
    const int index = static_cast<int>(w_->sends.size());
    w_->sends.push_back(c_->Now());
    w_->payloads.emplace_back(d.data(), d.size());
    if (w_->script) pending_ = w_->script(index);
    return {};
  }
  base::Result<std::size_t> Read(std::span<char> buf, SteadyClock::time_point deadline) override {
    {
      std::lock_guard lock(w_->mu);
      // Only the first Read of a socket records its deadline, giving one entry per exchange
      // however many replies follow.
      if (next_ == 0) w_->deadlines.push_back(deadline);
    }
    if (next_ < pending_.size()) {
      const std::string& r = pending_[next_++];
      // Cuts a reply longer than the buffer, as the interface demands.
      const std::size_t n = std::min(r.size(), buf.size());
      std::copy_n(r.data(), n, buf.data());
      return n;
    }
    // Steps past zero even when there were no replies, so another Read after the timeout would not
    // record the deadline again.
    ++next_;
    // The collection time passes.
    c_->AdvanceTo(deadline);
    // The timeout flag is what marks this as the normal end of collection and not as a socket
    // failure.
    return base::Unexpected(platform::net::NetError("read udp: i/o timeout", {.timeout = true}));
  }
  // Nothing to interrupt: Read returns at once, with a reply or with the timeout.
  void Close() override {}

 private:
  std::shared_ptr<Wire> w_;
  std::shared_ptr<FakeClock> c_;
  std::vector<std::string> pending_;
  std::size_t next_ = 0;
};

// The factory keeps its own shared references to the wire and the clock, and makes a new socket
// for each call. The address is noted under the lock, which is released before the socket is made.
Platform Fake(std::shared_ptr<FakeNetwork> net, std::shared_ptr<Wire> wire, std::shared_ptr<FakeClock> clock) {
  return Platform{.network = std::move(net),
                  .sockets = [wire, clock](const std::string& ip) -> base::Result<std::unique_ptr<ProbeSocket>> {
                    {
                      std::lock_guard lock(wire->mu);
                      wire->opened.push_back(ip);
                    }
                    return std::unique_ptr<ProbeSocket>(std::make_unique<FakeSocket>(wire, clock));
                  },
                  .clock = clock};
}

InterfaceConfig Entry(std::string name, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds grace = 30s) {
  return InterfaceConfig{.Name = std::move(name), .Interval = interval, .ProbeTimeout = timeout, .GracePeriod = grace};
}

// Takes the discovery's events on a thread of its own, as the provider does.
class Collector {
 public:
  explicit Collector(common::chan::Chan<Event> ch)
      : thread_([this, ch]() mutable {
          while (auto e = ch.Recv()) {
            std::lock_guard lock(mu_);
            events_.push_back(*e);
          }
        }) {}
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  // Declared last on purpose: the thread starts after the mutex and the vector exist, and is
  // joined before they are destroyed.
  std::jthread thread_;
};

// ---- settings ----

TEST(JolokiaSettings, DefaultsAndEntries) {
  // An absent interfaces list yields the single "any" entry. In a given list each entry takes its
  // own defaults for what it omits: eth0 sets only the interval and keeps the 1 s probe timeout,
  // while br* keeps the 10 s interval.
  Config absent;
  ASSERT_TRUE(Yaml("type: jolokia\n").Unpack(&absent));
  ASSERT_EQ(absent.Interfaces.size(), 1u);
  EXPECT_EQ(absent.Interfaces[0].Name, "any");
  EXPECT_EQ(absent.Interfaces[0].Interval, 10s);
  EXPECT_EQ(absent.Interfaces[0].ProbeTimeout, 1s);
  EXPECT_EQ(absent.Interfaces[0].GracePeriod, 30s);

  Config two;
  ASSERT_TRUE(Yaml("interfaces:\n  - name: eth0\n    interval: 2s\n  - name: br*\n    grace_period: 1m\n").Unpack(&two));
  ASSERT_EQ(two.Interfaces.size(), 2u);
  EXPECT_EQ(two.Interfaces[0].Name, "eth0");
  EXPECT_EQ(two.Interfaces[0].Interval, 2s);
  EXPECT_EQ(two.Interfaces[0].ProbeTimeout, 1s);
  EXPECT_EQ(two.Interfaces[1].Name, "br*");
  EXPECT_EQ(two.Interfaces[1].Interval, 10s);
  EXPECT_EQ(two.Interfaces[1].GracePeriod, 60s);
}

TEST(JolokiaSettings, Refusals) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  // Each section breaks a single rule. The others carry an empty template, which is enough to pass
  // the template check, so the error found is the one under test.
  const Case cases[] = {
      {"interfaces: []\ntemplate: {}\n", "empty field accessing 'interfaces'"},
      {"interfaces:\n  - interval: 1s\ntemplate: {}\n", "missing required field"},
      {"interfaces:\n  - name: eth0\n    interval: 0s\ntemplate: {}\n", "interval"},
      {"interfaces:\n  - name: eth0\n    grace_period: -1s\ntemplate: {}\n", "grace_period"},
      {"interfaces:\n  - name: eth0\n", "missing field accessing 'template'"},
      {"template: {}\nbuilder:\n  type: nosuch\n", "unknown autodiscover builder nosuch"},
      {"template: {}\nappenders:\n  - type: nosuch\n", "unknown autodiscover appender nosuch"},
  };
  for (const auto& c : cases) {
    auto p = AutodiscoverBuilder(common::bus::New("t"), "jolokia", Yaml(c.yaml));
    ASSERT_FALSE(p) << c.yaml << " built";
    EXPECT_THAT(p.error().Text(), HasSubstr(c.want)) << c.yaml;
  }
  auto ok = AutodiscoverBuilder(common::bus::New("t"), "jolokia", Yaml("template: {}\n"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->String(), "jolokia");
  EXPECT_TRUE((*ok)->Reload(Yaml("a: 1\n")));
}

TEST(JolokiaSettings, ManagerFailsOnASectionWithoutTemplate) {
  // The manager finds providers through the global registry. Registering again is harmless, so
  // each test that needs it can call this in any order.
  Register();
  auto adapter = std::make_shared<testing::RecordingAdapter>();
  auto a = NewAutodiscover("t1", adapter, Yaml("providers:\n  - type: jolokia\n"), nullptr);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Text(), ::testing::StartsWith("error in autodiscover provider settings: "));
}

// ---- interface selection ----

TEST(JolokiaProbe, InterfaceSelection) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"eth*", {"10.0.0.1", "10.0.1.1", "10.0.9.1"}},
      {"eth**", {"10.0.0.1", "10.0.1.1", "10.0.9.1"}},
      {"eth", {"10.0.9.1"}},
      {"veth0", {"10.0.2.1"}},
      {"any", {"10.0.0.1", "10.0.1.1", "10.0.2.1", "10.0.9.1", "10.0.3.3"}},
      {"*", {"10.0.0.1", "10.0.1.1", "10.0.2.1", "10.0.9.1", "10.0.3.3"}},
      {"wlan0", {}},
  };
  for (const auto& c : cases) {
    auto net = std::make_shared<FakeNetwork>(std::vector<FakeNetwork::Itf>{
        {"eth0", {"fe80::1/64", "10.0.0.1/24"}},
        {"eth1", {"10.0.1.1/16", "10.0.1.2/16"}},
        {"veth0", {"10.0.2.1/24"}},
        {"eth", {"10.0.9.1/8"}},
        {"lo6", {"::1/128"}},                      // no IPv4: skipped
        {"br0", {"10.0.3.1", "::ffff:10.0.3.3/96"}},  // no prefix: skipped; mapped counts
    });
    auto wire = std::make_shared<Wire>();
    // With a limit of 1 s a selected interface is probed once: collection moves the time to 1 s
    // and the following 1 s wait would pass the limit. When nothing matches, the time stays at the
    // start and a wait does fit, but still no socket is opened.
    auto clock = std::make_shared<FakeClock>(1s);
    Discovery d("jolokia", {Entry(c.name, 1s, 1s)}, Fake(net, wire, clock));
    d.Start();
    ASSERT_TRUE(Eventually([&] { return !clock->Waits().empty(); })) << c.name;
    d.Stop();
    std::lock_guard lock(wire->mu);
    // Exchanges run side by side.
    EXPECT_THAT(wire->opened, ::testing::UnorderedElementsAreArray(c.want)) << c.name;
    for (const auto& p : wire->payloads) EXPECT_EQ(p, R"({"type":"query"})");
  }
}

TEST(JolokiaProbe, ListingFailuresAreLogged) {
  logp::Capture cap;
  // eth0 is listed but its lookup fails; the round must go on to eth1. The clock allows one round,
  // hence exactly one log line.
  auto net = std::make_shared<FakeNetwork>(std::vector<FakeNetwork::Itf>{{"eth0", {}, true}, {"eth1", {"10.0.1.1/24"}}});
  auto wire = std::make_shared<Wire>();
  auto clock = std::make_shared<FakeClock>(1s);
  Discovery d("jolokia", {Entry("eth*", 1s, 1s)}, Fake(net, wire, clock));
  d.Start();
  ASSERT_TRUE(Eventually([&] { return !clock->Waits().empty(); }));
  d.Stop();
  EXPECT_EQ(Count(cap, "failed to get addresses for eth0: no addresses here"), 1u);
  std::lock_guard lock(wire->mu);
  EXPECT_THAT(wire->opened, ElementsAre("10.0.1.1"));
}

TEST(JolokiaProbe, CollectionTimeThenInterval) {
  // interval 500 ms, probe_timeout 1 s: replies are collected for 500 ms
  // and the next probe starts 500 ms after that.
  auto net = std::make_shared<FakeNetwork>(std::vector<FakeNetwork::Itf>{{"eth0", {"10.0.0.1/24"}}});
  auto wire = std::make_shared<Wire>();
  // The first wait ends at 1000 ms and fits. The second probe collects until 1500 ms, and its wait
  // would end at 2000 ms, so the thread is held there after two sends.
  auto clock = std::make_shared<FakeClock>(1200ms);
  Discovery d("jolokia", {Entry("eth0", 500ms, 1s)}, Fake(net, wire, clock));
  d.Start();
  ASSERT_TRUE(Eventually([&] { return clock->Waits().size() == 2; }));
  d.Stop();
  std::lock_guard lock(wire->mu);
  ASSERT_EQ(wire->sends.size(), 2u);
  ASSERT_EQ(wire->deadlines.size(), 2u);
  EXPECT_EQ(wire->sends[0], FakeClock::kStart);
  EXPECT_EQ(wire->deadlines[0] - wire->sends[0], 500ms);
  EXPECT_EQ(wire->sends[1] - wire->sends[0], 1000ms);
  EXPECT_THAT(clock->Waits(), ElementsAre(500ms, 500ms));
}

TEST(JolokiaProbe, StopAfterGracePeriodAtTheFirstExpiryCheck) {
  // Probe k is sent at 2k s and its reply read at once; the expiry check
  // runs at 2k+1 s. Replies to probes 0, 1 and 2 (the last at 4 s): the
  // check at 5 s keeps the agent, the one at 7 s is the first more than
  // 2.5 s after the last reply. The clock holds the probe thread in its
  // wait after each check the test looks at.
  auto net = std::make_shared<FakeNetwork>(std::vector<FakeNetwork::Itf>{{"eth0", {"10.0.0.1/24"}}});
  auto wire = std::make_shared<Wire>();
  wire->script = [](int probe) {
    return probe <= 2 ? std::vector<std::string>{testnet::Reply("a1")} : std::vector<std::string>{};
  };
  // Allows the waits ending at 2 s and 4 s, and holds the third, which would end at 6 s. That
  // third wait begins right after the check at 5 s, when the agent has been silent for 1 s.
  auto clock = std::make_shared<FakeClock>(5500ms);
  Discovery d("jolokia", {Entry("eth0", 1s, 1s, 2500ms)}, Fake(net, wire, clock));
  d.Start();
  Collector got(d.Events());
  ASSERT_TRUE(Eventually([&] { return clock->Waits().size() == 3; }));
  EXPECT_EQ(clock->Now(), FakeClock::kStart + 5s);
  EXPECT_EQ(d.InstanceCount(), 1u);
  ASSERT_TRUE(Eventually([&] { return got.Size() == 1; }));

  // Lets the held wait end at 6 s. Probe 3 gets no reply, the check at 7 s finds 3 s of silence
  // against 2.5 s of grace, and the next wait, to 8 s, is held again.
  clock->SetLimit(7500ms);
  ASSERT_TRUE(Eventually([&] { return clock->Waits().size() == 4; }));
  EXPECT_EQ(clock->Now(), FakeClock::kStart + 7s);
  EXPECT_EQ(d.InstanceCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return got.Size() == 2; }));
  d.Stop();
  const auto events = got.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "start");
  EXPECT_EQ(events[1].Type, "stop");
  EXPECT_EQ(events[1].AgentID, "a1");
  // The stop event carries the message recorded for the agent, so consumers can match it with the
  // start.
  EXPECT_EQ(events[1].Message, events[0].Message);
}

TEST(JolokiaProbe, StopReleasesAHandOverNobodyTakes) {
  auto net = std::make_shared<FakeNetwork>(std::vector<FakeNetwork::Itf>{{"eth0", {"10.0.0.1/24"}}});
  auto wire = std::make_shared<Wire>();
  wire->script = [](int) { return std::vector<std::string>{testnet::Reply("a1")}; };
  Discovery d("jolokia", {Entry("eth0", 1s, 1s)}, Fake(net, wire, std::make_shared<FakeClock>(10s)));
  d.Start();
  // Nobody receives, so the first start event leaves the probe thread blocked in the hand-over
  // while it holds the agent table's mutex. Stop has to release that send through the stop token
  // before it can join the thread.
  ASSERT_TRUE(Eventually([&] { return d.Events().WaitingSenders() == 1; }));
  // Stop runs on another thread so that the test can put a time limit on it.
  auto stopped = std::async(std::launch::async, [&] { d.Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(d.Events().IsClosed());
}

TEST(JolokiaReplies, MappedBySchema) {
  // The flat reply becomes a nested document: agent_id, for instance, ends up as agent.id.
  auto m = DecodeReply(testnet::Reply("a1"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->String(),
            R"({"agent":{"id":"a1","version":"1.7.1"},"secured":false,"server":{"product":"servlet-box",)"
            R"("vendor":"Example","version":"9.0.1"},"url":"http://10.77.0.2:8778/jolokia"})");
  struct Case {
    const char* reply;
    const char* want;
  };
  // A wrong type is refused, not converted: the number 7 is no agent id and "yes" is no boolean.
  // Truncated JSON only has to fail, since the empty wanted text matches every message. Text after
  // the closing brace is refused too.
  const Case refused[] = {
      {R"({"url":"http://x"})", "key `agent_id` not found"},
      {R"({"agent_id":7,"url":"http://x"})", "wrong format in `agent_id`"},
      {R"({"agent_id":"a","secured":"yes"})", "wrong format in `secured`"},
      {R"({"agent_id":"a")", ""},
      {R"(["agent_id"])", "not a JSON object"},
      {R"({"agent_id":"a"} x)", "after top-level value"},
  };
  for (const auto& c : refused) {
    auto r = DecodeReply(c.reply);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.reply;
  }
}

TEST(JolokiaReplies, RecordedOnlyWithIdAndUrl) {
  logp::Capture cap;
  // Without interfaces no probe sends anything, so the table changes only through the HandleReply
  // calls made here. Start is still needed, as it makes the queue that the start events go to.
  auto net = std::make_shared<FakeNetwork>(std::vector<FakeNetwork::Itf>{});
  Discovery d("jolokia", {Entry("eth0", 1s, 1s)},
              Fake(net, std::make_shared<Wire>(), std::make_shared<FakeClock>(0s)));
  d.Start();
  // Must run before the first accepted reply: HandleReply hands the start event over on the
  // calling thread, here the test's own, and would wait there without a receiver.
  Collector got(d.Events());
  const InterfaceConfig e = Entry("eth0", 1s, 1s);
  // An empty id decodes without error and is refused only when the reply is to be recorded, unlike
  // a missing id, which already fails in DecodeReply.
  d.HandleReply(R"({"agent_id":"","url":"http://x"})", e, {});
  d.HandleReply(std::string(R"({"agent_id":")") + std::string(kMaxAgentIDBytes + 1, 'x') + R"(","url":"u"})", e, {});
  d.HandleReply(testnet::Reply("a1", false), e, {});
  EXPECT_EQ(d.InstanceCount(), 0u);
  // Exactly 256 bytes is still accepted, while the 257 bytes above were not.
  d.HandleReply(std::string(R"({"agent_id":")") + std::string(kMaxAgentIDBytes, 'x') + R"(","url":"u"})", e, {});
  d.HandleReply(testnet::Reply("a1"), e, {});
  // A repeated reply refreshes the known agent and gives no second start: two agents, two events.
  d.HandleReply(testnet::Reply("a1"), e, {});
  EXPECT_EQ(d.InstanceCount(), 2u);
  EXPECT_TRUE(Eventually([&] { return got.Size() == 2; }));
  d.Stop();
  EXPECT_EQ(Count(cap, "incorrect or empty agent id in Jolokia Discovery response"), 1u);
  EXPECT_EQ(Count(cap, "longer than 256 bytes"), 1u);
  EXPECT_EQ(Count(cap, "agent a1 without url, ignoring by now"), 1u);
}

// ---- through a real multicast link ----

class JolokiaNet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ns_.ok()) << "could not make the network namespaces"; }
  testnet::Namespaces ns_;
};

TEST_F(JolokiaNet, OneStartWhileAnsweringThenStopAfterGrace) {
  // Atomic because the responder reads it while the test's thread changes it.
  std::atomic<bool> answer{true};
  testnet::Responder r(ns_.fdB(), [&](int) {
    return answer ? std::vector<std::string>{testnet::Reply("agent-1")} : std::vector<std::string>{};
  });
  ASSERT_TRUE(r.ok());
  auto bus = common::bus::New("t");
  auto listener = bus->Subscribe();
  auto p = AutodiscoverBuilder(bus, "jolokia",
                               Yaml("interfaces:\n  - name: " + ns_.link() +
                                    "\n    interval: 100ms\n    probe_timeout: 50ms\n    grace_period: 400ms\n"
                                    "template:\n  logType: stdout\n"));
  ASSERT_TRUE(p) << p.error().Text();
  {
    // A new thread inherits the network namespace of the thread that creates it, so Start has to
    // be called inside this scope for the probes to use side A of the link.
    testnet::Inside in(ns_.fdA());
    ASSERT_TRUE(in.ok());
    (*p)->Start();
  }
  // The time limit turns a missing event into a failed assertion instead of a hang.
  auto first = listener->Events().Recv(std::stop_token{}, common::chan::After(5s));
  ASSERT_TRUE(first.value);
  // Several more probes answered: no second start.
  ASSERT_TRUE(Eventually([&] { return r.Queries().size() >= 6; }));
  answer = false;
  const auto silent_from = SteadyClock::now();
  auto second = listener->Events().Recv(std::stop_token{}, common::chan::After(5s));
  const auto stopped_at = SteadyClock::now();
  (*p)->Stop();
  listener->Stop();
  ASSERT_TRUE(second.value);

  const auto& start = first.value->Map();
  EXPECT_EQ(start.at("start"), base::Value(true));
  EXPECT_EQ(start.at("provider"), base::Value("jolokia"));
  EXPECT_EQ(start.at("id"), base::Value("agent-1"));
  EXPECT_FALSE(start.contains("config"));
  auto msg = common::toMapStr(start.at("jolokia"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->String(),
            R"({"agent":{"id":"agent-1","version":"1.7.1"},"secured":false,"server":{"product":"servlet-box",)"
            R"("vendor":"Example","version":"9.0.1"},"url":"http://10.77.0.2:8778/jolokia"})");
  auto meta = common::toMapStr(start.at("meta"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Size(), 1u);
  EXPECT_EQ(common::toMapStr(meta->Map().at("jolokia"))->String(), msg->String());
  // The five keys are start, provider, id, jolokia and meta.
  EXPECT_EQ(first.value->Size(), 5u);

  const auto& stop = second.value->Map();
  EXPECT_EQ(stop.at("stop"), base::Value(true));
  EXPECT_EQ(stop.at("id"), base::Value("agent-1"));
  // Measured from the last reply, not from the moment answering was switched off, because the
  // grace period counts from when the agent was last heard.
  EXPECT_GT(stopped_at - r.LastReply(), 400ms);
  EXPECT_LT(stopped_at - silent_from, 2s);

  const auto queries = r.Queries();
  ASSERT_FALSE(queries.empty());
  for (const auto& q : queries) {
    EXPECT_EQ(q.payload, R"({"type":"query"})");
    // The datagram is the bare JSON text, with no terminating null or newline.
    EXPECT_EQ(q.payload.size(), 16u);
    // Only the address is compared, since the system picks the port.
    EXPECT_THAT(q.from, ::testing::StartsWith(std::string(testnet::Namespaces::kIPA) + ":"));
  }
}

TEST_F(JolokiaNet, UrlLessAndIdLessRepliesGiveNoEvent) {
  logp::Capture cap;
  testnet::Responder r(ns_.fdB(), [](int q) {
    std::vector<std::string> out{R"({"url":"http://x"})", R"({"agent_id":"","url":"http://x"})",
                                 R"({"agent_id":5,"url":"http://x"})"};
    // The agent gives its url from the third query on. Its first two replies are therefore
    // refused, and the first event can't come before query 3.
    out.push_back(testnet::Reply("late", q >= 2));
    return out;
  });
  ASSERT_TRUE(r.ok());
  Discovery d("jolokia", {Entry(ns_.link(), 100ms, 50ms)});
  {
    testnet::Inside in(ns_.fdA());
    ASSERT_TRUE(in.ok());
    d.Start();
  }
  auto ev = d.Events().Recv(std::stop_token{}, common::chan::After(5s));
  const std::size_t queries = r.Queries().size();
  d.Stop();
  ASSERT_TRUE(ev.value);
  EXPECT_EQ(ev.value->AgentID, "late");
  // The counts are lower bounds: two queries are certain to have been refused in full before the
  // event, and more rounds may add lines.
  EXPECT_GE(queries, 3u);
  EXPECT_GE(Count(cap, "agent late without url, ignoring by now"), 2u);
  EXPECT_GE(Count(cap, "key `agent_id` not found"), 2u);
  EXPECT_GE(Count(cap, "wrong format in `agent_id`"), 2u);
  EXPECT_GE(Count(cap, "incorrect or empty agent id in Jolokia Discovery response"), 2u);
}

TEST_F(JolokiaNet, TableHoldsAtMost1024Agents) {
  logp::Capture cap;
  // 2000 agents answer the first query; the rest stay silent. Batches of 20
  // with a pause keep the receive buffer from overflowing.
  testnet::Responder r(
      ns_.fdB(),
      [](int q) {
        std::vector<std::string> out;
        if (q == 0) {
          for (int i = 0; i < 2000; ++i) out.push_back(testnet::Reply("agent-" + std::to_string(i)));
        }
        return out;
      },
      20, 10ms);
  ASSERT_TRUE(r.ok());
  // Collection lasts 4 s, while 2000 replies in batches of 20 with 10 ms pauses need about 1 s, so
  // one round can hear them all. The 60 s grace period keeps stop events out of the test.
  Discovery d("jolokia", {Entry(ns_.link(), 10s, 4s, 60s)});
  {
    testnet::Inside in(ns_.fdA());
    ASSERT_TRUE(in.ok());
    d.Start();
  }
  Collector got(d.Events());
  // The agents beyond the table are refused in at most ten lines a minute.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "agents are known already") == 10; }, 10s))
      << Count(cap, "agents are known already");
  EXPECT_EQ(d.InstanceCount(), kMaxAgents);
  ASSERT_TRUE(Eventually([&] { return r.LastReply() != SteadyClock::time_point{}; }, 10s));
  d.Stop();
  EXPECT_EQ(Count(cap, "agents are known already"), 10u);
  EXPECT_EQ(got.Size(), kMaxAgents);
  for (const auto& e : got.Events()) EXPECT_EQ(e.Type, "start");
}

TEST_F(JolokiaNet, ManagerRefusesTheStartEventWithoutConfig) {
  // The provider's events carry neither container facts nor a host, so the
  // template and the builder give no configuration and the manager refuses
  // the start.
  logp::Capture cap;
  Register();
  appenders::config::Register();
  testnet::Responder r(ns_.fdB(), [](int) { return std::vector<std::string>{testnet::Reply("agent-9")}; });
  ASSERT_TRUE(r.ok());
  auto adapter = std::make_shared<testing::RecordingAdapter>();
  auto a = NewAutodiscover("t1", adapter,
                           Yaml("providers:\n  - type: jolokia\n    interfaces:\n      - name: " + ns_.link() +
                                "\n        interval: 100ms\n        probe_timeout: 50ms\n"
                                "    template:\n      logType: stdout\n"
                                "    appenders:\n      - type: config\n        config:\n          close_eof: true\n"),
                           nullptr);
  ASSERT_TRUE(a) << a.error().Text();
  {
    testnet::Inside in(ns_.fdA());
    ASSERT_TRUE(in.ok());
    (*a)->Start();
  }
  // The result is kept and checked after Stop, so the manager is shut down even when the refusal
  // never comes.
  const bool refused = Eventually([&] { return Count(cap, "Could not generate config from event") >= 1; });
  (*a)->Stop();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(adapter->Last().empty());
  EXPECT_EQ(adapter->Reloads(), 1);  // the worker's first one only
}

}  // namespace
}  // namespace keelson::autodiscover::providers::jolokia
