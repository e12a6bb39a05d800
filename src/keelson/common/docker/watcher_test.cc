/*
 * Exercises the Docker client and the container watcher against a scripted engine on a Unix
 * socket, against that engine behind a TLS proxy, and against a private dockerd. Watcher tests put
 * containers into the engine, emit events, and then read the watcher's table, its start and stop
 * listeners, the requests the engine recorded and the captured log. The watcher works on threads
 * of its own, so results that depend on them are awaited with Eventually, Receive or WaitStreams
 * before they are checked. In the fixture's tests time-outs run on a hand-moved clock, while the
 * helpers' polling limits use the real one.
 */
#include "keelson/common/docker/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testpaths.h"
#include "keelson/common/config.h"
#include "keelson/common/docker/testing/fake_engine.h"
#include "keelson/logp/capture.h"
#include "platform/tls/testing.h"

namespace keelson::common::docker {
namespace {

// The test's temporary directories go with the process.
struct TempCleanup : ::testing::Environment {
  void TearDown() override {
    // With an error code passed in, a removal that fails does not throw out of TearDown.
    std::error_code ec;
    // Has to stay the same path that TempSocket builds. The process id in it keeps test processes
    // running side by side from deleting each other's sockets.
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / (std::string("skerry_docker_") + std::to_string(::getpid())), ec);
  }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering it from a
// namespace-scope initialiser gets it in before the tests run.
[[maybe_unused]] auto* const kTempCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

using namespace std::chrono_literals;
using testing::FakeContainer;
using testing::FakeEngine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The three ids already differ within their first 12 characters, so a short id picks out exactly
// one of them.
const std::string kID1 = "0123456789ab0000000000000000000000000000000000000000000000000001";
const std::string kID2 = "abcdef012345ffff000000000000000000000000000000000000000000000002";
const std::string kID3 = "fedcba987654eeee000000000000000000000000000000000000000000000003";

// Creates the directory on demand and returns a path in it; the socket itself is made by whoever
// listens there. Names should stay short, because a Unix socket address holds only about a hundred
// bytes of path.
std::filesystem::path TempSocket(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("skerry_docker_" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d / name;
}

FakeContainer Running(const std::string& id, const std::string& name, std::map<std::string, std::string> labels = {},
                      std::vector<std::string> env = {}) {
  FakeContainer c;
  c.id = id;
  // Two names, both with a leading slash: the tests expect Container::Name to be the first one
  // without its slash, so "/web" gives "web" and the alias is not used.
  c.names = {"/" + name, "/alias-" + name};
  c.image = "busybox:latest";
  c.labels = std::move(labels);
  c.env = std::move(env);
  c.log_path = "/var/lib/docker/containers/" + id + "/" + id + "-json.log";
  c.merged_dir = "/var/lib/docker/overlay2/" + name + "/merged";
  c.mounts = {{"bind", "", "/srv/data", "/data", "", "rw", true, "rprivate"}};
  return c;
}

// Takes the YAML through the config reader, Unpack and NewCondition. For example, "equals: {tier:
// front}" holds for a container whose label tier is front.
conditions::ConditionPtr Condition(std::string_view yaml) {
  auto cfg = common::NewConfigFrom(yaml);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  conditions::Config c;
  auto st = cfg->Unpack(&c);
  EXPECT_TRUE(st) << st.error().Text();
  auto cond = conditions::NewCondition(&c);
  EXPECT_TRUE(cond) << cond.error().Text();
  return *cond;
}

// Sets or clears DOCKER_API_VERSION for one test.
class APIVersionEnv {
 public:
  // Null removes the variable, while an empty string sets it to an empty value; the negotiation
  // test needs both states. The object has to exist before NewClient is called, since the client's
  // version is settled there.
  explicit APIVersionEnv(const char* v) {
    if (v) {
      ::setenv("DOCKER_API_VERSION", v, 1);
    } else {
      ::unsetenv("DOCKER_API_VERSION");
    }
  }
  // Clears the variable whatever it held before, so a later test starts without the version this
  // one set.
  ~APIVersionEnv() { ::unsetenv("DOCKER_API_VERSION"); }
};

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because the watcher's threads read the clock while the test moves it. The start value
  // is 1700000000 in whole seconds, so event times such as 1700000001 in the tests lie just after
  // it.
  std::atomic<std::int64_t> ms{1'700'000'000'000};
  // The returned function keeps a pointer to this clock, so the clock must outlive the watchers
  // that were given it.
  std::function<std::chrono::system_clock::time_point()> Fn() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
  // Whole seconds, the unit the tests compare with the "since" parameter of a subscription.
  std::int64_t Seconds() const { return ms.load() / 1000; }
};

// Polls on the steady clock, so moving ManualClock does not shorten the wait. The predicate runs
// many times, which means it must not change what it tests.
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return p();
}

// Takes the next event off the listener, so successive calls give successive events. Nothing
// within the limit gives nullopt; a check that no event comes therefore costs the whole limit,
// which is why such checks pass a short one.
std::optional<bus::Event> Receive(const std::shared_ptr<bus::Listener>& l, std::chrono::milliseconds limit = 5s) {
  auto ch = l->Events();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = ch.TryRecv()) return *e.value;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

std::vector<std::string> PathsOf(const std::vector<testing::Request>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.path);
  return out;
}

