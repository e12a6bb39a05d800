/*
 * Builds the processor against a fake Engine and a temporary host root, sends events through Run
 * and checks the `container` group that comes out. The fixture puts its containers and
 * control-group files in place first, then make() joins both locations to each test's settings. An
 * ID can reach the processor by log path, process ID or a named field, and the cases show which of
 * these wins and which ends the search. The last test runs the log path and PID routes from
 * several threads on one instance.
 */
#include "keelson/processors/add_docker_metadata/add_docker_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keelson/common/docker/testing/fake_engine.h"
#include "keelson/logp/capture.h"

namespace keelson::processors::add_docker_metadata {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace dt = common::docker::testing;

// The label cases turn on how the three containers differ: this one has two Kubernetes labels and
// `other`, kBare has only `other`, and kPlain has none.
const std::string kID = "b5285682fba7449c86452b89a10a0cc3f3b3b1fb15e6b5e8e6d2d5b0a1f9c0d1";
const std::string kBare = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPlain = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The process ID in the path keeps test programs that run at once apart. Within one process the
// same name gives the same directory, since create_directories accepts one that exists.
fs::path tempDir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("skerry_add_docker_" + std::to_string(::getpid())) / name;
  fs::create_directories(d);
  return d;
}

// The Engine API stand-in with three containers, and a fake host root whose
// process 4242 sits in the first one's control groups.
struct Fixture : ::testing::Test {
  dt::FakeEngine engine{tempDir("engine") / "docker.sock"};
  fs::path hostfs = tempDir("hostfs");
  Fixture() {
    dt::FakeContainer c;
    c.id = kID;
    c.names = {"/web"};
    c.image = "nginx:1";
    c.labels = {{"io.kubernetes.pod.name", "p"}, {"io.kubernetes.container.name", "c"}, {"other", "x"}};
    engine.Put(c);
    // With the default label selection nothing of this container's `other` is kept, so its group
    // shows an empty `labels`. The container below has no labels to select from, and its group has
    // no `labels` key at all.
    engine.Put({kBare, {"/bare"}, "busybox", {{"other", "x"}}, {}, true, "", "", {}});
    engine.Put({kPlain, {"/plain"}, "alpine", {}, {}, true, "", "", {}});
    fs::create_directories(hostfs / "proc/4242");
    // The path of the first line ends in the container ID, which is the element the look-up takes.
    // The `/` of the second line names no container.
    std::ofstream(hostfs / "proc/4242/cgroup") << "1:name=systemd:/docker/" << kID << "\n0::/\n";
    fs::create_directories(hostfs / "proc/4343");
    // This process has a control-group file, but without a Docker path. That differs from a
    // process with no file: here the PID route stops, there it goes on to the parent.
    std::ofstream(hostfs / "proc/4343/cgroup") << "1:name=systemd:/user.slice\n";
  }
  // Accepts settings with or without the outer braces and splices them in after the host and the
  // host root. `match_fields: [cid]` becomes `{host: ..., system.hostfs: ..., match_fields:
  // [cid]}`, while `{}` leaves nothing to add and so no comma. Settings that open with a brace
  // must also end with one, because the last character is dropped unseen.
  ProcessorPtr make(std::string yaml, std::string separator = "/") {
    std::string inner = yaml.starts_with("{") ? yaml.substr(1, yaml.size() - 2) : yaml;
    yaml = "{host: '" + engine.Host() + "', system.hostfs: '" + hostfs.string() + "'" + (inner.empty() ? "" : ", ") +
           inner + "}";
    // The empty watcher constructor selects the default one, so the real watcher talks to the fake
    // Engine. A failed build is recorded and gives null, which is why callers assert on the result
    // before using it.
    auto p = NewWithOptions(*common::NewConfigFrom(yaml), {{}, separator});
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }
};

using AddDockerMetadata = Fixture;

// The ID stands in the path twice, as the directory and as the start of the file name.
std::string logPath(const std::string& id) { return "/var/lib/docker/containers/" + id + "/" + id + "-json.log"; }

