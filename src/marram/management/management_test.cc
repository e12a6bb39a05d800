#include "marram/management/management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/jsontext.h"
#include "keelson/api/api.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/vars.h"
#include "keelson/paths/paths.h"
#include "tvcsdk/testing/fake_server.h"

namespace marram::management {
namespace {

namespace fs = std::filesystem;
using tvcsdk::testing::FakeServer;
using tvcsdk::testing::Reply;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RecordingList final : public keelson::common::reload::ReloadableList {
 public:
  base::Status Reload(const std::vector<keelson::common::reload::ConfigWithMeta>& configs) override {
    std::lock_guard lock(mu);
    calls.push_back(configs);
    return result;
  }
  void SetInputFactory(std::any) override {}
  void Stop() override {}
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::mutex mu;
  std::vector<std::vector<keelson::common::reload::ConfigWithMeta>> calls;
  base::Status result;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agentmgr-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    keelson::paths::Paths.Home = (dir_ / "home").string();
    keelson::paths::Paths.Config = (dir_ / "config").string();
    keelson::paths::Paths.Data = (dir_ / "data").string();
    list_ = std::make_shared<RecordingList>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Section(std::string extra = "") const {
    return "enabled: true\nkro_server_address: " + server_.Endpoint() + "\nkro_ca_paths: [" + FakeServer::CAFile() +
           "]\ntoken_list: [a, b]\nperiod: 20ms\n" + extra;
  }

  std::shared_ptr<AgentManager> Make(std::string yaml, ScriptRunner runner = {}) {
    auto cfg = keelson::common::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    AgentManager::Options opts;
    opts.tasks = list_;
    opts.run_script = runner ? runner : [this](const std::string&, const std::string& name) {
      scripts_.push_back(name);
      return base::Status{};
    };
    auto m = NewAgentManagerWith(*cfg, info_, opts);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }

  fs::path dir_;
  FakeServer server_;
  std::shared_ptr<RecordingList> list_;
  std::vector<std::string> scripts_;
  keelson::management::AgentInfo info_{"agent-1", "host1", "10.0.0.1", "1.2.3", keelson::management::SystemType::SystemLinux};
};

TEST_F(ManagerTest, RegisterSendsHeadersAndBodyInOrder) {
  auto m = Make(Section("tasks: [t1]\n"));
  server_.Script({Reply::Status(201), Reply::Status(200, R"({"command":"none"})")});
  ASSERT_TRUE(m->TryRegister());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/meta_agent/v2/register");
  std::vector<std::string> tokens;
  bool uuid_case = false;
  for (const auto& [k, v] : r.headers) {
    if (k == "Meta-Agent-Token") tokens.push_back(v);
    if (k == "Meta-Agent-Uuid") uuid_case = v == "agent-1";
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(uuid_case);
  EXPECT_EQ(r.Header("Host"), "127.0.0.1");
  EXPECT_EQ(r.Header("X-Tvc-Date").size(), 20u);
  EXPECT_EQ(r.Header("X-Tvc-Request-Id").size(), 36u);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"instanceUUID\":\"agent-1\",\"taskList\":[\"t1\"],\"hostname\":\"host1\",\"host_id\":\"host1_" +
                        keelson::paths::Paths.Home +
                        "\",\"ip\":\"10.0.0.1\",\"system_type\":0,\"agentVersion\":\"1.2.3\",\"agentType\":\"skerry\","
                        "\"update_log\":\"\"}");

  ASSERT_TRUE(m->SendHeartbeat());
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/meta_agent/v3/heartbeat/agent-1");
  EXPECT_EQ(reqs[1].Header("Host"), server_.Host());
  EXPECT_EQ(reqs[1].HeaderCount("X-Tvc-Date"), 0u);
  EXPECT_THAT(reqs[1].body, HasSubstr("{\"agentVersion\":\"1.2.3\",\"version\":0,\"taskMetrics\":null,\"sysMetric\":"));
}

TEST_F(ManagerTest, StatusRules) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Status(500, "{\"Error\":\"x\"}"), "agent manager's request get status code: 500, get error: x"},
      {Reply::Status(500, "oops"), "agent manager's request get status code: 500"},
      {Reply::Status(302, ""), "agent manager's request get status code: 302"},
      {Reply::Status(401, ""), "authorization failed in connect with KRO server"},
  };
  auto m = Make(Section());
  for (const auto& c : cases) {
    server_.Script({c.reply});
    auto r = m->TryRegister();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(ManagerTest, ConflictRunsTheRestartScript) {
  auto ok = Make(Section());
  server_.Script({Reply::Status(409)});
  EXPECT_TRUE(ok->TryRegister());
  EXPECT_EQ(scripts_, std::vector<std::string>{"restart.sh"});

  auto failing = Make(Section(), [](const std::string&, const std::string&) -> base::Status {
    return base::Unexpected(base::Error("exit status 2"));
  });
  server_.Script({Reply::Status(409)});
  auto r = failing->TryRegister();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reset uuid failed: exit status 2");
}

TEST_F(ManagerTest, UnauthorizedHeartbeatMeansRegisterAgainAndVersionZero) {
  auto m = Make(Section());
  auto heartbeats = std::make_shared<std::atomic<int>>(0);
  server_.SetHandler([heartbeats](const tvcsdk::testing::Received& r) {
    if (r.path.find("heartbeat") == std::string::npos) return Reply::Status(200);
    const int n = ++*heartbeats;
    if (n == 1) {
      return Reply::Status(200, R"({"Agent_Config_Version":4,"COMMAND":"reload_config","task_configs":[]})");
    }
    if (n == 2) return Reply::Status(401);
    return Reply::Status(200, R"({"command":"none"})");
  });
  m->Start();
  for (int i = 0; i < 500; ++i) {
    std::size_t registers = 0;
    for (const auto& r : server_.Requests()) registers += r.path.find("register") != std::string::npos;
    if (registers >= 2 && server_.Requests().back().path.find("heartbeat") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m->Stop();
  auto reqs = server_.Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_THAT(reqs[0].path, HasSubstr("register"));
  EXPECT_THAT(reqs[1].body, HasSubstr("\"version\":0"));
  EXPECT_THAT(reqs[2].body, HasSubstr("\"version\":4"));  // answered 401
  EXPECT_THAT(reqs[3].path, HasSubstr("register"));
  EXPECT_THAT(reqs[4].body, HasSubstr("\"version\":0"));
}

TEST_F(ManagerTest, ReloadConfigAppliesTasksAndWritesBothFiles) {
  auto m = Make(Section());
  HeartbeatReply reply;
  auto decoded = DecodeHeartbeatReply(R"({"agent_config_version":7,"command":"reload_config",
      "task_configs":[{"task_id":"t1","input":{"type":"log","paths":["/tmp/x.log"]},"output":{"file":{"path":"/tmp/o"}}}],
      "session_tokens":[{"task_id":"t1","access_key":"ak","secret_access_key":"sk","session_token":"st","kro_token":"kt"}]})");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_FALSE(m->HandleHeartbeatResponse(*decoded));
  ASSERT_EQ(list_->Calls(), 1u);
  ASSERT_EQ(list_->calls[0].size(), 1u);
  EXPECT_EQ(list_->calls[0][0].TaskID, "t1");
  EXPECT_EQ(m->ConfigVersion(), 7u);
  EXPECT_EQ(keelson::outputs::outil::GetUserToken("t1"), "");  // not installed in this binary
  EXPECT_EQ(ProcessKroTokens()->Lookup("t1"), "kt");

  const std::string snap = keelson::paths::Paths.Config + "/config_snapshot.yml";
  EXPECT_EQ(ReadFile(snap),
            "tasks:\n- task_id: t1\n  input:\n    paths:\n      - /tmp/x.log\n    type: log\n  output:\n    file:\n"
            "      path: /tmp/o\n");
  EXPECT_EQ(Mode(snap), 0600u);
  // An independent YAML reader gets the reply's tasks back.
  const std::string cmd = "/usr/bin/python3 -c 'import sys,yaml,json; print(json.dumps(yaml.safe_load(open(sys.argv[1])), "
                          "sort_keys=True))' " + snap;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n),
            "{\"tasks\": [{\"input\": {\"paths\": [\"/tmp/x.log\"], \"type\": \"log\"}, \"output\": {\"file\": "
            "{\"path\": \"/tmp/o\"}}, \"task_id\": \"t1\"}]}\n");
  EXPECT_EQ(Mode(keelson::paths::Paths.Config), 0700u);
  EXPECT_EQ(ReadFile(keelson::paths::Paths.Config + "/.config_version"), "7");
  EXPECT_EQ(ReadFile(keelson::paths::Paths.Config + "/t1/session_token"), "ak\nsk\nst\n");
  EXPECT_THAT(m->HeartbeatBody(), HasSubstr("\"version\":7,\"taskMetrics\":[{\"taskID\":\"t1\",\"bytesWritten\":0,"
                                            "\"openFiles\":0,\"error\":\"No errors\",\"AgentStartTime\":"
                                            "\"0001-01-01T00:00:00Z\"}]"));
}