// A version in the environment wins and saves the ping. Otherwise the daemon's version is used,
// but no higher than 1.26; a ping without a version header and a daemon that cannot be reached
// both end at 1.22.
TEST(ClientTest, VersionNegotiation) {
  struct Case {
    const char* env;
    std::optional<std::string> daemon;  // none: the ping has no version header
    bool reachable;
    std::string want;
    bool pinged;
  };
  // Daemon 1.40 is cut to 1.26 and 1.24 is kept. Daemon 1.9 is kept as well, because 9 is less
  // than 26 as a number though not as text. The last row shows that an empty variable counts as
  // unset.
  const Case cases[] = {
      {"1.30", "1.41", true, "1.30", false},
      {nullptr, "1.24", true, "1.24", true},
      {nullptr, "1.40", true, "1.26", true},
      {nullptr, "1.9", true, "1.9", true},
      {nullptr, std::nullopt, true, "1.22", true},
      {nullptr, "1.41", false, "1.22", false},
      {"", "1.24", true, "1.24", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "unset") + " " + c.daemon.value_or("none"));
    APIVersionEnv env(c.env);
    // Each case uses the same path, and the engine goes at the end of its pass. In the unreachable
    // case no engine is made, so the ping has nothing to answer it.
    auto sock = TempSocket("negotiate.sock");
    std::optional<FakeEngine> engine;
    if (c.reachable) {
      engine.emplace(sock);
      engine->SetPingVersion(c.daemon);
    }
    logp::Capture logs;
    auto client = NewClient("unix://" + sock.string(), nullptr, {});
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->Version(), c.want);
    EXPECT_THAT(logs.Messages(), Contains("Client version set to " + c.want));
    if (!c.reachable) {
      EXPECT_THAT(logs.Messages(), Contains(HasSubstr("Failed to perform ping: ")));
    }
    if (engine) {
      // A client that was given its version must not have sent any request by now; one that
      // negotiated has sent just the ping.
      EXPECT_EQ(PathsOf(engine->Requests()).size(), c.pinged ? 1u : 0u);
      ASSERT_TRUE((*client)->ContainerList({}, 1s, {}));
      EXPECT_EQ(engine->Requests().back().path, "/v" + c.want + "/containers/json");
    }
  }
}

TEST(ClientTest, HostForms) {
  APIVersionEnv env("1.41");
  for (const char* bad : {"unix://", "unix://relative", "ftp://x", "tcp://", "tcp://a/b", "docker.sock"}) {
    EXPECT_FALSE(NewClient(bad, nullptr, {})) << bad;
  }
  for (const char* good : {"", "unix:///var/run/docker.sock", "tcp://127.0.0.1:2375", "http://localhost:2375/",
                           "https://[::1]:2376"}) {
    EXPECT_TRUE(NewClient(good, nullptr, {})) << good;
  }
}

// Parts compare as numbers, and a part that is absent counts as zero: "1.26" equals "1.26.0", and
// "1" is below "1.1".
TEST(ClientTest, CompareVersions) {
  EXPECT_LT(CompareVersions("1.9", "1.26"), 0);
  EXPECT_GT(CompareVersions("1.40", "1.26"), 0);
  EXPECT_EQ(CompareVersions("1.26", "1.26.0"), 0);
  EXPECT_LT(CompareVersions("1", "1.1"), 0);
}

