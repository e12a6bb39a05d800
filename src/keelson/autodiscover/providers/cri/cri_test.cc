/*
 * Drives the provider from a fake container runtime through to the bus and checks what a listener
 * receives. The fixture roots the runtime in a temporary directory, and Build makes a provider
 * whose watcher reads that root and takes pod data from a fixed Informer. The event tests put or
 * clear containers and then wait for start and stop events; they subscribe before Start, because
 * the first pass publishes from inside that call. Timing rests on a 20 ms fetch period and a 1 s
 * cleanup time-out. Other tests cover refused settings, the real connection options against a fake
 * API server, and registration.
 */
#include "keelson/autodiscover/providers/cri/cri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "keelson/autodiscover/event.h"
#include "keelson/common/config.h"
#include "keelson/common/cri/testing/fake_runtime.h"
#include "keelson/common/kubernetes/testing/fake_apiserver.h"
#include "keelson/logp/capture.h"

namespace keelson::autodiscover::providers::cri {
namespace {

// The test's temporary directories go with the process.
struct TempCleanup : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    // The path has to be spelled as TempRoot spells it, process id included, or the directories
    // stay behind. The error_code overload reports a failed removal through ec instead of throwing
    // out of the teardown.
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / (std::string("skerry_adcri_") + std::to_string(::getpid())), ec);
  }
};
// GoogleTest takes ownership of the environment, so the bare new needs no delete. The variable
// exists only to run this call during static initialisation, before the tests start.
[[maybe_unused]] auto* const kTempCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

using namespace std::chrono_literals;
namespace kcri = common::cri;
using kcri::testing::FakeContainer;
using kcri::testing::FakeRuntime;
using kcri::testing::PodLabels;
using ::testing::Contains;
using ::testing::HasSubstr;