TEST_F(ManagerTest, SnapshotCacheLoadsWhatItSaved) {
  const std::string snap = keelson::paths::Paths.Config + "/config_snapshot.yml";
  Cache empty;
  EXPECT_FALSE(empty.HasConfig());
  // No file yet: no failure, the snapshot stays as it was.
  Cache kept;
  kept.Tasks = {{"t0", base::Value::Map(), base::Value::Map()}};
  ASSERT_TRUE(kept.Load());
  EXPECT_TRUE(kept.HasConfig());
  EXPECT_EQ(kept.Tasks.size(), 1u);

  // What a reply gives, through the file and back unchanged.
  auto reply = DecodeHeartbeatReply(R"({"command":"reload_config","task_configs":[
      {"task_id":"t1","input":{"type":"log","paths":["/tmp/x.log"],"n":-3,"p":5,"l":[7,-7],
        "big":18446744073709551615,"f":1.5,"e":1e6,"on":true,"texts":["123","true","yes","null","~","","${VAR}","a: b","- x","héllo","a\nb","#c"],
        "none":[],"empty":{},"nested":[{"k":[1,{"z":null}]}]},
       "output":{"kro":{"password":"p,w: [x]"}}},
      {"task_id":"t2","input":{},"output":{}}]})");
  ASSERT_TRUE(reply) << reply.error().Text();
  Cache saved;
  saved.Tasks = reply->TaskConfigs;
  ASSERT_TRUE(saved.Save());
  EXPECT_EQ(Mode(snap), 0600u);
  Cache loaded;
  auto loadedOK = loaded.Load();
  ASSERT_TRUE(loadedOK) << loadedOK.error().Text() << "\n" << ReadFile(snap);
  ASSERT_EQ(loaded.Tasks.size(), 2u);
  // The configuration library unpacks an empty map or list as none.
  for (base::Value* v : {&saved.Tasks[0].Input.AsMap()["empty"], &saved.Tasks[0].Input.AsMap()["none"],
                         &saved.Tasks[1].Input, &saved.Tasks[1].Output}) {
    *v = base::Value();
  }
  // ... and a positive integer as unsigned: compared as JSON.
  auto json = [](const base::Value& v) { return base::ToJSON(v).value_or("<not JSON>"); };
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded.Tasks[i].TaskID, saved.Tasks[i].TaskID);
    EXPECT_EQ(json(loaded.Tasks[i].Input), json(saved.Tasks[i].Input));
    EXPECT_EQ(json(loaded.Tasks[i].Output), json(saved.Tasks[i].Output));
  }
  EXPECT_TRUE(loaded.HasConfig());

  struct Case {
    const char* name;
    const char* content;  // null: a directory in the file's place
    std::size_t tasks;    // after Load, from one task before
    const char* err;
  } cases[] = {
      {"an empty list", "tasks: []\n", 0, nullptr},
      {"a task without configurations", "tasks:\n- task_id: t9\n", 1, nullptr},
      {"not YAML", "tasks: [\n", 1, "config_snapshot.yml"},
      {"tasks not a list", "tasks: 5\n", 1, "tasks"},
      {"not readable", nullptr, 1, "config_snapshot.yml"},
  };
  for (const auto& c : cases) {
    fs::remove_all(snap);
    if (c.content) {
      std::ofstream(snap) << c.content;
      fs::permissions(snap, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      fs::create_directories(snap);
    }
    Cache cache;
    cache.Tasks = {{"before", base::Value::Map(), base::Value::Map()}};
    auto st = cache.Load();
    if (c.err) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Text(), HasSubstr(c.err)) << c.name;
      ASSERT_EQ(cache.Tasks.size(), 1u) << c.name;
      EXPECT_EQ(cache.Tasks[0].TaskID, "before") << c.name;
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(cache.Tasks.size(), c.tasks) << c.name;
      EXPECT_EQ(cache.HasConfig(), c.tasks > 0) << c.name;
    }
  }
}

