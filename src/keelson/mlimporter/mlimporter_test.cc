#include "keelson/mlimporter/mlimporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "keelson/logp/capture.h"
#include "keelson/outputs/sorvex/mlloader.h"
#include "keelson/outputs/sorvex/standin/standin.h"

namespace keelson::mlimporter {
namespace {

using ServerReply = outputs::sorvex::standin::Reply;
using outputs::sorvex::standin::SearchServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The stream is a temporary, so it is flushed and closed before the path is returned and the
// importer can read the whole text. Writing a name again replaces the file, which is why the tests
// use different names (job.json, job2.json, job3.json).
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

// A loader over a real client connected to the stand-in, with the
// stand-in's credentials.
std::unique_ptr<outputs::sorvex::Loader> Connect(SearchServer& s) {
  outputs::sorvex::ClientSettings cs;
  cs.URL = s.URL();
  cs.Username = "admin";
  cs.Password = "s3cret";
  auto c = outputs::sorvex::NewClient(cs);
  EXPECT_TRUE(c) << c.error().Text();
  auto st = (*c)->Connect();
  EXPECT_TRUE(st) << st.error().Text();
  return std::make_unique<outputs::sorvex::Loader>(*c);
}

TEST(ImportMachineLearningJob, WritesJobAndDatafeedUnderTheVersionsPaths) {
  const MLConfig cfg{"j", WriteFile("job.json", R"({"description":"d","analysis_config":{}})"),
                     WriteFile("feed.json", R"({"job_id":"someone-else","indices":["x-*"]})"), ""};
  // The paths depend on the server version: 6.8.0 gets the /_qsuite/ml prefix, 7.0.0 the shorter
  // /_ml. The datafeed id is the job id with "datafeed-" before it, so j gives datafeed-j.
  struct Case {
    std::string version, job, feed;
  };
  for (const Case& c : {Case{"6.8.0", "/_qsuite/ml/anomaly_detectors/j", "/_qsuite/ml/datafeeds/datafeed-j"},
                        Case{"7.0.0", "/_ml/anomaly_detectors/j", "/_ml/datafeeds/datafeed-j"}}) {
    SCOPED_TRACE(c.version);
    SearchServer s(c.version);
    s.RequireAuth("admin", "s3cret");
    auto loader = Connect(s);
    // Drops the calls logged so far, so that the exact list below holds the importer's requests
    // alone.
    s.Clear();
    auto st = ImportMachineLearningJob(*loader, cfg);
    ASSERT_TRUE(st) << st.error().Text();
    // Order and number both count: the GET that asks for the job comes first, then the job, then
    // the datafeed that refers to it.
    EXPECT_THAT(s.Calls(), ElementsAre("GET " + c.job, "PUT " + c.job, "PUT " + c.feed));
    const auto stored = s.MLObjects();
    ASSERT_TRUE(stored.contains(c.feed));
    const auto feed = nlohmann::json::parse(stored.at(c.feed));
    EXPECT_EQ(feed["job_id"], "j");  // the file's own job_id is replaced
    EXPECT_EQ(feed["indices"], nlohmann::json::array({"x-*"}));
    EXPECT_EQ(nlohmann::json::parse(stored.at(c.job))["description"], "d");

    // Present now: neither the job nor its datafeed is written again.
    s.Clear();
    // Opened only now, so the message below belongs to the second import.
    logp::Capture logs;
    ASSERT_TRUE(ImportMachineLearningJob(*loader, cfg));
    // The job's presence alone decides; the datafeed is not even asked about.
    EXPECT_THAT(s.Calls(), ElementsAre("GET " + c.job));
    EXPECT_THAT(logs.Messages(), Contains("Job j already exists"));
  }
}

// The files do not exist, so success shows that the version check comes before any file is read.
// 7.0.5 is below 7.1.0, and a skip is a success with a log message, not an error.
TEST(ImportMachineLearningJob, MinVersionSkipsWithoutARequest) {
  SearchServer s("7.0.5");
  s.RequireAuth("admin", "s3cret");
  auto loader = Connect(s);
  s.Clear();
  logp::Capture logs;
  ASSERT_TRUE(ImportMachineLearningJob(*loader, MLConfig{"j", "/nonexistent", "/nonexistent", "7.1.0"}));
  EXPECT_THAT(s.Calls(), IsEmpty());
  EXPECT_THAT(logs.Messages(),
              Contains("Skipping job j, because SVX version (7.0.5) is smaller than min version (7.1.0)"));

  // A min_version that does not parse is an error rather than a skip. It too is found before the
  // files are read, or the message would name the job file.
  auto bad = ImportMachineLearningJob(*loader, MLConfig{"j", "/nonexistent", "/nonexistent", "seven"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Error parsing min_version: seven: "));
}

// A loader whose server reports no version and answers every GET with 404.
class noVersionLoader final : public MLLoader {
 public:
  common::Version GetVersion() override { return {}; }
  // Records the path and answers without an error, which the importer takes as a successful write.
  Reply LoadJSON(std::string_view path, const base::Value&) override {
    puts.emplace_back(path);
    return {};
  }
  Reply Request(std::string_view, std::string_view, std::string_view, const std::map<std::string, std::string>&,
                const base::Value*) override {
    // Status and error come together, as Reply allows. The importer must go by the 404 and treat
    // the job as absent instead of failing on the error.
    return Reply{404, "{}", base::Error("404 Not Found")};
  }
  std::vector<std::string> puts;
};

// Without a minimum the version only selects the paths, and an empty one gets the older /_qsuite
// form. With a minimum there is nothing to compare it with, so the import fails.
TEST(ImportMachineLearningJob, EmptyServerVersionMattersOnlyWithMinVersion) {
  const MLConfig cfg{"j", WriteFile("job2.json", "{}"), WriteFile("feed2.json", "{}"), ""};
  noVersionLoader l;
  ASSERT_TRUE(ImportMachineLearningJob(l, cfg));
  EXPECT_THAT(l.puts, ElementsAre("/_qsuite/ml/anomaly_detectors/j", "/_qsuite/ml/datafeeds/datafeed-j"));

  MLConfig withMin = cfg;
  withMin.MinVersion = "6.0.0";
  auto st = ImportMachineLearningJob(l, withMin);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid Sorvex version");
}

TEST(ImportMachineLearningJob, FailuresNameTheStep) {
  SearchServer s("7.10.0");
  auto loader = Connect(s);
  // Reading the job file fails first, so the datafeed path "x" is never used.
  auto missing = ImportMachineLearningJob(*loader, MLConfig{"j", "/nonexistent/job.json", "x", ""});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("Error reading job file /nonexistent/job.json: "));

  const std::string job = WriteFile("job3.json", "{}");
  // The datafeed file is valid JSON but an array, and readJSONFile accepts only an object.
  auto notObject = ImportMachineLearningJob(*loader, MLConfig{"k", job, WriteFile("feed3.json", "[1]"), ""});
  ASSERT_FALSE(notObject);
  EXPECT_THAT(notObject.error().Text(), HasSubstr("Error reading datafeed path "));
  // The job went in before its datafeed failed; nothing rolls it back.
  EXPECT_TRUE(s.MLObjects().contains("/_ml/anomaly_detectors/k"));
}

TEST(HaveQsuiteML, ReadsAvailabilityAndEnablement) {
  struct Case {
    ServerReply reply;
    // Whether a result is expected at all; want is read only when it is.
    bool ok;
    bool want;
  };
  // The rows separate "not available" from failure: 400 and 404 give false even with an empty
  // body, while 500 and an unreadable 200 are errors. Available but not enabled is false, and the
  // third row shows that the case of the keys does not matter.
  const std::vector<Case> cases = {
      {ServerReply::Status(200, R"({"features":{"ml":{"available":true,"enabled":true}}})"), true, true},
      {ServerReply::Status(200, R"({"features":{"ml":{"available":true,"enabled":false}}})"), true, false},
      {ServerReply::Status(200, R"({"Features":{"ML":{"Available":true,"Enabled":true}}})"), true, true},
      {ServerReply::Status(400, "{}"), true, false},
      {ServerReply::Status(404, ""), true, false},
      {ServerReply::Status(500, "{}"), false, false},
      {ServerReply::Status(200, "not json"), false, false},
  };
  SearchServer s("7.10.0");
  auto loader = Connect(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    SCOPED_TRACE(c.reply.body);
    s.SetQsuite(c.reply);
    auto r = HaveQsuiteML(*loader);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(CheckResponse, ItemsThatExistAreNoFailure) {
  struct Case {
    std::string answer;
    std::string err;  // empty: success
  };
  // An item counts as failed only if success is false and nothing says that it exists, be it the
  // exists flag or the message. The dashboard failure names just the id, whereas search and
  // visualization add the message. Datafeed errors come before job errors whatever their order in
  // the answer, hence "b; a".
  const std::vector<Case> cases = {
      {R"({"datafeeds":[{"id":"d","success":false,"error":{"msg":"[resource_already_exists_exception] d"}}]})", ""},
      {R"({"datafeeds":[{"id":"d","success":false,"error":{"msg":"[status_exception] A datafeed [d] exists"}}]})", ""},
      {R"({"datafeeds":[{"id":"d","success":false,"error":{"msg":"disk full"}}]})", "disk full"},
      {R"({"jobs":[{"id":"j","success":true,"error":{"msg":"[resource_already_exists_exception] j"}}]})", ""},
      {R"({"jobs":[{"id":"j","success":false,"error":{"msg":"bad job"}}]})", "bad job"},
      {R"({"lumaret":{"dashboard":[{"id":"a","success":false,"exists":true}]}})", ""},
      {R"({"lumaret":{"dashboard":[{"id":"a","success":false,"error":{"message":"x"}}]}})",
       "error while setting up dashboard: a"},
      {R"({"lumaret":{"search":[{"id":"s","success":false,)"
       R"("error":{"message":"version conflict, document already exists, current version 1"}}]}})",
       ""},
      {R"({"lumaret":{"search":[{"id":"s","success":false,"error":{"message":"m"}}]}})",
       "error while setting up search: s, error: m"},
      {R"({"LUMARET":{"Visualization":[{"ID":"v1","Success":false,"Error":{"Message":"m1"}},)"
       R"({"id":"v2","success":false,"error":{"message":"m2"}}]}})",
       "2 errors: error while setting up visualization: v1, error: m1; "
       "error while setting up visualization: v2, error: m2"},
      {R"({"jobs":[{"id":"j","success":false,"error":{"msg":"a"}}],"datafeeds":[{"success":false,"error":{"msg":"b"}}]})",
       "2 errors: b; a"},
      {"", "invalid character in the ML set-up answer: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto st = checkResponse(c.answer);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // Single failures are listed without their prefix, so "disk full" is compared as "1 error:
      // disk full". Texts that start with "2 errors" or "invalid" are already complete.
      const std::string want = c.err.starts_with("2 errors") || c.err.starts_with("invalid") ? c.err : "1 error: " + c.err;
      EXPECT_EQ(st.error().Text(), want);
    }
  }
}

}  // namespace
}  // namespace keelson::mlimporter