// Feeds the buffer chunk by chunk, as a stream would. SplitObjects moves each complete object to
// the output and leaves an unfinished tail in the buffer for the next call.
TEST(ClientTest, SplitObjects) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::string rest;
    bool fails = false;
  };
  // In the second case the first chunk yields nothing, "1}" completes the first object, and the
  // third chunk leaves {"b" waiting with its leading space dropped. Braces inside strings do not
  // count, even after an escaped quote. Input that does not start with an object fails, and so
  // does an unfinished object longer than the limit of 64.
  const Case cases[] = {
      {{R"({"a":1}{"b":2})"}, {R"({"a":1})", R"({"b":2})"}, ""},
      {{"{\"a\":", "1}\n", " {\"b\""}, {R"({"a":1})"}, "{\"b\""},
      {{R"({"s":"}{\"x"})"}, {R"({"s":"}{\"x"})"}, ""},
      {{R"({"n":{"m":[{},{}]}})", "\r\n"}, {R"({"n":{"m":[{},{}]}})"}, ""},
      {{"[1]"}, {}, "", true},
      {{"{\"a\":\"" + std::string(100, 'x')}, {}, "", true},
  };
  for (const auto& c : cases) {
    std::string buf;
    std::vector<std::string> got;
    bool failed = false;
    for (const auto& ch : c.chunks) {
      buf += ch;
      if (!detail::SplitObjects(buf, 64, got)) failed = true;
    }
    EXPECT_EQ(failed, c.fails) << c.chunks.front();
    EXPECT_EQ(got, c.want) << c.chunks.front();
    // After a failure the contents of the buffer are left open, so the rest is compared only for
    // input that splits.
    if (!c.fails) {
      EXPECT_EQ(buf, c.rest);
    }
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  // Pinning the version keeps the ping out of the engine's request list, which the tests search by
  // path or read from the end.
  WatcherTest() : env_("1.41"), engine_(TempSocket("engine.sock")) {}

  // Builds a watcher that reacts within milliseconds. The 60 s clean-up time-out is measured on
  // clock_, while the clean-up pass runs every 5 ms of real time unless the options say otherwise.
  // The resubscribe delay is set to 10 ms whatever the options hold.
  std::shared_ptr<Watcher> Make(bool short_id = false, std::vector<std::string> label_filter = {},
                                conditions::ConditionPtr label = nullptr, conditions::ConditionPtr envc = nullptr,
                                WatcherOptions opts = {}) {
    auto client = NewClient(engine_.Host(), nullptr, {});
    EXPECT_TRUE(client);
    opts.now = opts.now ? opts.now : clock_.Fn();
    opts.resubscribe_delay = 10ms;
    if (!opts.cleanup_period) opts.cleanup_period = 5ms;
    auto w = NewWatcherWithClient(*client, 60s, short_id, std::move(label_filter), std::move(label),
                                  std::move(envc), opts);
    EXPECT_TRUE(w);
    return *w;
  }

  APIVersionEnv env_;
  FakeEngine engine_;
  ManualClock clock_;
};