// Returns an empty directory under a parent that carries the process id, so parallel runs stay
// apart. The same name gives the same path again, wiped first: each ProviderTest starts with a
// clean "p", and a second call in one test would delete what the first one's user still needs.
std::filesystem::path TempRoot(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("skerry_adcri_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// Answers alike for every pod. Two names are picked for their edge cases: "app.tier" has a dot and
// must nest in the metadata, and the label "pod_name" collides with a metadata key the provider
// fills itself.
class Informer final : public kcri::PodInformer {
 public:
  base::Result<std::vector<kcri::EnvVar>> GetContainerEnvs(const kcri::PodMetadata&) override {
    return std::vector<kcri::EnvVar>{{"MODE", "prod"}, {"app.tier", "web"}};
  }
  base::Result<std::map<std::string, std::string>> GetPodLabels(const kcri::PodMetadata&) override {
    return std::map<std::string, std::string>{{"team", "shop"}, {"pod_name", "from-label"}};
  }
};

// Polls every 2 ms and gives nullopt once the limit has passed. It therefore also serves to assert
// that no event comes, but such a check takes the whole limit.
std::optional<common::bus::Event> Receive(const std::shared_ptr<common::bus::Listener>& l,
                                          std::chrono::milliseconds limit = 5s) {
  auto ch = l->Events();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = ch.TryRecv()) return *e.value;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// A missing key and a value that is not a string both read as "", so a wrong event fails the
// comparison instead of dereferencing nothing.
std::string Text(const common::bus::Event& e, std::string_view key) {
  auto v = e.GetValue(key);
  return v && v->IsString() ? std::string(v->AsString()) : "";
}

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() : root_(TempRoot("p")), runtime_((root_ / "run/containerd/containerd.sock").string()) {}

  // The extra text lands directly after template's hostRoot line. Indented by two spaces it
  // extends the template, as "  logType: internal" does; without indentation it adds settings at
  // the top level.
  base::Result<std::shared_ptr<Provider>> Build(const std::string& extra) {
    auto cfg = common::NewConfigFrom("type: docker\nfetch_period: 20ms\ncleanup_timeout: 1s\ntemplate:\n  hostRoot: " +
                                     root_.string() + "\n" + extra);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    BuildOptions opts;
    opts.make_watcher = [this](const kcri::WatchOptions& wo) -> base::Result<std::shared_ptr<kcri::Watcher>> {
      // The client gets the same root under which the fixture placed
      // run/containerd/containerd.sock, and so finds the fake runtime there.
      auto client = kcri::NewCRIClient({.root = root_.string()});
      if (!client) return base::Unexpected(client.error());
      return std::make_shared<kcri::Watcher>(wo, *client, std::make_shared<Informer>());
    };
    return AutodiscoverBuilder(bus_, "docker", *cfg, opts);
  }

  // The provider's event id comes from the pod uid and the container name, not from the container
  // id: Container("c1", "u1") is reported as "u1_web".
  FakeContainer Container(const std::string& id, const std::string& uid) {
    return {id, "nginx:1", kcri::pb::CONTAINER_RUNNING, 0, PodLabels(uid, "web", "web-0", "shop"),
            {{"/data", "/srv/" + id}}, "/var/log/pods/shop_web-0_" + uid + "/web/0.log"};
  }

  // Must stay declared before runtime_: members are initialised in declaration order, and the
  // runtime's socket path is built from this one.
  std::filesystem::path root_;
  FakeRuntime runtime_;
  std::shared_ptr<common::bus::Bus> bus_ = common::bus::New("test");
};

TEST_F(ProviderTest, StartEventsCarryConfigAndMeta) {
  runtime_.Put(Container("c1", "u1"));
  logp::Capture logs;
  // MISSING and none are absent from the Informer's answers, so each must leave a log line while
  // the other names still reach the metadata.
  auto p = Build("meta_env: [MODE, app.tier, MISSING]\nmeta_label: [team, pod_name, none]\n"
                 "envCondition: {equals: {MODE: prod}}\n");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->String(), "cri");
  auto l = bus_->Subscribe();
  (*p)->Start();
  // The first pass ran in Start: its event is queued already.
  auto e = l->Events().TryRecv();
  ASSERT_TRUE(e);
  const auto& ev = *e.value;
  EXPECT_EQ(Text(ev, "provider"), "docker");
  EXPECT_EQ(Text(ev, "id"), "u1_web");
  EXPECT_TRUE(ev.GetValue("start")->AsBool());
  EXPECT_EQ(Text(ev, "container.logPath"), "/var/log/pods/shop_web-0_u1/web/0.log");
  auto meta = ev.GetValue("meta");
  ASSERT_TRUE(meta && meta->IsMap());
  const auto& m = meta->AsMap();
  EXPECT_EQ(m.at("container_image").AsString(), "nginx:1");
  EXPECT_EQ(m.at("container_name").AsString(), "web");
  EXPECT_EQ(m.at("pod_uid").AsString(), "u1");
  EXPECT_EQ(m.at("pod_name").AsString(), "from-label");  // the label chosen replaces it
  EXPECT_EQ(m.at("pod_namespace").AsString(), "shop");
  EXPECT_EQ(m.at("MODE").AsString(), "prod");
  EXPECT_EQ(m.at("app").AsMap().at("tier").AsString(), "web");  // a dotted name nests
  EXPECT_EQ(m.at("team").AsString(), "shop");
  auto cfg = ConfigOf(*ev.GetValue("config"));
  ASSERT_TRUE(cfg);
  // The container's log directory is expected below hostRoot:
  // /var/log/pods/shop_web-0_u1/web/0.log is looked for as var/log/pods/shop_web-0_u1/web under
  // root_.
  EXPECT_THAT(ConfigObject(cfg).Text().value_or(""), HasSubstr((root_ / "var/log/pods/shop_web-0_u1/web").string()));
  EXPECT_THAT(logs.Messages(), Contains("unable to get env MISSING from container"));
  EXPECT_THAT(logs.Messages(), Contains("unable to get label none from container"));
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("receive start event {ID:u1_web")));
  // The resource's environment values stay out of its log lines.
  for (const auto& line : logs.Messages()) {
    if (line.starts_with("receive start event") || line.starts_with("Watcher resource add") ||
        line.starts_with("the container env")) {
      // The two checks belong together: the value must be gone, and the mask must be there to show
      // that the variables were logged masked and not just left out.
      EXPECT_THAT(line, ::testing::Not(HasSubstr("prod"))) << line;
      EXPECT_THAT(line, HasSubstr("xxxxx")) << line;
    }
  }
  (*p)->Stop();
}

