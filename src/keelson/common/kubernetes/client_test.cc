/*
 * Tests the kubeconfig and in-cluster settings, the client and the pod cache against a
 * FakeAPIServer that runs in the test process, so requests go through real TLS and HTTP. Most
 * tests put pods into the server, have it write a kubeconfig, build a client from that and compare
 * what comes back with what the server recorded. One test runs the real kubectl against the same
 * server. Temporary files go below one directory per process, and environment variables are
 * changed through a guard that restores them.
 */
#include "keelson/common/kubernetes/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "keelson/common/kubernetes/informer.h"
#include "keelson/common/kubernetes/testing/fake_apiserver.h"
#include "keelson/logp/capture.h"
#include "platform/tls/testing.h"

namespace keelson::common::kubernetes {
namespace {

// The test's temporary directories go with the process.
struct TempCleanup : ::testing::Environment {
  // The path must match the one TempDir builds. The error_code overload keeps a failed removal
  // from throwing at the end of the run.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / (std::string("skerry_k8s_") + std::to_string(::getpid())), ec);
  }
};
// Registered during static initialization, before the tests run. GoogleTest owns the object and
// deletes it, so the pointer must not be freed.
[[maybe_unused]] auto* const kTempCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

using namespace std::chrono_literals;
using testing::FakeAPIServer;
using testing::FakePod;
using ::testing::Contains;
using ::testing::HasSubstr;

// The process id keeps test binaries that run in parallel apart. A second call with the same name
// returns the same directory with its old files still in it.
std::filesystem::path TempDir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("skerry_k8s_" + std::to_string(::getpid())) / name;
  std::filesystem::create_directories(d);
  return d;
}

// Hides the Pod struct of the enclosing namespace, so within this file Pod(...) builds a
// server-side FakePod. The container "app" and the variable MODE are there twice on purpose of
// shape: names in a pod's data are not treated as unique.
FakePod Pod(std::string name, std::string node, std::map<std::string, std::string> labels = {}) {
  FakePod p;
  p.name = name;
  p.uid = "uid-" + name;
  p.node = std::move(node);
  p.labels = std::move(labels);
  p.containers = {{"app", {{"MODE", "prod"}, {"MODE", "dev"}}}, {"app", {{"OTHER", "1"}}}, {"side", {}}};
  return p;
}

template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, so a thread that was held up in its sleep does not fail a
  // condition that has come true meanwhile.
  return p();
}

// Sets a variable, or unsets it for a null value, and puts the former state back at the end of the
// scope. Guards for the same name may be nested, since they are destroyed in reverse order.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string* value) : name_(name) {
    // Copied at once, because the pointer from getenv may become invalid with the next setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KubeConfigTest, EnvironmentVariable) {
  const auto dir = TempDir("env");
  const std::string present = (dir / "config").string();
  std::ofstream(present) << "x";
  const std::string missing = (dir / "missing").string();
  const std::string empty;
  // A null value unsets the variable. Unset, empty and naming a missing file must all look the
  // same to the caller.
  struct Case {
    const std::string* value;
    std::string want;
  } cases[] = {{nullptr, ""}, {&empty, ""}, {&missing, ""}, {&present, present}};
  for (const auto& c : cases) {
    EnvVar env("KUBECONFIG", c.value);
    EXPECT_EQ(GetKubeConfigEnvironmentVariable(), c.want);
  }
}

