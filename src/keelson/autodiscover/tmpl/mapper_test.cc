/*
 * Exercises the mapper end to end: a template written as YAML and a hand-built event go in, and
 * the resulting paths and captured log lines are compared. The fixture gives each test a host root
 * inside a temporary directory and resets the process-wide runtime kind afterwards. Only the
 * docker cases put directories and links on disk, because the other mappings work on path text
 * alone.
 */
#include "keelson/autodiscover/tmpl/mapper.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/testing_test.h"
#include "keelson/logp/capture.h"

namespace keelson::autodiscover::tmpl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

common::Config Section(const std::string& yaml) {
  auto c = common::NewConfigFrom(yaml);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// An empty configuration and one without paths both give an empty list, so a test that must tell
// them apart also checks the configuration itself.
std::vector<std::string> PathsOf(const common::Config& c) {
  std::vector<std::string> out;
  if (!c) return out;
  struct P {
    std::vector<std::string> Paths;
    static constexpr auto Fields() { return std::tuple{base::Field("Paths", &P::Paths).Config("paths")}; }
  } p;
  EXPECT_TRUE(c.Unpack(&p));
  return p.Paths;
}

bool Logged(const logp::Capture& cap, std::string_view what) {
  for (const auto& m : cap.Messages()) {
    if (m.find(what) != std::string::npos) return true;
  }
  return false;
}

// Nesting the map under "container" lets the mapper find its entries by dotted keys such as
// container.logPath.
common::bus::Event Container(base::ValueMap container) {
  return common::bus::Event{{"container", base::Value(std::move(container))}};
}

class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = dir_.path() + "/host"; }
  // The kind source outlives the fixture, so without this reset a test would inherit the runtime
  // set by the one before it.
  void TearDown() override { SetCriKindSource(nullptr); }
  // The extra text is appended as further top-level YAML lines after hostRoot, so it must start at
  // column zero.
  Mapper Make(const std::string& extra = "") {
    auto m = Mapper::New(Section("hostRoot: " + host_ + "\n" + extra));
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }
  void Kind(std::string k) {
    // Captured by value, because the stored function is called after Kind has returned.
    SetCriKindSource([k] { return k; });
  }

  testing::TempDir dir_;
  std::string host_;
};

TEST_F(MapperTest, ModeFollowsTheExactLogType) {
  EXPECT_FALSE(Make().Internal());
  // A capital letter is enough to miss the exact comparison and leave the mapper in log-file mode.
  EXPECT_FALSE(Make("logType: Internal").Internal());
  EXPECT_TRUE(Make("logType: internal").Internal());
  auto def = Mapper::New(Section("{}"));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->HostRoot(), "/skerry_host");
  logp::Capture cap;
  EXPECT_FALSE(Mapper::New(common::Config()));
  EXPECT_TRUE(Logged(cap, "parse logType failed, "));
}

TEST_F(MapperTest, LogFileModeOtherKinds) {
  Kind("containerd");
  auto c = Make().GetConfig(Container({{"logPath", base::Value("/var/log/pods/ns_web_1f2e/app/0.log")}}));
  EXPECT_THAT(PathsOf(c), ElementsAre(host_ + "/var/log/pods/ns_web_1f2e/app/.*\\.log$"));
  // An empty kind, as when no runtime is connected, takes the same branch as containerd.
  Kind("");
  c = Make().GetConfig(Container({{"logPath", base::Value("/var/log/pods/x/0.log")}}));
  EXPECT_THAT(PathsOf(c), ElementsAre(host_ + "/var/log/pods/x/.*\\.log$"));
}

