/*
 * Tests the runtime client, the watcher and the pod informer, mostly against in-process fakes,
 * with a Python peer and a containerd process to check the wire format. Client tests put a socket
 * below a temporary directory that plays the host root, and NewCRIClient finds it through its
 * table. Watcher tests call SyncOnce by hand, with a settable clock, a map-backed informer and a
 * recorder, so that a pass yields a known set of events. Informer tests talk to a fake API server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "keelson/common/config.h"
#include "keelson/common/cri/client.h"
#include "keelson/common/cri/pod_informer.h"
#include "keelson/common/cri/testing/fake_runtime.h"
#include "keelson/common/cri/watcher.h"
#include "keelson/common/kubernetes/testing/fake_apiserver.h"
#include "keelson/logp/capture.h"

namespace keelson::common::cri {
namespace {

// The test's temporary directories go with the process.
struct TempCleanup : ::testing::Environment {
  // Removes the per-process parent of all TempRoot directories after the last test. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / (std::string("skerry_cri_") + std::to_string(::getpid())), ec);
  }
};
// The initializer registers the environment before main runs the tests; googletest takes ownership
// of the object, so it is not deleted here.
[[maybe_unused]] auto* const kTempCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

using namespace std::chrono_literals;
using testing::FakeContainer;
using testing::FakeRuntime;
using testing::PodLabels;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Gives an empty directory on every call: a second call with the same name wipes what the first
// one held, so names must differ between directories in use together. The process id keeps
// parallel test runs apart.
std::filesystem::path TempRoot(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("skerry_cri_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// Goes from YAML to config tree to conditions::Config to a compiled condition. The checks are
// EXPECT because ASSERT works only in functions returning void.
conditions::ConditionPtr Condition(std::string_view yaml) {
  auto cfg = common::NewConfigFrom(yaml);
  EXPECT_TRUE(cfg);
  conditions::Config c;
  EXPECT_TRUE(cfg->Unpack(&c));
  auto cond = conditions::NewCondition(&c);
  EXPECT_TRUE(cond);
  return *cond;
}

// Sets a variable for one scope, or removes it when value is null. The destructor unsets it and
// does not bring back an earlier value. Only the pointer to the name is kept, so the name must
// outlive the object, as a string literal does.
class EnvVarScope {
 public:
  EnvVarScope(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVarScope() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ClientTest, SocketTableOrder) {
  // The trailing slash checks that the root is trimmed; otherwise the paths would hold "/h//var".
  auto t = DefaultUnixAddrs("/h/");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].path, "/h/var/run/dockershim.sock");
  // Each kind has two entries, /var/run before /run, so index 3 is the second containerd path.
  EXPECT_EQ(t[3].path, "/h/run/containerd/containerd.sock");
  EXPECT_EQ(t[3].kind, "containerd");
  EXPECT_EQ(t[5].path, "/h/run/crio/crio.sock");
  EXPECT_EQ(DefaultUnixAddrs()[0].path, "/skerry_host/var/run/dockershim.sock");
}

TEST(ClientTest, ConnectsToTheSocketThatIsThere) {
  const auto root = TempRoot("one");
  // This is entry 3 of the table, so three missing paths are passed over before it.
  FakeRuntime runtime((root / "run/containerd/containerd.sock").string());
  std::string hooked;
  OnCriKind([&](const std::string& k) { hooked = k; });
  logp::Capture logs;
  const auto t0 = std::chrono::steady_clock::now();
  // The dial time-out stays at its default of 10 s, so waiting on even one missing path would
  // break the 3 s limit below.
  auto c = NewCRIClient({.root = root.string()});
  ASSERT_TRUE(c) << c.error().Text();
  // The missing sockets before it cost nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(CriKind(), "containerd");
  EXPECT_EQ(hooked, "containerd");
  EXPECT_THAT(logs.Messages(), Contains("connected to " + (root / "run/containerd/containerd.sock").string()));
  // The hook captures a local by reference, so it has to go before that local does.
  OnCriKind(nullptr);
  // With dockershim present too, the table's order decides every time.
  FakeRuntime shim((root / "run/dockershim.sock").string());
  // run/dockershim.sock is entry 1 and the containerd socket entry 3, so docker wins although both
  // accept connections.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(NewCRIClient({.root = root.string()}));
    EXPECT_EQ(CriKind(), "docker");
  }
}

TEST(ClientTest, NoSocket) {
  const auto root = TempRoot("none");
  // A socket file nobody listens on waits out the dial time-out.
  std::filesystem::create_directories(root / "var/run/crio");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto stale = (root / "var/run/crio/crio.sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  // bind creates the socket file, and closing the descriptor without listen leaves it behind: stat
  // succeeds but connecting is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const auto t0 = std::chrono::steady_clock::now();
  // The short time-out applies to the one stale file; the other five entries fail on stat at once.
  auto c = NewCRIClient({.root = root.string(), .timeout = 200ms});
  ASSERT_FALSE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The stale socket is entry 4, but the missing run/crio/crio.sock is entry 5 and its failure
  // replaces the earlier one, so the message names that path.
  EXPECT_THAT(c.error().Text(),
              HasSubstr("connect to '" + (root / "run/crio/crio.sock").string() +
                        "', make sure you are running as root and the endpoint has been started: "));
}

TEST(ClientTest, CallsAndFailures) {
  const auto root = TempRoot("calls");
  FakeRuntime runtime((root / "var/run/containerd/containerd.sock").string());
  runtime.Put({"c1", "nginx:1", pb::CONTAINER_RUNNING, 42, PodLabels("u1", "web"), {{"/data", "/srv/1"}}, "/logs/1"});
  auto c = *NewCRIClient({.root = root.string()});
  // Deadlines are points in time, not durations, so each call needs a fresh one.
  auto deadline = [] { return std::chrono::system_clock::now() + 5s; };
  auto list = c->ListContainers({}, deadline(), {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->containers_size(), 1);
  EXPECT_EQ(list->containers(0).image().image(), "nginx:1");
  EXPECT_EQ(list->containers(0).created_at(), 42);
  pb::ContainerStatusRequest req;
  req.set_container_id("c1");
  auto st = c->ContainerStatus(req, deadline(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status().log_path(), "/logs/1");
  EXPECT_EQ(st->status().mounts(0).host_path(), "/srv/1");
  // An unknown id must come back as gRPC's NOT_FOUND, which is code 5.
  req.set_container_id("nope");
  auto missing = c->ContainerStatus(req, deadline(), {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("code = 5"));
  // Code 14 is gRPC's UNAVAILABLE; the fake returns it for list calls until it is set back to 0.
  runtime.FailList(14);
  EXPECT_THAT(c->ListContainers({}, deadline(), {}).error().Text(), HasSubstr("code = 14"));
  // A call in flight ends when its stop token rises.
  runtime.FailList(0);
  // The reply is held for 10 s and the call's own deadline is 5 s away, so only the stop request
  // after 50 ms can end the call inside the 3 s limit.
  runtime.DelayList(10s);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->ListContainers({}, deadline(), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  canceller.join();
  runtime.DelayList(0ms);
  c->Close();
  // Close has dropped the stub, so this fails before any RPC is made, though the runtime is
  // answering again.
  EXPECT_FALSE(c->ListContainers({}, deadline(), {}));
}

// Works in two ways. Without keep it reads the peer's output to the end, expects exit status 0 and
// returns the text. With keep it returns at once with an empty string and hands over a pipe to the
// peer's standard input; the caller must pclose it, which closes that input and waits for the peer
// to exit.
std::string RunPython(const std::string& args, FILE** keep = nullptr) {
  const std::string cmd =
      std::string("PYTHONPATH=") + CRI_PYTHON_STUBS + " /usr/bin/python3 " + CRI_PEER_PY + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), keep ? "w" : "r");
  if (keep) {
    *keep = p;
    return {};
  }
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The output includes stderr, so a Python traceback shows up in the failure message.
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

// The wire format checked against the Python gRPC stack both ways.
TEST(PeerTest, PythonClientAgainstTheStandIn) {
  const auto root = TempRoot("pyclient");
  FakeRuntime runtime((root / "cri.sock").string());
  // The creation time is above 2^53, so any detour through a double would lose its last digits and
  // the comparison below would fail.
  runtime.Put({"c1", "nginx:1", pb::CONTAINER_EXITED, 1700000000123456789, PodLabels("u1", "web", "p", "ns"),
               {{"/data", "/srv/1"}}, "/logs/1"});
  auto out = RunPython("client " + (root / "cri.sock").string());
  // The 2 after the image is CONTAINER_EXITED as its enum number, and the labels are expected in
  // key order.
  EXPECT_THAT(out, HasSubstr("container c1 nginx:1 2 1700000000123456789 io.kubernetes.container.name=web,"
                             "io.kubernetes.pod.name=p,io.kubernetes.pod.namespace=ns,io.kubernetes.pod.uid=u1 "
                             "/data=/srv/1 /logs/1"));
}

TEST(PeerTest, OurClientAgainstPython) {
  const auto root = TempRoot("pyserver");
  const auto sock = root / "run/containerd/containerd.sock";
  std::filesystem::create_directories(sock.parent_path());
  FILE* peer = nullptr;
  RunPython("server " + sock.string(), &peer);
  ASSERT_NE(peer, nullptr);
  // Waits up to 5 s (500 times 10 ms) for the socket file, because NewCRIClient fails at once on a
  // path that does not exist yet.
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  auto c = NewCRIClient({.root = root.string()});
  ASSERT_TRUE(c) << c.error().Text();
  auto list = (*c)->ListContainers({}, std::chrono::system_clock::now() + 10s, {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->containers_size(), 1);
  EXPECT_EQ(list->containers(0).state(), pb::CONTAINER_RUNNING);
  // The label map must survive the trip from the Python server, not only the scalar fields.
  EXPECT_EQ(list->containers(0).labels().at("io.kubernetes.pod.uid"), "u-py");
  pb::ContainerStatusRequest req;
  req.set_container_id("py-1");
  auto st = (*c)->ContainerStatus(req, std::chrono::system_clock::now() + 10s, {});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->status().log_path(), "/var/log/pods/py/app/0.log");
  EXPECT_EQ(st->status().mounts(0).container_path(), "/data");
  (*c)->Close();
  ::pclose(peer);
}

// The client against a real runtime: containerd with a private
// configuration under a temporary host root (its CRI plug-in loads; the
// missing CNI set-up is only logged by it).
TEST(PeerTest, Containerd) {
  const auto root = TempRoot("containerd");
  // The socket lies where the table expects it below root/host, so NewCRIClient needs no explicit
  // socket list.
  const auto sock = root / "host/run/containerd/containerd.sock";
  std::filesystem::create_directories(sock.parent_path());
  const auto conf = root / "config.toml";
  // Root, state, debug and ttrpc paths all point into the temporary directory, which keeps this
  // daemon apart from one already running on the machine.
  std::ofstream(conf) << "version = 2\nroot = \"" << (root / "root").string() << "\"\nstate = \""
                      << (root / "state").string() << "\"\n[grpc]\n  address = \"" << sock.string()
                      << "\"\n[ttrpc]\n  address = \"" << sock.string() << ".ttrpc\"\n[debug]\n  address = \""
                      << (root / "debug.sock").string()
                      << "\"\n[plugins.\"io.containerd.grpc.v1.cri\"]\n  disable_cgroup = true\n"
                         "  disable_apparmor = true\n  restrict_oom_score_adj = true\n"
                         "  [plugins.\"io.containerd.grpc.v1.cri\".cni]\n    bin_dir = \""
                      << (root / "cni/bin").string() << "\"\n    conf_dir = \"" << (root / "cni/conf").string()
                      << "\"\n";
  // Made before the fork: a child of a many-threaded process may only make
  // async-signal-safe calls.
  const auto log = (root / "containerd.log").string();
  const pid_t pid = ::fork();
  // The child either becomes containerd or leaves through _exit, which skips the exit handlers and
  // buffered output copied from the test process. If the exec fails, no socket appears and the
  // connect below reports it.
  if (pid == 0) {
    ::dup2(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    ::execlp("containerd", "containerd", "--config", conf.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Allows up to 10 s, 500 times 20 ms, for the daemon to create its socket.
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(20ms);
  auto c = NewCRIClient({.root = (root / "host").string()});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(CriKind(), "containerd");
  // The runtime service answers once its plug-in is up.
  base::Result<pb::ListContainersResponse> list = base::Unexpected(base::Error("not asked"));
  // An accepted connection does not yet mean that the runtime service is registered, so early
  // calls may fail. Up to 100 tries are made with a 50 ms pause, and the last error is kept for
  // the assertion.
  for (int i = 0; i < 100; ++i) {
    list = (*c)->ListContainers({}, std::chrono::system_clock::now() + 5s, {});
    if (list) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->containers_size(), 0);
  pb::ContainerStatusRequest req;
  req.set_container_id("does-not-exist");
  // The real runtime answers an unknown id with the same code 5 that the fake gives in
  // CallsAndFailures.
  auto st = (*c)->ContainerStatus(req, std::chrono::system_clock::now() + 5s, {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("code = 5"));
  (*c)->Close();
  ::kill(pid, SIGTERM);
  // Waiting reaps the child and makes sure it no longer writes to its directories when they are
  // removed at tear-down.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// An in-process pod informer.
class FakeInformer final : public PodInformer {
 public:
  // Environments are keyed by namespace/pod/container, for example "default/pod/web", while labels
  // need only namespace/pod. The call counter rises even when the look-up fails.
  base::Result<std::vector<EnvVar>> GetContainerEnvs(const PodMetadata& m) override {
    std::lock_guard l(mu);
    ++env_calls;
    auto it = envs.find(m.Namespace + "/" + m.Name + "/" + m.Container);
    if (it == envs.end()) return base::Unexpected(base::Error("not found " + m.Namespace + "/" + m.Name));
    return it->second;
  }
  base::Result<std::map<std::string, std::string>> GetPodLabels(const PodMetadata& m) override {
    std::lock_guard l(mu);
    ++label_calls;
    // A pod that is present with an empty map succeeds; only an absent key is an error. The
    // watcher tests rely on that difference.
    auto it = labels.find(m.Namespace + "/" + m.Name);
    if (it == labels.end()) return base::Unexpected(base::Error("not found " + m.Namespace + "/" + m.Name));
    return it->second;
  }
  // Guards the maps and counters against a polling thread. The tests change the maps without it,
  // but only while no pass is running.
  std::mutex mu;
  std::map<std::string, std::vector<EnvVar>> envs;
  std::map<std::string, std::map<std::string, std::string>> labels;
  int env_calls = 0, label_calls = 0;
};

// Keeps the events in order of arrival and merges nothing, so a second OnAdd for the same key
// shows up as a second entry.
struct Recorder final : ResourceEventHandler {
  void OnAdd(const Resource& r) override {
    std::lock_guard l(mu);
    added.push_back(r);
  }
  void OnDelete(const std::string& key) override {
    std::lock_guard l(mu);
    deleted.push_back(key);
  }
  // Copies the IDs under the lock, which lets a test poll while the watcher's thread is still
  // adding.
  std::vector<std::string> AddedIDs() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& r : added) out.push_back(r.ID);
    return out;
  }
  void Clear() {
    std::lock_guard l(mu);
    added.clear();
    deleted.clear();
  }
  std::mutex mu;
  std::vector<Resource> added;
  std::vector<std::string> deleted;
};

// Nanoseconds in a second: container creation times and the fake clock both count nanoseconds
// since the epoch.
constexpr std::int64_t kSecond = 1'000'000'000;

class WatcherTest : public ::testing::Test {
 protected:
  // root_ is declared before runtime_, so it is ready when the socket path is built from it. The
  // empty label entry makes the look-up for the default pod succeed with no labels.
  WatcherTest() : root_(TempRoot("watcher")), runtime_((root_ / "var/run/crio/crio.sock").string()) {
    informer_->labels["default/pod"] = {};
  }

  // Every call connects anew and gives a watcher that knows no keys yet, while the recorder,
  // informer and clock are shared. Events of a second watcher therefore add to those of the first
  // unless the test clears the recorder.
  std::shared_ptr<Watcher> Make(WatchOptions opts = {}) {
    auto client = NewCRIClient({.root = root_.string()});
    EXPECT_TRUE(client);
    // The clock reads now_ns_ on each call, so a test moves time by adding to it. It captures the
    // fixture, which the watcher must not outlive.
    auto w = std::make_shared<Watcher>(opts, *client, informer_, [this] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
    });
    w->AddEventHandler(rec_);
    return w;
  }

  // The age counts back from the clock's present value: age 100 means created 100 s ago. Mount and
  // log path are built from the id, so two containers with the same uid and name share a key such
  // as "u1_web" but have different records.
  FakeContainer Container(std::string id, std::string uid, std::string name, std::int64_t age_s = 3600,
                          pb::ContainerState state = pb::CONTAINER_RUNNING) {
    return {id, "img:" + name, state, now_ns_ - age_s * kSecond, PodLabels(uid, name), {{"/c", "/h/" + id}},
            "/var/log/pods/" + uid + "/" + name + "/" + id + ".log"};
  }

  std::filesystem::path root_;
  FakeRuntime runtime_;
  std::shared_ptr<FakeInformer> informer_ = std::make_shared<FakeInformer>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::atomic<std::int64_t> now_ns_{1'700'000'000 * kSecond};
};

TEST_F(WatcherTest, TheNotRunningRule) {
  // Exited 30 s after creation; listed 100 s and 130 s after it.
  runtime_.Put(Container("exited", "u1", "a", 100, pb::CONTAINER_EXITED));
  runtime_.Put(Container("old-exited", "u2", "b", 130, pb::CONTAINER_EXITED));
  // A running container is reported whatever its age, here a full day.
  runtime_.Put(Container("day-old", "u3", "c", 86400));
  auto w = Make();
  ASSERT_TRUE(w->SyncOnce());
  // At 100 s the exited container is still within the 120 s limit; at 130 s the other one is past
  // it and is never added.
  EXPECT_THAT(rec_->AddedIDs(), UnorderedElementsAre("u1_a", "u3_c"));
  // Once the exited one is past 120 s it counts as gone.
  rec_->Clear();
  // The age goes from 100 s to 125 s and crosses the limit. Only u1_a is deleted, since u2_b was
  // never reported.
  now_ns_ += 25 * kSecond;
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_THAT(rec_->deleted, ElementsAre("u1_a"));
  EXPECT_THAT(rec_->added, IsEmpty());
}

TEST_F(WatcherTest, RecordsAndKnownKeys) {
  // Sets up two clashes: "team" is also a runtime label with another value, and the pod itself
  // carries one of the identity label names.
  informer_->labels["default/pod"] = {{"team", "x"}, {"io.kubernetes.pod.name", "shadow"}};
  auto c = Container("id1", "u1", "web");
  c.labels["tier"] = "front";
  c.labels["team"] = "runtime";
  runtime_.Put(c);
  logp::Capture logs;
  auto w = Make();
  ASSERT_TRUE(w->SyncOnce());
  ASSERT_EQ(rec_->added.size(), 1u);
  // A reference into the recorder's vector, valid only until the Clear below.
  const Resource& r = rec_->added[0];
  EXPECT_EQ(r.ID, "u1_web");
  EXPECT_EQ(r.Image, "img:web");
  EXPECT_EQ(r.ContainerName, "web");
  EXPECT_EQ(r.PodID, "u1");
  EXPECT_EQ(r.PodName, "pod");
  EXPECT_EQ(r.Namespace, "default");
  // Pod labels win; the identity labels are gone, also one the pod gave.
  EXPECT_EQ(r.Labels, (std::map<std::string, std::string>{{"team", "x"}, {"tier", "front"}}));
  EXPECT_FALSE(r.EnvMap);
  EXPECT_EQ(r.Mounts, (std::map<std::string, std::string>{{"/c", "/h/id1"}}));
  EXPECT_EQ(r.LogPath, "/var/log/pods/u1/web/id1.log");
  // No environment condition is set, so the informer is not asked for environments and EnvMap
  // stays unset.
  EXPECT_EQ(informer_->env_calls, 0);
  // Known: one look-up, nothing else.
  rec_->Clear();
  // Taken before the second pass to prove that a known container costs no further status call.
  const int status_calls = runtime_.StatusCalls();
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_THAT(rec_->added, IsEmpty());
  EXPECT_THAT(rec_->deleted, IsEmpty());
  EXPECT_EQ(runtime_.StatusCalls(), status_calls);
  EXPECT_THAT(logs.Messages(), Contains("existed resource ID: u1_web"));
  // Vanished: deleted; back: added afresh.
  runtime_.Clear();
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_THAT(rec_->deleted, ElementsAre("u1_web"));
  runtime_.Put(c);
  ASSERT_TRUE(w->SyncOnce());
  // Deleting has made the watcher forget the key, so the same container counts as new again.
  EXPECT_THAT(rec_->AddedIDs(), ElementsAre("u1_web"));
}

TEST_F(WatcherTest, KeysOfUnlabelledContainers) {
  auto a = Container("rt-a", "", "");
  a.labels.clear();
  auto b = Container("rt-b", "", "");
  // With the uid alone no uid_name key can be formed, so the container falls back to its runtime
  // id like the one without labels.
  b.labels = {{"io.kubernetes.pod.uid", "u9"}};  // half an identity
  runtime_.Put(a);
  runtime_.Put(b);
  logp::Capture logs;
  auto w = Make();
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_THAT(rec_->AddedIDs(), UnorderedElementsAre("rt-a", "rt-b"));
  // The missing metadata is logged and the containers are still reported.
  EXPECT_THAT(logs.Messages(),
              Contains("failed to get pod label from pod informer, not found metadata for this container"));
}

TEST_F(WatcherTest, RestartWithinThePod) {
  runtime_.Put(Container("run-1", "u1", "web"));
  auto w = Make();
  ASSERT_TRUE(w->SyncOnce());
  ASSERT_EQ(rec_->added.size(), 1u);
  rec_->Clear();
  // The old one exited, the new one runs under the same key.
  runtime_.Put(Container("run-1", "u1", "web", 60, pb::CONTAINER_EXITED));
  // Both containers now map to u1_web. The exited one is 60 s old, inside the 120 s limit, so it
  // is still counted as present beside its successor.
  runtime_.Put(Container("run-2", "u1", "web", 1));
  ASSERT_TRUE(w->SyncOnce());
  // The mount and log path of run-2 differ from the stored record, so the change arrives as
  // another OnAdd for the same key, with no OnDelete before it.
  ASSERT_EQ(rec_->added.size(), 1u);
  EXPECT_EQ(rec_->added[0].ID, "u1_web");
  EXPECT_EQ(rec_->added[0].LogPath, "/var/log/pods/u1/web/run-2.log");
  EXPECT_THAT(rec_->deleted, IsEmpty());
  // Steady again; the exited one never triggers a report.
  rec_->Clear();
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_THAT(rec_->added, IsEmpty());
  EXPECT_THAT(rec_->deleted, IsEmpty());
}

TEST_F(WatcherTest, DuplicateKeysInOnePass) {
  auto a = Container("d1", "u1", "web");
  auto b = Container("d2", "u1", "web");
  // By default the two differ in log path and mounts; copying both makes the records equal, as the
  // container id is no part of a record.
  b.log_path = a.log_path;
  b.mounts = a.mounts;
  runtime_.Put(a);
  runtime_.Put(b);
  auto w = Make();
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_EQ(rec_->added.size(), 1u);  // equal records collapse
  // A fresh watcher knows no keys, and the recorder is not cleared, so its count goes on from 1.
  auto w2 = Make();
  b.log_path = "/other.log";
  runtime_.Put(b);
  ASSERT_TRUE(w2->SyncOnce());
  // One from the first watcher plus two from the second, whose records differ in log path: 1 + 2 =
  // 3.
  EXPECT_EQ(rec_->added.size(), 3u);  // two more for the same key
}

TEST_F(WatcherTest, ConditionsAndPodFacts) {
  // Environments are lists, so a name can occur twice, and the condition below holds only if the
  // later MODE counts.
  informer_->envs["default/pod/web"] = {{"MODE", "dev"}, {"MODE", "prod"}, {"TOKEN", "s3cret"}};
  informer_->labels["default/pod"] = {{"app", "shop"}};
  runtime_.Put(Container("e1", "u1", "web"));
  runtime_.Put(Container("e2", "u2", "nomatch"));  // no environment known
  logp::Capture logs;
  WatchOptions opts;
  opts.EnvCondition = Condition("equals: {MODE: prod}");
  opts.PodLabelCondition = Condition("equals: {app: shop}");
  // This label is stripped from the finished record, so the condition can hold only when it is
  // checked against the labels as the runtime gave them.
  opts.LabelCondition = Condition("has_fields: ['io.kubernetes.pod.uid']");
  auto w = Make(opts);
  ASSERT_TRUE(w->SyncOnce());
  // Only e1 passes; e2 has no environment entry, and a failed look-up leaves a container out when
  // an environment condition is set.
  ASSERT_EQ(rec_->added.size(), 1u);
  ASSERT_TRUE(rec_->added[0].EnvMap);
  EXPECT_EQ(rec_->added[0].EnvMap->at("MODE"), "prod");  // a later duplicate wins
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("failed to get env from pod informer, not found default/pod")));
  // Values never reach the log.
  for (const auto& m : logs.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("s3cret")));
  // Names stay readable while each value is masked, including both entries of the repeated name.
  EXPECT_THAT(logs.Messages(), Contains("the container env [MODE=xxxxx MODE=xxxxx TOKEN=xxxxx], env condition is true"));
  EXPECT_THAT(logs.Messages(), Contains("the pod label map[app:shop], the pod label condition is true"));
  // A pod label condition that fails; a pod without labels passes unchecked.
  auto w2 = Make({.PodLabelCondition = Condition("equals: {app: other}")});
  rec_->Clear();
  ASSERT_TRUE(w2->SyncOnce());
  EXPECT_THAT(rec_->added, IsEmpty());
  informer_->labels["default/pod"] = {};
  ASSERT_TRUE(w2->SyncOnce());
  // Both are added now: the label condition is not applied to an empty label map, and this watcher
  // has no environment condition to reject e2. Having been turned down in the pass before did not
  // make them known.
  EXPECT_EQ(rec_->added.size(), 2u);
}

TEST_F(WatcherTest, FailedStatusIsTriedAgain) {
  runtime_.Put(Container("s1", "u1", "web"));
  // Makes status calls for this one id fail with UNAVAILABLE, while listing still works.
  runtime_.FailStatus("s1", 14);
  logp::Capture logs;
  auto w = Make();
  // One container's failed status does not fail the pass; it is logged and the container skipped.
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_THAT(rec_->added, IsEmpty());
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("cri client get container status for ID: s1, err: ")));
  runtime_.FailStatus("s1", 0);
  // The failed container was not remembered as known, so the next pass asks for its status again.
  ASSERT_TRUE(w->SyncOnce());
  EXPECT_EQ(rec_->added.size(), 1u);
}

TEST_F(WatcherTest, LogStreamPrefix) {
  EnvVarScope env("KRO_LOGSTREAM_PREFIX", "p1");
  runtime_.Put(Container("x1", "u1", "web"));
  auto w = Make();
  ASSERT_TRUE(w->SyncOnce());
  ASSERT_EQ(rec_->added.size(), 1u);
  // The prefix is joined to the pod's namespace with an underscore: "p1" and "default" give
  // "p1_default".
  EXPECT_EQ(rec_->added[0].Namespace, "p1_default");
}

TEST_F(WatcherTest, StartPollsAndStopJoins) {
  runtime_.Put(Container("a1", "u1", "web"));
  auto w = Make({.FetchPeriod = 20ms});
  ASSERT_TRUE(w->Start());
  EXPECT_EQ(rec_->added.size(), 1u);  // the first pass ran in Start
  runtime_.Put(Container("a2", "u2", "db"));
  ASSERT_TRUE([&] {
    // Allows 2.5 s, 250 times 10 ms, for a background pass to pick up the second container; with a
    // 20 ms period it normally takes far less.
    for (int i = 0; i < 250; ++i) {
      if (rec_->AddedIDs().size() == 2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  // A pass held by the runtime ends with Stop.
  runtime_.DelayList(10s);
  // Longer than two fetch periods, so that a pass is most likely waiting on the delayed list reply
  // when Stop is called.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  // Stop has to cancel the waiting call; merely joining the thread could take the full 10 s and
  // break the limit below.
  w->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  runtime_.DelayList(0ms);
}

TEST_F(WatcherTest, FailedFirstPass) {
  runtime_.FailList(14);
  auto w = Make();
  // Start runs the first pass itself and returns that pass's error, with the RPC error wrapped
  // behind its own prefix.
  auto st = w->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("list containers err: rpc error: code = 14"));
  // Listing works again from here, so the failure of the next pass can only come from the closed
  // connection.
  runtime_.FailList(0);
  // Stopped: the connection is closed.
  EXPECT_FALSE(w->SyncOnce());
}

TEST(HashTest, Structural) {
  Resource a{"k", "img", "c", "u", "p", "ns", {{"a", "1"}, {"b", "2"}}, std::nullopt, {{"/x", "/y"}}, "/l"};
  Resource b = a;
  EXPECT_EQ(HashResource(a), HashResource(b));
  // Labels given in another order make the same sorted map and must hash the same.
  b.Labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(HashResource(a), HashResource(b));
  // Each change must alter the hash. Swapping the values of a and b keeps the same keys and the
  // same set of values, which catches a hash that does not tie values to their keys; emplace makes
  // an empty EnvMap, which must differ from an absent one.
  for (auto change : std::vector<std::function<void(Resource&)>>{
           [](Resource& r) { r.LogPath = "/m"; }, [](Resource& r) { r.Labels["a"] = "2"; },
           [](Resource& r) { r.Labels = {{"a", "2"}, {"b", "1"}}; }, [](Resource& r) { r.EnvMap.emplace(); },
           [](Resource& r) { r.Mounts.clear(); }, [](Resource& r) { r.ID = "k2"; }}) {
    Resource c = a;
    change(c);
    EXPECT_NE(HashResource(a), HashResource(c));
  }
}

class PodInformerTest : public ::testing::Test {
 protected:
  // Call it once per test: TempRoot empties the "kube" and "sa" directories each time. The service
  // account directory starts without a namespace file.
  PodInformerOptions Options() {
    PodInformerOptions o;
    o.kubeconfig = server_.WriteKubeConfig(TempRoot("kube").string(), true, "");
    o.kubeconfig_set = true;
    o.service_account_dir = TempRoot("sa").string();
    o.sync_timeout = 5s;
    return o;
  }
  kubernetes::testing::FakeAPIServer server_;
};

TEST_F(PodInformerTest, PodFacts) {
  kubernetes::testing::FakePod p;
  p.name = "web-0";
  p.uid = "u1";
  p.node = "node-1";
  p.labels = {{"app", "web"}};
  // Two containers of the same name with different values, to fix which one the look-up picks.
  p.containers = {{"app", {{"A", "1"}}}, {"app", {{"A", "2"}}}};
  server_.Put(p);
  kubernetes::testing::FakePod bare = p;
  bare.name = "bare";
  bare.labels.clear();
  server_.Put(bare);
  auto o = Options();
  o.node_name = "node-1";
  logp::Capture logs;
  auto inf = NewPodInformer(o);
  ASSERT_TRUE(inf) << inf.error().Text();
  EXPECT_THAT(logs.Messages(), Contains("the nodeName is node-1"));
  auto env = (*inf)->GetContainerEnvs({"web-0", "default", "app"});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<EnvVar>{{"A", "1"}}));  // the first of that name
  EXPECT_EQ((*inf)->GetPodLabels({"web-0", "default", "app"})->at("app"), "web");
  // A pod without labels is a success with an empty map, unlike the pod "gone" below, which is an
  // error.
  auto none = (*inf)->GetPodLabels({"bare", "default", "app"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The pod is known but the container is not, and this gets its own message, distinct from that
  // for an unknown pod.
  EXPECT_EQ((*inf)->GetContainerEnvs({"web-0", "default", "side"}).error().Text(),
            "not found container: side in pod default/web-0");
  EXPECT_EQ((*inf)->GetPodLabels({"gone", "kube", "app"}).error().Text(), "not found kube/gone in pod informer cache");
}

TEST_F(PodInformerTest, NodeOfTheOwnPod) {
  // Zero-filled, and gethostname is given one byte less, so the name ends in a null even if it is
  // cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  kubernetes::testing::FakePod self;
  // The fake pod bears this machine's host name, by which the informer finds its own pod and,
  // through it, the node.
  self.name = host;
  self.ns = "agents";
  self.node = "node-7";
  server_.Put(self);
  auto o = Options();
  // Removes any NODE_NAME of the surrounding environment, so the node has to come from the pod
  // look-up.
  EnvVarScope env("NODE_NAME", nullptr);
  // Without a namespace file.
  auto bad = NewPodInformer(o);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("kubernetes: Couldn't get namespace when drift is in cluster with error: "));
  std::ofstream(std::filesystem::path(o.service_account_dir) / "namespace") << "agents\n";
  logp::Capture logs;
  // The namespace file ends in a newline that must be trimmed, or the pod would not be found in
  // "agents".
  auto inf = NewPodInformer(o);
  ASSERT_TRUE(inf) << inf.error().Text();
  EXPECT_THAT(logs.Messages(), Contains("the nodeName is node-7"));
  // The last request must be narrowed to the node just found, so that only that node's pods are
  // fetched.
  EXPECT_EQ(server_.Requests().back().params.at("fieldSelector"), "spec.nodeName=node-7");
}

TEST_F(PodInformerTest, NeverSyncs) {
  auto o = Options();
  o.node_name = "node-1";
  // Replaces the 5 s of Options, since this test has to wait out the whole sync time-out.
  o.sync_timeout = 200ms;
  server_.Hang(true);
  auto inf = NewPodInformer(o);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Text(), "fail to sync informer cache");
  server_.Hang(false);
}

}  // namespace
}  // namespace keelson::common::cri
