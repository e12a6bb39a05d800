/*
 * Runs the output against a scriptable log server and compares the windows that arrive with what
 * the batches and the observer report. Settings and window arithmetic are checked without
 * publishing, while the PublishTest cases run over each of three network routes. A test publishes
 * a waitBatch, which the client may finish on another thread, so it has to call Wait before it
 * reads the outcome or lets the batch go out of scope. Replies scripted on the server are set
 * before the windows they answer, and after a failure the tests call Connect again before they
 * expect another delivery.
 */
#include "keelson/outputs/trevisa/trevisa.h"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/outputs/clients.h"
#include "platform/tls/testing.h"
#include "windlass/testserver/server.h"

namespace keelson::outputs::trevisa {
namespace {

using ::testing::HasSubstr;
using windlass::testserver::Reply;

// Counts what the clients report; safe across the ACK thread.
class atomicObserver final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { acked += n; }
  void Failed(std::int64_t n) override { failed += n; }
  void NewBatch(std::int64_t n) override { events += n; }
  std::atomic<std::int64_t> acked{0}, failed{0}, events{0};
};

// A batch that may be finished from another thread, and waited for.
class waitBatch final : public publisher::Batch {
 public:
  // Owns the events, so the span from Events stays valid for as long as the batch lives.
  explicit waitBatch(std::vector<publisher::Event> events) : events_(std::move(events)) {}
  // ACK, Cancelled and Drop all end up as "not retried"; a test that must know events were
  // acknowledged has to look at the observer or the server as well.
  void ACK() override { finish(false, {}); }
  void Cancelled() override { finish(false, {}); }
  void CancelledEvents(std::vector<publisher::Event>) override { finish(false, {}); }
  void Drop() override { finish(false, {}); }
  std::span<publisher::Event> Events() override { return events_; }
  void FreeFD() override {}
  // Hands back a copy of the whole batch, whereas RetryEvents keeps just the events the client
  // names, which may be none.
  void Retry() override { finish(true, events_); }
  void RetryEvents(std::vector<publisher::Event> events) override { finish(true, std::move(events)); }

  // False when it did not finish in time.
  bool Wait() {
    // The limit turns a batch that nobody finishes into a failed expectation instead of a hanging
    // test run.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_; });
  }
  // Read without the lock, so call these after Wait has returned true: its mutex then orders the
  // writes in finish before the reads.
  bool retried() const { return retried_; }
  std::vector<publisher::Event> retriedEvents() const { return retry_; }

 private:
  void finish(bool retried, std::vector<publisher::Event> events) {
    std::lock_guard lock(mu_);
    // A client must settle a batch exactly once; a second call, for instance from both Publish and
    // the ACK thread, fails the test here.
    EXPECT_FALSE(finished_) << "batch finished twice";
    finished_ = true;
    retried_ = retried;
    retry_ = std::move(events);
    // Notified with the lock held: a waiter can't return from Wait, and destroy this batch with
    // its condition variable, until the lock is released.
    cv_.notify_all();
  }
  std::vector<publisher::Event> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false, retried_ = false;
  std::vector<publisher::Event> retry_;
};

std::vector<publisher::Event> Lines(int from, int n) {
  std::vector<publisher::Event> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Nanoseconds since the epoch; 1700000000 seconds is 2023-11-14T22:13:20Z, the time stamp
    // expected in the encoded document.
    out[i].content.timestamp = base::Timestamp{1700000000LL * 1000000000LL, 0};
    out[i].content.fields = common::MapStr();
    out[i].content.fields.Map()["message"] = base::Value("line " + std::to_string(from + i));
  }
  return out;
}

drift::Info TestInfo() {
  drift::Info info;
  info.drift = "skerry";
  info.index_prefix = "skerry";
  info.version = "1.2.3";
  return info;
}

// Takes the same way as a configured output: YAML to a section, then the factory. Errors from
// either step come back to the caller, and the observer may be left null.
base::Result<Group> Build(const std::string& yaml, std::shared_ptr<Observer> observer = nullptr) {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  return makeTrevisa(nullptr, TestInfo(), observer, *section, "t");
}

// The size check doesn't stop the test; at(0) does, by throwing, when the group is empty.
std::shared_ptr<NetworkClient> Only(const Group& g) {
  EXPECT_EQ(g.Clients.size(), 1u);
  return std::dynamic_pointer_cast<NetworkClient>(g.Clients.at(0));
}