TEST_F(MapperTest, LogFileModeDockerFollowsTheLinks) {
  Kind("docker");
  const std::string dir = host_ + "/var/log/pods/ns_web/app";
  fs::create_directories(dir);
  // The target need not exist: the mapper reads the link's text and puts the host root in front of
  // it.
  fs::create_symlink("/var/lib/docker/containers/c1/c1-json.log", dir + "/0.log");
  // A relative target resolves against the link's own directory on the node.
  fs::create_symlink("../../../../lib/docker/containers/c2/c2-json.log", dir + "/1.log");
  // A target that climbs out of the host root is dropped.
  std::string up;
  // Thirty-two steps up are meant to exceed the depth of the temporary directory, so the joined
  // path bottoms out at / and becomes /etc/shadow.
  for (int i = 0; i < 32; ++i) up += "../";
  fs::create_symlink(up + "etc/shadow", dir + "/2.log");
  // A regular file makes the link read fail. It must cost one log line and leave the results of
  // its neighbours intact.
  std::ofstream(dir + "/plain.log") << "x";
  logp::Capture cap;
  auto c = Make().GetConfig(Container({{"logPath", base::Value("/var/log/pods/ns_web/app/0.log")}}));
  EXPECT_THAT(PathsOf(c), ElementsAre(host_ + "/var/lib/docker/containers/c1/c1-json.log.*",
                                      host_ + "/var/lib/docker/containers/c2/c2-json.log.*"));
  EXPECT_TRUE(Logged(cap, "can not read link for path:/var/log/pods/ns_web/app/0.log, "));
  EXPECT_TRUE(Logged(cap, "/etc/shadow is not below the host root " + host_));

  // Only plain files: a configuration without paths.
  fs::create_directories(host_ + "/plain");
  std::ofstream(host_ + "/plain/0.log") << "x";
  c = Make().GetConfig(Container({{"logPath", base::Value("/plain/0.log")}}));
  // A readable directory without links still yields a configuration, whereas the missing directory
  // below yields none.
  ASSERT_TRUE(c);
  EXPECT_TRUE(PathsOf(c).empty());
  c = Make().GetConfig(Container({{"logPath", base::Value("/missing/0.log")}}));
  EXPECT_FALSE(c);
  EXPECT_TRUE(Logged(cap, "can not read dir for path:/missing/0.log, "));
}

TEST_F(MapperTest, LogFileModeRefusesWhatLeavesTheRoot) {
  Kind("containerd");
  logp::Capture cap;
  // One mapper serves all four refusals. They log fewer than ten lines together, so the throttle
  // hides none of those checked here.
  const Mapper m = Make();
  EXPECT_FALSE(m.GetConfig(Container({{"logPath", base::Value("/../../etc/x.log")}})));
  EXPECT_TRUE(Logged(cap, "log path /../../etc/x.log leads to"));
  EXPECT_TRUE(Logged(cap, "not below the host root " + host_));
  // The explicit length of 18 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at /var/log/a.
  EXPECT_FALSE(m.GetConfig(Container({{"logPath", base::Value(std::string("/var/log/a\0b/0.log", 18))}})));
  EXPECT_TRUE(Logged(cap, "holds a NUL byte"));
  EXPECT_FALSE(m.GetConfig(Container({})));
  EXPECT_TRUE(Logged(cap, "get container logPath failed, from event "));
  EXPECT_FALSE(m.GetConfig(Container({{"logPath", base::Value(std::int64_t{1})}})));
  EXPECT_TRUE(Logged(cap, "logPath is not string type, "));
}

// Any number of containers or agents may send events a template cannot
// map: their lines are at most ten a minute, then counted.
TEST_F(MapperTest, LinesAboutEventsAreBounded) {
  logp::Capture cap;
  const Mapper m = Make();
  // Each event lacks logPath and so asks for exactly one line: fifty requests, of which ten may
  // appear. The mapper is made once outside the loop because a new one would bring its own
  // throttle.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(m.GetConfig(Container({{"id", base::Value(std::to_string(i))}})));
  const auto msgs = cap.Messages();
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& l) { return l.starts_with("get container logPath failed"); }),
            10);
}

base::Value Mounts(std::initializer_list<std::pair<const char*, const char*>> m) {
  base::ValueMap out;
  for (const auto& [k, v] : m) out.emplace(k, base::Value(v));
  return base::Value(std::move(out));
}