TEST_F(WatcherTest, StartListsInspectsAndPublishes) {
  // The environment includes an entry with a second "=" and one with none; neither may keep the
  // container out of the table.
  engine_.Put(Running(kID1, "web", {{"app", "web"}}, {"A=1", "B=x=y", "FLAG"}));
  engine_.Put(Running(kID2, "db", {{"app", "db"}}));
  auto stopped = Running(kID3, "old");
  stopped.running = false;
  engine_.Put(stopped);
  logp::Capture logs;
  auto w = Make();
  // Taken before Start, so that the start events of the first listing find a listener.
  auto starts = w->ListenStart();
  EXPECT_EQ(w->Container(kID1), nullptr);  // nothing before Start
  ASSERT_TRUE(w->Start());
  auto c = w->Container(kID1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ID, kID1);
  EXPECT_EQ(c->Name, "web");
  EXPECT_EQ(c->Image, "busybox:latest");
  EXPECT_EQ(c->Labels, (std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_EQ(c->LogPath, "/var/lib/docker/containers/" + kID1 + "/" + kID1 + "-json.log");
  EXPECT_EQ(c->MergedDir, "/var/lib/docker/overlay2/web/merged");
  ASSERT_EQ(c->Mounts.size(), 1u);
  EXPECT_EQ(c->Mounts[0].Source, "/srv/data");
  EXPECT_TRUE(c->Mounts[0].RW);
  EXPECT_THAT(c->String(), HasSubstr("{ID:" + kID1 + " Name:web Image:busybox:latest Labels:map[app:web] Mounts:[{Type:bind"));
  EXPECT_EQ(w->Container(kID3), nullptr);  // not running
  // Without short ids, the first 12 characters are not a key.
  EXPECT_EQ(w->Container(kID1.substr(0, 12)), nullptr);
  EXPECT_EQ(w->Containers().size(), 2u);
  // One start event per listed container, in list order.
  auto e1 = Receive(starts), e2 = Receive(starts);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(ContainerOf(*e1->GetValue("container"))->ID, kID1);
  EXPECT_EQ(ContainerOf(*e2->GetValue("container"))->ID, kID2);
  EXPECT_TRUE(e1->GetValue("start")->AsBool());
  EXPECT_THAT(logs.Messages(), Contains("Start docker containers scanner"));
  EXPECT_THAT(logs.Messages(), Contains("list containers +2"));
  EXPECT_THAT(logs.Messages(), Contains("Inspect container " + kID1));
  w->Stop();
}

// Three stages narrow the list. The daemon's label filter drops kID2 (app=db), the label condition
// passes both kID1 and kID3 (tier=front), and the environment condition then drops kID3
// (MODE=dev).
TEST_F(WatcherTest, FiltersAndConditions) {
  engine_.Put(Running(kID1, "web", {{"app", "web"}, {"tier", "front"}}, {"MODE=prod"}));
  engine_.Put(Running(kID2, "db", {{"app", "db"}, {"tier", "back"}}, {"MODE=prod"}));
  engine_.Put(Running(kID3, "dev", {{"app", "web"}, {"tier", "front"}}, {"MODE=dev"}));
  logp::Capture logs;
  auto w = Make(false, {"app=web"}, Condition("equals: {tier: front}"), Condition("equals: {MODE: prod}"));
  ASSERT_TRUE(w->Start());
  auto all = w->Containers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.count(kID1));
  // The label filter goes to the daemon in the list form.
  auto reqs = engine_.Requests();
  auto list = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/v1.41/containers/json"; });
  ASSERT_NE(list, reqs.end());
  EXPECT_EQ(list->params.at("filters"), R"({"label":["app=web"]})");
  // With no "all" parameter the daemon lists running containers only.
  EXPECT_FALSE(list->params.count("all"));
  EXPECT_THAT(logs.Messages(), Contains("the container inspect " + kID3 + " env condition is false"));
  // A label condition that fails skips the inspection altogether.
  auto w2 = Make(false, {}, Condition("equals: {tier: back}"));
  ASSERT_TRUE(w2->Start());
  EXPECT_EQ(w2->Containers().size(), 1u);
  EXPECT_THAT(logs.Messages(), Contains("the container " + kID1 + " label condition is false"));
  w->Stop();
  w2->Stop();
}

// A container is reachable under its full id and its first 12 characters, and both give the same
// object. Eleven characters match nothing, since the lookup is by exact key and not by prefix.
// Containers must still report it once.
TEST_F(WatcherTest, ShortIDs) {
  engine_.Put(Running(kID1, "web"));
  auto w = Make(true);
  ASSERT_TRUE(w->Start());
  ASSERT_NE(w->Container(kID1.substr(0, 12)), nullptr);
  EXPECT_EQ(w->Container(kID1.substr(0, 12)), w->Container(kID1));
  EXPECT_EQ(w->Container(kID1.substr(0, 11)), nullptr);
  auto all = w->Containers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, kID1);
  w->Stop();
}

TEST_F(WatcherTest, InspectionFailures) {
  engine_.Put(Running(kID1, "web"));
  engine_.Put(Running(kID2, "gone"));
  // Gone between listing and inspection: skipped with the warning.
  engine_.FailInspect(kID2, 404);
  {
    logp::Capture logs;
    auto w = Make();
    ASSERT_TRUE(w->Start());
    EXPECT_NE(w->Container(kID1), nullptr);
    EXPECT_EQ(w->Container(kID2), nullptr);
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("unable to inspect container " + kID2 +
                                                 " due to error Error response from daemon: scripted failure")));
    w->Stop();
  }
  // Any other failure fails Start, and nothing is started.
  engine_.FailInspect(kID2, 500);
  auto w = Make();
  // Counted before Start so the comparison below shows whether the failed Start opened an event
  // stream.
  const auto before = engine_.Subscriptions();
  auto st = w->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("scripted failure for " + kID2));
  // kID1 itself could be inspected, but one failed inspection discards the whole listing and the
  // table stays empty.
  EXPECT_EQ(w->Container(kID1), nullptr);
  // Gives an event loop, had one been started by mistake, time to subscribe and be noticed.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(engine_.Subscriptions(), before);
  // Stop must also return on a watcher whose Start failed.
  w->Stop();
}