TEST(TrevisaConfigTest, SettingsAndClients) {
  auto g = Build("hosts: ['127.0.0.1', 'localhost:6000']\nworker: 2\npipelining: 0\nloadbalance: true\n");
  ASSERT_TRUE(g) << g.error().Text();
  // Two hosts times two workers make four clients, listed host by host; the host given without a
  // port gets 5044.
  ASSERT_EQ(g->Clients.size(), 4u);
  EXPECT_EQ(g->BatchSize, 2048);
  EXPECT_EQ(g->Retry, 3);
  std::vector<std::string> names;
  for (auto& c : g->Clients) names.push_back(c->String());
  EXPECT_EQ(names, (std::vector<std::string>{"backoff(tcp://127.0.0.1:5044)", "backoff(tcp://127.0.0.1:5044)",
                                             "backoff(tcp://localhost:6000)", "backoff(tcp://localhost:6000)"}));
  // Any pipelining above 0 selects the asynchronous client, which shows in the name inside the
  // backoff wrapper.
  for (int p : {1, 2}) {
    g = Build("hosts: ['127.0.0.1:1']\npipelining: " + std::to_string(p));
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(Only(*g)->String(), "backoff(async(tcp://127.0.0.1:1))");
  }
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Each entry breaks one setting, and the error has to name it, so that a user can find the line
  // to correct.
  const Case bad[] = {
      {"hosts: ['127.0.0.1']\ntimeout: -1s", "timeouts must not be negative"},
      {"hosts: ['127.0.0.1']\ncompression_level: 10", "compression_level"},
      {"hosts: ['127.0.0.1']\npipelining: -1", "pipelining"},
      {"hosts: ['127.0.0.1']\nttl: -1s", "ttl"},
      {"worker: 1", "hosts"},
  };
  for (const auto& c : bad) {
    auto r = Build(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.yaml;
  }
  // The configuration library's own words for a value past its bound.
  auto r = Build("hosts: ['127.0.0.1']\ncompression_level: 10");
  EXPECT_THAT(r.error().Text(), HasSubstr("requires value <= 9 accessing 'compression_level'"));
}

TEST(WindowTest, GrowthAndShrinking) {
  window w;
  w.init(defaultStartMaxWindowSize, 2048);
  std::vector<int> sizes;
  // Plays a publish loop by hand: take a window, report it acknowledged with the events that were
  // waiting before it, then go on with the rest.
  int left = 2048;
  while (left > 0) {
    const int take = std::min(w.get(), left);
    sizes.push_back(take);
    w.tryGrowWindow(left);
    left -= take;
  }
  // Growth is by half, rounded up: 15 becomes 22.5 and so 23. The last entry is what is left, 2048
  // - 1799 = 249.
  EXPECT_EQ(sizes, (std::vector<int>{10, 15, 23, 35, 53, 80, 120, 180, 270, 405, 608, 249}));
  // At 608 the next size would be 912, but 857 events were waiting, which caps it. The final 249
  // are fewer than the window, so they don't grow it.
  EXPECT_EQ(w.get(), 857);

  window big;
  big.init(defaultStartMaxWindowSize, 4096);
  for (int i = 0; i < 12; ++i) big.tryGrowWindow(4096);  // up to 1368, with 912 confirmed
  ASSERT_EQ(big.get(), 1368);
  ASSERT_EQ(big.maxOk(), 912);
  big.shrinkWindow();
  // Half of 1368. Growing again would give 1026, but after a failure the window stops at 912, the
  // largest size known to have succeeded.
  EXPECT_EQ(big.get(), 684);
  big.tryGrowWindow(4096);
  EXPECT_EQ(big.get(), 912);
  big.tryGrowWindow(4096);
  EXPECT_EQ(big.get(), 912);

  window one;
  one.init(1, 10);
  one.shrinkWindow();
  // Half of 1 would be 0, a window that could carry nothing; the minimum keeps it at 1.
  EXPECT_EQ(one.get(), 1);
}

// Where the client reaches the server: straight, through a SOCKS5 proxy
// with a user and password (microsocks), or through TLS (stunnel4).
enum class Route { kDirect, kSocks, kTLS };

// Returns the child's pid, or -1 when the fork failed. A program that can't be executed isn't
// noticed here but by WaitListening, when its port stays closed.
pid_t Spawn(std::vector<std::string> argv) {
  // Everything the child needs is made before the fork: a child of a
  // many-threaded process may only make async-signal-safe calls.
  std::vector<char*> a;
  // The pointers refer to the strings in argv, which is this function's own copy and outlives the
  // exec; execvp needs the null entry at the end.
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child leaves this block through execvp or _exit and so never runs on into the test code.
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

void WaitListening(int port) {
  // Up to 250 tries with 20 ms between them, about 5 seconds when connections are refused at once.
  // Giving up records a failure but lets the caller continue.
  for (int i = 0; i < 250; ++i) {
    if (platform::net::DialSocket("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "nothing listens on " << port;
}

class PublishTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    const int port = platform::tls::testing::FreePort();
    switch (GetParam()) {
      case Route::kDirect:
        // No helper process and no extra settings on this route.
        target_ = server.Address();
        break;
      case Route::kSocks:
        peer_ = Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "lj", "-P", "pw"});
        WaitListening(port);
        // The target stays the server itself; the proxy setting alone sends the connection through
        // microsocks.
        target_ = server.Address();
        extra_ = "proxy_url: 'socks5://lj:pw@127.0.0.1:" + std::to_string(port) + "'\n";
        break;
      case Route::kTLS: {
        const auto dir = platform::tls::testing::MakeCerts();
        const auto conf = dir / ("stunnel-" + std::to_string(port) + ".conf");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before stunnel reads it. Running in the foreground keeps stunnel under the pid that
        // TearDown signals, and the empty pid setting means no pid file.
        std::ofstream(conf) << "foreground = yes\npid =\n[lj]\naccept = 127.0.0.1:" << port
                            << "\nconnect = " << server.Address() << "\ncert = " << (dir / "chain.pem").string()
                            << "\nkey = " << (dir / "leaf.key").string() << "\n";
        peer_ = Spawn({"stunnel4", conf.string()});
        WaitListening(port);
        // Clients dial stunnel, which ends TLS and passes the plain stream on to the server.
        target_ = "localhost:" + std::to_string(port);
        extra_ = "ssl: {certificate_authorities: ['" + (dir / "ca.pem").string() + "']}\n";
        break;
      }
    }
  }
  void TearDown() override {
    // The check matters beyond the direct route: kill with pid -1 would signal every process this
    // user may signal. Waiting afterwards leaves no zombie behind.
    if (peer_ > 0) {
      ::kill(peer_, SIGTERM);
      ::waitpid(peer_, nullptr, 0);
    }
  }
  std::shared_ptr<NetworkClient> Client(const std::string& settings) {
    // Millisecond backoff keeps the tests that fail on purpose quick. The route's settings come
    // before the test's own.
    auto g = Build("hosts: ['" + target_ + "']\nbackoff: {init: 1ms, max: 5ms}\ntimeout: 5s\n" + extra_ + settings,
                   observer);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? Only(*g) : nullptr;
  }
  // Publishes events until none is handed back, reconnecting after each
  // failure as the pipeline does; the errors seen on the way.
  std::vector<std::string> Deliver(NetworkClient& c, std::vector<publisher::Event> events, int tries = 10) {
    std::vector<std::string> errors;
    while (!events.empty() && tries-- > 0) {
      // A fresh batch for each try, since a waitBatch can be finished once; the events move in and
      // those handed back are taken out below.
      waitBatch b(std::move(events));
      auto st = c.Publish(b);
      if (!st) errors.push_back(st.error().Text());
      EXPECT_TRUE(b.Wait());
      events = b.retried() ? b.retriedEvents() : std::vector<publisher::Event>{};
      // A pipelined Publish can succeed and its batch still come back later through the ACK
      // thread, so either sign of failure leads to a reconnect.
      if (!st || b.retried()) {
        auto cs = c.Connect();
        if (!cs) errors.push_back(cs.error().Text());
      }
    }
    EXPECT_TRUE(events.empty());
    return errors;
  }
  std::size_t Delivered() const {
    // Counts distinct payloads, because an event that is sent again after a cut may reach the
    // server twice.
    std::set<std::string> seen;
    for (const auto& w : server.Windows()) {
      for (const auto& p : w.payloads) seen.insert(p);
    }
    return seen.size();
  }

  windlass::testserver::Server server;
  std::shared_ptr<atomicObserver> observer = std::make_shared<atomicObserver>();
  std::string target_, extra_;
  pid_t peer_ = -1;
};

TEST_P(PublishTest, SlowStartWindowsOfTheSynchronousClient) {
  auto c = Client("slow_start: true\npipelining: 0\n");
  ASSERT_TRUE(c->Connect());
  // The second round shows that the window outlives a batch: it starts at the 857 the first one
  // ended with, then grows to 1286, capped by the 1191 events still to send.
  for (int round = 0; round < 2; ++round) {
    waitBatch b(Lines(round * 2048, 2048));
    ASSERT_TRUE(c->Publish(b));
    ASSERT_TRUE(b.Wait());
    EXPECT_FALSE(b.retried());
  }
  // An empty batch must still be finished, and it puts no window on the wire: the sizes below hold
  // just the fourteen of the two full rounds.
  waitBatch empty({});
  ASSERT_TRUE(c->Publish(empty));
  ASSERT_TRUE(empty.Wait());
  EXPECT_FALSE(empty.retried());
  std::vector<std::uint32_t> sizes;
  for (const auto& w : server.Windows()) {
    sizes.push_back(w.count);
    EXPECT_TRUE(w.compressed);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{10, 15, 23, 35, 53, 80, 120, 180, 270, 405, 608, 249, 857, 1191}));
  EXPECT_EQ(observer->acked, 4096);
  // The codec's document, with its time stamp.
  EXPECT_EQ(server.Windows()[0].payloads[0], R"({"@timestamp":"2023-11-14T22:13:20.000Z","message":"line 0"})");
  EXPECT_TRUE(server.Problems().empty());
  (void)c->Close();
}