TEST_F(MapperTest, InContainerModeMapsThroughMountsAndMergedDir) {
  const std::string tmpl = "logType: internal\npaths: [/var/log/app/app.log]\n";
  struct Case {
    base::ValueMap container;
    std::vector<std::string> want;
  };
  // The template path has the directory /var/log/app/. The cases cover a parent mount, an exact
  // key with its trailing slash, and two nested mounts where /var/log wins over /var because the
  // walk meets it first. A mount on "/" is passed over, so that case and those with no mounts use
  // the merged directory.
  const Case cases[] = {
      {{{"mounts", Mounts({{"/var/log", "/data/pv1"}})}}, {host_ + "/data/pv1/app/app.log"}},
      {{{"mounts", Mounts({{"/var/log/app/", "/data/exact"}})}}, {host_ + "/data/exact/app.log"}},
      {{{"mounts", Mounts({{"/var", "/v"}, {"/var/log", "/near"}})}}, {host_ + "/near/app/app.log"}},
      {{{"mounts", Mounts({{"/", "/x"}})}, {"mergedDir", base::Value("/m")}}, {host_ + "/m/var/log/app/app.log"}},
      {{{"mounts", Mounts({})}, {"mergedDir", base::Value("/m")}}, {host_ + "/m/var/log/app/app.log"}},
      {{{"mergedDir", base::Value("/m")}}, {host_ + "/m/var/log/app/app.log"}},
  };
  for (const auto& c : cases) {
    auto got = Make(tmpl).GetConfig(Container(c.container));
    EXPECT_THAT(PathsOf(got), ElementsAreArray(c.want)) << base::Sprintf("%v", base::Value(c.container));
  }
  logp::Capture cap;
  EXPECT_FALSE(Make(tmpl).GetConfig(Container({{"mounts", Mounts({})}})));
  EXPECT_TRUE(Logged(cap, "both mounts and merged dir are emtpy, can not going to parse path"));
  // A table holding only "/" is not empty, so this gets past the first check. It then fails for
  // the single path, which leaves no host path at all.
  EXPECT_FALSE(Make(tmpl).GetConfig(Container({{"mounts", Mounts({{"/", "/x"}})}})));
  EXPECT_TRUE(Logged(cap, "not find path /var/log/app/app.log in mounts, and mergedDir is empty"));
  EXPECT_TRUE(Logged(cap, "not any one host path find in container: "));
}

TEST_F(MapperTest, InContainerModeKeepsTheTemplateAndRefusesEscapes) {
  logp::Capture cap;
  // With the host root at T/host, the first path becomes T/host/data/../../../etc/a.log, which is
  // etc/a.log beside T. The third climbs four levels from T/host/m/etc and also ends beside T.
  // Only /srv/b.log stays inside.
  auto got = Make("logType: internal\nencoding: gbk\npaths: [/var/log/a.log, /srv/b.log, /etc/../../../../x/c.log]\n")
                 .GetConfig(Container({{"mounts", Mounts({{"/var/log/", "/data/../../../etc"}})},
                                       {"mergedDir", base::Value("/m")}}));
  // The exact mount is taken as it is and climbs out of the host root, and
  // so does the third path under the merged directory.
  EXPECT_THAT(PathsOf(got), ElementsAre(host_ + "/m/srv/b.log"));
  EXPECT_TRUE(Logged(cap, "/etc/a.log is not below the host root " + host_ + ", dropped"));
  EXPECT_TRUE(Logged(cap, "/x/c.log is not below the host root " + host_ + ", dropped"));
  // Settings other than paths must survive the rewrite, logType included.
  auto enc = got.String("encoding", -1);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, "gbk");
  auto lt = got.String("logType", -1);
  ASSERT_TRUE(lt);
  EXPECT_EQ(*lt, "internal");

  // Here the merged directory itself climbs out, so the only path is dropped and no configuration
  // results.
  EXPECT_FALSE(Make("logType: internal\npaths: [/var/log/a.log]\n")
                   .GetConfig(Container({{"mergedDir", base::Value("/../etc")}})));
  EXPECT_TRUE(Logged(cap, "is not below the host root " + host_));
  // A single text in place of a list is not accepted as paths.
  EXPECT_FALSE(Make("logType: internal\npaths: /var/log/a.log\n").GetConfig(Container({{"mergedDir", base::Value("/m")}})));
  EXPECT_TRUE(Logged(cap, "not find paths in config "));
  EXPECT_FALSE(Make("logType: internal\npaths: [1]\n").GetConfig(Container({{"mergedDir", base::Value("/m")}})));
  EXPECT_TRUE(Logged(cap, "path 1 of the template is not a text, skipped"));
}

