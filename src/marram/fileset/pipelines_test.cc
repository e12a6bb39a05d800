#include "marram/fileset/pipelines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testpaths.h"
#include "keelson/logp/capture.h"
#include "keelson/lumaret/lumaret.h"
#include "keelson/outputs/sorvex/mlloader.h"
#include "keelson/outputs/sorvex/standin/standin.h"
#include "marram/fileset/registry.h"

namespace marram::fileset {
namespace {

namespace fs = std::filesystem;
namespace common = keelson::common;
namespace sorvex = keelson::outputs::sorvex;
using sorvex::standin::Dashboards;
using sorvex::standin::SearchServer;
using ServerReply = sorvex::standin::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both ids contain the version that Registry hands to the module registry and the demo/access
// names, so a change to that version or to the test module has to reach these constants too. The
// first is loaded before the second, which the call lists below depend on.
constexpr std::string_view kFirst = "marram-7.5.0-demo-access-pipeline";
constexpr std::string_view kSecond = "marram-7.5.0-demo-access-second";

// Builds a registry from the given YAML sections over the test module directory. The modules flag
// is empty and the override tree null, so the sections alone decide what is enabled.
ModuleRegistry Registry(std::initializer_list<std::string_view> sections) {
  std::vector<common::Config> list;
  for (auto s : sections) {
    auto c = common::NewConfigWithYAML(s, "test");
    EXPECT_TRUE(c) << c.error().Text();
    list.push_back(*c);
  }
  auto cli = ParseModulesCLIConfig("", {});
  EXPECT_TRUE(cli);
  auto r = ModuleRegistry::NewWithCLI(base::testpaths::InPackage("testdata/module"), list, *cli, "7.5.0");
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*r);
}

// A stand-in whose nodes offer what the demo fileset needs, behind basic
// authentication, and a loader over a gzip-compressing client.
struct Server {
  explicit Server(std::string version) : s(std::move(version)) {
    s.RequireAuth("marram", "pw");
    // A processor counts as available only when every node offers it, so geoip stands on both
    // nodes. Tests that need it missing replace this list.
    s.SetNodes({{"n1", {"geoip", "grok", "set"}}, {"n2", {"geoip"}}});
    sorvex::ClientSettings cs;
    cs.URL = s.URL();
    cs.Username = "marram";
    cs.Password = "pw";
    cs.CompressionLevel = 5;
    auto c = sorvex::NewClient(cs);
    EXPECT_TRUE(c) << c.error().Text();
    auto st = (*c)->Connect();
    EXPECT_TRUE(st) << st.error().Text();
    loader = std::make_unique<sorvex::Loader>(*c);
    // Connecting has already made requests, so the record is emptied last and each test sees only
    // its own calls. Clear leaves stored pipelines in place, which the second half of the first
    // test relies on.
    s.Clear();
  }
  // Calls other than the node query.
  std::vector<std::string> PipelineCalls() const {
    // The node query belongs to the processor check, so leaving it out lets the lists show just
    // the order of pipeline requests.
    std::vector<std::string> out;
    for (const auto& c : s.Calls()) {
      if (c != "GET /_nodes/ingest") out.push_back(c);
    }
    return out;
  }
  // Declared before the loader, so it is destroyed after it and outlives the object that sends
  // requests to it.
  SearchServer s;
  std::unique_ptr<sorvex::Loader> loader;
};

std::string Path(std::string_view id) { return "/_ingest/pipeline/" + std::string(id); }

// This cause names neither a processor type nor an ingest index, so interpretError falls through
// to its general text, which quotes the body unchanged. The same string therefore serves as the
// scripted reply and as the tail of the expected error.
const std::string kRefused = R"({"error":{"root_cause":[{"type":"x_exception","reason":"refused"}]},"status":400})";

TEST(LoadPipelines, LoadsEveryPipelineGzippedWithAuthentication) {
  Server srv("7.10.0");
  const ModuleRegistry reg = Registry({"module: demo"});
  ASSERT_TRUE(reg.LoadPipelines(*srv.loader, false));
  const auto stored = srv.s.Pipelines();
  ASSERT_TRUE(stored.contains(std::string(kFirst)));
  ASSERT_TRUE(stored.contains(std::string(kSecond)));
  // The first names the second by its id, rendered.
  EXPECT_THAT(stored.at(std::string(kFirst)), HasSubstr(std::string(kSecond)));
  // The value shows that the template was rendered and that the stored body, sent compressed, can
  // be read back as JSON.
  EXPECT_EQ(nlohmann::json::parse(stored.at(std::string(kSecond)))["processors"][0]["set"]["value"], "access");
  for (const auto& r : srv.s.Requests()) {
    if (r.method == "PUT") {
      EXPECT_TRUE(r.gzipped) << r.path;
    }
  }

  // Present and overwrite off: looked at, not written; overwrite on: written.
  srv.s.Clear();
  ASSERT_TRUE(reg.LoadPipelines(*srv.loader, false));
  EXPECT_THAT(srv.PipelineCalls(), ElementsAre("GET " + Path(kFirst), "GET " + Path(kSecond)));
  srv.s.Clear();
  // With overwrite on, the presence lookup is skipped altogether: two PUTs and no GET.
  ASSERT_TRUE(reg.LoadPipelines(*srv.loader, true));
  EXPECT_THAT(srv.PipelineCalls(), ElementsAre("PUT " + Path(kFirst), "PUT " + Path(kSecond)));
}

// The second pipeline's PUT is refused in all cases, so the first is the only candidate for
// deletion. What varies is whether this call put it in and whether deleting it works.
TEST(LoadPipelines, RollsBackOnlyWhatItPut) {
  const std::string loadErr = "Error loading pipeline for fileset demo/access: couldn't load pipeline: couldn't load "
                              "json. Status: 400. Response body: " + kRefused;
  struct Case {
    std::string name;
    bool firstPresent;
    bool deleteFails;
    std::vector<std::string> calls;
    std::string text;
    bool firstLeft;
  };
  // The text of a case is the whole error, except where the delete fails too. There it ends after
  // the separator, since the wording of the second error is not pinned down.
  const std::vector<Case> cases = {
      {"deleted", false, false,
       {"GET " + Path(kFirst), "PUT " + Path(kFirst), "GET " + Path(kSecond), "PUT " + Path(kSecond),
        "DELETE " + Path(kFirst)},
       "1 error: " + loadErr, false},
      {"delete fails too", false, true,
       {"GET " + Path(kFirst), "PUT " + Path(kFirst), "GET " + Path(kSecond), "PUT " + Path(kSecond),
        "DELETE " + Path(kFirst)},
       "2 errors: " + loadErr + "; ", true},
      {"first was there before", true, false,
       {"GET " + Path(kFirst), "GET " + Path(kSecond), "PUT " + Path(kSecond)}, "1 error: " + loadErr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv("7.10.0");
    srv.s.FailPut(std::string(kSecond), ServerReply::Status(400, kRefused));
    if (c.deleteFails) srv.s.FailDelete(std::string(kFirst));
    // The lookup now finds the first pipeline, so no PUT is sent for it and the roll-back has to
    // leave it alone.
    if (c.firstPresent) srv.s.AddPipeline(std::string(kFirst), R"({"description":"someone else's"})");
    auto st = Registry({"module: demo"}).LoadPipelines(*srv.loader, false);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(c.text));
    if (!c.deleteFails) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    EXPECT_EQ(srv.PipelineCalls(), c.calls);
    EXPECT_EQ(srv.s.Pipelines().contains(std::string(kFirst)), c.firstLeft);
    if (c.firstPresent) {
      // Being present is not enough: the body must still be the one that was there before the
      // load.
      EXPECT_EQ(srv.s.Pipelines().at(std::string(kFirst)), R"({"description":"someone else's"})");
    }
  }
}

TEST(LoadPipelines, MissingProcessorsAndOldServers) {
  {
    Server srv("7.10.0");
    // Each node offers one processor, so neither is available everywhere. The expected text names
    // geoip alone, because only processors the fileset itself requires are checked.
    srv.s.SetNodes({{"n1", {"geoip"}}, {"n2", {"grok"}}});
    auto st = Registry({"module: demo"}).LoadPipelines(*srv.loader, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "Error loading pipeline for fileset demo/access: This module requires the following Sorvex plugins: "
              "ingest-geoip. You can install them by running the following commands on all the Sorvex nodes:"
              "\n    sudo bin/sorvex-plugin install ingest-geoip");
    // The processor check comes before any pipeline request, so a missing plugin leaves the server
    // unchanged and nothing needs rolling back.
    EXPECT_THAT(srv.s.Calls(), ElementsAre("GET /_nodes/ingest"));
  }
  {
    // The demo fileset has two pipelines and 6.4.0 is below 6.5.0, so the load is refused as a
    // whole instead of storing the first.
    Server srv("6.4.0");
    auto st = Registry({"module: demo"}).LoadPipelines(*srv.loader, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "the demo/access fileset has multiple pipelines, which are only supported with Sorvex >= 6.5.0. "
              "Currently running with Sorvex version 6.4.0");
    // The typed detail lets a caller recognise this failure without parsing its text.
    const auto* detail = st.error().Detail<MultiplePipelineUnsupportedError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->module, "demo");
    EXPECT_TRUE(srv.s.Pipelines().empty());
    // One pipeline still loads on that server.
    base::ValueMap one{{"processors", base::Value(base::ValueList{})}};
    // An empty processor list holds no user_agent entry, so the kfm adaption has nothing to reject
    // although the server is older than 6.7.0.
    ASSERT_TRUE(loadPipeline(*srv.loader, "single", one, false));
    EXPECT_TRUE(srv.s.Pipelines().contains("single"));
  }
}

TEST(CheckAvailableProcessors, NamesEveryMissingPlugin) {
  Server srv("7.10.0");
  const std::vector<ProcessorRequirement> reqs = {
      {"geoip", "ingest-geoip"}, {"user_agent", "ingest-user-agent"}, {"grok", "ingest-common"}};
  // One node lacking a processor is enough to report its plugin. n2 has only grok, so geoip and
  // user_agent are reported although n1 has both, in the order of the requirements and with one
  // install command each.
  srv.s.SetNodes({{"n1", {"geoip", "user_agent", "grok"}}, {"n2", {"grok"}}});
  auto st = checkAvailableProcessors(*srv.loader, reqs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "This module requires the following Sorvex plugins: ingest-geoip, ingest-user-agent. You can install them "
            "by running the following commands on all the Sorvex nodes:"
            "\n    sudo bin/sorvex-plugin install ingest-geoip\n    sudo bin/sorvex-plugin install ingest-user-agent");
  srv.s.SetNodes({});  // no nodes: nothing is missing
  EXPECT_TRUE(checkAvailableProcessors(*srv.loader, reqs));
}

TEST(SetKFMProcessors, ByServerVersion) {
  // setKFMProcessors changes its argument in place, so each step takes a fresh copy; otherwise kfm
  // set for 6.7.0 would still be there in the 7.0.0 check. The plain string among the processors
  // shows that entries which are not maps are passed over.
  const auto contents = [] {
    return base::ValueMap{
        {"processors", base::Value(base::ValueList{
                           base::Value(base::ValueMap{{"user_agent", base::Value(base::ValueMap{
                                                                         {"field", base::Value("ua")}})}}),
                           base::Value("not a map"),
                       })}};
  };
  const auto kfm = [](const base::ValueMap& m) {
    const auto& ua = m.at("processors").AsList()[0].AsMap().at("user_agent").AsMap();
    return ua.contains("kfm") && ua.at("kfm").AsBool();
  };
  auto c = contents();
  // The three versions mark the edges of the range: 6.6.0 fails, 6.7.0 is the first to get the
  // option, and 7.0.0 is the first to be left unchanged again.
  auto st = setKFMProcessors(common::MustNewVersion("6.6.0"), "p", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "user_agent processor requires option 'kfm: true', but Sorvex 6.6.0 does not support this option "
            "(Sorvex 6.7.0 or newer is required)");
  c = contents();
  ASSERT_TRUE(setKFMProcessors(common::MustNewVersion("6.7.0"), "p", c));
  EXPECT_TRUE(kfm(c));
  c = contents();
  ASSERT_TRUE(setKFMProcessors(common::MustNewVersion("7.0.0"), "p", c));
  EXPECT_FALSE(kfm(c));
  // A processors value of the wrong type is an error that names the pipeline and the type found,
  // unlike a wrong entry inside the list.
  base::ValueMap bad{{"processors", base::Value("x")}};
  st = setKFMProcessors(common::MustNewVersion("6.8.0"), "p", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "'processors' in pipeline 'p' expected to be a list, found string");

  // Through the server: the adaption fails the load before any PUT, or goes in.
  Server old("6.6.0");
  c = contents();
  auto failed = loadPipeline(*old.loader, "ua", c, true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("failed to adapt pipeline for KFM compatibility: user_agent"));
  EXPECT_THAT(old.s.Calls(), Not(Contains("PUT /_ingest/pipeline/ua")));
  Server newer("6.7.0");
  c = contents();
  ASSERT_TRUE(loadPipeline(*newer.loader, "ua", c, true));
  EXPECT_EQ(nlohmann::json::parse(newer.s.Pipelines().at("ua"))["processors"][0]["user_agent"]["kfm"], true);
}

TEST(InterpretError, ReadsTheServersAnswer) {
  const base::Error load("couldn't load json. Status: 400");
  struct Case {
    std::string body, want;
  };
  const std::string plugin =
      R"({"error":{"root_cause":[{"type":"parse_exception","reason":"No processor type exists with name [geoip]",)"
      R"("header":{"processor_type":"geoip"}}]}})";
  const std::string ingest = R"({"error":{"root_cause":[{"type":"invalid_index_name_exception","index":"_ingest"}]}})";
  // The cases differ in the shape of the answer: an error that is plain text, a body that cannot
  // be decoded, a cause naming a processor, a cause naming the ingest index, and an empty list of
  // causes, which gets the general text.
  const std::vector<Case> cases = {
      {R"({"error":"no handler found"})",
       R"(The Marram modules require Sorvex >= 5.0. This is the response I got from Sorvex: {"error":"no handler found"})"},
      {"", "couldn't load pipeline: couldn't load json. Status: 400. Additionally, error decoding response body: "},
      {R"({"error":""})",
       R"(couldn't load pipeline: couldn't load json. Status: 400. Additionally, error decoding response body: {"error":""})"},
      {plugin,
       "This module requires an Sorvex plugin that provides the geoip processor. Please visit the Sorvex documentation "
       "for instructions on how to install this plugin. Response body: " + plugin},
      {ingest,
       "The Ingest Node functionality seems to be missing from Sorvex. The Marram modules require Sorvex >= 5.0. This "
       "is the response I got from Sorvex: " + ingest},
      {R"({"error":{"root_cause":[]}})",
       R"(couldn't load pipeline: couldn't load json. Status: 400. Response body: {"error":{"root_cause":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(interpretError(load, c.body).Text(), c.want) << c.body;
}

TEST(LoadML, ImportsTheFilesetsJobs) {
  // The server's version selects the path prefix of the ML calls, so one version on each side of
  // 7.0.0 is tried.
  for (const auto& [version, base] : {std::pair<std::string, std::string>{"6.8.0", "/_qsuite/ml"}, {"7.0.0", "/_ml"}}) {
    SCOPED_TRACE(version);
    Server srv(version);
    ASSERT_TRUE(Registry({"module: demo"}).LoadML(*srv.loader));
    const auto ml = srv.s.MLObjects();
    const std::string job = base + "/anomaly_detectors/marram-demo-access-response_code_kfm";
    const std::string feed = base + "/datafeeds/datafeed-marram-demo-access-response_code_kfm";
    ASSERT_TRUE(ml.contains(job));
    ASSERT_TRUE(ml.contains(feed));
    // The datafeed has to name its job by the full prefixed id, or it would point at a job that
    // was never stored.
    EXPECT_EQ(nlohmann::json::parse(ml.at(feed))["job_id"], "marram-demo-access-response_code_kfm");
  }
  Server off("7.0.0");
  // ML that is available but switched off is no failure: the load succeeds, stores nothing and
  // leaves a log message.
  off.s.SetQsuite(ServerReply::Status(200, R"({"features":{"ml":{"available":true,"enabled":false}}})"));
  keelson::logp::Capture logs;
  ASSERT_TRUE(Registry({"module: demo"}).LoadML(*off.loader));
  EXPECT_TRUE(off.s.MLObjects().empty());
  EXPECT_THAT(logs.Messages(), Contains("Q-Suite Machine Learning is not enabled"));
  // When the check itself fails, whether ML is on stays unknown, so this is reported as an error
  // and not treated as switched off.
  off.s.SetQsuite(ServerReply::Status(500, "{}"));
  auto st = Registry({"module: demo"}).LoadML(*off.loader);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error checking if qsuite is available: "));
}

TEST(SetupML, SetsUpThePreparedModules) {
  Server srv("7.10.0");
  Dashboards d;
  keelson::lumaret::Connection conn;
  conn.URL = d.URL();
  conn.HTTP = keelson::lumaret::NewHTTPClient({});
  conn.Version = common::MustNewVersion("7.10.0");
  keelson::lumaret::Client client(conn);

  // An empty registry sets up all prepared modules, not none.
  ASSERT_TRUE(ModuleRegistry().SetupML(*srv.loader, client));
  EXPECT_THAT(d.Setups(), ElementsAre(std::pair<std::string, std::string>{"apache_kfm", "marram-apache_kfm-access-"},
                                      std::pair<std::string, std::string>{"nginx_kfm", "marram-nginx_kfm-access-"}));

  Dashboards d2;
  // A second recorder keeps the set-ups of the first call out of this comparison. With a filled
  // registry only modules that are both loaded and prepared count, so demo is left out.
  client.conn.URL = d2.URL();
  ASSERT_TRUE(Registry({"module: nginx", "module: demo"}).SetupML(*srv.loader, client));
  EXPECT_THAT(d2.Setups(), ElementsAre(std::pair<std::string, std::string>{"nginx_kfm", "marram-nginx_kfm-access-"}));

  d2.SetSetupReply(ServerReply::Status(500, "{}"));
  auto st = Registry({"module: nginx"}).SetupML(*srv.loader, client);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Error setting up ML for nginx_kfm: cannot set up ML with prefix: marram-nginx_kfm-access-");

  // The status is 200 but the body is an array where an object is needed, so the failure comes
  // from decoding and not from the request.
  srv.s.SetQsuite(ServerReply::Status(200, "[]"));
  st = Registry({"module: nginx"}).SetupML(*srv.loader, client);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("Error checking if qsuite is available: unmarshal"));
}

}  // namespace
}  // namespace marram::fileset