TEST_P(PublishTest, ProtocolFailuresOfTheSynchronousClient) {
  // One reply per window in order: the first batch gets an ACK past its end, the second a reply
  // with a bad code.
  server.Script({Reply::kAckBeyond, Reply::kBadCode});
  auto c = Client("pipelining: 0\n");
  ASSERT_TRUE(c->Connect());
  waitBatch b(Lines(0, 5));
  auto st = c->Publish(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid sequence number received (seq=7, expected=5)");
  ASSERT_TRUE(b.Wait());
  // The window counts as acknowledged; nothing is left to retry.
  EXPECT_TRUE(b.retried());
  EXPECT_TRUE(b.retriedEvents().empty());
  EXPECT_EQ(observer->acked, 5);
  ASSERT_TRUE(c->Connect());
  waitBatch b2(Lines(5, 3));
  st = c->Publish(b2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "lumberjack protocol error");
  ASSERT_TRUE(b2.Wait());
  // No ACK was accepted for this window, so all three events come back and count as failed.
  EXPECT_EQ(b2.retriedEvents().size(), 3u);
  EXPECT_EQ(observer->failed, 3);
  (void)c->Close();
}

TEST_P(PublishTest, PipelinedClientRetriesAWindowCutOffMidway) {
  auto c = Client("pipelining: 2\nslow_start: true\nbulk_max_size: 200\n");
  ASSERT_TRUE(c->Connect());
  // The third window is cut off: it and what was queued behind it come
  // back and go out again on a new connection.
  server.Script({Reply::kAck, Reply::kAck, Reply::kCloseMidway});
  // Whether a Publish itself fails depends on how far it wrote before the
  // cut; the events come back either way.
  (void)Deliver(*c, Lines(0, 200));
  // All 200 events must arrive in spite of the cut; at least two connections prove that a
  // reconnect took place.
  EXPECT_EQ(Delivered(), 200u);
  EXPECT_GE(server.Connections(), 2);
  EXPECT_TRUE(server.Problems().empty());
  EXPECT_GE(observer->acked, 200);
  (void)c->Close();
}

TEST_P(PublishTest, PipelinedClientFailsAnACKBeyondTheWindow) {
  server.Script({Reply::kAckBeyond});
  auto c = Client("pipelining: 2\n");
  ASSERT_TRUE(c->Connect());
  waitBatch b(Lines(0, 5));
  ASSERT_TRUE(c->Publish(b));  // the failure comes with the ACK, later
  ASSERT_TRUE(b.Wait());
  EXPECT_TRUE(b.retried());
  EXPECT_TRUE(b.retriedEvents().empty());
  // The ACK thread closed the connection; the next window cannot go out.
  waitBatch b2(Lines(5, 2));
  auto st = c->Publish(b2);
  ASSERT_FALSE(st);
  ASSERT_TRUE(b2.Wait());
  EXPECT_EQ(b2.retriedEvents().size(), 2u);
  // Connect replaces the broken protocol client, after which the same two events go through.
  ASSERT_TRUE(c->Connect());
  waitBatch b3(Lines(5, 2));
  EXPECT_TRUE(c->Publish(b3));
  ASSERT_TRUE(b3.Wait());
  EXPECT_FALSE(b3.retried());
  (void)c->Close();
}

// Each PublishTest case runs once per route, twelve tests in all. The suffix names may hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Routes, PublishTest, ::testing::Values(Route::kDirect, Route::kSocks, Route::kTLS),
                         [](const auto& info) {
                           switch (info.param) {
                             case Route::kDirect: return std::string("Direct");
                             case Route::kSocks: return std::string("Socks5");
                             case Route::kTLS: return std::string("Stunnel");
                           }
                           return std::string();
                         });

