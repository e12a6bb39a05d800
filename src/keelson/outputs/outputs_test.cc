/*
 * Exercises the output registry, client grouping, host lists, the back-off and fail-over wrappers,
 * and the per-task statistics. fakeNet stands at the bottom of the wrappers, fails on request and
 * records what reaches it, so the tests see how calls are passed on. Pauses and rate ticks go
 * through injected functions where their timing matters, which keeps real time out of the results.
 * The output types, the data path and the timeline switch are process-wide state: registered names
 * stay taken for later tests, and the timeline fixture puts back what it changes.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "keelson/common/timeline.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/registry.h"
#include "keelson/outputs/testbatch.h"
#include "keelson/paths/paths.h"
#include "keelson/plugin/plugin.h"

namespace keelson::outputs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A network client without a network. The counters are atomic because some tests read or change
// them while a worker thread is inside the client; the other settings are plain and must be set
// while no other thread uses it. The log is borrowed, may be null, and must outlive the client.
class fakeNet final : public NetworkClient {
 public:
  explicit fakeNet(std::string name, std::vector<std::string>* log = nullptr) : name_(std::move(name)), log_(log) {}
  base::Status Close() override {
    if (log_) log_->push_back("close " + name_);
    return closeErr ? base::Status(base::Unexpected(*closeErr)) : base::Status();
  }
  base::Status Connect() override {
    // Counted before the outcome is decided, so refused attempts are included.
    ++connects;
    if (log_) log_->push_back("connect " + name_);
    return failConnect ? base::Status(base::Unexpected("refused " + name_)) : base::Status();
  }
  // Finishes the batch on both paths, with Retry on a failure and ACK on a success. failPublish
  // counts down: a value of 3 gives three failures and then successes.
  base::Status Publish(publisher::Batch& b) override {
    ++publishes;
    if (failPublish > 0) {
      --failPublish;
      b.Retry();
      return base::Unexpected("publish failed");
    }
    b.ACK();
    return {};
  }
  std::string String() const override { return name_; }

  std::atomic<int> connects{0}, publishes{0}, failPublish{0};
  bool failConnect = false;
  std::optional<base::Error> closeErr;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// ---- registry and Load ----

TEST(Load, UnknownTypeAndObserverSubstitution) {
  // The registered factory can outlive this test, so what it writes to has static storage and the
  // lambda captures nothing.
  static int calls = 0;
  static Observer* seen = nullptr;
  RegisterType("test-recorder",
               [](const auto&, const auto&, const std::shared_ptr<Observer>& o, const auto&,
                  const std::string&) -> base::Result<Group> {
                 ++calls;
                 seen = o.get();
                 return Group{{}, 7, 3};
               });
  auto bad = Load(nullptr, drift::Info{}, nullptr, "bogus", common::NewConfig(), "t1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "output type bogus undefined");
  // An unknown name is reported without running another type's factory.
  EXPECT_EQ(calls, 0);

  auto g = Load(nullptr, drift::Info{}, nullptr, "test-recorder", common::NewConfig(), "t1");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(calls, 1);
  // A null observer reaches the factory as the shared nilObserver(), so a factory can report to it
  // without a null check.
  EXPECT_EQ(seen, nilObserver().get());
  EXPECT_EQ(g->BatchSize, 7);
  EXPECT_EQ(g->Retry, 3);
}

TEST(Load, DuplicateRegistrationStops) {
  RegisterType("kro", [](const auto&, const auto&, const auto&, const auto&, const auto&) -> base::Result<Group> {
    return Group{};
  });
  try {
    // The name alone decides: the second factory is null, and the duplicate is still what gets
    // reported.
    RegisterType("kro", nullptr);
    FAIL() << "no stop";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "output type  'kro' exists already");
  }
}

// The loader takes a std::any that must hold an outputPlugin, so an int is refused. A duplicate
// name is returned as an error here, whereas RegisterType throws for it.
TEST(Load, PluginLoader) {
  const plugin::PluginLoader* loader = plugin::Loaders().Loader("keelson.out");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ((*loader)(std::any(42)).error().Text(), "plugin does not match output plugin type");
  Factory f = [](const auto&, const auto&, const auto&, const auto&, const auto&) -> base::Result<Group> {
    return Group{};
  };
  EXPECT_TRUE((*loader)(std::any(outputPlugin{"plugged", f})));
  EXPECT_NE(FindFactory("plugged"), nullptr);
  EXPECT_EQ((*loader)(std::any(outputPlugin{"plugged", f})).error().Text(), "output type plugged already registered");
}

// The number of clients and the load-balancing flag decide the shape. A single client is passed
// through unwrapped, load balancing keeps one entry per client in the given order, and otherwise
// the clients share one fail-over client. An empty list also gets a fail-over client, so the
// missing configuration appears as an error at Connect and not as an empty group.
TEST(SuccessNet, GroupShapes) {
  auto a = std::make_shared<fakeNet>("a"), b = std::make_shared<fakeNet>("b"), c = std::make_shared<fakeNet>("c");

  Group one = SuccessNet(false, 10, 2, {a});
  ASSERT_EQ(one.Clients.size(), 1u);
  EXPECT_EQ(one.Clients[0].get(), a.get());
  EXPECT_EQ(one.BatchSize, 10);
  EXPECT_EQ(one.Retry, 2);

  Group none = SuccessNet(false, 1, -1, {});
  ASSERT_EQ(none.Clients.size(), 1u);
  auto* fo = dynamic_cast<failoverClient*>(none.Clients[0].get());
  ASSERT_NE(fo, nullptr);
  auto st = fo->Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoConnectionConfigured()));
  EXPECT_EQ(st.error().Text(), "No connection configured");

  Group lb = SuccessNet(true, 1, 0, {a, b, c});
  ASSERT_EQ(lb.Clients.size(), 3u);
  EXPECT_EQ(lb.Clients[0].get(), a.get());
  EXPECT_EQ(lb.Clients[1].get(), b.get());
  EXPECT_EQ(lb.Clients[2].get(), c.get());

  Group two = SuccessNet(false, 1, 0, {a, b});
  ASSERT_EQ(two.Clients.size(), 1u);
  EXPECT_EQ(two.Clients[0]->String(), "failover(a,b)");
}

// Each host is repeated worker times, with its copies side by side: two hosts and three workers
// give six entries. Without a worker setting each host appears once; a worker count of zero or a
// missing host list is an error.
TEST(ReadHostList, WorkersAndRules) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
    bool fails;
  } cases[] = {
      {"hosts: [a, b]\nworker: 3", {"a", "a", "a", "b", "b", "b"}, false},
      {"hosts: [a, b]", {"a", "b"}, false},
      {"hosts: [a]\nworker: 0", {}, true},
      {"worker: 2", {}, true},
  };
  for (const auto& c : cases) {
    auto cfg = common::NewConfigFrom(c.yaml);
    ASSERT_TRUE(cfg);
    auto hosts = ReadHostList(*cfg);
    EXPECT_EQ(!hosts, c.fails) << c.yaml;
    if (hosts) {
      EXPECT_EQ(*hosts, c.want) << c.yaml;
    }
  }
}

// ---- back-off ----

struct recordingSleeper {
  // The pauses asked for, in order; no time is spent sleeping.
  std::vector<common::backoff::Duration> waits;
  common::backoff::Sleeper fn() {
    // Captures this, so the recorder must outlive every client that uses the function. The result
    // is false once a stop was requested, which tells the caller that the pause was cut short.
    return [this](common::backoff::Duration d, std::stop_token st) {
      waits.push_back(d);
      return !st.stop_requested();
    };
  }
};

// Only failures pause, so the five calls up to the first failed Connect leave four waits. The
// first three fall in ranges that double from 1s; the successful publish resets the sequence,
// which puts the fourth back between 1s and 2s.
TEST(Backoff, PausesGrowResetAndCap) {
  auto inner = std::make_shared<fakeNet>("A");
  recordingSleeper sleeper;
  auto c = WithBackoff(inner, 1s, 60s, sleeper.fn());
  inner->failPublish = 3;
  for (int i = 0; i < 3; ++i) {
    testBatch b;
    EXPECT_FALSE(c->Publish(b));
  }
  testBatch ok;
  EXPECT_TRUE(c->Publish(ok));  // a success resets without pausing
  inner->failConnect = true;
  EXPECT_FALSE(c->Connect());
  ASSERT_EQ(sleeper.waits.size(), 4u);
  const std::pair<common::backoff::Duration, common::backoff::Duration> bounds[] = {
      {1s, 2s}, {2s, 4s}, {4s, 8s}, {1s, 2s}};
  // Each pause varies within its range, from the current step up to but not including twice that,
  // so only bounds can be checked.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(sleeper.waits[i], bounds[i].first) << i;
    EXPECT_LT(sleeper.waits[i], bounds[i].second) << i;
  }
  // Doubling from 1s passes the 60s maximum after a few steps, so 20 more failures are enough to
  // reach the cap. From then on a pause lies between half the maximum and the maximum.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(c->Connect());
  EXPECT_LE(sleeper.waits.back(), 60s);
  EXPECT_GE(sleeper.waits.back(), 30s);
  EXPECT_EQ(c->String(), "backoff(A)");
  EXPECT_EQ(c->Client().get(), inner.get());
}

TEST(Backoff, CloseEndsAPauseAtOnce) {
  auto inner = std::make_shared<fakeNet>("A");
  inner->failPublish = 1;
  // Uses the real sleeper with a pause of at least an hour, so the test can finish only if Close
  // interrupts it.
  auto c = WithBackoff(inner, 1h, 2h);
  std::atomic<bool> returned{false};
  // Written by the worker and read only after the join, which orders the two accesses.
  base::Status result;
  std::thread worker([&] {
    testBatch b;
    result = c->Publish(b);
    returned = true;
  });
  while (inner->publishes == 0) std::this_thread::yield();
  // The inner publish has begun, but the worker may not have reached its pause yet. The stop must
  // work in both cases, or the join would wait out the hour.
  EXPECT_TRUE(c->Close());
  worker.join();
  EXPECT_TRUE(returned);
  ASSERT_FALSE(result);
  // The interrupted pause does not replace the error of the publish that caused it.
  EXPECT_EQ(result.error().Text(), "publish failed");
}

// ---- fail-over ----

TEST(Failover, ChoosesAnotherClientEveryConnect) {
  auto a = std::make_shared<fakeNet>("A"), b = std::make_shared<fakeNet>("B");
  failoverClient two({a, b});
  EXPECT_EQ(two.active(), -1);
  ASSERT_TRUE(two.Connect());
  const int first = two.active();
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(two.Connect());
    // With two clients, never picking the current one means strict alternation, whichever was
    // picked first.
    EXPECT_EQ(two.active(), (first + i) % 2);
  }

  std::vector<std::shared_ptr<NetworkClient>> three = {std::make_shared<fakeNet>("x"), std::make_shared<fakeNet>("y"),
                                                       std::make_shared<fakeNet>("z")};
  failoverClient f3(three);
  std::set<int> seen;
  int prev = -1;
  for (int i = 0; i < 200; ++i) {
    (void)f3.Connect();
    // With three clients the order is not fixed; what must hold is that no client is picked twice
    // in a row and that all of them get a turn.
    EXPECT_NE(f3.active(), prev);
    prev = f3.active();
    seen.insert(prev);
  }
  EXPECT_EQ(seen.size(), 3u);

  // A failed connect keeps the index, so the next one moves on.
  a->failConnect = true;
  // Either client may be picked first. If it is A, the connect fails and the next one must go to
  // B; if it is B, the next one tries A and fails, and the index still has to change.
  failoverClient f({a, b});
  (void)f.Connect();
  const int failed = f.active();
  (void)f.Connect();
  EXPECT_NE(f.active(), failed);
}

TEST(Failover, PublishAndCloseWithoutAndWithActiveClient) {
  std::vector<std::string> log;
  auto a = std::make_shared<fakeNet>("A", &log), b = std::make_shared<fakeNet>("B", &log);
  failoverClient f({a, b});
  testBatch batch;
  // No client has been chosen before the first Connect. The batch must still be finished, once and
  // as a retry, or its events would never return to the pipeline.
  auto st = f.Publish(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "No active connection");
  EXPECT_EQ(batch.retries, 1);
  EXPECT_EQ(batch.finished(), 1);

  // Without an active client, Close still closes every client, in list order, and reports the
  // missing connection afterwards.
  auto closed = f.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "No active connection");
  EXPECT_THAT(log, ElementsAre("close A", "close B"));

  log.clear();
  ASSERT_TRUE(f.Connect());
  // The first pick is not fixed, so the expected names are derived from the index.
  const std::string active = f.active() == 0 ? "A" : "B", other = f.active() == 0 ? "B" : "A";
  testBatch sent;
  EXPECT_TRUE(f.Publish(sent));
  EXPECT_EQ(sent.acks, 1);
  (f.active() == 0 ? a : b)->closeErr = base::Error("close failed");
  // Drops the connect entry, leaving only the order of the closes to compare.
  log.clear();
  auto r = f.Close();
  // The active client is closed first and its error is the result, but that error must not keep
  // the other client from being closed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "close failed");
  EXPECT_THAT(log, ElementsAre("close " + active, "close " + other));
}

// Runs Close and Connect against each other on the same object, as when the stopping thread closes
// a client whose worker is still connecting.
TEST(Failover, CloseFromTheStoppingThreadWhileTheWorkerConnects) {
  auto a = std::make_shared<fakeNet>("a");
  auto b = std::make_shared<fakeNet>("b");
  auto c = std::make_shared<fakeNet>("c");
  failoverClient f({a, b, c});
  constexpr int kRounds = 2000;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(f.Connect());
  });
  for (int i = 0; i < kRounds; ++i) (void)f.Close();
  worker.join();
  // Each Connect tries exactly one client, so the attempts add up to the number of rounds.
  EXPECT_EQ(a->connects + b->connects + c->connects, kRounds);
  // Must hold whichever thread finishes last, so Close may not reset the index to -1.
  EXPECT_GE(f.active(), 0);
}

TEST(Failover, NamesNestedClients) {
  auto f = NewFailoverClient(
      {WithBackoff(std::make_shared<fakeNet>("A"), 1s, 60s), WithBackoff(std::make_shared<fakeNet>("B"), 1s, 60s)});
  EXPECT_EQ(f->String(), "failover(backoff(A),backoff(B))");
}

// Keeps errors and fatal errors as text, each led by the names of the steps it happened in.
// Information, results and warnings are dropped, so the log holds failures only.
class recordingDriver final : public testing::Driver {
 public:
  void Error(std::string_view f, const base::Error& e) override {
    log.push_back(prefix + "error " + std::string(f) + ": " + e.Text());
  }
  // Returns to the caller like Error does; it does not end the step.
  void Fatal(std::string_view f, const base::Error& e) override {
    log.push_back(prefix + "fatal " + std::string(f) + ": " + e.Text());
  }
  void Info(std::string_view, std::string_view) override {}
  void Result(std::string_view) override {}
  // Runs the step at once on this same driver. The old prefix is restored afterwards, so a sibling
  // step starts with "Client 1/" and not with "Client 0/Client 1/".
  void Run(std::string_view name, const std::function<void(Driver&)>& step) override {
    const std::string saved = prefix;
    prefix += std::string(name) + "/";
    step(*this);
    prefix = saved;
  }
  void Warn(std::string_view, std::string_view) override {}
  std::vector<std::string> log;
  std::string prefix;
};

// Has a self-test that always reports an error, which shows whether a wrapper passes the driver
// through to its inner client.
class testableNet final : public NetworkClient, public testing::Testable {
 public:
  base::Status Close() override { return {}; }
  base::Status Connect() override { return {}; }
  base::Status Publish(publisher::Batch&) override { return {}; }
  std::string String() const override { return "T"; }
  void Test(testing::Driver& d) override { d.Error("dial", base::Error("refused")); }
};

// Fail-over runs one step per client, named by its index, and back-off hands the step to the
// client it wraps. A client without a self-test is reported as fatal, and the clients after it are
// still tested.
TEST(Clients, SelfTests) {
  recordingDriver d;
  auto f = NewFailoverClient(
      {WithBackoff(std::make_shared<fakeNet>("A"), 1s, 60s), WithBackoff(std::make_shared<testableNet>(), 1s, 60s)});
  f->Test(d);
  EXPECT_THAT(d.log,
              ElementsAre("Client 0/fatal output: client doesn't support testing", "Client 1/error dial: refused"));
}

// ---- statistics ----

std::map<std::string, base::Value> Flat(monitoring::Registry& r) {
  std::map<std::string, base::Value> out;
  // Nested registries are flattened to dotted names such as output.t1.type.
  r.Do(monitoring::Mode::Full, [&](const std::string& k, const base::Value& v) { out[k] = v; });
  return out;
}

// Releases the rate task's waits one at a time.
class manualTicker {
 public:
  TickWait fn() {
    return [this](std::chrono::nanoseconds d, std::stop_token st) {
      std::unique_lock lock(mu_);
      EXPECT_EQ(d, kRateInterval);
      // Waits are numbered from 1, and wait n ends once n ticks have been released.
      const int me = ++calls_;
      cv_.notify_all();
      // The stop token ends the wait as well. The result is then false unless a tick was released,
      // so the task can tell a stop from a tick.
      return cv_.wait(lock, st, [&] { return released_ >= me; });
    };
  }
  void waitCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  // One tick; returns once the task has used it and waits again.
  void tick() {
    std::unique_lock lock(mu_);
    // The next wait begins only after the task has used this tick, so its arrival shows that the
    // new rate is stored. The task must already be waiting when tick is called.
    const int target = calls_ + 1;
    ++released_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return calls_ >= target; });
  }

 private:
  std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv_;
  int calls_ = 0, released_ = 0;
};

TEST(Stats, CountersRateAndCleanup) {
  auto parent = monitoring::NewRegistry();
  // Declared before the statistics so that it is destroyed after them; the rate task's waits use
  // this object.
  manualTicker ticker;
  auto s = NewStats("t1", "kro", parent, ticker.fn());
  ASSERT_TRUE(s) << s.error().Text();
  Stats& st = **s;
  // Without this, a tick could take the task's first wait as proof that it was finished, and the
  // rate would be read before it was computed.
  ticker.waitCalls(1);
  st.NewBatch(5);
  st.Acked(5);
  st.ErrTooMany(2);
  st.Cancelled(0);
  st.WriteBytes(25000);
  st.WriteError(base::Error("x"));
  st.ReadBytes(7);
  st.ReadError(base::Error("y"));
  ticker.tick();
  auto m = Flat(*parent);
  EXPECT_EQ(m["output.t1.type"], base::Value("kro"));
  EXPECT_EQ(m["output.t1.events.batches"], base::Value(1));
  EXPECT_EQ(m["output.t1.events.total"], base::Value(5));
  EXPECT_EQ(m["output.t1.events.acked"], base::Value(5));
  // Five events enter with NewBatch and five leave with Acked. The two reported by ErrTooMany do
  // not take the count below zero.
  EXPECT_EQ(m["output.t1.events.active"], base::Value(0));
  EXPECT_EQ(m["output.t1.events.toomany"], base::Value(2));
  // The 25000 bytes written before the tick give a tenth of that as the rate.
  EXPECT_EQ(m["output.t1.events.outRate"], base::Value(2500));
  EXPECT_EQ(m["output.t1.write.bytes"], base::Value(25000));
  EXPECT_EQ(m["output.t1.write.errors"], base::Value(1));
  EXPECT_EQ(m["output.t1.read.bytes"], base::Value(7));
  EXPECT_EQ(m["output.t1.read.errors"], base::Value(1));
  // Eleven names are looked up above and three more exist. operator[] inserts a name it does not
  // find, so a missing counter would also raise this count.
  EXPECT_EQ(m.size(), 14u);
  ticker.tick();  // nothing written in between
  // The rate covers the bytes since the previous tick, while write.bytes keeps the total.
  EXPECT_EQ(Flat(*parent)["output.t1.events.outRate"], base::Value(0));

  // A second observer of the task starts from zero; the first one's clean-up
  // leaves it alone.
  auto s2 = NewStats("t1", "file", parent);
  ASSERT_TRUE(s2);
  EXPECT_EQ(Flat(*parent)["output.t1.events.total"], base::Value(0));
  st.Cleanup();
  // A repeated clean-up must not remove the newer registry either.
  st.Cleanup();
  EXPECT_EQ(Flat(*parent)["output.t1.type"], base::Value("file"));
  (*s2)->Cleanup();
  EXPECT_EQ(parent->GetRegistry("output.t1"), nullptr);
}

TEST(Stats, RestartsRacingCleanupsKeepTheNewestCounters) {
  auto parent = monitoring::NewRegistry();
  // One round tries a single interleaving, so the race is repeated.
  for (int i = 0; i < 50; ++i) {
    auto old = NewStats("t1", "kro", parent);
    ASSERT_TRUE(old);
    std::shared_ptr<Stats> fresh;
    // If the clean-up wins, the new registry is created after the old one is gone. If the restart
    // wins, the old observer must notice that the registry under t1 is no longer its own.
    std::thread restart([&] { fresh = *NewStats("t1", "file", parent); });
    (*old)->Cleanup();
    restart.join();
    // Whichever came first, what stays is the newer observer's registry.
    ASSERT_EQ(Flat(*parent)["output.t1.type"], base::Value("file")) << i;
    fresh->Cleanup();
    ASSERT_EQ(parent->GetRegistry("output.t1"), nullptr) << i;

    // Two restarts at once: both observers work, one of them is shown.
    std::shared_ptr<Stats> x, y;
    std::thread tx([&] { x = *NewStats("t2", "x", parent); });
    std::thread ty([&] { y = *NewStats("t2", "y", parent); });
    tx.join();
    ty.join();
    const base::Value shown = Flat(*parent)["output.t2.type"];
    ASSERT_TRUE(shown == base::Value("x") || shown == base::Value("y")) << i;
    // One of the two is no longer shown, and its clean-up must not disturb the other; after both
    // calls nothing may remain.
    x->Cleanup();
    y->Cleanup();
    ASSERT_EQ(parent->GetRegistry("output.t2"), nullptr) << i;
  }
}

TEST(Stats, RefusesBadTaskIDs) {
  // The ID becomes a part of the dotted registry name and a directory below timeline, so dots and
  // slashes are refused. The longest ID allowed has 128 characters.
  for (const std::string& id : std::vector<std::string>{"", "../x", "a.b", std::string(129, 'a')}) {
    auto s = NewStats(id, "file", monitoring::NewRegistry());
    ASSERT_FALSE(s) << id;
    EXPECT_THAT(s.error().Text(), HasSubstr("invalid task ID")) << id;
  }
  EXPECT_TRUE(NewStats(std::string(128, 'a'), "file", monitoring::NewRegistry()));
  EXPECT_TRUE(NewStats("Task_1-x", "file", monitoring::NewRegistry()));
}

publisher::Event WithTimeline(std::initializer_list<std::pair<const char*, std::int64_t>> stamps) {
  common::Timeline::Stamps s;
  for (const auto& [name, ns] : stamps) s[name] = base::Timestamp{ns, 0};
  publisher::Event e;
  e.content.meta = common::MapStr{{"timeline", base::Value(std::make_shared<const common::Timeline>(s))}};
  return e;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the global data path at a directory named after the process ID, so test processes running
// at the same time do not share files.
class StatsTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("skerry-timeline-" + std::to_string(::getpid()));
    // The timeline file is appended to, so leftovers of an earlier run would break the exact
    // comparisons.
    std::filesystem::remove_all(dir_);
    saved_ = paths::Paths;
    paths::Paths.Data = dir_.string();
  }
  void TearDown() override {
    // The switch is global and would otherwise stay on for later tests.
    common::SetEnableTimeline(false);
    paths::Paths = saved_;
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  paths::Path saved_;
};

TEST_F(StatsTimeline, OffWritesNothing) {
  auto s = NewStats("t1", "kro", monitoring::NewRegistry());
  ASSERT_TRUE(s);
  publisher::Event e = WithTimeline({{"lineReader", 5}});
  (*s)->Timeline(std::span(&e, 1));
  // SetUp removed the directory, so this shows that not even an empty one is created.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(StatsTimeline, KeyLineWheneverTheStampsChange) {
  common::SetEnableTimeline(true);
  auto s = NewStats("t1", "kro", monitoring::NewRegistry());
  ASSERT_TRUE(s);
  // A row lists its stamps by time: the first as it is, each later one as the difference from the
  // one before. Stamps 1000 and 1500 therefore give 1000,500, although the later one is named
  // first here. The event without a timeline adds no row.
  std::vector<publisher::Event> first = {
      WithTimeline({{"afterSinkLogRecord", 1500}, {"beforeSinkLogRecord", 1000}}),
      publisher::Event{},
      WithTimeline({{"beforeSinkLogRecord", 2000}, {"afterSinkLogRecord", 2100}}),
  };
  (*s)->Timeline(first);
  // The key line is remembered across calls. The first event has the same stamps as the last row
  // and gets only a row; the second has others, so a new key line comes before its 10,20.
  std::vector<publisher::Event> second = {
      WithTimeline({{"beforeSinkLogRecord", 3000}, {"afterSinkLogRecord", 3001}}),
      WithTimeline({{"lineReader", 10}, {"beforeSinkLogRecord", 30}}),
  };
  (*s)->Timeline(second);
  const auto file = dir_ / "timeline" / "t1" / "data.csv";
  EXPECT_EQ(ReadFile(file),
            "beforeSinkLogRecord,afterSinkLogRecord\n1000,500\n2000,100\n3000,1\n"
            "lineReader,beforeSinkLogRecord\n10,20\n");
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  // The mask leaves only the permission bits: the owner can write, the group can read, and others
  // have no access.
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ / "timeline" / "t1").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  (*s)->Cleanup();

  // A new observer of the task appends, starting with a key line.
  auto again = NewStats("t1", "kro", monitoring::NewRegistry());
  ASSERT_TRUE(again);
  (*again)->Timeline(std::span(second.data(), 1));
  EXPECT_THAT(ReadFile(file), ::testing::EndsWith("10,20\nbeforeSinkLogRecord,afterSinkLogRecord\n3000,1\n"));
}

}  // namespace
}  // namespace keelson::outputs
