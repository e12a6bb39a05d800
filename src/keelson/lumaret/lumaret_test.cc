#include "keelson/lumaret/lumaret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keelson/outputs/sorvex/standin/standin.h"

namespace keelson::lumaret {
namespace {

using outputs::sorvex::standin::BasicAuth;
using outputs::sorvex::standin::Dashboards;
using ServerReply = outputs::sorvex::standin::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Client NewClient(const Dashboards& d, std::string user = "", std::string password = "") {
  Connection c;
  c.URL = d.URL();
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.HTTP = NewHTTPClient({});
  c.Version = common::MustNewVersion("7.10.0");
  return Client(std::move(c));
}

TEST(AddToURL, SortsKeysAndFormEncodes) {
  EXPECT_EQ(addToURL("http://h:1", "/api/x", {}), "http://h:1/api/x");
  EXPECT_EQ(addToURL("http://h:1", "/p", {{"b", {"2"}}, {"a", {"1 x"}}}), "http://h:1/p?a=1+x&b=2");
  EXPECT_EQ(addToURL("u", "/p", {{"k&=", {"a/b?c", "é"}}}), "u/p?k%26%3D=a%2Fb%3Fc&k%26%3D=%C3%A9");
}

// Records what the client hands its HTTP client; passes it on unless the
// method is one the stand-in's HTTP server refuses (lower case).
class recorder final : public HTTPClient {
 public:
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    last = req;
    if (req.method == "get") return HTTPResponse{200, R"({"objects":[]})"};
    return inner->Do(req);
  }
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : last.headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
  std::shared_ptr<HTTPClient> inner = NewHTTPClient({});
  HTTPRequest last;
};

TEST(Send, HeadersAndAuthenticationAsTheApplicationWantsThem) {
  Dashboards d;
  d.SetReply(ServerReply::Status(200, R"({"objects":[]})"));
  struct Case {
    std::string method;
    bool versionHeader;
  };
  Client c = NewClient(d, "elastic", "pw");
  auto rec = std::make_shared<recorder>();
  c.conn.HTTP = rec;
  for (const Case& k : {Case{"GET", false}, Case{"get", true}, Case{"POST", true}, Case{"PUT", true},
                        Case{"DELETE", true}}) {
    SCOPED_TRACE(k.method);
    const std::string body = "{}";
    auto r = c.Request(k.method, "/api/thing", {{"q", {"1"}}}, {{"X-Extra", {"a", "b"}}}, &body);
    EXPECT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.status, 200);
    // The order the headers go out in.
    std::vector<std::string> names;
    for (const auto& [n, v] : rec->last.headers) names.push_back(n);
    std::vector<std::string> want = {"Authorization", "Content-Type", "Accept", std::string(kXSRFHeader)};
    if (k.versionHeader) want.emplace_back(kVersionHeader);
    want.insert(want.end(), {"X-Extra", "X-Extra"});
    EXPECT_EQ(names, want);
    EXPECT_EQ(rec->Header(std::string(kVersionHeader)), k.versionHeader ? "7.10.0" : "<none>");
    if (k.method == "get") continue;
    const auto got = d.Requests().back();
    EXPECT_EQ(got.method, k.method);
    EXPECT_EQ(got.path, "/api/thing");
    EXPECT_EQ(got.query.at("q"), "1");
    EXPECT_EQ(got.raw.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.raw.Header("Accept"), "application/json");
    EXPECT_EQ(got.raw.Header(kXSRFHeader), "1");
    EXPECT_EQ(got.raw.HeaderCount(kVersionHeader), k.versionHeader ? 1u : 0u);
    EXPECT_EQ(got.raw.HeaderCount("X-Extra"), 2u);
    EXPECT_EQ(got.raw.Header("Authorization"), BasicAuth("elastic", "pw"));
  }

  // No user and no password: no authentication; a user alone: an empty password.
  Client anon = NewClient(d);
  ASSERT_FALSE(anon.Request("GET", "/", {}, {}, nullptr).err);
  EXPECT_EQ(d.Requests().back().raw.HeaderCount("Authorization"), 0u);
  Client userOnly = NewClient(d, "u");
  ASSERT_FALSE(userOnly.Request("GET", "/", {}, {}, nullptr).err);
  EXPECT_EQ(d.Requests().back().raw.Header("Authorization"), BasicAuth("u", ""));
}