TEST(TTLTest, TheSynchronousClientReconnectsOncePeriodHasPassed) {
  windlass::testserver::Server server;
  // Time stands still unless the test moves it; the pointer is shared with the clock handed to the
  // client, so later steps are seen there.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Config cfg;
  cfg.TTL = std::chrono::seconds(1);
  cfg.SlowStart = true;
  cfg.Pipelining = 0;
  transport::Config tcfg;
  tcfg.Timeout = std::chrono::seconds(5);
  auto conn = transport::NewClient(tcfg, "tcp", server.Address(), defaultPort);
  ASSERT_TRUE(conn);
  auto c = syncClient::New(std::shared_ptr<transport::Client>(std::move(*conn)), nullptr, cfg, TestInfo(),
                           [now] { return *now; });
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Connect());
  auto publish = [&](int n) {
    waitBatch b(Lines(0, n));
    EXPECT_TRUE((*c)->Publish(b));
    EXPECT_TRUE(b.Wait());
  };
  publish(100);  // 10, 15, 23, 35 and the last 17
  // At 35 the next size would be 53, but 52 events were waiting. The last 17 don't fill that
  // window and leave it at 52.
  EXPECT_EQ((*c)->win()->get(), 52);
  *now += std::chrono::milliseconds(999);
  publish(1);
  // 999 ms is still inside the one-second period; the next millisecond completes it.
  EXPECT_EQ(server.Connections(), 1);
  *now += std::chrono::milliseconds(1);
  publish(20);  // reconnect first, window back to 10
  EXPECT_EQ(server.Connections(), 2);
  auto w = server.Windows();
  // Guards the index arithmetic below. The 20 events go out as 10 and 10: the window grows to 15
  // after the first, but only 10 are left.
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[w.size() - 2].conn, 2);
  EXPECT_EQ(w[w.size() - 2].count, 10u);
  EXPECT_EQ(w.back().count, 10u);
  (void)(*c)->Close();
}