TEST_F(ManagerTest, ReloadRefusalsLeaveVersionAndTasks) {
  keelson::logp::Capture logs;
  auto m = Make(Section());
  HeartbeatReply bad;
  bad.Command = "reload_config";
  bad.ConfigVersion = 3;
  bad.TaskConfigs = {{"ok", base::Value::Map(), base::Value::Map()}, {"../x", base::Value::Map(), base::Value::Map()}};
  m->HandleHeartbeatResponse(bad);
  EXPECT_EQ(list_->Calls(), 0u);
  EXPECT_EQ(m->ConfigVersion(), 0u);
  EXPECT_TRUE(m->TaskIDs().empty());

  list_->result = base::Unexpected(base::Error("boom"));
  bad.TaskConfigs.pop_back();
  m->HandleHeartbeatResponse(bad);
  EXPECT_EQ(list_->Calls(), 1u);
  EXPECT_EQ(m->ConfigVersion(), 0u);
  EXPECT_EQ(m->TaskIDs().size(), 1u);  // applied once Reload was called
  EXPECT_FALSE(fs::exists(keelson::paths::Paths.Config + "/config_snapshot.yml"));

  HeartbeatReply unknown;
  unknown.Command = "x";
  m->HandleHeartbeatResponse(unknown);
  EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("Reload configs error: invalid task ID \"../x\"")));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Reload configs error: boom"));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Unsupported command: x"));
}