TEST(KubeConfigTest, FormsReachTheServer) {
  FakeAPIServer server;
  server.Put(Pod("p1", "node-a"));
  server.RequireToken("s3cret");
  // The wrong token comes last on purpose: the check after the loop looks at the server's latest
  // request. The settings and the client are still built without error in that case; only the
  // request fails, with 401.
  struct Case {
    bool inline_data;
    std::string token;
    bool ok;
  } cases[] = {{true, "s3cret", true}, {false, "s3cret", true}, {true, "wrong", false}};
  for (const auto& c : cases) {
    const auto dir = TempDir(c.inline_data ? "inline" : "files");
    auto cfg = BuildConfigFromFlags(server.WriteKubeConfig(dir.string(), c.inline_data, c.token));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->host, server.URL());
    auto client = Client::New(*cfg);
    ASSERT_TRUE(client) << client.error().Text();
    auto pod = (*client)->GetPod("default", "p1");
    EXPECT_EQ(static_cast<bool>(pod), c.ok) << (pod ? "" : pod.error().Text());
    if (pod) {
      EXPECT_EQ(pod->NodeName, "node-a");
      EXPECT_EQ(pod->UID, "uid-p1");
    } else {
      EXPECT_EQ(StatusCode(pod.error()), 401);
    }
  }
  EXPECT_EQ(server.Requests().back().authorization, "Bearer wrong");
}

TEST(KubeConfigTest, ClientCertificateAndVerification) {
  FakeAPIServer server(/*require_client_cert=*/true);
  server.Put(Pod("p1", "node-a"));
  const auto dir = TempDir("cert");
  auto cfg = BuildConfigFromFlags(server.WriteKubeConfig(dir.string(), true, "", true));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto ok = (*Client::New(*cfg))->GetPod("default", "p1");
  EXPECT_TRUE(ok) << ok.error().Text();
  // Without the certificate the handshake fails.
  auto anon = *cfg;
  // Both halves have to go, since New tries to load a pair as soon as one of them is set.
  anon.cert_pem.clear();
  anon.key_pem.clear();
  EXPECT_FALSE((*Client::New(anon))->GetPod("default", "p1"));
  // A server certificate of another authority is refused, unless
  // verification is switched off, which warns.
  auto other = *cfg;
  other.ca_pem = [] {
    std::ifstream in(platform::tls::testing::MakeCerts() / "self.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto refused = (*Client::New(other))->GetPod("default", "p1");
  ASSERT_FALSE(refused);
  // Has to exist before the next client is made, as the warning is logged in Client::New and not
  // during the request.
  logp::Capture logs;
  // The wrong authority stays configured, so success here shows that it is no longer consulted.
  other.insecure = true;
  EXPECT_TRUE((*Client::New(other))->GetPod("default", "p1"));
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("SSL/TLS verifications disabled.")));
}

TEST(KubeConfigTest, BadFiles) {
  const auto dir = TempDir("bad");
  // Each document gets stuck at a different step: looking up the context, having a current context
  // at all, the server address, the base64 data and the YAML itself. '!!' fails because two
  // characters are no whole group of four.
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"current-context: x\ncontexts: []\n", "context was not found for specified context: x"},
      {"contexts: []\n", "no configuration has been provided"},
      {"current-context: t\ncontexts: [{name: t, context: {cluster: c}}]\nclusters: [{name: c, cluster: {}}]\n",
       "cluster has no server defined: c"},
      {"current-context: t\ncontexts: [{name: t, context: {cluster: c}}]\nclusters: [{name: c, cluster: {server: "
       "'https://h:1', certificate-authority-data: '!!'}}]\n",
       "illegal base64 data"},
      {"a: [", "error loading config file"},
  };
  for (const auto& c : cases) {
    const auto path = (dir / "config").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read. Opening it also empties it of the previous case.
    std::ofstream(path) << c.yaml;
    auto cfg = BuildConfigFromFlags(path);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want));
  }
  auto missing = BuildConfigFromFlags((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file"));
}

TEST(InClusterTest, ServiceAccount) {
  FakeAPIServer server;
  server.RequireToken("sa-token");
  server.Put(Pod("agent-0", "node-b"));
  const auto sa = TempDir("sa");
  // The line break is deliberate: the server requires the bare token, so the request passes only
  // if it was trimmed. The namespace below has blanks on both sides for the same reason.
  std::ofstream(sa / "token") << "sa-token\n";
  std::filesystem::copy_file(FakeAPIServer::CAFile(), sa / "ca.crt", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(sa / "namespace") << "  default\n";
  const std::string host = "127.0.0.1";
  // The port is what follows the last colon of the server's URL.
  const std::string port = server.URL().substr(server.URL().rfind(':') + 1);
  EnvVar h("KUBERNETES_SERVICE_HOST", &host), p("KUBERNETES_SERVICE_PORT", &port);
  auto cfg = BuildConfigFromFlags("", sa.string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->host, server.URL());
  auto pod = (*Client::New(*cfg))->GetPod(*InClusterNamespace(sa.string()), "agent-0");
  ASSERT_TRUE(pod) << pod.error().Text();
  EXPECT_EQ(pod->NodeName, "node-b");
  EXPECT_EQ(server.Requests().back().authorization, "Bearer sa-token");
  // Missing pieces.
  EXPECT_FALSE(InClusterNamespace((sa / "none").string()));
  // Lies on top of the guard h and only hides its value until the end of the test. With the host
  // gone, the port alone must not be enough.
  EnvVar unset("KUBERNETES_SERVICE_HOST", nullptr);
  auto none = BuildConfigFromFlags("", sa.string());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("KUBERNETES_SERVICE_HOST"));
}

TEST(InClusterTest, TokenNeverSentInPlain) {
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";
  cfg.token = "t";
  // A plain address is accepted as a URL but carries no token; it fails to
  // connect here.
  auto c = Client::New(cfg);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->GetPod("a", "b"));
  // Without a scheme neither prefix matches, so New itself fails and no request is tried.
  cfg.host = "127.0.0.1:1";
  EXPECT_FALSE(Client::New(cfg));
}