TEST(TTLTest, ThePipelinedClientOnlyWarns) {
  Config cfg;
  cfg.TTL = std::chrono::seconds(1);
  transport::Config tcfg;
  auto conn = transport::NewClient(tcfg, "tcp", "127.0.0.1:1", defaultPort);
  ASSERT_TRUE(conn);
  auto c = asyncClient::New(std::shared_ptr<transport::Client>(std::move(*conn)), nullptr, cfg, TestInfo());
  // A ttl with the default pipelining of 2 must not be refused; the client is created but never
  // connected.
  EXPECT_TRUE(c);
}

// Close from the stopping thread while the worker's Publish waits to hand
// a window to the ACK thread: the batch is finished and nothing hangs.
TEST(CloseTest, CloseDuringAPublishWaitingOnTheQueue) {
  windlass::testserver::Server server;
  // Enough silent replies for every window, so no part of the batch can be acknowledged.
  server.Script({Reply::kNoAck, Reply::kNoAck, Reply::kNoAck, Reply::kNoAck});
  auto g = Build("hosts: ['" + server.Address() + "']\npipelining: 1\nslow_start: true\nbackoff: {init: 1ms, max: 2ms}\n");
  ASSERT_TRUE(g);
  auto c = Only(*g);
  ASSERT_TRUE(c->Connect());
  waitBatch b(Lines(0, 40));  // windows of 10, 15 and 15
  // Publish runs on its own thread because it is expected to block once the queue is full.
  std::thread worker([&] { (void)c->Publish(b); });
  // Makes sure Publish is under way, with two windows at the server, before Close cuts in.
  ASSERT_TRUE(server.WaitWindows(2));
  (void)c->Close();
  worker.join();
  ASSERT_TRUE(b.Wait());
  EXPECT_TRUE(b.retried());
  // Nothing was acknowledged, so the events already sent come back together with the unsent ones.
  EXPECT_EQ(b.retriedEvents().size(), 40u);
}

}  // namespace
}  // namespace keelson::outputs::trevisa