TEST_F(ManagerTest, StopDuringADelayedReplyReturnsAtOnceAndDropsIt) {
  auto m = Make(Section());
  server_.Script({Reply::Status(200),
                  Reply::Status(200, R"({"command":"reload_config","agent_config_version":9,"task_configs":[]})")
                      .Delay(std::chrono::milliseconds(3000))});
  m->Start();
  for (int i = 0; i < 300 && server_.Requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_.Requests().size(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  m->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(list_->Calls(), 0u);
  EXPECT_EQ(m->ConfigVersion(), 0u);
}

TEST_F(ManagerTest, SettingsAndCAFailures) {
  auto bad = keelson::common::NewConfigFrom(std::string("enabled: true\nperiod: soon\n"));
  ASSERT_TRUE(bad);
  auto m = NewAgentManagerWith(*bad, info_, {});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), ::testing::StartsWith("parsing central management settings: "));

  auto missing = keelson::common::NewConfigFrom(std::string("enabled: true\nkro_ca_paths: [") + dir_.string() + "/none.pem]\n");
  ASSERT_TRUE(missing);
  m = NewAgentManagerWith(*missing, info_, {});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), HasSubstr("none.pem"));

  // A name that only begins like a loopback address is another host.
  for (const char* host : {"example.com", "127.0.0.1.example.com"}) {
    auto plain = keelson::common::NewConfigFrom(std::string("enabled: true\nkro_ca_paths: []\nkro_ca_path: ") +
                                                FakeServer::CAFile() + "\nkro_server_address: http://" + host + "\n");
    ASSERT_TRUE(plain);
    m = NewAgentManagerWith(*plain, info_, {});
    ASSERT_FALSE(m) << host;
    EXPECT_THAT(m.error().Text(), HasSubstr("plain http is allowed only for a loopback host"));
  }

  auto off = NewAgentManagerWith(keelson::common::Config(), info_, {});
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->Enabled());
  (*off)->Start();
  (*off)->Stop();
}

TEST_F(ManagerTest, WithoutTasksTheListIsNull) {
  auto m = Make("enabled: true\nkro_server_address: " + server_.Endpoint() + "\nkro_ca_paths: [" +
                FakeServer::CAFile() + "]\n");
  ASSERT_TRUE(m->TryRegister());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("\"taskList\":null"));
}