// The Informer offers MODE here too. Without an envCondition it still does not reach the metadata,
// so meta_env alone is not enough to get a variable.
TEST_F(ProviderTest, MetaEnvWithoutEnvCondition) {
  runtime_.Put(Container("c1", "u1"));
  logp::Capture logs;
  auto p = Build("meta_env: [MODE]\n");
  ASSERT_TRUE(p);
  auto l = bus_->Subscribe();
  (*p)->Start();
  auto e = Receive(l);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->GetValue("meta")->AsMap().count("MODE"));
  EXPECT_THAT(logs.Messages(), Contains("unable to get env MODE from container"));
  (*p)->Stop();
}

TEST_F(ProviderTest, StopsAreDelayedAndCancelledByAReturn) {
  runtime_.Put(Container("c1", "u1"));
  runtime_.Put(Container("c2", "u2"));
  auto p = Build("");
  ASSERT_TRUE(p);
  // Separate subscriptions let the test wait for starts without consuming a stop that arrives in
  // between.
  auto starts = bus_->Subscribe({"start"});
  auto stops = bus_->Subscribe({"stop"});
  (*p)->Start();
  ASSERT_TRUE(Receive(starts));
  ASSERT_TRUE(Receive(starts));
  // Both vanish; c1 comes back well within the time-out, however slow the
  // fetches (a time-out of 1 s leaves room for a sanitizer's slowdown).
  runtime_.Clear();
  // Four fetch periods of 20 ms give the watcher time to notice the empty runtime, yet stay far
  // below the 1 s after which the stops fall due.
  std::this_thread::sleep_for(80ms);
  runtime_.Put(Container("c1", "u1"));
  auto again = Receive(starts);
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(*again, "id"), "u1_web");
  // Only c2's stop follows, after the time-out.
  auto s = Receive(stops);
  ASSERT_TRUE(s);
  EXPECT_EQ(Text(*s, "id"), "u2_web");
  EXPECT_EQ(Text(*s, "provider"), "docker");
  // Both containers vanished together, so a stop for c1 would fall due at about the same time as
  // c2's. Silence for another 600 ms shows that its return cancelled it.
  EXPECT_FALSE(Receive(stops, 600ms));
  // Pending stops end with the provider.
  runtime_.Clear();
  std::this_thread::sleep_for(80ms);
  const auto t0 = std::chrono::steady_clock::now();
  (*p)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(Receive(stops, 500ms));
}

TEST_F(ProviderTest, NoConfigNoStartButAStop) {
  runtime_.Put(Container("c1", "u1"));
  // In-container mode without paths: the mapper gives nothing.
  auto p = Build("  logType: internal\n");
  ASSERT_TRUE(p) << p.error().Text();
  auto l = bus_->Subscribe();
  (*p)->Start();
  // A start event would already be queued when Start returns, so a short limit is enough here.
  EXPECT_FALSE(Receive(l, 100ms));
  runtime_.Clear();
  // The listener has no filter, so this is the first event of any kind. It comes about 1 s after
  // the container goes, within Receive's default of 5 s.
  auto s = Receive(l);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->GetValue("stop")->AsBool());
  (*p)->Stop();
}