TEST_F(WatcherTest, EventsKeepTheTable) {
  engine_.Put(Running(kID1, "web", {}, {"MODE=prod"}));
  logp::Capture logs;
  auto w = Make(false, {}, nullptr, Condition("equals: {MODE: prod}"));
  auto starts = w->ListenStart();
  auto stops = w->ListenStop();
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(Receive(starts));
  // Once the stream is open, the newest recorded request is the subscription, which the next line
  // relies on.
  ASSERT_TRUE(engine_.WaitStreams(1));
  auto sub = engine_.Requests().back();
  EXPECT_EQ(sub.path, "/v1.41/events");
  // The clock has not moved since Start, so the subscription asks for events from exactly that
  // second.
  EXPECT_EQ(sub.params.at("since"), std::to_string(clock_.Seconds()));
  EXPECT_EQ(sub.params.at("filters"), R"({"event":["start","update","die"],"type":["container"]})");

  // A new container.
  engine_.Put(Running(kID2, "db", {}, {"MODE=prod"}));
  engine_.Emit("start", kID2, 1700000100);
  auto e = Receive(starts);
  ASSERT_TRUE(e);
  EXPECT_EQ(ContainerOf(*e->GetValue("container"))->Name, "db");
  EXPECT_NE(w->Container(kID2), nullptr);

  // An update that no longer passes the env condition leaves the record.
  auto before = w->Container(kID1);
  // Replaces the engine's copy first; the update event then makes the watcher look at the
  // container again and find MODE=dev, which fails the condition.
  engine_.Put(Running(kID1, "renamed", {}, {"MODE=dev"}));
  engine_.Emit("update", kID1, 1700000101);
  ASSERT_TRUE(Eventually([&] {
    auto m = logs.Messages();
    return std::find(m.begin(), m.end(), "container has been filter") != m.end();
  }));
  // Compares pointers: the stored object is the very same one, so neither the new name nor the new
  // environment got in.
  EXPECT_EQ(w->Container(kID1), before);

  // A death publishes a stop; the container is still served.
  engine_.Emit("die", kID2, 1700000102);
  auto s = Receive(stops);
  ASSERT_TRUE(s);
  EXPECT_EQ(ContainerOf(*s->GetValue("container"))->ID, kID2);
  EXPECT_NE(w->Container(kID2), nullptr);
  // A death of an id never stored publishes nothing.
  engine_.Emit("die", kID3, 1700000103);
  EXPECT_FALSE(Receive(stops, 100ms));
  EXPECT_THAT(logs.Messages(), Contains("Got a delete docker container: <nil>"));

  // The stream ends: a new subscription resumes from the last event's time.
  engine_.EndStreams();
  ASSERT_TRUE(Eventually([&] { return engine_.Subscriptions() >= 2; }));
  // This is the time of kID3's death. An event that published nothing still moves the resume point
  // forward.
  EXPECT_EQ(engine_.Requests().back().params.at("since"), "1700000103");
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("Error watching for docker events: ")));
  w->Stop();
}

TEST_F(WatcherTest, DeadContainerKeptWhileLookedUp) {
  engine_.Put(Running(kID1, "web"));
  logp::Capture logs;
  auto w = Make(true);
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(engine_.WaitStreams(1));
  engine_.Emit("die", kID1, 1700000001);
  // The death has to be taken in before the clock moves, or the time-out would be counted from a
  // later time than the test assumes.
  ASSERT_TRUE(Eventually([&] {
    auto m = logs.Messages();
    return std::find_if(m.begin(), m.end(), [](const auto& s) { return s.starts_with("Got a delete"); }) != m.end();
  }));
  // Looked up every 30 s (of a 60 s time-out), it stays for ten minutes.
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(30s);
    // Each look-up renews the time the 60 s are counted from. The gap is never more than 30 s, so
    // the entry outlives 20 steps, or 600 s, ten times the time-out.
    ASSERT_NE(w->Container(kID1.substr(0, 12)), nullptr) << i;
    std::this_thread::sleep_for(10ms);  // let clean-up passes run
  }
  // Once the look-ups stop it goes, short id and all.
  clock_.Advance(61s);
  // Polls with Containers on purpose. Container would renew the entry on each poll, and with the
  // clock standing still it could then stay for good.
  ASSERT_TRUE(Eventually([&] { return w->Containers().empty(); }));
  EXPECT_EQ(w->Container(kID1.substr(0, 12)), nullptr);
  EXPECT_EQ(w->Container(kID1), nullptr);
  EXPECT_THAT(logs.Messages(), Contains("Removing container " + kID1 + " after cool down timeout"));
  w->Stop();
}