TEST(RedactReply, MasksWhatConfigurationsMask) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"token keys in any case", R"({"Session_Token" : "abc\"d","access_key":"ak","KRO_TOKEN":"k","kafka_client_key":"q"})",
       R"({"Session_Token" : "xxxxx","access_key":"xxxxx","KRO_TOKEN":"xxxxx","kafka_client_key":"xxxxx"})"},
      {"a task's settings at any depth",
       R"({"task_configs":[{"task_id":"t","output":{"sorvex":{"hosts":["h1","h2"],"password":"pw","api_key":"k",)"
       R"("ssl":{"certificate":"/c.pem"},"bulk_max_size":50,"enabled":true}}}]})",
       R"({"task_configs":[{"task_id":"t","output":{"sorvex":{"hosts":["xxxxx","xxxxx"],"password":"xxxxx","api_key":"xxxxx",)"
       R"("ssl":{"certificate":"/c.pem"},"bulk_max_size":50,"enabled":true}}}]})"},
      {"every text under a secret key, numbers kept", R"({"credentials":{"user":"u","n":3,"l":[null,"v"]},"b":"c"})",
       R"({"credentials":{"user":"xxxxx","n":3,"l":[null,"xxxxx"]},"b":"c"})"},
      {"a key spelt with escapes", R"({"pass\u0077ord":"pw"})", R"({"pass\u0077ord":"xxxxx"})"},
      {"a bare word where a text belongs", R"({"password": hunter2, "port": -1.5e3})",
       R"({"password": xxxxx, "port": -1.5e3})"},
      {"a cut-off text", R"({"token":"abc)", R"({"token":"xxxxx")"},
      {"unbalanced closers", R"(]]{"a":"b"},"secret":"s")", R"(]]{"a":"b"},"secret":"xxxxx")"},
      {"not JSON at all", "<html>bad gateway</html>", "<html>bad gateway</html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactReply(c.in), c.want) << c.name;
}

TEST(RedactReply, ShowsABoundedPrefix) {
  std::string body = R"({"command":"none","pad":")" + std::string(3 * kShownReply, 'a') + R"(","password":"pw"})";
  const std::string shown = RedactReply(body);
  EXPECT_LE(shown.size(), kShownReply + 40);
  EXPECT_THAT(shown, StartsWith(R"({"command":"none","pad":"aaa)"));
  EXPECT_THAT(shown, EndsWith(base::Sprintf("... (%d bytes in all)", body.size())));
  EXPECT_EQ(RedactReply(body.substr(0, 40)), body.substr(0, 40));
}

TEST(DecodeHeartbeatReply, AMalformedAnswerIsNotEchoed) {
  auto r = DecodeHeartbeatReply(R"({"task_configs":[{"output":{"password":"hunter2)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: Incomplete JSON input at byte 47");
}

// The reply is read as a record decoder reads one: members land on fields
// without regard to case (an exact name first), the last of several wins,
// and the first failure in field order is the answer's.
TEST(DecodeHeartbeatReply, MembersLandAsARecordDecoderPutsThem) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: decoded
    std::function<void(const HeartbeatReply&)> check = nullptr;
  };
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<Case> cases = {
      {"null", "null", "", [](const HeartbeatReply& r) { EXPECT_EQ(r.Command, ""); }},
      {"names in any case, the exact one first",
       R"({"COMMAND":"a","command":"b","Command":"c","Agent_Config_Version":18446744073709551615})", "",
       [](const HeartbeatReply& r) {
         EXPECT_EQ(r.Command, "c");
         EXPECT_EQ(r.ConfigVersion, 18446744073709551615u);
       }},
      {"a later null resets", R"({"command":"a","command":null,"agent_config_version":3,"agent_config_version":null})",
       "",
       [](const HeartbeatReply& r) {
         EXPECT_EQ(r.Command, "");
         EXPECT_EQ(r.ConfigVersion, 0u);
       }},
      {"a later member mends an earlier one", R"({"command":5,"command":"x","task_configs":3,"task_configs":[]})", "",
       [](const HeartbeatReply& r) { EXPECT_EQ(r.Command, "x"); }},
      {"unknown members of any shape", R"({"extra":{"a":[1,{"b":[]}],"c":"d"},"command":"none","more":[[["x"]]]})",
       "", [](const HeartbeatReply& r) { EXPECT_EQ(r.Command, "none"); }},
      {"tasks and their settings",
       R"({"task_configs":[null,{"TASK_ID":"t","input":{"n":-1,"u":18446744073709551615,"f":1.5,"l":[true,null,"s"],)"
       R"("m":{"k":"v","k":"w"}},"output":null,"input":{"n":2}}]})",
       "",
       [](const HeartbeatReply& r) {
         ASSERT_EQ(r.TaskConfigs.size(), 2u);
         EXPECT_EQ(r.TaskConfigs[0].TaskID, "");
         EXPECT_TRUE(r.TaskConfigs[0].Input.IsNull());
         EXPECT_EQ(r.TaskConfigs[1].TaskID, "t");
         EXPECT_EQ(base::Sprintf("%v", r.TaskConfigs[1].Input), "map[n:2]");
         EXPECT_TRUE(r.TaskConfigs[1].Output.IsNull());
       }},
      {"values keep their kinds",
       R"({"task_configs":[{"input":{"n":-1,"u":18446744073709551615,"i":7,"f":1.5,"l":[true,null,"s"],"m":{"k":"v","k":"w"}}}]})",
       "",
       [](const HeartbeatReply& r) {
         const base::Value& in = r.TaskConfigs.at(0).Input;
         EXPECT_EQ(*in.AsMap().at("n").IfInt(), -1);
         EXPECT_EQ(*in.AsMap().at("u").IfUint(), 18446744073709551615u);
         EXPECT_EQ(*in.AsMap().at("i").IfInt(), 7);
         EXPECT_EQ(*in.AsMap().at("f").IfFloat(), 1.5);
         EXPECT_EQ(base::Sprintf("%v", in.AsMap().at("l")), "[true <nil> s]");
         EXPECT_EQ(base::Sprintf("%v", in.AsMap().at("m")), "map[k:w]");
       }},
      {"tokens", R"({"session_tokens":[{"task_id":"t","Access_Key":"ak","kro_token":"k","other":{"x":1}}]})", "",
       [](const HeartbeatReply& r) {
         ASSERT_EQ(r.SessionTokens.size(), 1u);
         EXPECT_EQ(r.SessionTokens[0].AccessKey, "ak");
         EXPECT_EQ(r.SessionTokens[0].KROToken, "k");
       }},
      {"a whole answer of another type", R"("text")", "json: cannot read string into the heartbeat reply"},
      {"a list answer", R"([1])", "json: cannot read array into the heartbeat reply"},
      {"a negative version", R"({"agent_config_version":-1})",
       "json: cannot read number into field agent_config_version of type uint64"},
      {"a float version", R"({"agent_config_version":1.0})",
       "json: cannot read number into field agent_config_version of type uint64"},
      {"a command object", R"({"command":{"a":1}})", "json: cannot read object into field command of type string"},
      {"fields fail in their order", R"({"task_configs":{},"command":true})",
       "json: cannot read boolean into field command of type string"},
      {"a list of another type", R"({"session_tokens":"x"})", "json: cannot read string into field session_tokens"},
      {"an entry of another type", R"({"task_configs":[{"task_id":"a"},7]})",
       "json: cannot read number into an entry of field task_configs"},
      {"settings of another type", R"({"task_configs":[{"input":[1],"task_id":3}]})",
       "json: cannot read number into field task_id of type string"},
      {"the first entry's failure", R"({"kafka_certs":[{"kafka_ca_pem":"Y2E"},{"task_id":1}]})",
       "illegal base64 data in field kafka_ca_pem"},
      {"nesting", R"({"extra":)" + deep + "}", "json: nesting exceeds 512 levels"},
      {"syntax", R"({"command":"none",})", "json: unexpected '}' at byte 18"},
      {"trailing bytes", R"({"command":"none"} x)", "json: unknown character at byte 19"},
      {"texts are UTF-8", "{\"command\":\"a\xff\"}", "json: invalid string: ill-formed UTF-8 byte"},
      {"escapes", R"({"command":"a\"b\u00e9\n"})", "",
       [](const HeartbeatReply& r) { EXPECT_EQ(r.Command, "a\"b\xc3\xa9\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DecodeHeartbeatReply(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
  }
  // A bad number is named by its text, cut short.
  auto r = DecodeHeartbeatReply(R"({"x":)" + std::string(100000, '9') + "}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("json: number overflow parsing '999"));
  EXPECT_THAT(r.error().Text(), ::testing::EndsWith("... at byte 5"));
  EXPECT_LT(r.error().Text().size(), 300u);
}

TEST(DecodeHeartbeatReply, KafkaCertsAreBase64) {
  auto r = DecodeHeartbeatReply(R"({"KAFKA_CERTS":[{"task_id":"t","kafka_ca_pem":"Y2E=","kafka_client_key":"a2V5"}]})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->KafkaCerts.size(), 1u);
  EXPECT_EQ(r->KafkaCerts[0].KafkaCaPem, "ca");
  EXPECT_EQ(r->KafkaCerts[0].KafkaClientKey, "key");
  EXPECT_FALSE(DecodeHeartbeatReply(R"({"kafka_certs":[{"kafka_ca_pem":"Y2E"}]})"));
}

// ---- scripts ----

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("agentmgr-sh-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "bin");
  }
  void TearDown() override { fs::remove_all(home_); }
  void Write(const std::string& name, const std::string& text, fs::perms perms = fs::perms(0700)) {
    std::ofstream(home_ / "bin" / name) << text;
    fs::permissions(home_ / "bin" / name, perms);
  }
  fs::path home_;
};

TEST_F(ScriptTest, RunsInHomeAndReportsFailures) {
  Write("restart.sh", "pwd > out.txt\nexit 0\n");
  ASSERT_TRUE(RunHomeScript(home_.string(), "restart.sh"));
  EXPECT_EQ(ReadFile((home_ / "out.txt").string()), home_.string() + "\n");

  Write("update.sh", "exit 3\n");
  auto r = RunHomeScript(home_.string(), "update.sh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 3");

  Write("open.sh", "exit 0\n", fs::perms(0720));
  r = RunHomeScript(home_.string(), "open.sh");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("writable by group or others"));
}

TEST_F(ScriptTest, TheGroupIsKilledAtTheLimit) {
  Write("slow.sh", "sleep 30 &\necho $! > child.pid\nwait\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = RunHomeScript(home_.string(), "slow.sh", std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("killed after the time limit"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const int child = std::stoi(ReadFile((home_ / "child.pid").string()));
  // The script's own child went with the group (gone, or a zombie nobody
  // has reaped yet).
  auto alive = [&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
}

// ---- tokens ----

class TokenTest : public ManagerTest {};

TEST_F(TokenTest, StoresTokensAndServesEachRequesterItsOwn) {
  TokenStore store;
  std::optional<SessionToken> got_a, got_b;
  std::jthread a([&](std::stop_token st) { got_a = RequestSessionToken("A", st).value_or(std::nullopt); });
  std::jthread b([&](std::stop_token st) { got_b = RequestSessionToken("B", st).value_or(std::nullopt); });
  for (int i = 0; i < 200 && SessionTokenReqCh().Len() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(SessionTokenReqCh().Len(), 2u);

  auto st = store.UpdateSessionToken({{"A", "ak-a", "sk-a", "st-a", ""},
                                      {"B", "ak-b", "sk-b", "st-b", ""},
                                      {"C", "", "sk", "st", ""},
                                      {"../x", "ak", "sk", "st", ""}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("\"../x\""));
  a.join();
  b.join();
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->AccessKey, "ak-a");
  EXPECT_EQ(got_b->SessionToken, "st-b");
  const std::string cfg = keelson::paths::Paths.Config;
  EXPECT_EQ(ReadFile(cfg + "/A/session_token"), "ak-a\nsk-a\nst-a\n");
  EXPECT_EQ(Mode(cfg + "/A/session_token"), 0600u);
  EXPECT_EQ(Mode(cfg + "/A"), 0700u);
  EXPECT_FALSE(fs::exists(cfg + "/C"));
  EXPECT_FALSE(fs::exists(cfg + "/A/session_token.old"));
  auto read = GetSessionToken("B");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->SecretAccessKey, "sk-b");
  EXPECT_TRUE(store.NeedRenewal(std::chrono::nanoseconds(-1)));
  EXPECT_FALSE(store.NeedRenewal(std::chrono::hours(20)));

  // Nothing stored switches renewal off; a stopped requester is skipped.
  std::jthread c([&](std::stop_token s) { (void)RequestSessionToken("A", s); });
  for (int i = 0; i < 200 && SessionTokenReqCh().Len() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store.UpdateSessionToken({{"A", "", "", "", ""}}));
  EXPECT_FALSE(store.NeedRenewal(std::chrono::nanoseconds(-1)));
  c.request_stop();
  c.join();
  ASSERT_TRUE(store.UpdateSessionToken({{"A", "ak", "sk", "st", ""}}));
}

TEST_F(TokenTest, KafkaCerts) {
  TokenStore store;
  ASSERT_TRUE(store.UpdateKafkaCerts({{"only", "", "client", ""}, {"k", "ca", "", "key"}}));
  const std::string cfg = keelson::paths::Paths.Config;
  EXPECT_FALSE(fs::exists(cfg + "/only"));
  auto p = GetKafkaCertPath("k");
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadFile(p->ca), "ca");
  EXPECT_EQ(ReadFile(p->client_key), "key");
  EXPECT_FALSE(fs::exists(p->client_cert));
  EXPECT_EQ(Mode(p->client_key), 0600u);
  EXPECT_FALSE(GetKafkaCertPath("../k"));
}

// ---- heartbeat figures ----

TEST(MetricsReader, ByteDeltasErrorsAndCPU) {
  auto keelson_reg = keelson::monitoring::Default().GetOrNewRegistry("keelson");
  auto out = keelson_reg->GetOrNewRegistry("output")->GetOrNewRegistry("m1");
  auto bytes = keelson::monitoring::NewInt(out.get(), "write.bytes");
  auto inputs = keelson_reg->GetOrNewRegistry("inputErrs")->GetOrNewRegistry("m1");
  auto texts = std::make_shared<keelson::monitoring::ErrorTexts>();
  keelson::monitoring::NewFunc(
      inputs.get(), "errors", [texts](keelson::monitoring::Mode m, keelson::monitoring::Visitor& v) { texts->Report(m, v); },
      {keelson::monitoring::Report});

  MetricsReader r;
  bytes->Set(100);
  texts->Record("a");
  (void)keelson::api::Handle("/stats", false);  // a Full read leaves the texts
  auto m = r.GetTaskMetrics({"m1", "absent"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].BytesWritten, 100u);
  EXPECT_EQ(m[0].ErrorMessage, "a;");
  EXPECT_EQ(m[1].ErrorMessage, "No errors");
  bytes->Set(130);
  m = r.GetTaskMetrics({"m1"});
  EXPECT_EQ(m[0].BytesWritten, 30u);
  EXPECT_EQ(m[0].ErrorMessage, "No errors");
  bytes->Set(20);  // restarted
  EXPECT_EQ(r.GetTaskMetrics({"m1"})[0].BytesWritten, 20u);
  r.Retain({});
  EXPECT_EQ(r.GetTaskMetrics({"m1"})[0].BytesWritten, 20u);

  EXPECT_EQ(r.GetSysMetric().Total, 0);
  // The registry counts in cores; the heartbeat sends fractions of the host.
  namespace mon = keelson::monitoring;
  double total = 6, process = 1.5;
  auto cpu = mon::Default().GetOrNewRegistry("cpu");
  mon::NewFunc(cpu.get(), "total", [&](mon::Mode, mon::Visitor& v) { v.OnFloat(total); });
  mon::NewFunc(cpu.get(), "process", [&](mon::Mode, mon::Visitor& v) { v.OnFloat(process); });
  auto system_cpu = mon::Default().GetOrNewRegistry("system")->GetOrNewRegistry("cpu");
  mon::NewFunc(system_cpu.get(), "cores", [](mon::Mode, mon::Visitor& v) { v.OnInt(8); });
  SystemMetric s = r.GetSysMetric();
  EXPECT_EQ(s.Total, 0.75);
  EXPECT_EQ(s.Process, 0.1875);
  total = 1;
  process = 1.5;  // more than the host: not believed
  keelson::logp::Capture logs;
  s = r.GetSysMetric();
  EXPECT_EQ(s.Total, 0.125);
  EXPECT_EQ(s.Process, -1);
  EXPECT_THAT(logs.Messages(), ::testing::Contains("get process cpu percentage: 0.187500 , total cpu percentage: 0.125000"));
  process = -1;  // not measured
  EXPECT_EQ(r.GetSysMetric().Process, -1);
  mon::Default().Remove("cpu");
  mon::Default().GetOrNewRegistry("system")->Remove("cpu");
}

}  // namespace
}  // namespace marram::management
