/*
 * Exercises the output against real redis-server processes on loopback ports, and against a small
 * scripted server where the reported version has to be chosen. Most tests build clients from YAML,
 * connect, publish a batch and then look at three sides: how the batch was settled, what the
 * observer counted, and what the server holds. A redis-cli monitor started before the client
 * connects shows which commands were really sent. Waits are replaced by a sleeper that returns at
 * once, so failed connections cost no time. The redis-server and redis-cli programs must be on the
 * path.
 */
#include "keelson/outputs/redis/redis.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/outputs/testbatch.h"
#include "platform/net/net.h"
#include "platform/tls/testing.h"

namespace keelson::outputs::redis {
namespace {

using ::testing::HasSubstr;
using platform::tls::testing::FreePort;

// Sums over calls instead of keeping the last value, because a pipelined batch reports its drops
// in two parts: encoding failures first, key failures later.
class recordingObserver final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { acked += n; }
  void Dropped(std::int64_t n) override { dropped += n; }
  void Failed(std::int64_t n) override { failed += n; }
  std::int64_t acked = 0, dropped = 0, failed = 0;
};

// The name set here becomes the default index and so the default key, which is why tests without a
// key look at the list skerry.
drift::Info TestInfo() {
  drift::Info info;
  info.drift = "skerry";
  info.version = "1.2.3";
  return info;
}

// The numbered messages let a test tell which events arrived and in what order. keyField, when
// given, becomes the field k, which a key such as logs-%{[k]} reads.
std::vector<publisher::Event> Events(int n, std::string_view keyField = "") {
  std::vector<publisher::Event> out;
  for (int i = 0; i < n; ++i) {
    common::MapStr f;
    f.Map()["message"] = base::Value("line " + std::to_string(i));
    if (!keyField.empty()) f.Map()["k"] = base::Value(std::string(keyField));
    out.push_back(testEvent(f));
  }
  return out;
}

// Tries up to 250 times with 20 ms between, about five seconds of pauses, then records a failure
// without ending the test.
void WaitListening(int port) {
  for (int i = 0; i < 250; ++i) {
    if (platform::net::DialSocket("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "nothing listens on " << port;
}

// argv is taken by value, so the pointers collected from it stay valid up to the exec. A failed
// fork returns -1, which Stop ignores.
pid_t Spawn(std::vector<std::string> argv, const std::string& out = "/dev/null") {
  // Everything the child needs is made before the fork: a child of a
  // many-threaded process may only make async-signal-safe calls.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// The wait reaps the child, so its port is free again on return. The guard matters: kill with -1
// would signal every process the user may signal, and with 0 the whole process group.
void Stop(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
}

// A file that does not exist yet reads as empty, which the polling loops rely on.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a monitor has written once it shows at least want commands named
// what: the monitor writes its file a moment after the server ran them.
std::string Seen(const std::string& monitor, const std::string& what, int want) {
  // Gives up after about ten seconds and returns what is there, so a missing command shows up in
  // the caller's own check, text included.
  std::string seen = ReadFile(monitor);
  for (int i = 0; i < 500 && Count(seen, what) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = ReadFile(monitor);
  }
  return seen;
}

// A redis-server of its own on a free loopback port.
class RedisServer {
 public:
  // A port is passed when a server has to come back at the address of an earlier one, or when it
  // must equal the TLS port named in extra.
  explicit RedisServer(std::vector<std::string> extra = {}, int port = 0) : port_(port ? port : FreePort()) {
    extra_ = std::move(extra);
    Start();
  }
  ~RedisServer() {
    // The watchers go first, while the server they are connected to still runs.
    for (auto p : watchers_) Stop(p);
    Stop(pid_);
  }
  void Start() {
    // Both forms of persistence are off, so a server started again begins with no data.
    std::vector<std::string> argv{"redis-server", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"};
    if (std::find(extra_.begin(), extra_.end(), "--tls-port") == extra_.end()) {
      argv.insert(argv.end(), {"--port", std::to_string(port_)});
    } else {
      // Port 0 turns the plain listener off, leaving TLS as the one way in; port_ must then be the
      // TLS port, since that is what gets dialled below.
      argv.insert(argv.end(), {"--port", "0"});
    }
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    pid_ = Spawn(argv);
    WaitListening(port_);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // SIGKILL also ends a process frozen by SIGSTOP, where SIGTERM would stay pending and the wait
  // would hang. Clearing pid_ keeps the destructor from signalling a number the system may have
  // given to another process.
  void Kill() {
    Stop(pid_, SIGKILL);
    pid_ = -1;
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // redis-cli with args; its output.
  std::string Cli(const std::string& args) const {
    // The line goes through a shell, so args follow shell quoting. Errors are discarded, and a
    // command that could not run gives an empty string.
    const std::string cmd = "redis-cli -p " + std::to_string(port_) + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // redis-cli with args running beside the test, its output in a file;
  // returns once it printed anything.
  std::string Watch(const std::string& args) {
    // The port and the watcher's number keep the files of several watchers apart.
    const std::string path = ::testing::TempDir() + "redis-watch-" + std::to_string(port_) + "-" +
                             std::to_string(watchers_.size());
    std::vector<std::string> argv{"redis-cli", "-p", std::to_string(port_)};
    // Split at white space without any quoting, unlike Cli.
    std::istringstream in(args);
    for (std::string w; in >> w;) argv.push_back(w);
    watchers_.push_back(Spawn(argv, path));
    // The first output is the server's confirmation of monitor or subscribe. Waiting for it
    // ensures that commands sent afterwards are not missed.
    for (int i = 0; i < 250 && ReadFile(path).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return path;
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::vector<std::string> extra_;
  std::vector<pid_t> watchers_;
};

// The default sleeper returns at once, so a failing Connect or Publish does not hold the test up.
base::Result<Group> Build(const std::string& yaml, std::shared_ptr<Observer> observer = nullptr,
                          common::backoff::Sleeper sleeper = [](auto, auto) { return true; }) {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  return makeRedisWith(TestInfo(), observer, *section, std::move(sleeper));
}

std::shared_ptr<backoffClient> Only(const base::Result<Group>& g) {
  EXPECT_TRUE(g) << g.error().Text();
  // The expectation above does not stop the test, so a failed build has to return here before its
  // value is read.
  if (!g) return nullptr;
  EXPECT_EQ(g->Clients.size(), 1u);
  return std::dynamic_pointer_cast<backoffClient>(g->Clients.at(0));
}

// Settles a batch; true when it was acknowledged.
bool Publish(NetworkClient& c, std::vector<publisher::Event> events, testBatch* out = nullptr) {
  testBatch b(std::move(events));
  auto st = c.Publish(b);
  // Checks that the batch was settled once and not, say, both retried and acknowledged.
  EXPECT_EQ(b.finished(), 1);
  if (out) *out = b;
  return st && b.acks == 1;
}

// Settings that must be refused are checked by a part of their message; the rest looks at
// rendering and at defaults.
TEST(RedisConfigTest, Refusals) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"hosts: ['127.0.0.1']\ndatatype: x", "redis data type x not supported"},
      {"datatype: list", "hosts"},
      {"hosts: ['127.0.0.1']\ncodec: {nosuch: {}}", "'nosuch' output codec is not available"},
  };
  for (const auto& c : cases) {
    auto g = Build(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    EXPECT_THAT(g.error().Text(), HasSubstr(c.want)) << c.yaml;
  }
  // The password never shows where the settings are rendered.
  auto section = common::NewConfigFrom(std::string("hosts: ['127.0.0.1']\npassword: hunter2\ndb: 3\n"));
  ASSERT_TRUE(section);
  const std::string shown = base::Sprintf("%v", *section);
  EXPECT_THAT(shown, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(shown, HasSubstr("xxxxx"));
  auto g = Build("hosts: ['127.0.0.1', 'localhost:7000']\nworker: 2\n");
  ASSERT_TRUE(g);
  // Two hosts with two workers each make four clients. The first and the last are looked at, and a
  // host without a port gets 6379.
  ASSERT_EQ(g->Clients.size(), 4u);
  EXPECT_EQ(g->Clients[0]->String(), "redis(tcp://127.0.0.1:6379)");
  EXPECT_EQ(g->Clients[3]->String(), "redis(tcp://localhost:7000)");
  EXPECT_EQ(g->BatchSize, 2048);
  EXPECT_EQ(g->Retry, 3);
}

// Batches of 50 and 30 must show as two RPUSH commands and 80 list entries. The empty batch is
// acknowledged but adds no command.
TEST(RedisServerTest, ConstantKeyIsOneRPUSHPerBatch) {
  RedisServer server;
  const auto monitor = server.Watch("monitor");
  auto obs = std::make_shared<recordingObserver>();
  auto c = Only(Build("hosts: ['" + server.Address() + "']\n", obs));  // key: the agent's name
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->inner()->mode(), "bulk");
  ASSERT_TRUE(Publish(*c, Events(50)));
  ASSERT_TRUE(Publish(*c, Events(30)));
  ASSERT_TRUE(Publish(*c, {}));  // sends nothing
  EXPECT_EQ(server.Cli("llen skerry"), "80");
  EXPECT_EQ(obs->acked, 80);
  // The INFO was sent at connect, before both pushes, so once those are visible the monitor's text
  // must hold it as well.
  const std::string seen = Seen(monitor, "\"RPUSH\"", 2);
  EXPECT_EQ(Count(seen, "\"RPUSH\""), 2) << seen;
  EXPECT_EQ(Count(seen, "\"INFO\""), 1);
  EXPECT_THAT(server.Cli("lindex skerry 0"), HasSubstr("\"message\":\"line 0\""));
  (void)c->Close();
}

// The key depends on a field, so five events make five commands, and INFO is not sent because the
// version would change nothing.
TEST(RedisServerTest, FieldKeysArePipelined) {
  RedisServer server;
  const auto monitor = server.Watch("monitor");
  auto c = Only(Build("hosts: ['" + server.Address() + "']\nkey: 'logs-%{[k]}'\n"));
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->inner()->mode(), "pipeline");
  auto events = Events(3, "a");
  auto more = Events(2, "b");
  events.insert(events.end(), more.begin(), more.end());
  ASSERT_TRUE(Publish(*c, events));
  EXPECT_EQ(server.Cli("llen logs-a"), "3");
  EXPECT_EQ(server.Cli("llen logs-b"), "2");
  const std::string seen = Seen(monitor, "\"RPUSH\"", 5);
  EXPECT_EQ(Count(seen, "\"RPUSH\""), 5);
  EXPECT_EQ(Count(seen, "\"INFO\""), 0);
  (void)c->Close();
}

TEST(RedisServerTest, ChannelReachesASubscriber) {
  RedisServer server;
  // Must come before publishing: a channel keeps nothing for subscribers that arrive later.
  const auto sub = server.Watch("subscribe news");
  auto c = Only(Build("hosts: ['" + server.Address() + "']\nkey: news\ndatatype: channel\n"));
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(Publish(*c, Events(3)));
  std::string got;
  for (int i = 0; i < 250 && Count(got, "line ") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = ReadFile(sub);
  }
  EXPECT_EQ(Count(got, "line "), 3) << got;
  (void)c->Close();
}

// Finding the list in database 3 and not in 0 shows that SELECT took effect on the connection that
// published.
TEST(RedisServerTest, PasswordAndDatabase) {
  RedisServer server({"--requirepass", "s3cret"});
  auto c = Only(Build("hosts: ['" + server.Address() + "']\npassword: s3cret\ndb: 3\nkey: k\n"));
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(Publish(*c, Events(4)));
  EXPECT_EQ(server.Cli("-a s3cret --no-auth-warning -n 3 llen k"), "4");
  EXPECT_EQ(server.Cli("-a s3cret --no-auth-warning -n 0 llen k"), "0");
  (void)c->Close();
}

// Fails for events whose "message" field is "line 1", else encodes the
// message alone.
class pickyCodec final : public codec::Codec {
 public:
  base::Result<std::string_view> Encode(std::string_view, const drift::Event& e) override {
    auto m = e.fields.Map().at("message").IfString();
    if (*m == "line 1") return base::Unexpected("cannot encode line 1");
    // The returned view points into a buffer that the next call overwrites, so the test would see
    // wrong values if the client kept views instead of copying.
    buf_ = *m;
    return std::string_view(buf_);
  }

 private:
  std::string buf_;
};

// Fails for events whose "message" is "line 2", else gives "picky".
class pickyKey final : public outil::SelectorExpr {
 public:
  // The client sees this expression as not constant, which leads it to the pipeline.
  base::Result<std::string> sel(const drift::Event& e) const override {
    if (*e.fields.Map().at("message").IfString() == "line 2") return base::Unexpected("no key for line 2");
    return std::string("picky");
  }
};

TEST(RedisServerTest, EventsThatCannotBeEncodedOrKeyedAreDropped) {
  RedisServer server;
  const auto monitor = server.Watch("monitor");
  for (bool constant : {true, false}) {
    // Clears the list the previous round left, so that the ranges below show one round each.
    server.Cli("del picky");
    transport::Config tcfg;
    tcfg.Timeout = std::chrono::seconds(5);
    auto conn = transport::NewClient(tcfg, "tcp", server.Address(), defaultPort);
    ASSERT_TRUE(conn);
    auto obs = std::make_shared<recordingObserver>();
    outil::Selector key = constant ? outil::Selector(outil::ConstSelectorExpr("picky"))
                                   : outil::Selector(std::make_shared<pickyKey>());
    // Built by hand, since the codec and the key expression here are test classes and not
    // something YAML can name.
    client c(std::shared_ptr<transport::Client>(std::move(*conn)), obs, "skerry", redisListType, 0, key, "",
             std::make_shared<pickyCodec>(), std::chrono::seconds(5));
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(c.mode(), constant ? "bulk" : "pipeline");
    testBatch b(Events(4));
    ASSERT_TRUE(c.Publish(b));
    // Dropped events are not retried, so the batch is still acknowledged as a whole.
    EXPECT_EQ(b.acks, 1);
    if (constant) {
      // One RPUSH with the three values that could be encoded.
      EXPECT_EQ(obs->dropped, 1);
      EXPECT_EQ(obs->acked, 3);
      EXPECT_EQ(server.Cli("lrange picky 0 -1"), "line 0\nline 2\nline 3");
    } else {
      EXPECT_EQ(obs->dropped, 2);
      EXPECT_EQ(obs->acked, 2);
      EXPECT_EQ(server.Cli("lrange picky 0 -1"), "line 0\nline 3");
    }
    (void)c.Close();
  }
  // The bulk round sends one command for three values, the pipeline round two commands for one
  // value each.
  const std::string seen = Seen(monitor, "\"RPUSH\"", 1 + 2);
  EXPECT_EQ(Count(seen, "\"RPUSH\""), 1 + 2) << seen;
}

TEST(RedisServerTest, AnErrorReplyFailsOnlyItsEvent) {
  RedisServer server;
  // A string under this key makes the server answer RPUSH with a WRONGTYPE error.
  server.Cli("set logs-s scalar");
  auto obs = std::make_shared<recordingObserver>();
  auto c = Only(Build("hosts: ['" + server.Address() + "']\nkey: 'logs-%{[k]}'\n", obs));
  ASSERT_TRUE(c->Connect());
  auto events = Events(1, "a");
  auto bad = Events(1, "s");
  auto last = Events(1, "a");
  // The refused event sits in the middle, so the success of the third shows that replies are still
  // matched correctly after an error.
  events.insert(events.end(), bad.begin(), bad.end());
  events.insert(events.end(), last.begin(), last.end());
  testBatch b(std::move(events));
  // Calls the inner client, so that neither the close nor the wait of the outer one takes part.
  auto st = c->inner()->Publish(b);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("WRONGTYPE"));
  EXPECT_TRUE(st.error().Is(ErrServerReply()));
  EXPECT_EQ(obs->acked, 2);
  EXPECT_EQ(obs->failed, 1);
  ASSERT_EQ(b.retried.size(), 1u);
  EXPECT_EQ(*b.retried[0].content.fields.Map().at("k").IfString(), "s");
  EXPECT_EQ(server.Cli("llen logs-a"), "2");
  (void)c->Close();
}

TEST(RedisServerTest, AKilledServerGetsTheBatchAgain) {
  auto server = std::make_unique<RedisServer>();
  const int port = server->Port();
  auto c = Only(Build("hosts: ['" + server->Address() + "']\nkey: k\ntimeout: 5s\n"));
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(Publish(*c, Events(5)));
  // Frozen, the server takes the batch's bytes but never answers; it is
  // killed while the client waits for the reply.
  server->Signal(SIGSTOP);
  testBatch b;
  // Starts as true, so the check after the join passes only if the publishing thread stored a
  // failure.
  bool ok = true;
  std::thread publisher([&] { ok = Publish(*c, Events(7), &b); });
  // Gives the publisher time to write its batch and block on the reply. It is far below the 5 s
  // timeout, so the failure comes from the lost connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->Kill();
  publisher.join();
  EXPECT_FALSE(ok);
  // No reply came, so all seven events must come back, even though the server may have taken their
  // bytes.
  ASSERT_EQ(b.retried.size(), 7u);
  server = std::make_unique<RedisServer>(std::vector<std::string>{}, port);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(Publish(*c, b.retried));
  // Seven and not twelve: the five events of the first batch were lost with the old process, which
  // kept no data on disk.
  EXPECT_EQ(server->Cli("llen k"), "7");
  (void)c->Close();
}

TEST(RedisServerTest, TLSToTheTLSPort) {
  const auto dir = platform::tls::testing::MakeCerts();
  auto P = [&](const char* n) { return (dir / n).string(); };
  // Picked here because the same number goes both into the server's arguments and into port_.
  const int port = FreePort();
  RedisServer server({"--tls-port", std::to_string(port), "--tls-cert-file", P("chain.pem"), "--tls-key-file",
                      P("leaf.key"), "--tls-ca-cert-file", P("ca.pem"), "--tls-auth-clients", "no"},
                     port);
  auto c = Only(Build("hosts: ['localhost:" + std::to_string(port) + "']\nkey: k\nssl: {certificate_authorities: ['" +
                      P("ca.pem") + "']}\n"));
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->inner()->mode(), "bulk");
  ASSERT_TRUE(Publish(*c, Events(6)));
  (void)c->Close();
  // Without the test CA the handshake fails.
  auto untrusted = Only(Build("hosts: ['localhost:" + std::to_string(port) + "']\nkey: k\nssl: {}\n"));
  EXPECT_FALSE(untrusted->Connect());
}

// A server that speaks just enough RESP: +OK/+PONG, INFO with a scripted
// text, and :1 for anything else. It records the commands it read.
class fakeRESP {
 public:
  // The listener is open before the thread starts, so Address can be used as soon as the
  // constructor returns. Connections are served one after another.
  explicit fakeRESP(std::string info) : info_(std::move(info)) {
    listener_ = std::move(*platform::net::Listener::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        serve(*c);
      }
    });
  }
  ~fakeRESP() {
    // Closing the listener ends Accept, but join also waits for a connection still being served,
    // so clients have to close before this object goes.
    listener_->Close();
    thread_.join();
  }
  std::string Address() const { return listener_->Address(); }
  std::vector<std::vector<std::string>> Commands() {
    // Returns a copy made under the lock, as the serving thread may still be adding commands.
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  void serve(const platform::net::ConnPtr& c) {
    redisReader* r = redisReaderCreate();
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf);
      if (n.n) redisReaderFeed(r, buf, n.n);
      void* raw = nullptr;
      // One read may hold several pipelined commands or part of one. The loop answers each
      // complete command, and a null reply means that more bytes are needed.
      while (redisReaderGetReply(r, &raw) == REDIS_OK && raw) {
        auto* req = static_cast<redisReply*>(raw);
        std::vector<std::string> args;
        for (std::size_t i = 0; i < req->elements; ++i) args.emplace_back(req->element[i]->str, req->element[i]->len);
        freeReplyObject(req);
        std::string out;
        if (args[0] == "INFO") {
          out = "$" + std::to_string(info_.size()) + "\r\n" + info_ + "\r\n";
        } else if (args[0] == "PING") {
          out = "+PONG\r\n";
        } else if (args[0] == "RPUSH") {
          // Two of the arguments are the command and the key, so a push of three values answers 3.
          out = ":" + std::to_string(args.size() - 2) + "\r\n";
        } else {
          out = "+OK\r\n";
        }
        {
          // Recorded before the answer is written, so a client that has its reply can count on
          // finding the command in Commands.
          std::lock_guard lock(mu_);
          commands_.push_back(std::move(args));
        }
        (void)c->Write(out);
      }
      // Looked at last, so that bytes delivered together with an error are still answered.
      if (n.err) break;
    }
    redisReaderFree(r);
  }

  std::string info_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
};

// Covers both sides of the 2.4 limit and a two-digit major version, which a comparison as text
// would put before 2.
TEST(RedisVersionTest, TheINFOVersionChoosesTheForm) {
  struct Case {
    std::string info;
    std::string mode;
    int rpushes;  // for three events
  };
  const Case cases[] = {
      {"# Server\r\nredis_version:2.3.9\r\n", "pipeline", 3},
      {"# Server\r\nredis_version:2.4.0\r\n", "bulk", 1},
      {"# Server\r\nredis_version:10.0.1\r\n", "bulk", 1},
  };
  for (const auto& tc : cases) {
    fakeRESP server(tc.info);
    auto c = Only(Build("hosts: ['" + server.Address() + "']\nkey: k\n"));
    ASSERT_TRUE(c->Connect()) << tc.info;
    EXPECT_EQ(c->inner()->mode(), tc.mode) << tc.info;
    ASSERT_TRUE(Publish(*c, Events(3)));
    (void)c->Close();
    int rpush = 0;
    for (const auto& cmd : server.Commands()) rpush += cmd[0] == "RPUSH";
    EXPECT_EQ(rpush, tc.rpushes) << tc.info;
  }
  // Without a version line the form cannot be chosen, so Connect itself fails instead of falling
  // back to the pipeline.
  fakeRESP none("# Server\r\nuptime:1\r\n");
  auto c = Only(Build("hosts: ['" + none.Address() + "']\nkey: k\n"));
  auto st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unable to read redis_version");
}

// After an error reply to AUTH the waits only grow, through a successful
// Connect, until a Publish succeeds.
TEST(RedisBackoffTest, AWrongPasswordKeepsTheWaitsGrowing) {
  RedisServer server({"--requirepass", "right"});
  std::vector<std::chrono::nanoseconds> waits;
  // Records each wait instead of sleeping, which makes the growth of the back-off visible.
  auto sleeper = [&](std::chrono::nanoseconds d, std::stop_token) {
    waits.push_back(d);
    return true;
  };
  auto c = Only(Build("hosts: ['" + server.Address() + "']\nkey: k\npassword: wrong\nbackoff: {init: 10ms, max: 10s}\n",
                      nullptr, sleeper));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->reason(), failRedis);
  // Changes the server's password to the one the client uses, so the next Connect succeeds without
  // touching the client.
  server.Cli("-a right --no-auth-warning config set requirepass wrong");
  ASSERT_TRUE(c->Connect());  // no reset
  server.Cli("-a wrong --no-auth-warning config set requirepass right");
  EXPECT_FALSE(c->Connect());
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The steps double from 10 ms, and a wait lies between its step and twice that: the fourth
    // falls in 80 to 160 ms. Had the successful Connect reset the back-off, it would be under 20
    // ms.
    const auto d = std::chrono::milliseconds(10) * (1 << i);
    EXPECT_GE(waits[i], d) << i;
    EXPECT_LT(waits[i], 2 * d) << i;
  }
  server.Cli("-a right --no-auth-warning config set requirepass wrong");
  ASSERT_TRUE(c->Connect());
  // The successful publish clears the reason and resets the back-off, which the fifth wait then
  // shows.
  ASSERT_TRUE(Publish(*c, Events(1)));
  EXPECT_EQ(c->reason(), failNone);
  server.Cli("-a wrong --no-auth-warning config set requirepass right");
  EXPECT_FALSE(c->Connect());
  ASSERT_EQ(waits.size(), 5u);
  EXPECT_LT(waits.back(), std::chrono::milliseconds(20));  // back at the first step
  (void)c->Close();
}

}  // namespace
}  // namespace keelson::outputs::redis