TEST_F(WatcherTest, StartAfterDeathClearsTheMark) {
  engine_.Put(Running(kID1, "web"));
  auto w = Make();
  auto starts = w->ListenStart();
  ASSERT_TRUE(w->Start());
  // Takes off the start event of the listing, so that the next one received can only come from the
  // engine's "start".
  ASSERT_TRUE(Receive(starts));
  ASSERT_TRUE(engine_.WaitStreams(1));
  engine_.Emit("die", kID1, 1700000001);
  engine_.Emit("start", kID1, 1700000002);
  // Events arrive in order, so once this start is published the death before it has been handled
  // too.
  ASSERT_TRUE(Receive(starts));
  // Twice the clean-up time-out: had the mark of death survived the restart, one of the passes
  // during the sleep would remove the container.
  clock_.Advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(w->Container(kID1), nullptr);
  w->Stop();
}

TEST_F(WatcherTest, SilenceRenewsTheSubscription) {
  logp::Capture logs;
  WatcherOptions opts;
  // Only the tick of the silence check is real time; the 600 s limit is measured on the manual
  // clock.
  opts.pity_interval = 5ms;
  auto w = Make(false, {}, nullptr, nullptr, opts);
  const auto started = clock_.Seconds();
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(engine_.WaitStreams(1));
  // At 599 s the limit is not reached, and several ticks must pass without a new subscription. Two
  // more seconds make 601 and set it off.
  clock_.Advance(599s);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(engine_.Subscriptions(), 1u);
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return engine_.Subscriptions() >= 2; }));
  EXPECT_THAT(logs.Messages(), Contains("No events received withing 10m0s, restarting watch call"));
  // Resumed from the time of Start, the last valid time stamp.
  EXPECT_EQ(engine_.Requests().back().params.at("since"), std::to_string(started));
  w->Stop();
}

TEST_F(WatcherTest, StopJoinsPromptly) {
  engine_.Put(Running(kID1, "web"));
  // With a clean-up period of an hour, Stop can return in time only if it wakes the sleeping
  // thread.
  auto w = Make(false, {}, nullptr, nullptr, {.cleanup_period = std::chrono::milliseconds(3600000)});
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(engine_.WaitStreams(1));
  // A listing the daemon holds back while the watcher is stopped.
  engine_.DelayList(5s);
  engine_.Put(Running(kID2, "db"));
  engine_.Emit("start", kID2, 1700000001);
  // Lets the event thread enter the delayed listing that the start event causes. Stop must then
  // break off that request, as the 2 s bound is shorter than the 5 s delay.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  w->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  w->Stop();  // again: nothing happens
  // A stopped watcher cannot be started again.
  EXPECT_FALSE(w->Start());
}