// Each row gives an event and the exact JSON expected under `container`. PID 4343 ends its route
// although the parent 4242 is in a container, whereas a float PID or one without a control-group
// file is passed over for the parent. An empty text in `a` likewise hides the valid ID in `b`. The
// first kBare row is absent because `cid` is not read unless match_fields names it; the row after
// it names it.
TEST_F(AddDockerMetadata, FindsTheContainer) {
  const std::string web = R"("id":")" + kID + R"(","image":{"name":"nginx:1"},)";
  const std::string web_labels = R"("labels":{"io_kubernetes_container_name":"c","io_kubernetes_pod_name":"p"},)";
  struct Case {
    std::string name, yaml;
    common::MapStr fields, meta;
    std::string want_container;
  } cases[] = {
      {"log path", "{}", {{"log", common::MapStr{{"file", common::MapStr{{"path", logPath(kID)}}}}}}, {},
       "{" + web + web_labels + R"("name":"web"})"},
      {"log path in the metadata", "{}", {{"message", "m"}},
       {{"meta_tags", common::MapStr{{"file_path", logPath(kID)}}}}, "{" + web + web_labels + R"("name":"web"})"},
      {"pid through control groups", "{}", {{"process", common::MapStr{{"pid", 4242}}}}, {},
       "{" + web + web_labels + R"("name":"web"})"},
      {"a pid outside containers ends the PID route", "{}",
       {{"process", common::MapStr{{"pid", 4343}, {"ppid", "4242"}}}}, {}, "absent"},
      {"ppid as text after a float pid", "{}", {{"process", common::MapStr{{"pid", 1.5}, {"ppid", "4242"}}}}, {},
       "{" + web + web_labels + R"("name":"web"})"},
      {"ppid after a pid with no cgroup file", "{}", {{"process", common::MapStr{{"pid", 999999}, {"ppid", 4242}}}},
       {}, "{" + web + web_labels + R"("name":"web"})"},
      {"metadata field", "{}", {{"message", "m"}}, {{"containerID", kID}}, "{" + web + web_labels + R"("name":"web"})"},
      {"an empty text ends the search", "match_fields: [a, b]", {{"a", ""}, {"b", kID}}, {}, "absent"},
      {"no label selected", "{}", {{"cid", kBare}}, {}, "absent"},
      {"no label selected, by match_fields", "match_fields: [cid]", {{"cid", kBare}}, {},
       R"({"id":")" + kBare + R"(","image":{"name":"busybox"},"labels":{},"name":"bare"})"},
      {"no labels at all", "match_fields: [cid]", {{"cid", kPlain}}, {},
       R"({"id":")" + kPlain + R"(","image":{"name":"alpine"},"name":"plain"})"},
      {"labels not dedotted", "{match_fields: [cid], labels.dedot: false}", {{"cid", kID}}, {},
       "{" + web +
           R"("labels":{"io":{"kubernetes":{"container":{"name":"c"},"pod":{"name":"p"}}}},"name":"web"})"},
      {"other selected labels", "{match_fields: [cid], selectLabels: [other]}", {{"cid", kID}}, {},
       "{" + web + R"("labels":{"other":"x"},"name":"web"})"},
      {"siblings stay", "match_fields: [cid]", {{"cid", kID}, {"container", common::MapStr{{"runtime", "docker"}}}},
       {}, "{" + web + web_labels + R"("name":"web","runtime":"docker"})"},
  };
  for (const Case& c : cases) {
    auto p = make(c.yaml);
    ASSERT_TRUE(p) << c.name;
    drift::Event e;
    e.fields = c.fields.Clone();
    // Metadata is assigned only where a row has some, so the other rows run with the event's
    // initial metadata.
    if (!c.meta.Empty()) e.meta = c.meta.Clone();
    auto r = p->Run(&e);
    // Finding no container is an ordinary outcome: the same event comes back without an error in
    // the `absent` rows too.
    EXPECT_EQ(r.event, &e);
    EXPECT_FALSE(r.error) << c.name;
    auto v = e.fields.GetValue("container");
    EXPECT_EQ(v ? common::MapStr(v->MapHandle()).String() : "absent", c.want_container) << c.name;
  }
}

