// Against a real redis-server started by the test, slow log on for every
// command.

#include "marram/input/redis/redis.h"

#include <hiredis/hiredis.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "platform/net/net.h"

extern char** environ;

namespace marram::input::redis {
namespace {

using namespace std::chrono_literals;

class Outlet : public channel::Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(data.Event));
    return true;
  }
  std::vector<keelson::drift::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  std::mutex mu_;
  std::vector<keelson::drift::Event> events_;
};

class RedisServer {
 public:
  // slower_than -1 keeps the slow log empty.
  explicit RedisServer(const std::string& password = "", const std::string& slower_than = "0") {
    {
      auto l = platform::net::Listener::Listen("127.0.0.1:0");
      port_ = (*l)->Port();
    }
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--slowlog-log-slower-than", slower_than,
                                     "--slowlog-max-len", "1000"};
    if (!password.empty()) {
      args.push_back("--requirepass");
      args.push_back(password);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    started_ = ::posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; started_ && i < 400; ++i) {
      if (auto c = platform::net::DialSocket("tcp", Host(), 1s); c) {
        (void)(*c)->Close();
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~RedisServer() {
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  bool Ready() const { return ready_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs one command on a connection of its own.
  void Run(const std::vector<std::string>& words, const std::string& password = "") {
    auto c = Conn::Dial("tcp", Host(), password, 5s);
    ASSERT_TRUE(c) << c.error().Text();
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv((*c)->Context(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    freeReplyObject(r);
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
  bool ready_ = false;
};

class RedisInputTest : public ::testing::Test {
 protected:
  std::unique_ptr<input::Input> Make(const std::string& yaml) {
    auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
    EXPECT_TRUE(cfg);
    auto in = Input::NewInput(
        *cfg,
        [this](const keelson::common::Config&, keelson::common::MapStrPointer, channel::ACKCount)
            -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; },
        Context{});
    EXPECT_TRUE(in) << in.error().Text();
    return in ? std::move(*in) : nullptr;
  }
  // One poll of host on the test's thread, as the input's harvester runs it.
  base::Status Poll(const std::string& host, const std::shared_ptr<HostMark>& mark, const std::string& password = "") {
    config c;
    c.Hosts = {host};
    c.Password = password;
    auto h = Harvester::NewHarvester(c, host, harvester::Forwarder{outlet}, mark);
    EXPECT_TRUE(h);
    return (*h)->Run();
  }

  std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();
};

// The slow-log entries among events, by id.
std::map<std::int64_t, keelson::drift::Event> ById(const std::vector<keelson::drift::Event>& events) {
  std::map<std::int64_t, keelson::drift::Event> out;
  for (const auto& e : events) out.emplace(e.fields.GetValue("redis.slowlog.id")->AsInt(), e);
  return out;
}

TEST_F(RedisInputTest, EntriesArePublishedOnceAndNoneIsLost) {
  RedisServer server;
  ASSERT_TRUE(server.Ready());
  server.Run({"SET", "k", "v"});
  server.Run({"PING"});
  for (int i = 0; i < 25; ++i) server.Run({"INCR", "n"});

  auto mark = std::make_shared<HostMark>();
  for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(Poll(server.Host(), mark));
  auto events = outlet->Events();
  auto by_id = ById(events);
  EXPECT_EQ(by_id.size(), events.size()) << "an entry was published twice";

  std::vector<keelson::drift::Event> sets, pings, incrs;
  for (const auto& e : events) {
    const std::string cmd(e.fields.GetValue("redis.slowlog.cmd")->AsString());
    if (cmd == "SET") sets.push_back(e);
    if (cmd == "PING") pings.push_back(e);
    if (cmd == "INCR") incrs.push_back(e);
  }
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(*sets[0].fields.GetValue("message"), base::Value("SET k v"));
  EXPECT_EQ(*sets[0].fields.GetValue("redis.slowlog.key"), base::Value("k"));
  EXPECT_EQ(*sets[0].fields.GetValue("redis.slowlog.args"), base::Value(base::ValueList{base::Value("v")}));
  EXPECT_TRUE(sets[0].fields.GetValue("redis.slowlog.duration.us")->IfInt());
  EXPECT_TRUE(sets[0].fields.GetValue("event.created"));
  const auto now = base::NowUTC().unix_nanos;
  EXPECT_LT(std::llabs(now - sets[0].timestamp.unix_nanos), 60LL * 1'000'000'000);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(*pings[0].fields.GetValue("message"), base::Value("PING"));
  EXPECT_EQ(*pings[0].fields.GetValue("redis.slowlog.key"), base::Value(""));
  EXPECT_FALSE(pings[0].fields.GetValue("redis.slowlog.args"));
  // More than the ten a plain SLOWLOG GET returns, none reset unread.
  EXPECT_EQ(incrs.size(), 25u);
}

TEST_F(RedisInputTest, ALogOlderThanTheKeptEntryStartsAgain) {
  RedisServer first;
  ASSERT_TRUE(first.Ready());
  for (int i = 0; i < 30; ++i) first.Run({"INCR", "a"});
  auto mark = std::make_shared<HostMark>();
  ASSERT_TRUE(Poll(first.Host(), mark));
  ASSERT_TRUE(mark->last);
  // A restarted server numbers its entries from 0 again.
  RedisServer restarted;
  ASSERT_TRUE(restarted.Ready());
  restarted.Run({"SET", "after", "restart"});
  ASSERT_TRUE(Poll(restarted.Host(), mark));
  int after = 0;
  for (const auto& e : outlet->Events()) after += e.fields.GetValue("message")->AsString() == "SET after restart";
  EXPECT_EQ(after, 1);
}

TEST_F(RedisInputTest, AnEmptySlowLogYieldsNothing) {
  RedisServer server("", "-1");
  ASSERT_TRUE(server.Ready());
  server.Run({"SET", "k", "v"});
  auto mark = std::make_shared<HostMark>();
  EXPECT_TRUE(Poll(server.Host(), mark));
  EXPECT_TRUE(outlet->Events().empty());
  EXPECT_FALSE(mark->last);
}

TEST_F(RedisInputTest, AWrongPasswordLogsOneErrorPerPoll) {
  keelson::logp::Capture logs;
  RedisServer server("right");
  ASSERT_TRUE(server.Ready());
  auto in = Make("hosts: [" + server.Host() + "]\npassword: wrong\n");
  auto logged = [&] {
    int n = 0;
    for (const auto& m : logs.Messages()) n += m.starts_with("Error running input: ");
    return n;
  };
  for (int i = 1; i <= 3; ++i) {
    in->Run();
    for (int w = 0; w < 1000 && logged() < i; ++w) std::this_thread::sleep_for(5ms);
  }
  in->Stop();
  int errors = 0;
  for (const auto& m : logs.Messages()) {
    if (m.starts_with("Error running input: ")) ++errors;
    EXPECT_EQ(m.find("wrong"), std::string::npos) << "the password reached a log line: " << m;
  }
  EXPECT_EQ(errors, 3);
  EXPECT_TRUE(outlet->Events().empty());
}

TEST_F(RedisInputTest, AnUnreachableHostDoesNotHoldUpTheOthers) {
  RedisServer server;
  ASSERT_TRUE(server.Ready());
  server.Run({"SET", "x", "y"});
  std::string dead;
  {
    auto l = platform::net::Listener::Listen("127.0.0.1:0");
    dead = (*l)->Address();
  }
  auto in = Make("hosts: [" + dead + ", " + server.Host() + "]\n");
  in->Run();
  auto seen = [&] {
    for (const auto& e : outlet->Events()) {
      if (e.fields.GetValue("message")->AsString() == "SET x y") return true;
    }
    return false;
  };
  for (int w = 0; w < 2000 && !seen(); ++w) std::this_thread::sleep_for(5ms);
  in->Stop();
  EXPECT_TRUE(seen());
}

TEST_F(RedisInputTest, SettingsAreChecked) {
  for (const char* yaml : {"maxconn: 1\n", "hosts: [a:1]\nmaxconn: 0\n"}) {
    auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(Input::NewInput(
        *cfg,
        [this](const keelson::common::Config&, keelson::common::MapStrPointer, channel::ACKCount)
            -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; },
        Context{}))
        << yaml;
  }
  // The password never shows in a rendering of the section.
  auto cfg = keelson::common::NewConfigWithYAML("hosts: [a:1]\npassword: hunter2\n", "test");
  EXPECT_EQ(cfg->VerboseString().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace marram::input::redis