TEST_F(MapperTest, ApplyConfigTemplateTakesEventValuesLiterally) {
  ::setenv("SKERRY_AD_TEST_SECRET", "leaked", 1);
  ::setenv("SKERRY_AD_TEST_DIR", "/logs", 1);
  // The template mixes both kinds of reference: the directory comes from the environment, the pod
  // name and label from the event.
  const Mapper m = Make("paths: ['${SKERRY_AD_TEST_DIR}/${data.meta.pod_name}/app.log']\nlabel: ${data.meta.label}\n");
  auto c = m.ApplyConfigTemplate(common::bus::Event{
      {"meta", base::Value(base::ValueMap{{"pod_name", base::Value("web")},
                                          {"label", base::Value("${SKERRY_AD_TEST_SECRET}")}})}});
  ASSERT_TRUE(c);
  EXPECT_THAT(PathsOf(c), ElementsAre("/logs/web/app.log"));
  auto label = c.String("label", -1);
  ASSERT_TRUE(label) << label.error().Text();
  // The label's value looks like a reference to a variable that is set, so expanding event values
  // would show up here as "leaked".
  EXPECT_EQ(*label, "${SKERRY_AD_TEST_SECRET}");
  logp::Capture cap;
  // With pod_name and label absent from the event the whole template fails; no partly filled
  // configuration is returned.
  EXPECT_FALSE(m.ApplyConfigTemplate(common::bus::Event{{"meta", base::Value(base::ValueMap{})}}));
  EXPECT_TRUE(Logged(cap, "error unpack config "));
}

TEST_F(MapperTest, ApplyDataTemplateReadsNoEnvironment) {
  ::setenv("SKERRY_AD_TEST_DIR", "/logs", 1);
  const Mapper m = Make("paths: ['${SKERRY_AD_TEST_DIR}/${data.meta.pod_name}/app.log']\n");
  const common::bus::Event e{{"meta", base::Value(base::ValueMap{{"pod_name", base::Value("web")}})}};
  // The control: with the environment allowed, the same template and event do pick up /logs.
  EXPECT_THAT(PathsOf(m.ApplyConfigTemplate(e)), ElementsAre("/logs/web/app.log"));
  const common::Config data_only = m.ApplyDataTemplate(e);
  // Holds both when the template fails, which leaves no paths to visit, and when it yields a path
  // without the variable's value.
  for (const auto& p : PathsOf(data_only)) EXPECT_THAT(p, ::testing::Not(HasSubstr("/logs")));
  const Mapper d = Make("paths: ['/x/${data.meta.pod_name}/app.log']\n");
  EXPECT_THAT(PathsOf(d.ApplyDataTemplate(e)), ElementsAre("/x/web/app.log"));
}

TEST(FindPathMount, WalksUpAndNeverMatchesTheRoot) {
  const std::map<std::string, std::string> m = {{"/var/log", "/data/pv1"}, {"/", "/x"}, {"/a/b/", "/ab"}};
  // The lookups are /var/log/app/, /var/log/app and /var/log; the last hits, and the remaining
  // "app" is joined to /data/pv1.
  EXPECT_EQ(findPathMount("/var/log/app/", m), "/data/pv1/app");
  EXPECT_EQ(findPathMount("/var/log/", m), "/data/pv1");
  EXPECT_EQ(findPathMount("/a/b/", m), "/ab");
  EXPECT_EQ(findPathMount("/srv/", m), "");
  // A relative directory shrinks to rel and then ".", which ends the walk.
  EXPECT_EQ(findPathMount("rel/dir/", m), "");
}

}  // namespace
}  // namespace keelson::autodiscover::tmpl