// The check refuses what the build refuses, with its text, and needs no
// runtime: nothing here connects.
TEST_F(ProviderTest, BuildFailures) {
  struct Case {
    std::string yaml, want;
  };
  const std::string tmpl = "template: {hostRoot: " + root_.string() + "}\n";
  const Case cases[] = {
      {"type: docker\n", "missing field accessing 'template'"},
      {"type: docker\n" + tmpl + "labelCondition: {nosuch: {a: 1}}\n", "missing or invalid condition"},
      {"type: docker\n" + tmpl + "fetch_period: soon\n", "accessing 'fetch_period'"},
      {"type: docker\ntemplate: {logType: [1]}\n", "accessing 'template.logType'"},
  };
  BuildOptions opts;
  // Fails with a text of its own: a case whose settings slipped past the checks would show this
  // text and miss the wanted one.
  opts.make_watcher = [](const kcri::WatchOptions&) -> base::Result<std::shared_ptr<kcri::Watcher>> {
    return base::Unexpected(std::string("no watcher is made for settings that fail"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = common::NewConfigFrom(c.yaml);
    ASSERT_TRUE(cfg);
    auto built = AutodiscoverBuilder(bus_, "docker", *cfg, opts);
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().Text(), HasSubstr(c.want));
    auto checked = CheckSettings(*cfg);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Text(), built.error().Text());
  }
  auto good = common::NewConfigFrom("type: docker\n" + tmpl);
  ASSERT_TRUE(good);
  EXPECT_TRUE(CheckSettings(*good));
}

// The whole road: registered builder options against the runtime stand-in
// and the Kubernetes stand-in.
TEST_F(ProviderTest, ConnectsThroughTheStandIns) {
  common::kubernetes::testing::FakeAPIServer api;
  common::kubernetes::testing::FakePod pod;
  // Name, namespace and uid agree with the labels that Container gives c1, which ties the
  // container to this pod.
  pod.name = "web-0";
  pod.ns = "shop";
  pod.uid = "u1";
  pod.node = "node-1";
  pod.labels = {{"team", "shop"}};
  api.Put(pod);
  runtime_.Put(Container("c1", "u1"));
  BuildOptions opts;
  opts.connection.runtime.root = root_.string();
  opts.connection.pods.kubeconfig = api.WriteKubeConfig(TempRoot("kube").string(), true, "");
  opts.connection.pods.kubeconfig_set = true;
  opts.connection.pods.node_name = "node-1";
  auto cfg = common::NewConfigFrom("type: docker\nmeta_label: [team]\ntemplate: {hostRoot: " + root_.string() + "}\n");
  ASSERT_TRUE(cfg);
  // The type is given in capitals to show that events repeat it as passed in, not as kType spells
  // it.
  auto p = AutodiscoverBuilder(bus_, "DOCKER", *cfg, opts);
  ASSERT_TRUE(p) << p.error().Text();
  auto l = bus_->Subscribe();
  (*p)->Start();
  auto e = Receive(l);
  ASSERT_TRUE(e);
  EXPECT_EQ(Text(*e, "provider"), "DOCKER");
  EXPECT_EQ(e->GetValue("meta")->AsMap().at("team").AsString(), "shop");
  (*p)->Stop();
  // The first pass fails: logged, nothing published.
  runtime_.FailList(14);
  // Capturing from here on keeps the first provider's lines out of the check below.
  logp::Capture logs;
  auto p2 = AutodiscoverBuilder(bus_, "docker", *cfg, opts);
  ASSERT_TRUE(p2);
  (*p2)->Start();
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("Error starting kubernetes autodiscover provider: list containers err")));
  (*p2)->Stop();
  // A cluster that never answers fails the build within sync_timeout.
  api.Hang(true);
  // The short time-out spares the test the default wait of 60 s.
  auto slow = common::NewConfigFrom("type: docker\nsync_timeout: 200ms\ntemplate: {hostRoot: /h}\n");
  auto p3 = AutodiscoverBuilder(bus_, "docker", *slow, opts);
  ASSERT_FALSE(p3);
  EXPECT_EQ(p3.error().Text(), "fail to sync informer cache");
  api.Hang(false);
}

TEST(RegisterTest, FilesTheType) {
  // The registry is shared by the whole process, so the second call meets the entry of the first
  // and must still succeed.
  ASSERT_TRUE(Register());
  ASSERT_TRUE(Register());
  EXPECT_TRUE(GlobalRegistry().GetProvider("docker"));
}

}  // namespace
}  // namespace keelson::autodiscover::providers::cri