// Requests draw from a bucket of `burst` tokens refilled at `qps`: past the
// burst they are spaced, and a stop ends the wait for a token at once.
TEST(ClientTest, RequestRateAndBurst) {
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";  // refused at once: only the bucket takes time
  cfg.qps = 20;
  cfg.burst = 3;
  auto c = Client::New(cfg);
  ASSERT_TRUE(c);
  auto t0 = std::chrono::steady_clock::now();
  // Three requests use up the burst of 3 and do not wait.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*c)->GetPod("a", "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  // Four more at 20 per second are due 50 ms apart, so the last goes out about 200 ms after t0.
  // The bound of 190 ms leaves room for rounding.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE((*c)->ListPods(""));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);

  cfg.qps = 0.5;
  cfg.burst = 1;
  auto slow = Client::New(cfg);
  ASSERT_TRUE(slow);
  // Takes the only token. At 0.5 per second the next one is 2 s away, so finishing within 1 s
  // proves that the stop ended the wait.
  EXPECT_FALSE((*slow)->GetPod("a", "b"));
  std::stop_source stop;
  // Declared after stop, so it is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  auto r = (*slow)->GetPod("a", "b", stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// An independent client of the API checks the stand-in: kubectl's
// discovery, list and watch restricted to one node, over TLS with a bearer
// token.
TEST(FakeAPIServerTest, Kubectl) {
  FakeAPIServer server;
  server.RequireToken("kc-token");
  server.Put(Pod("web-0", "node-1"));
  server.Put(Pod("elsewhere", "node-2"));
  const auto dir = TempDir("kubectl");
  const std::string cfg = server.WriteKubeConfig(dir.string(), true, "kc-token");
  std::thread late([&] {
    // Waits for kubectl's watch, so that "late" can reach it only as an event and not in the first
    // list.
    if (server.WaitWatches(1, 20s)) {
      // Put before "late": if the selector let it through, it would be printed before the reading
      // loop ends, and the check for "elsewhere" would catch it.
      server.Put(Pod("elsewhere-too", "node-2"));
      server.Put(Pod("late", "node-1"));
    }
  });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The server's threads do not exist in the child, which therefore goes straight to exec. If
  // kubectl cannot be started, it exits with 127, the output stays empty and the expectations
  // fail.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::execlp("kubectl", "kubectl", "--kubeconfig", cfg.c_str(), "get", "pods", "-A", "--field-selector",
             "spec.nodeName=node-1", "--watch", "--no-headers", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own writing end by now; otherwise fgets would never see the end of
  // the output after kubectl exits.
  FILE* p = ::fdopen(fds[0], "r");
  std::string out;
  char buf[512];
  // Read until the watched pod shows, at most 20 s.
  std::thread guard([pid] {
    // 200 rounds of 100 ms make the 20 s. Signal 0 only asks whether the process still exists,
    // which ends the guard early.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    ::kill(pid, SIGTERM);
  });
  while (std::fgets(buf, sizeof buf, p)) {
    out += buf;
    if (out.find("late") != std::string::npos) break;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Joined after waitpid because a child that has exited but is not yet reaped still answers
  // signal 0, which would keep the guard running for its full time.
  guard.join();
  std::fclose(p);
  late.join();
  EXPECT_THAT(out, HasSubstr("default   web-0"));
  EXPECT_THAT(out, HasSubstr("default   late"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("elsewhere")));
  // A single watch means that both pods were seen without kubectl having to connect again.
  EXPECT_EQ(server.Count("/api/v1/pods", "watch"), 1u);
}

class InformerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Connect() {
    const auto dir = TempDir("informer");
    auto cfg = BuildConfigFromFlags(server_.WriteKubeConfig(dir.string(), true, ""));
    EXPECT_TRUE(cfg);
    return *Client::New(*cfg);
  }
  // Belongs to the fixture, so it outlives the client and the cache that a test body creates.
  FakeAPIServer server_;
};

TEST_F(InformerTest, ListWatchAndRelist) {
  server_.Put(Pod("a", "node-1", {{"app", "a"}}));
  server_.Put(Pod("b", "node-2"));
  // The short delay keeps the retry after lost versions well within Eventually's 5 s.
  PodCache cache(Connect(), "spec.nodeName=node-1", {.retry_delay = 10ms});
  cache.Start();
  ASSERT_TRUE(cache.WaitForCacheSync(5s));
  ASSERT_TRUE(cache.Get("default/a"));
  EXPECT_EQ(cache.Get("default/a")->Labels.at("app"), "a");
  EXPECT_FALSE(cache.Get("default/b"));  // another node
  EXPECT_EQ(server_.Requests().front().params.at("fieldSelector"), "spec.nodeName=node-1");
  // The changes must not start before the watch is open, or they could arrive through the list
  // instead.
  ASSERT_TRUE(server_.WaitWatches(1));
  // Changes arrive through the watch.
  server_.Put(Pod("c", "node-1"));
  server_.Put(Pod("a", "node-1", {{"app", "changed"}}));
  server_.Delete("default", "a");
  ASSERT_TRUE(Eventually([&] { return cache.Get("default/c") && !cache.Get("default/a"); }));
  // The server forgets the versions: the informer lists again.
  const auto lists = server_.Count("/api/v1/pods") - server_.Count("/api/v1/pods", "watch");
  server_.ForgetVersions();
  server_.Put(Pod("d", "node-1"));
  ASSERT_TRUE(Eventually([&] {
    // Both parts are needed: "d" alone could have come through the old watch, and a new list alone
    // would not show that its content reached the cache.
    return server_.Count("/api/v1/pods") - server_.Count("/api/v1/pods", "watch") > lists && cache.Get("default/d");
  }));
  const auto t0 = std::chrono::steady_clock::now();
  // A watch is normally open at this point, so a quick return shows that Stop interrupts it rather
  // than waiting for it to run out.
  cache.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(InformerTest, NeverSynced) {
  server_.Hang(true);
  PodCache cache(Connect(), "spec.nodeName=node-1");
  cache.Start();
  // The list gets no answer, so the wait must end by its own limit and report false.
  EXPECT_FALSE(cache.WaitForCacheSync(100ms));
  const auto t0 = std::chrono::steady_clock::now();
  cache.Stop();
  // Far below the client's request timeout of 30 s, so the pending list must have been cancelled
  // and not just waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  server_.Hang(false);
}

}  // namespace
}  // namespace keelson::common::kubernetes