TEST(Request, FailuresAndErrorDocuments) {
  Connection c;
  c.URL = "http://127.0.0.1:1";  // nothing listens there
  c.HTTP = NewHTTPClient({});
  auto r = c.Request("GET", "/", {}, {}, nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->Text(), HasSubstr("fail to execute the HTTP GET request: "));
  EXPECT_EQ(r.status, 0);
  auto bad = c.Send("BAD METHOD", "/", {}, {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("fail to create the HTTP BAD METHOD request: "));

  Dashboards d;
  d.SetReply(ServerReply::Status(404, R"({"objects":[{"error":{"message":""}},{"error":{"message":"boom"}}]})"));
  auto boom = NewClient(d).Request("GET", "/x", {}, {}, nullptr);
  EXPECT_EQ(boom.status, 404);  // the status comes back with the error
  ASSERT_TRUE(boom.err);
  EXPECT_EQ(boom.err->Text(), "boom");
}

TEST(ExtractError, ReadsTheFirstMessage) {
  struct Case {
    std::string body;
    std::optional<std::string> err;
  };
  const std::vector<Case> cases = {
      {R"({"objects":[{"error":{"message":""}},{"error":{"message":"boom"}}]})", "boom"},
      {R"({"OBJECTS":[{"Error":{"Message":"case"}}]})", "case"},
      {R"({"objects":[]})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"", "parsing lumaret response: unexpected end of JSON input"},
      {"<html>", "parsing lumaret response: invalid character: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto e = extractError(c.body);
    ASSERT_EQ(e.has_value(), c.err.has_value());
    if (e) {
      EXPECT_EQ(e->Text(), *c.err);
    }
  }
}

TEST(TruncateString, CountsCodePoints) {
  std::string eAcute;
  for (int i = 0; i < 251; ++i) eAcute += "\xc3\xa9";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {std::string(251, 'a'), std::string(250, 'a') + "... (truncated)"},
      {std::string(249, 'a') + "\n", std::string(249, 'a') + " "},
      {eAcute, eAcute.substr(0, 500) + "... (truncated)"},
      {"a\nb", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateString(c.in), c.want);
}

TEST(ImportJSON, PostsTheDocumentAndJudgesTheAnswer) {
  Dashboards d;
  Client c = NewClient(d);
  d.SetReply(ServerReply::Status(200, R"({"objects":[]})"));
  ASSERT_TRUE(c.ImportJSON("/api/import", {{"force", {"true"}}}, base::ValueMap{{"a", base::Value("<b>")}}));
  const auto req = d.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.query.at("force"), "true");
  EXPECT_EQ(nlohmann::json::parse(req.body), nlohmann::json::parse(R"({"a":"<b>"})"));

  d.SetReply(ServerReply::Status(500, R"({"objects":[{"error":{"message":"nope"}}]})"));
  auto failed = c.ImportJSON("/api/import", {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), R"(nope. Response: {"objects":[{"error":{"message":"nope"}}]})");

  d.SetReply(ServerReply::Status(302, R"({"objects":[]})"));
  auto redirected = c.ImportJSON("/api/import", {}, {});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().Text(), R"(returned 302 to import file: <nil>. Response: {"objects":[]})");
}

TEST(GetDashboard, DropsIndexPatterns) {
  Dashboards d;
  d.SetReply(ServerReply::Status(200, R"({"version":"7","objects":[{"type":"visualization","id":"v1"},)"
                                      R"({"type":"index-pattern","id":"p"},{"type":"visualization","id":"v2"}]})"));
  auto doc = NewClient(d).GetDashboard("dash 1");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(d.Requests().back().path, "/api/lumaret/dashboards/export");
  EXPECT_EQ(d.Requests().back().query.at("dashboard"), "dash 1");
  const auto& objects = doc->Map().at("objects").AsList();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].AsMap().at("id").AsString(), "v1");
  EXPECT_EQ(objects[1].AsMap().at("id").AsString(), "v2");
  EXPECT_EQ(doc->Map().at("version").AsString(), "7");

  auto untyped = RemoveIndexPattern(R"({"objects":[{"id":"x"}]})");
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().Text(), "type key not found or not string");
  auto kept = RemoveIndexPattern(R"({"objects":[{"type":1},{"type":"index-pattern"}]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Map().at("objects").AsList().size(), 1u);  // a type that is no text is kept
}

TEST(SetupModule, ThroughTheDashboardsApplication) {
  Dashboards d;
  Client c = NewClient(d);
  ASSERT_TRUE(mlimporter::SetupModule(c, "nginx_kfm", "marram-nginx_kfm-access-"));
  // An odd prefix reaches the application as the same text.
  ASSERT_TRUE(mlimporter::SetupModule(c, "apache_kfm", "a\"b\\c"));
  EXPECT_THAT(d.Setups(), ElementsAre(std::pair<std::string, std::string>{"nginx_kfm", "marram-nginx_kfm-access-"},
                                      std::pair<std::string, std::string>{"apache_kfm", "a\"b\\c"}));
  EXPECT_EQ(d.Requests().front().body, R"({"prefix": "marram-nginx_kfm-access-"})");
  EXPECT_EQ(d.Requests().front().path, "/api/ml/modules/setup/nginx_kfm");

  d.SetSetupReply(ServerReply::Status(
      200, R"({"datafeeds":[{"id":"d","success":false,"error":{"msg":"[resource_already_exists_exception] d"}}]})"));
  EXPECT_TRUE(mlimporter::SetupModule(c, "m", "p-"));

  // 500 fails whatever the body says.
  d.SetSetupReply(ServerReply::Status(500, R"({"jobs":[],"datafeeds":[]})"));
  auto st = mlimporter::SetupModule(c, "m", "p-");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot set up ML with prefix: p-");
}

}  // namespace
}  // namespace keelson::lumaret