// The daemon over TCP with TLS that requires a client certificate: stunnel
// in front of the stand-in's socket.
TEST(WatcherTLSTest, ClientCertificate) {
  // With the version pinned NewWatcher makes no ping, so a refused connection shows up in Start
  // and not in NewWatcher.
  APIVersionEnv env("1.41");
  FakeEngine engine(TempSocket("tls.sock"));
  engine.Put(Running(kID1, "web"));
  const auto certs = platform::tls::testing::MakeCerts();
  const int port = platform::tls::testing::FreePort();
  const auto conf = certs / ("docker-stunnel-" + std::to_string(port) + ".conf");
  // The stream is a temporary, so the file is flushed and closed before stunnel is started.
  // verifyChain with the given CAfile makes the proxy demand a client certificate from that
  // authority.
  std::ofstream(conf) << "foreground = yes\npid =\n[d]\naccept = 127.0.0.1:" << port
                      << "\nconnect = " << engine.Socket().string() << "\ncert = " << (certs / "chain.pem").string()
                      << "\nkey = " << (certs / "leaf.key").string() << "\nverifyChain = yes\nCAfile = "
                      << (certs / "ca.pem").string() << "\n";
  const pid_t peer = ::fork();
  if (peer == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("stunnel4", "stunnel4", conf.c_str(), nullptr);
    ::_exit(127);
  }
  bool up = false;
  // Waits for stunnel to accept connections: up to 250 tries with 20 ms between them, about 5 s
  // besides the time spent dialling.
  for (int i = 0; i < 250 && !up; ++i) {
    up = static_cast<bool>(platform::net::DialSocket("tcp", "127.0.0.1:" + std::to_string(port), 1s));
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up);
  const std::string host = "tcp://localhost:" + std::to_string(port);
  TLSConfig full{(certs / "ca.pem").string(), (certs / "client.pem").string(), (certs / "client.key").string()};
  auto w = NewWatcher(host, &full, 60s, false, {}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(w) << w.error().Text();
  auto st = (*w)->Start();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_NE((*w)->Container(kID1), nullptr);
  (*w)->Stop();
  // Without the client certificate the daemon refuses the connection.
  TLSConfig anonymous{(certs / "ca.pem").string(), "", ""};
  auto w2 = NewWatcher(host, &anonymous, 60s, false, {}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(w2);
  EXPECT_FALSE((*w2)->Start());
  // A daemon certificate from an authority not given is refused.
  TLSConfig wrong{(certs / "self.pem").string(), (certs / "client.pem").string(), (certs / "client.key").string()};
  auto w3 = NewWatcher(host, &wrong, 60s, false, {}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(w3);
  EXPECT_FALSE((*w3)->Start());
  // A key without its certificate is a settings error.
  TLSConfig half{"", "", (certs / "client.key").string()};
  // Fails while the watcher is being built, before any connection is tried.
  EXPECT_FALSE(NewWatcher(host, &half, 60s, false, {}, nullptr, nullptr, nullptr));
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
}

// An independent client of the Engine API (python3-docker) against the
// stand-in: negotiation through /version, listing, inspection, events.
TEST(FakeEngineTest, IndependentClient) {
  FakeEngine engine(TempSocket("py.sock"), "1.41");
  engine.Put(Running(kID1, "web", {{"app", "web"}}, {"A=1"}));
  const std::filesystem::path script = base::testpaths::InPackage("testing/engine_check.py");
  // The client waits for the event without a deadline of its own, and its
  // start on a loaded machine may take long: both waits are bounded here.
  std::thread emitter([&] {
    // Runs on its own thread because the test thread is blocked reading the script's output, and
    // the script waits for this event. Emitting only after a stream is open makes sure there is a
    // subscriber.
    if (engine.WaitStreams(1, std::chrono::seconds(120))) engine.Emit("die", kID1, 1700000005);
  });
  // Error output is merged into the pipe, so a failing script explains itself in the message of
  // the exit-code check.
  const std::string cmd =
      "timeout 120 /usr/bin/python3 " + script.string() + " unix://" + engine.Socket().string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  emitter.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("list web " + kID1 + " app=web"));
  EXPECT_THAT(out, HasSubstr("inspect " + kID1 + "-json.log A=1"));
  EXPECT_THAT(out, HasSubstr("event die " + kID1));
  EXPECT_EQ(engine.Requests().front().path, "/version");
}

}  // namespace
}  // namespace keelson::common::docker

