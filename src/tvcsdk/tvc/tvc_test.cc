/*
 * Tests the client end to end against a fake server, then the body constructors and the retry
 * policy on their own. The fixture's configuration points at that server and replaces the retry
 * pause with a recorder, so retries cost no waiting. A typical test scripts the replies, sends a
 * request, and compares the response with the requests the server recorded and the pauses noted.
 * Signatures are checked once more for every test when the fixture is torn down.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tvcsdk/testing/fake_server.h"
#include "tvcsdk/tvc/client.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::tvc {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tvcsdk::testing::FakeServer;
using tvcsdk::testing::Reply;
using namespace std::chrono_literals;

// A stream that cannot go back: the client must keep its bytes to resend.
class OneWay final : public http::ReadCloser {
 public:
  explicit OneWay(std::string bytes) : bytes_(std::move(bytes)) {}
  base::IoResult Read(std::span<char> block) override {
    if (pos_ == bytes_.size()) return {0, base::ErrEOF()};
    // At most three bytes a call, whatever the block's size, so a reader that takes one call for
    // the whole body fails. The 36-byte text used below needs at least 12 reads before the end is
    // reported.
    const std::size_t n = std::min<std::size_t>({block.size(), bytes_.size() - pos_, 3});
    std::memcpy(block.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }
  void Close() override { closed = true; }
  // Public so that tests can see whether the client closed the stream or left it to the caller.
  bool closed = false;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first connection, since the client has to accept the fake server's
    // certificate.
    http::SetTrustedRootsForTesting(FakeServer::CAPool());
    // Both key pairs are registered because some tests switch from ak1 to ak2 on a running client.
    server_.CheckSignatures({{"ak1", "sk1"}, {"ak2", "sk2"}});
  }
  void TearDown() override {
    // Runs while server_ still exists: the fixture's members are destroyed only after TearDown.
    http::CloseIdleConnections();
    // The independent checker accepts every signed request of these tests.
    for (const auto& r : server_.Requests()) {
      if (r.HeaderCount("Authorization") > 0) {
        // An empty string means the signature was accepted. A signed request the server did not
        // check has no value here, becomes "unchecked" and fails too.
        EXPECT_EQ(r.signature_error.value_or("unchecked"), "") << r.path;
      }
    }
  }

  TvcClientConfiguration Config() {
    TvcClientConfiguration c;
    c.Endpoint = server_.Endpoint();
    c.Region = "bj";
    c.UserAgent = "skerry";
    c.Credentials.Store(std::make_shared<auth::TvcCredentials>(auth::NewTvcCredentials("ak1", "sk1").value()));
    // Notes the pause and returns at once, so the 2.1 s of the default policy's three pauses take
    // no time. It captures the fixture, so a client made from this configuration must not outlive
    // the test. The lock is there because a client may be used from several threads.
    c.Sleeper = [this](keelson::common::backoff::Duration d, std::stop_token) {
      std::lock_guard lock(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return true;
    };
    return c;
  }
  TvcClientConfiguration OneTry() {
    TvcClientConfiguration c = Config();
    // With a limit of 0 each request goes out once, even when the answer is one the policy would
    // otherwise retry.
    c.Retry = std::make_shared<BackOffRetryPolicy>(0, 20000, 300);
    return c;
  }
  static TvcRequest Post(std::string uri, std::string body) {
    TvcRequest r;
    r.SetMethod("POST");
    r.SetUri(std::move(uri));
    r.SetParam("project", "p1");
    // A body that is not empty also gets its "Content-Md5" and "Content-Length" here. Tests that
    // need a special stream pass "" and set their own body afterwards.
    r.SetBody(NewBodyFromString(std::move(body)).value());
    return r;
  }
  static TvcRequest Get(std::string uri) {
    TvcRequest r;
    r.SetMethod("GET");
    r.SetUri(std::move(uri));
    return r;
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  FakeServer server_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(ClientTest, ARetryResendsTheSameSignedRequest) {
  // Three 500s use up the default policy's three retries, so the 200 arrives on the last try
  // allowed.
  server_.Script({Reply::Status(500), Reply::Status(500), Reply::Status(500), Reply::Status(200, R"({"ok":true})")});
  TvcClient client(Config(), nullptr);
  TvcRequest req = Post("/v1/logstore/ls1/logrecord", R"({"logRecords":[]})");
  TvcResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp));
  EXPECT_EQ(resp.StatusCode(), 200);
  EXPECT_EQ(resp.ParseJsonBody().value().at("ok"), true);
  // 300 x 1, x 2 and x 4: one pause before each retry and none after the success.
  EXPECT_THAT(Pauses(), ElementsAre(300ms, 600ms, 1200ms));

  const auto got = server_.Requests();
  ASSERT_EQ(got.size(), 4u);
  // Each try must repeat the prepared request: same id, signature, digest, query and bytes. The id
  // is read back from req because Post sets none and the client fills it in.
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("x-tvc-request-id"), req.RequestId());
    EXPECT_EQ(r.Header("Authorization"), got[0].Header("Authorization"));
    EXPECT_EQ(r.Header("Content-Md5"), util::ContentMD5(R"({"logRecords":[]})"));
    EXPECT_EQ(r.body, R"({"logRecords":[]})");
    EXPECT_EQ(r.query, "project=p1");
  }
  // Every 500 to the POST cost its connection.
  EXPECT_EQ(got[3].connection, 4);
}

TEST_F(ClientTest, TransportFailuresEndInTheClientError) {
  // As the default reply it applies to every try, so no answer ever arrives.
  server_.SetDefault(Reply().Drop());
  TvcClient client(Config(), nullptr);
  TvcRequest req = Post("/x", "{}");
  TvcResponse resp;
  auto st = client.SendRequest(req, resp);
  ASSERT_FALSE(st);
  // The text counts retries, not tries: 3 here, while the server sees 4 requests.
  EXPECT_THAT(st.error().Text(), StartsWith("execute http request failed! Retried 3 times, error: Post \""));
  ASSERT_NE(st.error().Detail<TvcClientError>(), nullptr);
  EXPECT_EQ(st.error().Detail<TvcClientError>()->Message, st.error().Text());
  // No service error, since that kind needs an answer with a status.
  EXPECT_EQ(st.error().Detail<TvcServiceError>(), nullptr);
  EXPECT_EQ(server_.Requests().size(), 4u);
  EXPECT_THAT(Pauses(), ElementsAre(300ms, 600ms, 1200ms));
}

TEST_F(ClientTest, WhichAnswersAreTriedAgain) {
  struct Case {
    int status;
    std::string body;
    // Requests the server should see: 4 is the first try plus three retries, 1 means the answer
    // was final. The two rows for 400, like the two for 504, differ only in the code, which shows
    // that the code decides there.
    std::size_t tries;
    // For an empty body the code expected is the one derived from the status.
    std::string code;
  } cases[] = {
      {400, R"({"code":"Http400"})", 4, "Http400"},
      {400, R"({"code":"InvalidArgument"})", 1, "InvalidArgument"},
      {502, "", 4, "BadGateway"},
      {503, "", 4, "ServiceUnavailable"},
      {504, R"({"code":"RequestExpired"})", 4, "RequestExpired"},
      {504, R"({"code":"GatewayTimeout"})", 1, "GatewayTimeout"},
      {403, R"({"code":"SignatureDoesNotMatch"})", 1, "SignatureDoesNotMatch"},
      {302, "", 1, "Found"},  // never followed, never retried
  };
  TvcClient client(Config(), nullptr);
  for (const auto& c : cases) {
    // Drops the requests recorded for the previous row, so the count below belongs to this one
    // alone.
    server_.Clear();
    // Location goes out with every row but matters for the 302: a client that followed it would
    // send a second request and break the count of 1.
    server_.SetDefault(Reply::Status(c.status, c.body).Header("Location", "/elsewhere"));
    TvcRequest req = Post("/r", "{}");
    TvcResponse resp;
    auto st = client.SendRequest(req, resp);
    ASSERT_FALSE(st) << c.status;
    const auto* se = st.error().Detail<TvcServiceError>();
    ASSERT_NE(se, nullptr) << st.error().Text();
    EXPECT_EQ(se->Code, c.code) << c.status;
    EXPECT_EQ(se->StatusCode, c.status);
    EXPECT_EQ(server_.Requests().size(), c.tries) << c.status << " " << c.body;
    EXPECT_TRUE(resp.IsFail());
  }
}

TEST_F(ClientTest, ErrorAnswersBecomeServiceErrors) {
  struct Case {
    Reply reply;
    // Expected both as the text of the returned error and as that of the response's service error.
    // Rows with an empty body take code and message from the status, and a null message keeps the
    // status text as well. A number as the code, or an array as the document, counts as
    // undecodable. The last row's body is 11 bytes longer than kMaxErrorBody, so it is refused for
    // its size although it is valid JSON.
    std::string text;
  } cases[] = {
      {Reply::Status(404).Type("text/plain").Header("x-tvc-request-id", "rid").Header("x-tvc-debug-id", "did"),
       "[Code: NotFound; Message: 404 Not Found; RequestId: rid]"},
      {Reply::Status(400, "oops").Header("X-Tvc-Request-Id", "rid"),
       "[Code: MalformedJSON; Message: Service json error message decode failed; RequestId: rid]"},
      {Reply::Status(400), "[Code: InvalidHTTPRequest; Message: 400 Bad Request; RequestId: ]"},
      {Reply::Status(403), "[Code: AccessDenied; Message: 403 Forbidden; RequestId: ]"},
      {Reply::Status(412), "[Code: PreconditionFailed; Message: 412 Precondition Failed; RequestId: ]"},
      {Reply::Status(500), "[Code: InternalError; Message: 500 Internal Server Error; RequestId: ]"},
      {Reply::Status(409, R"({"CODE":"c","message":"m","requestid":"r2","statusCode":499,"more":[1]})"),
       "[Code: c; Message: m; RequestId: r2]"},
      {Reply::Status(409, R"({"code":"c","message":null})"), "[Code: c; Message: 409 Conflict; RequestId: ]"},
      {Reply::Status(409, R"({"code":5})"),
       "[Code: MalformedJSON; Message: Service json error message decode failed; RequestId: ]"},
      {Reply::Status(409, R"(["code"])"),
       "[Code: MalformedJSON; Message: Service json error message decode failed; RequestId: ]"},
      {Reply::Status(409, R"({"code":")" + std::string(kMaxErrorBody, 'x') + R"("})"),
       "[Code: MalformedJSON; Message: Service json error message decode failed; RequestId: ]"},
  };
  // One try per request, because each row scripts a single reply; the row with status 500 would
  // otherwise be sent again after its script ran out.
  TvcClient client(OneTry(), nullptr);
  for (const auto& c : cases) {
    server_.Script({c.reply});
    TvcRequest req = Get("/e");
    TvcResponse resp;
    auto st = client.SendRequest(req, resp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    ASSERT_TRUE(resp.ServiceError());
    EXPECT_EQ(resp.ServiceError()->String(), c.text);
  }
  // The debug id is not part of the error's text, so it has to be checked through the response.
  server_.Script({Reply::Status(404).Header("x-tvc-request-id", "rid").Header("x-tvc-debug-id", "did")});
  TvcRequest req = Get("/e");
  TvcResponse resp;
  ASSERT_FALSE(client.SendRequest(req, resp));
  EXPECT_EQ(resp.RequestId(), "rid");
  EXPECT_EQ(resp.DebugId(), "did");
  EXPECT_EQ(resp.ServiceError()->StatusCode, 404);
}

TEST_F(ClientTest, RequestsArePreparedOnceFromTheConfiguration) {
  FakeServer other;
  TvcClientConfiguration cfg = Config();
  // The request's timeout is in whole seconds, rounded down: 1500 gives 1 here, and the 999 stored
  // further down gives 0.
  cfg.ConnectionTimeoutInMillis.Store(1500);
  TvcClient client(std::move(cfg), nullptr);

  TvcRequest plain = Post("/v1/a b", "{}");
  TvcResponse resp;
  ASSERT_TRUE(client.SendRequest(plain, resp));
  EXPECT_EQ(plain.Timeout(), 1);
  TvcRequest elsewhere = Get("/kept");
  // An endpoint already set on the request must win over the configured one, so this request
  // reaches the other server.
  elsewhere.SetEndpoint(other.Endpoint());
  // Changed after the client was built: the setting is read anew for each request, not copied once
  // at the start.
  client.GetTvcClientConfig().ConnectionTimeoutInMillis.Store(999);
  ASSERT_TRUE(client.SendRequest(elsewhere, resp));
  EXPECT_EQ(elsewhere.Timeout(), 0);

  const auto got = server_.Requests();
  // Only the first request came here; the second is counted at the other server.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Host"), server_.Host());
  EXPECT_EQ(got[0].Header("User-Agent"), "skerry");
  // Time and id differ on each run, so the time is checked by its length alone and the id also
  // against the request object.
  EXPECT_EQ(got[0].Header("x-tvc-date").size(), 20u);
  EXPECT_EQ(got[0].Header("x-tvc-request-id"), plain.RequestId());
  EXPECT_EQ(plain.RequestId().size(), 36u);
  EXPECT_EQ(got[0].Header("Content-Length"), "2");
  // The digest of "{}" written out, not computed with util::ContentMD5, so a mistake in that
  // helper would show here.
  EXPECT_EQ(got[0].Header("Content-Md5"), "mZFLkyvTelC5g8XnyQrpOw==");
  // The slashes on both sides make this the whole list of signed headers: neither User-Agent nor
  // the request id is in it.
  EXPECT_THAT(got[0].Header("Authorization"),
              HasSubstr("/1800/content-length;content-md5;host;x-tvc-date/"));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].path, "/kept");

  // Session credentials add the token, signed; none leave the request
  // unsigned.
  client.GetTvcClientConfig().Credentials.Store(std::make_shared<auth::TvcCredentials>(
      auth::NewSessionTvcCredentials("ak2", "sk2", "token-1").value()));
  TvcRequest session = Get("/session");
  ASSERT_TRUE(client.SendRequest(session, resp));
  // Null credentials are allowed: the request still goes out, without an Authorization header.
  client.GetTvcClientConfig().Credentials.Store(nullptr);
  TvcRequest unsigned_req = Get("/unsigned");
  ASSERT_TRUE(client.SendRequest(unsigned_req, resp));
  const auto all = server_.Requests();
  // The first request, the session one and the unsigned one; the second went to the other server.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Header("x-tvc-security-token"), "token-1");
  // The leading ";" and the closing "/" place the token last in the list of signed headers, so it
  // cannot be changed without breaking the signature.
  EXPECT_THAT(all[1].Header("Authorization"), HasSubstr(";x-tvc-security-token/"));
  EXPECT_EQ(all[2].HeaderCount("Authorization"), 0u);
  // The credentials stay out of the request's text.
  EXPECT_THAT(session.String(), AllOf(StartsWith("requestId=" + session.RequestId() + "\n\tGET "),
                                      Not(HasSubstr("token-1")), Not(HasSubstr("tvc-auth-v1")), Not(HasSubstr("sk2"))));
}

TEST_F(ClientTest, RequestsThatCannotBeSentAreNot) {
  TvcClient client(Config(), nullptr);
  auto body = std::make_shared<OneWay>("{}");
  TvcRequest noted = Get("/noted");
  noted.SetBody(body);
  // This SetBody takes a bare stream, which carries no size, so the length is set by hand.
  noted.SetLength(2);
  noted.SetClientError(NewTvcClientError("prepared badly"));
  TvcResponse resp;
  EXPECT_EQ(client.SendRequest(noted, resp).error().Text(), "prepared badly");
  // The noted failure is returned before the body is touched, so the stream stays open and remains
  // the caller's.
  EXPECT_FALSE(body->closed);
  // The id is still empty: the request was turned away before one was made for it.
  EXPECT_EQ(noted.String(), "requestId=, client error: prepared badly");

  TvcRequest injected = Get("/injected");
  // Sent as it is, this value would end its line and add a second header. The whole request must
  // be refused, not just the header dropped.
  injected.SetHeader("x-tvc-meta-a", "v\r\nx-tvc-meta-b: w");
  auto st = client.SendRequest(injected, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "header \"x-tvc-meta-a\" holds a CR, LF or NUL character");
  EXPECT_NE(st.error().Detail<TvcClientError>(), nullptr);
  // Covers both requests above: neither reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClientTest, StreamsThatCannotRewindAreReplayedFromACopy) {
  // The 503 comes after the body has been sent, so the second try needs bytes the stream can no
  // longer give.
  server_.Script({Reply::Status(503), Reply::Status(200)});
  TvcClient client(Config(), nullptr);
  const std::string text = "a body read in pieces of three bytes";
  auto body = std::make_shared<OneWay>(text);
  TvcRequest req = Post("/replay", "");
  // Replaces the empty body from Post. Size and digest are passed in because working them out here
  // would use up the one-way stream.
  req.SetBody(Body(body, static_cast<std::int64_t>(text.size()), util::ContentMD5(text)));
  TvcResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp));
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[0].body, text);
  EXPECT_EQ(server_.Requests()[1].body, text);
  // The caller's stream is closed even though the retry was served from the copy.
  EXPECT_TRUE(body->closed);

  // Without retries nothing is copied: the caller's stream is sent itself.
  TvcClient once(OneTry(), nullptr);
  auto direct = std::make_shared<OneWay>(text);
  TvcRequest r2 = Post("/once", "");
  r2.SetBody(Body(direct, static_cast<std::int64_t>(text.size()), util::ContentMD5(text)));
  ASSERT_TRUE(once.SendRequest(r2, resp));
  // The same pointer as before the send: no buffer took the stream's place.
  EXPECT_EQ(r2.Body().get(), direct.get());
  EXPECT_TRUE(direct->closed);
  // Two requests from the first client and one from this one.
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(ClientTest, AStopTokenEndsTheRetryPause) {
  server_.SetDefault(Reply::Status(503));
  TvcClientConfiguration cfg = Config();
  std::atomic<bool> pausing{false};
  // Really sleeps, unlike the fixture's recorder, because the stop token has to interrupt a
  // running pause. The flag tells the stopper thread that the first pause is about to begin.
  cfg.Sleeper = [&pausing](keelson::common::backoff::Duration d, std::stop_token st) {
    pausing = true;
    return keelson::common::backoff::SleepFor(d, std::move(st));
  };
  // The first pause would last 30 s, far beyond the 5 s allowed below, so passing in time proves
  // the pause was cut short.
  cfg.Retry = std::make_shared<BackOffRetryPolicy>(3, 60000, 30000);
  TvcClient client(std::move(cfg), nullptr);
  std::stop_source stop;
  TvcRequest req = Get("/stop");
  req.SetStopToken(stop.get_token());
  std::thread stopper([&] {
    while (!pausing) std::this_thread::sleep_for(1ms);
    // Leaves the client time to get from setting the flag into the sleep itself.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  TvcResponse resp;
  auto st = client.SendRequest(req, resp);
  // Joined before any assertion, since an ASSERT that returned with the thread still joinable
  // would end the program.
  stopper.join();
  ASSERT_FALSE(st);
  // A stopped pause reports the last answer, the 503, and not an error about the stop.
  ASSERT_NE(st.error().Detail<TvcServiceError>(), nullptr) << st.error().Text();
  EXPECT_EQ(st.error().Detail<TvcServiceError>()->StatusCode, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// Many threads share one client while its owner replaces the credentials:
// each request is signed with one whole set (the checker knows both).
TEST_F(ClientTest, ThreadsShareOneClientWhileCredentialsChange) {
  server_.SetDefault(Reply::Status(200, R"({"ok":1})"));
  TvcClient client(Config(), nullptr);
  const auto set1 = std::make_shared<auth::TvcCredentials>(auth::NewTvcCredentials("ak1", "sk1").value());
  // Only this set has a token, so the token header later tells which set signed a request.
  const auto set2 = std::make_shared<auth::TvcCredentials>(auth::NewSessionTvcCredentials("ak2", "sk2", "t2").value());
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int i = 0; !done.load(); ++i) {
      // Even rounds store set2, odd ones set1. The pointer is replaced as a whole and the sets
      // themselves are not modified, so a sender holds one set or the other. A key from one with
      // the secret from the other would fail the signature check in TearDown.
      client.GetTvcClientConfig().Credentials.Store(i % 2 ? set1 : set2);
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TvcRequest req = Post("/t" + std::to_string(t), "{\"i\":" + std::to_string(i) + "}");
        TvcResponse resp;
        if (client.SendRequest(req, resp) && resp.ParseJsonBody()) ok.fetch_add(1);
      }
    });
  }
  // The senders finish first, so the owner keeps switching for as long as requests are being made.
  for (auto& s : senders) s.join();
  done = true;
  owner.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  const auto got = server_.Requests();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::size_t with_token = 0;
  for (const auto& r : got) with_token += r.HeaderCount("x-tvc-security-token");
  // Strictly between 0 and 120, so both sets were in use during the run.
  EXPECT_GT(with_token, 0u);
  EXPECT_LT(with_token, got.size());
  // Connections were kept and shared between the threads.
  EXPECT_LE(server_.Connections(), static_cast<std::size_t>(2 * kThreads));
}

TEST(BodyTest, Constructors) {
  // A sized reader: its first size bytes.
  http::BytesReader ten("0123456789");
  auto four = NewBodyFromSizedReader(ten, 4).value();
  EXPECT_EQ(four.Size(), 4);
  EXPECT_EQ(four.ContentMD5(), util::ContentMD5("0123"));
  EXPECT_EQ(http::ReadBody(*four.Stream(), 100).value(), "0123");
  http::BytesReader again("0123456789");
  // Only 10 bytes are there, so asking for 12 fails at construction and not later, while sending.
  auto twelve = NewBodyFromSizedReader(again, 12);
  ASSERT_FALSE(twelve);
  EXPECT_EQ(twelve.error().Text(), "given size can't be bigger than the reader actual size");
  EXPECT_NE(twelve.error().Detail<TvcClientError>(), nullptr);
  http::BytesReader neg("abc");
  // A negative size gives an empty body with no digest, not an error.
  auto none = NewBodyFromSizedReader(neg, -1).value();
  EXPECT_EQ(none.ContentMD5(), "");
  EXPECT_EQ(http::ReadBody(*none.Stream(), 10).value(), "");

  // The process id keeps test runs that overlap on one machine apart.
  const auto dir = std::filesystem::temp_directory_path() / ("tvcsdk_body_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f").string();
  // The temporary stream is destroyed at the end of this statement, which writes the 14 bytes out
  // before the file is opened again.
  std::ofstream(path) << "hello, section";
  auto file = NewBodyFromFile(path).value();
  EXPECT_EQ(file.Size(), 14);
  EXPECT_EQ(file.ContentMD5(), util::ContentMD5("hello, section"));
  EXPECT_EQ(http::ReadBody(*file.Stream(), 100).value(), "hello, section");
  EXPECT_THAT(NewBodyFromFile((dir / "missing").string()).error().Text(),
              AllOf(HasSubstr("missing"), HasSubstr("No such file")));

  // A section reads by position: the file's own position is left alone.
  auto shared = std::make_shared<keelson::common::file::File>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  ::lseek(shared->Fd(), 3, SEEK_SET);
  // Offset 7, length 7: "hello, " takes bytes 0 to 6, so the section is exactly "section".
  auto section = NewBodyFromSectionFile(shared, 7, 7).value();
  // Making the section moves the descriptor's position from 3 to 0. Only the read further down
  // leaves it where it was, at 5.
  EXPECT_EQ(::lseek(shared->Fd(), 0, SEEK_CUR), 0);
  ::lseek(shared->Fd(), 5, SEEK_SET);
  EXPECT_EQ(section.ContentMD5(), util::ContentMD5("section"));
  EXPECT_EQ(http::ReadBody(*section.Stream(), 100).value(), "section");
  EXPECT_EQ(::lseek(shared->Fd(), 0, SEEK_CUR), 5);
  // From offset 10 only the four bytes "tion" remain, so computing the digest over 10 bytes meets
  // the end of the file.
  EXPECT_EQ(NewBodyFromSectionFile(shared, 10, 10).error().Text(), "calculate content-md5 occurs error: EOF");
  std::filesystem::remove_all(dir);
}

TEST(RetryPolicyTest, PausesAndChoices) {
  const RetryPolicy& p = *DefaultRetryPolicy();
  EXPECT_EQ(p.GetDelayBeforeNextRetry(nullptr, -1), 0ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetry(nullptr, 0), 300ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetry(nullptr, 1), 600ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetry(nullptr, 2), 1200ms);
  // 300 x 128 = 38400 exceeds the cap. Attempt 200 checks that the doubling stops early and does
  // not overflow.
  EXPECT_EQ(p.GetDelayBeforeNextRetry(nullptr, 7), 20000ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetry(nullptr, 200), 20000ms);
  EXPECT_TRUE(p.ShouldRetry(nullptr, 0));
  EXPECT_FALSE(p.ShouldRetry(nullptr, 3));
  // Neither this error nor the plain one below has a transport or service detail, so both are
  // final on the first try.
  const base::Error client = NewTvcClientError("x");
  EXPECT_FALSE(p.ShouldRetry(&client, 0));
  const base::Error plain("not ours");
  EXPECT_FALSE(p.ShouldRetry(&plain, 0));
  // The attached detail makes this error retryable, not its text; attempt 3 is still refused by
  // the limit.
  const base::Error transport = base::Error("Get \"x\": refused").WithDetail(http::TransportError{7});
  EXPECT_TRUE(p.ShouldRetry(&transport, 2));
  EXPECT_FALSE(p.ShouldRetry(&transport, 3));
  EXPECT_FALSE(BackOffRetryPolicy(0, 20000, 300).ShouldRetry(nullptr, 0));
  EXPECT_THAT(DefaultUserAgent(), AllOf(StartsWith("tvc-sdk/0.9.6/g++"), ::testing::EndsWith("/linux/amd64")));
}

}  // namespace
}  // namespace tvcsdk::tvc