// Once an event has a log path, that path decides. A path too short to hold an ID is logged and
// leaves the event without a container, and an ID missing from the table is still written as
// `container.id`.
TEST_F(AddDockerMetadata, PathsFailuresAndUnknownContainers) {
  struct Case {
    std::string name, separator, path;
    std::string want_id, want_log;
  } cases[] = {
      {"backslash path", "\\", "C:\\\\ProgramData\\docker\\containers\\" + kID + "\\" + kID + "-json.log", kID, ""},
      {"too short", "/", "/var/lib/docker/x.log", "absent", "Error while extracting container ID from source path: "},
      {"unknown id", "/", logPath("feed"), "feed", "Container not found: cid=feed"},
  };
  for (const Case& c : cases) {
    logp::Capture logs;
    auto p = make("match_fields: [cid]", c.separator);
    ASSERT_TRUE(p);
    drift::Event e;
    // The other routes would find a container: they are not tried.
    e.fields = common::MapStr{{"log", common::MapStr{{"file", common::MapStr{{"path", c.path}}}}}, {"cid", kBare}};
    // Without `cid` the path is the only place this row's ID can come from.
    if (c.want_id == "feed") e.fields.Map().erase("cid");
    p->Run(&e);
    auto id = e.fields.GetValue("container.id");
    EXPECT_EQ(id ? id->AsString() : "absent", c.want_id) << c.name;
    if (!c.want_log.empty()) {
      bool seen = false;
      // Only the start is compared, since the message goes on with text that depends on the path.
      for (const auto& m : logs.Messages()) seen |= m.starts_with(c.want_log);
      EXPECT_TRUE(seen) << c.name;
    }
    // The name is not part of the path, so finding it proves that the ID cut out with the
    // backslash separator was also looked up.
    if (c.want_id == kID) {
      EXPECT_EQ(e.fields.GetValue("container.name")->AsString(), "web");
    }
  }
}

// The text form shows the defaults in use when the settings name no fields or PIDs. Both refusals
// come from the constructor, so a wrong type or an unreachable daemon shows before any event is
// run.
TEST_F(AddDockerMetadata, SettingsAndNoDaemon) {
  auto p = make("{}");
  EXPECT_EQ(p->String(), "add_docker_metadata=[match_fields=[@metadata.containerID] match_pids=[process.pid, process.ppid]]");
  auto bad = New(*common::NewConfigFrom("match_source_index: many"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("fail to unpack the add_docker_metadata configuration: "));
  auto none = New(*common::NewConfigFrom("host: unix://" + (tempDir("none") / "absent.sock").string()));
  EXPECT_FALSE(none) << "no daemon at host fails the build";
}

// The map is ordered by key, so the first path is the one with the smallest controller name. A
// trailing slash is ignored and a backslash separates like a slash; `/kubepods/docker-1` fails
// because it doesn't begin with `/docker`.
TEST(ContainerIDFromCgroups, FirstDockerPath) {
  EXPECT_EQ(ContainerIDFromCgroups({{"cpu", "/docker/abc/"}, {"memory", "/user"}}), "abc");
  EXPECT_EQ(ContainerIDFromCgroups({{"a", "/system.slice"}, {"b", "/docker\\def"}}), "def");
  EXPECT_EQ(ContainerIDFromCgroups({{"a", "/kubepods/docker-1"}}), "");
  EXPECT_EQ(ContainerIDFromCgroups({}), "");
}

// One instance, eight threads, all routes: the watcher's table, the one
// control-group cache made by whichever thread comes first.
TEST_F(AddDockerMetadata, ConcurrentRuns) {
  auto p = make("{}");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        drift::Event e;
        // Threads of odd and even number take opposite routes at the same step: at i = 0 thread 0
        // uses the log path and thread 1 the PID.
        if ((t + i) % 2) {
          e.fields = common::MapStr{{"process", common::MapStr{{"pid", 4242}}}};
        } else {
          e.fields = common::MapStr{{"log", common::MapStr{{"file", common::MapStr{{"path", logPath(kID)}}}}}};
        }
        p->Run(&e);
        auto name = e.fields.GetValue("container.name");
        // Failures are counted and checked after the join. The label written next must stay in
        // this event's own copy, or threads would be changing a map that others read.
        if (!name || name->AsString() != "web") ++bad;
        (void)e.fields.Put("container.labels.io_kubernetes_pod_name", base::Value("mine"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace keelson::processors::add_docker_metadata