namespace keelson::common::docker {
namespace {

// A private Docker daemon (its own data, exec root and socket, no
// networking) running containers of a static sleeper image made here.
class RealDaemon {
 public:
  // Starts the daemon first and builds the image while it comes up. A step that fails leaves ok_
  // false instead of throwing, so the test can show the daemon's log.
  RealDaemon() : dir_(std::filesystem::temp_directory_path() / ("skerry_dockerd_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "rootfs");
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string d = dir_.string();
      std::freopen((d + "/dockerd.log").c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      ::execlp("dockerd", "dockerd", "--data-root", (d + "/data").c_str(), "--exec-root", (d + "/exec").c_str(),
               "--pidfile", (d + "/pid").c_str(), "-H", ("unix://" + d + "/docker.sock").c_str(), "--iptables=false",
               "--ip6tables=false", "--bridge=none", "--containerd-namespace", "skerry-test",
               "--containerd-plugins-namespace", "skerry-test-p", nullptr);
      ::_exit(127);
    }
    std::ofstream(dir_ / "sleeper.c") << "#include <unistd.h>\nint main(void) { for (;;) pause(); }\n";
    const std::string d = dir_.string();
    // The root file system holds nothing but this program, so it must be linked statically: there
    // is no loader or C library for it to use.
    ok_ = std::system(("cc -static -O2 -o '" + d + "/rootfs/sleeper' '" + d + "/sleeper.c' && tar -C '" + d +
                       "/rootfs' -cf '" + d + "/rootfs.tar' .")
                          .c_str()) == 0;
    // At most 1500 waits of 20 ms, which is 30 s, for the daemon to create its socket.
    for (int i = 0; i < 1500 && !std::filesystem::exists(dir_ / "docker.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The import runs only when the image was built and the socket exists.
    ok_ = ok_ && std::filesystem::exists(dir_ / "docker.sock") && Py("import " + (dir_ / "rootfs.tar").string()).ok;
  }
  ~RealDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Done after the daemon has exited and before the directory is removed, since mounts left
    // behind would get in the way of the removal.
    std::system(("umount -R '" + dir_.string() + "/data' 2>/dev/null; umount -R '" + dir_.string() +
                 "/exec' 2>/dev/null")
                    .c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string Host() const { return "unix://" + (dir_ / "docker.sock").string(); }
  std::string Log() const {
    std::ifstream in(dir_ / "dockerd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  struct Out {
    bool ok;
    std::string text;
  };
  // The first word is the script's verb and the rest follows the socket path: "run web1" becomes
  // "run", the socket, "web1". The arguments therefore need a space. Trailing newlines are cut, so
  // the text of a "run" can be used directly as the container's id.
  Out Py(const std::string& args) const {
    const std::filesystem::path script = base::testpaths::InPackage("testing/daemon_run.py");
    const std::string verb = args.substr(0, args.find(' '));
    const std::string rest = args.substr(args.find(' ') + 1);
    FILE* p = ::popen(("/usr/bin/python3 " + script.string() + " " + verb + " " + (dir_ / "docker.sock").string() + " " +
                       rest + " 2>&1")
                          .c_str(),
                      "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {::pclose(p) == 0, out};
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(RealDaemonTest, WatchesContainers) {
  APIVersionEnv env(nullptr);
  RealDaemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.Log();
  // Started before the watcher exists, so this container has to come from the listing; web2 below
  // has to come from an event.
  auto first = daemon.Py("run web1");
  ASSERT_TRUE(first.ok) << first.text;
  logp::Capture logs;
  auto w = NewWatcher(daemon.Host(), nullptr, 60s, true, {}, nullptr, nullptr, Condition("equals: {MODE: prod}"));
  ASSERT_TRUE(w) << w.error().Text();
  // The daemon speaks 1.41: the client stays at 1.26.
  EXPECT_THAT(logs.Messages(), Contains("Client version set to 1.26"));
  auto starts = (*w)->ListenStart();
  auto stops = (*w)->ListenStop();
  auto st = (*w)->Start();
  ASSERT_TRUE(st) << st.error().Text();
  auto c = (*w)->Container(first.text.substr(0, 12));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ID, first.text);
  EXPECT_EQ(c->Name, "web1");
  EXPECT_EQ(c->Image, "skerry-sleeper:1");
  EXPECT_EQ(c->Labels.at("app"), "web1");
  EXPECT_THAT(c->LogPath, HasSubstr(first.text + "-json.log"));
  EXPECT_THAT(c->MergedDir, HasSubstr("/merged"));
  ASSERT_TRUE(Receive(starts));
  // A container started later arrives through the event stream; its death too.
  auto second = daemon.Py("run web2");
  ASSERT_TRUE(second.ok) << second.text;
  // Events of the second the watcher started in may come again (web1's).
  bool seen = false;
  // Skips up to four start events of other containers before giving up.
  for (int i = 0; i < 5 && !seen; ++i) {
    auto e = Receive(starts, 20s);
    ASSERT_TRUE(e) << daemon.Log();
    seen = ContainerOf(*e->GetValue("container"))->ID == second.text;
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(daemon.Py("kill " + second.text).ok);
  auto s = Receive(stops, 20s);
  ASSERT_TRUE(s);
  EXPECT_EQ(ContainerOf(*s->GetValue("container"))->Name, "web2");
  EXPECT_NE((*w)->Container(second.text), nullptr);  // kept while it cools down
  (*w)->Stop();
  daemon.Py("kill " + first.text);
}

}  // namespace
}  // namespace keelson::common::docker
