/*
 * Runs the storage operations against two fake servers, a primary and a backup, and compares both
 * the results and the requests as they arrived. A fixture test calls an operation through the
 * shared client, the fake records what it received or answers with an injected fault, and the test
 * then reads the recorded requests by index, so the number and order of calls in a test matter.
 * The table and codec tests need no server. After each fixture test the signatures of the requests
 * still recorded on both servers are checked as well.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tvcsdk/kiv/api/api.h"
#include "tvcsdk/kiv/api/codec.h"
#include "tvcsdk/kiv/testing/fake_kiv.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::kiv::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::Fault;
using testing::FaultKind;
using testing::FakeKiv;
using testing::Match;
using tvcsdk::testing::Received;
using namespace std::chrono_literals;

// The client is made on first use and then shared by the whole test, so settings changed through
// GetTvcClientConfig hold for the calls that follow. It is declared after the two servers and
// therefore destroyed before them.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers know the key pair that Client() signs with, so a request resent to the backup
    // has to carry a valid signature too.
    kiv_.CheckSignatures({{"ak1", "sk1"}});
    backup_.CheckSignatures({{"ak1", "sk1"}});
    // Several tests count on this object: plain reads, the metadata of an object without user
    // metadata, and the multiple delete.
    kiv_.SetObject("b", "o", "0123456789");
  }
  void TearDown() override {
    // Idle connections belong to the process, not to client_, so they are closed here before the
    // servers they lead to are destroyed.
    http::CloseIdleConnections();
    for (const FakeKiv* k : {&kiv_, &backup_}) {
      // A request whose signature was not checked has no value here, reads as "unchecked" and
      // fails the test. Requests dropped by Clear are no longer in the list and escape this check.
      for (const auto& r : k->Requests()) EXPECT_EQ(r.signature_error.value_or("unchecked"), "") << r.method << r.path;
    }
  }

  tvc::TvcClient& Client() {
    if (!client_) {
      tvc::TvcClientConfiguration c;
      c.Endpoint = kiv_.Endpoint();
      c.UserAgent = "skerry";
      c.Credentials.Store(std::make_shared<auth::TvcCredentials>(auth::NewTvcCredentials("ak1", "sk1").value()));
      // Records the pause instead of waiting, so retries follow at once and a test can compare the
      // planned delays. The mutex guards the list between this callback and Pauses().
      c.Sleeper = [this](keelson::common::backoff::Duration d, std::stop_token) {
        std::lock_guard lock(mu_);
        pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return true;
      };
      client_ = tvc::NewTvcClient(std::move(c));
    }
    return *client_;
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // The request names the client sends on its own.
  static std::set<std::string> OwnHeaders(const Received& r) {
    // What is left after these names is what the operation itself put on the request. Comparing
    // that set for equality also catches a header nobody asked for. The match is exact in case, so
    // "x-tvc-date" has to arrive spelled this way.
    static const std::set<std::string> kClient = {"Host",          "User-Agent",     "x-tvc-date", "x-tvc-request-id",
                                                  "Authorization", "Accept-Encoding"};
    std::set<std::string> out;
    for (const auto& [n, v] : r.headers) {
      if (!kClient.contains(n)) out.insert(n);
    }
    return out;
  }
  // Success gives an empty text, so comparing with an expected message also fails when a call that
  // should be refused goes through.
  static std::string ErrorText(const base::Status& st) { return st ? "" : st.error().Text(); }
  template <class T>
  static std::string ErrorText(const base::Result<T>& r) {
    return r ? "" : r.error().Text();
  }

  FakeKiv kiv_;
  FakeKiv backup_;
  std::unique_ptr<tvc::TvcClient> client_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST(Conventions, Tables) {
  struct Case {
    std::string in, want;
  };
  // In each part between dashes the first lower-case letter is raised, even when it is not the
  // first character: "1ab" gives "1Ab" and "ABc" gives "ABC". Text without any such letter stays
  // as it is.
  for (const Case& c : std::vector<Case>{{"x-tvc-next-append-offset", "X-Tvc-Next-Append-Offset"},
                                         {"ab-cd", "Ab-Cd"},
                                         {"1ab", "1Ab"},
                                         {"ABc", "ABC"},
                                         {"x-tvc-meta-", "X-Tvc-Meta-"},
                                         {"", ""}}) {
    EXPECT_EQ(toHttpHeaderKey(c.in), c.want) << c.in;
  }
  // The bucket is the segment that goes. A path with nothing behind the bucket still gives "/",
  // but an empty path stays empty.
  for (const Case& c : std::vector<Case>{{"/bucket/a/b", "/a/b"}, {"/bucket", "/"}, {"/", "/"}, {"", ""}}) {
    EXPECT_EQ(getCnameUri(c.in), c.want) << c.in;
  }
  // The suffix is read from the table rather than written out, so these checks hold for whatever
  // value it has.
  const std::string cdn = DEFAULT_CNAME_LIKE_LIST();
  EXPECT_TRUE(isCnameLikeHost("b" + cdn));
  EXPECT_TRUE(isCnameLikeHost("https://B" + cdn));  // case does not count
  // The suffix has to end the text, so a port behind it takes the host out of the cname form. The
  // test of the backup for a cname host uses the same rule with a port as the suffix.
  EXPECT_FALSE(isCnameLikeHost("b" + cdn + ":443"));
  EXPECT_FALSE(isCnameLikeHost("kiv.bj.example.com"));
  tvc::TvcRequest req;
  // One entry of four survives: an unknown name, an empty value and a known name in another case
  // are each dropped without an error.
  setOptionalNullHeaders(req, {{"Cache-Control", "no-cache"}, {"X-Other", "dropped"}, {"Etag", ""}, {"cache-control", "x"}});
  EXPECT_EQ(req.Headers(), (http::HeaderMap{{"Cache-Control", "no-cache"}}));
  // Storage class names are matched with their case, so "standard" is refused although it differs
  // only in case from a usual class name.
  EXPECT_TRUE(validStorageClass("COLD"));
  EXPECT_FALSE(validStorageClass("standard"));
}

TEST(Codec, RecordsTravelAsTheServiceWritesThem) {
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, "e1"}, {2, "e2"}};
  // UserMeta and Process are filled to show that they stay out of the body: the expected text
  // holds the parts alone.
  args.UserMeta = {{"k", "v"}};
  args.Process = "p";
  EXPECT_EQ(ToJSONText(args), R"({"parts":[{"partNumber":1,"eTag":"e1"},{"partNumber":2,"eTag":"e2"}]})");
  // "<" is written as an escape, and the byte 0xff, which is not valid UTF-8, becomes the
  // replacement character instead of failing the call.
  EXPECT_EQ(ToJSONText(DeleteMultipleObjectsArgs{{{"a<b"}, {"c\"\xff"}}}),
            R"({"objects":[{"key":"a\u003cb"},{"key":"c\"\ufffd"}]})");
  PutBucketReplicationArgs rep;
  rep.Id = "r";
  // An unset destination is left out altogether, while the empty status and the empty resource
  // list are still written. Once the destination is set, its own empty second member is omitted.
  EXPECT_EQ(ToJSONText(rep), R"({"id":"r","status":"","resource":[],"replicateDeletes":""})");
  rep.Destination = BucketReplicationDescriptor{"d", ""};
  EXPECT_THAT(ToJSONText(rep), HasSubstr(R"("destination":{"bucket":"d"})"));

  // Members in another case land on their fields; unknown ones are ignored.
  auto j = util::ParseJSON(R"({"UPLOADID":"u","bucket":"b","extra":1,"key":null})").value();
  InitiateMultipartUploadResult r;
  // Filled beforehand to tell two outcomes apart: a null member must leave the field alone, not
  // clear it.
  r.Key = "kept";
  ASSERT_TRUE(DecodeRecord(j, r));
  EXPECT_EQ(r.UploadId, "u");
  EXPECT_EQ(r.Bucket, "b");
  EXPECT_EQ(r.Key, "kept");
  // A string where a number belongs is an error, even inside a list element, and the message has
  // to name the member.
  auto bad = util::ParseJSON(R"({"contents":[{"size":"big"}]})").value();
  ListObjectsResult lo;
  EXPECT_THAT(DecodeRecord(bad, lo).error().Text(), HasSubstr("size"));
}

TEST_F(ApiTest, PutObjectSendsItsBodyHeadersAndReturnsTheBareETag) {
  // 2 << 20 is 2,097,152 bytes, twice the threshold of 1 << 20, so this upload has to announce
  // itself with an Expect header.
  const std::string data(2 << 20, 'x');
  const Body body = tvc::NewBodyFromString(data).value();
  auto etag = PutObject(Client(), "b", "dir/a b", &body, nullptr);
  ASSERT_TRUE(etag) << etag.error().Text();
  EXPECT_EQ(*etag, util::MD5Hex(data));
  const auto got = kiv_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  // The object name is encoded piece by piece: the space becomes %20 while the slash still
  // separates segments.
  EXPECT_EQ(got[0].path, "/b/dir/a%20b");
  EXPECT_EQ(OwnHeaders(got[0]), (std::set<std::string>{"Expect", "Content-Md5", "Content-Length"}));
  EXPECT_EQ(got[0].Header("Expect"), "100-continue");
  EXPECT_EQ(got[0].Header("Content-Md5"), util::ContentMD5(data));
  EXPECT_EQ(got[0].Header("Content-Length"), "2097152");
  EXPECT_EQ(kiv_.Object("b", "dir/a b"), data);
}

TEST_F(ApiTest, AnEmptyMarkerCarriesNoDigestAndNoLengthOfItsOwn) {
  // A default-made Body has no content, unlike the null pointer that PutObject refuses.
  const Body marker;
  ASSERT_TRUE(PutObject(Client(), "b", "_x.done", &marker, nullptr));
  const auto got = kiv_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].HeaderCount("Content-Md5"), 0u);
  EXPECT_EQ(got[0].HeaderCount("Expect"), 0u);
  // Only the transport's framing of an empty PUT; nothing signed of it.
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
  EXPECT_THAT(got[0].Header("Authorization"), Not(HasSubstr("content-length")));
  EXPECT_EQ(kiv_.Object("b", "_x.done"), "");

  // The path goes out as signed, dot segments and all.
  const Body one = tvc::NewBodyFromString("1").value();
  ASSERT_TRUE(PutObject(Client(), "b", "x/../y", &one, nullptr));
  // By default libcurl folds dot segments, which would turn this path into "/b/y" and no longer
  // match the signature made over the original one.
  EXPECT_EQ(kiv_.Requests().back().path, "/b/x/../y");
}

TEST_F(ApiTest, ExpectStartsAtOneMebibyteAndMetadataStopsAbove32KiB) {
  auto init = InitiateMultipartUpload(Client(), "b", "o", "", nullptr);
  ASSERT_TRUE(init);
  // One byte below the threshold and exactly on it: 1,048,575 sends no Expect header, 1,048,576
  // does. The initiation is request 0, so the two parts are requests 1 and 2.
  for (const std::size_t n : {std::size_t{1048575}, std::size_t{1048576}}) {
    const Body body = tvc::NewBodyFromString(std::string(n, 'a')).value();
    ASSERT_TRUE(UploadPart(Client(), "b", "o", init->UploadId, 1, &body, nullptr));
  }
  auto got = kiv_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].HeaderCount("Expect"), 0u);
  EXPECT_EQ(got[2].Header("Expect"), "100-continue");

  // The service's limit is on key and value together; the fake's HTTP
  // library refuses header lines above 8 KiB, so the bound is checked on
  // the request as built and a small entry on the wire.
  tvc::TvcRequest req;
  // The one-byte key counts too: 1 + 32,767 is 32,768 and still passes, 1 + 32,768 is one byte too
  // many.
  const StringMap atLimit = {{"k", std::string(32767, 'v')}}, overLimit = {{"k", std::string(32768, 'v')}};
  ASSERT_TRUE(setUserMetadata(req, &atLimit));
  EXPECT_EQ(req.Header("x-tvc-meta-k").size(), 32767u);
  EXPECT_EQ(ErrorText(setUserMetadata(req, &overLimit)), "MetadataTooLarge");
  // Drops the three requests made so far, so the count further down covers the two PutObject calls
  // alone.
  kiv_.Clear();
  const Body small = tvc::NewBodyFromString("x").value();
  PutObjectArgs args;
  // An entry with an empty key is skipped rather than sent as a bare "x-tvc-meta-" line, and it
  // does not fail the call.
  args.UserMeta = {{"Color", "red"}, {"", "skipped"}};
  ASSERT_TRUE(PutObject(Client(), "b", "m", &small, &args));
  args.UserMeta = overLimit;
  EXPECT_EQ(ErrorText(PutObject(Client(), "b", "m", &small, &args)), "MetadataTooLarge");
  got = kiv_.Requests();
  // Two calls but one request: the second was refused for its metadata before anything went out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("x-tvc-meta-Color"), "red");
  EXPECT_EQ(got[0].HeaderCount("x-tvc-meta-"), 0u);
}

TEST_F(ApiTest, ArgumentsAreRefusedBeforeAnythingIsSent) {
  const Body four = tvc::NewBodyFromString("abcd").value();
  PutObjectArgs tooLong, negative, badClass;
  tooLong.ContentLength = 10;
  negative.ContentLength = -1;
  badClass.StorageClass = "standard";
  // The body has four bytes, so a length of 10 asks for more than there is. Messages are compared
  // in full, so a change of wording in the operations has to be made here as well.
  EXPECT_EQ(ErrorText(PutObject(Client(), "b", "o", &four, &tooLong)), "content-length can't be bigger than body size");
  EXPECT_EQ(ErrorText(PutObject(Client(), "b", "o", &four, &negative)), "content-length can't be a negative number");
  EXPECT_EQ(ErrorText(PutObject(Client(), "b", "o", &four, &badClass)), "invalid storage class value: standard");
  EXPECT_EQ(ErrorText(PutObject(Client(), "b", "o", nullptr, nullptr)), "PutObject body should not be emtpy");
  // Exactly one way of giving the ACL is accepted. Two at once, here a canned ACL with a body, and
  // none at all in the next check get the same message.
  EXPECT_EQ(ErrorText(PutObjectAcl(Client(), "b", "o", "private", &four, {}, {})),
            "KIV only support one acl setting method at the same time");
  EXPECT_EQ(ErrorText(PutObjectAcl(Client(), "b", "o", "", nullptr, {}, {})),
            "KIV only support one acl setting method at the same time");
  EXPECT_EQ(ErrorText(PutBucketAcl(Client(), "b", "private", &four)),
            "KIV does not support cannedAcl and acl file at the same time");
  EXPECT_EQ(ErrorText(UploadPart(Client(), "b", "o", "u", 1, nullptr, nullptr)), "upload part content should not be empty");
  EXPECT_EQ(ErrorText(CompleteMultipartUpload(Client(), "b", "o", "u", nullptr, nullptr)),
            "upload body info should not be emtpy");
  EXPECT_EQ(ErrorText(PutBucketCopyrightProtection(Client(), "b", {})), "the resource to set copyright protection is empty");
  AppendObjectArgs back;
  // A negative offset is refused, whereas 0 is valid and means a first append.
  back.Offset = -5;
  EXPECT_EQ(ErrorText(AppendObject(Client(), "b", "o", &four, &back)), "invalid append offset value: -5");
  InitiateMultipartUploadArgs lower;
  lower.StorageClass = "cold";
  EXPECT_EQ(ErrorText(InitiateMultipartUpload(Client(), "b", "o", "", &lower)), "invalid storage class value: cold");
  // Each is a client error, recognisable as such.
  auto st = PutObject(Client(), "b", "o", nullptr, nullptr);
  // Callers tell a refused argument from a service error by the type of the detail, so the type is
  // checked and not just the text.
  EXPECT_NE(st.error().Detail<tvc::TvcClientError>(), nullptr);
  // Holds for the whole list above: no refused call may have reached the server.
  EXPECT_TRUE(kiv_.Requests().empty());
}

TEST_F(ApiTest, ContentLengthSendsTheHeadOfTheBodyWithItsOwnDigest) {
  const Body four = tvc::NewBodyFromString("abcd").value();
  PutObjectArgs args;
  // Three of the four bytes: "abc" is sent, and the digest and length have to describe those three
  // bytes, not the whole body.
  args.ContentLength = 3;
  ASSERT_TRUE(PutObject(Client(), "b", "o3", &four, &args));
  PutObjectArgs md5;
  // With a digest supplied by the caller the header set stays the same: one Content-Md5, one
  // Content-Length and the storage class.
  md5.ContentMD5 = util::ContentMD5("abcd");
  md5.StorageClass = "COLD";
  const Body again = tvc::NewBodyFromString("abcd").value();
  ASSERT_TRUE(PutObject(Client(), "b", "o4", &again, &md5));
  const auto got = kiv_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "abc");
  EXPECT_EQ(got[0].Header("Content-Md5"), util::ContentMD5("abc"));
  EXPECT_EQ(got[0].Header("Content-Length"), "3");
  EXPECT_EQ(got[1].Header("x-tvc-storage-class"), "COLD");
  EXPECT_EQ(OwnHeaders(got[1]),
            (std::set<std::string>{"Content-Md5", "Content-Length", "X-Tvc-Storage-Class"}));  // canonical names
}

TEST_F(ApiTest, MultipartCallsAndTheirResults) {
  auto init = InitiateMultipartUpload(Client(), "b", "big", "", nullptr);
  ASSERT_TRUE(init) << init.error().Text();
  const Body p1 = tvc::NewBodyFromString("part one ").value();
  const Body p2 = tvc::NewBodyFromString("part two").value();
  auto e1 = UploadPart(Client(), "b", "big", init->UploadId, 1, &p1, nullptr);
  auto e2 = UploadPart(Client(), "b", "big", init->UploadId, 2, &p2, nullptr);
  ASSERT_TRUE(e1 && e2);
  CompleteMultipartUploadArgs args;
  // Each part is listed under its number with the tag its upload returned, which is why both
  // uploads must have succeeded first.
  args.Parts = {{1, *e1}, {2, *e2}};
  const Body list = tvc::NewBodyFromString(ToJSONText(args)).value();
  auto done = CompleteMultipartUpload(Client(), "b", "big", init->UploadId, &list, &args);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Key, "big");
  EXPECT_EQ(done->ContentCrc32, "12345");
  // The parts are joined by number without a separator; the space between them belongs to the
  // first part.
  EXPECT_EQ(kiv_.Object("b", "big"), "part one part two");

  const auto got = kiv_.Requests();
  // In order: the initiation, the two parts, then the completion. The indexes below follow from
  // that.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].query, "uploads=");
  // An empty content type was passed, so this is the default. The completion, request 3, sends no
  // content type at all.
  EXPECT_EQ(got[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(OwnHeaders(got[0]), (std::set<std::string>{"Content-Type", "Content-Length"}));
  EXPECT_THAT(got[1].query, HasSubstr("partNumber=1"));
  EXPECT_EQ(got[3].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(got[3].body, "{\"parts\":[{\"partNumber\":1,\"eTag\":\"" + *e1 + "\"},{\"partNumber\":2,\"eTag\":\"" + *e2 +
                             "\"}]}");
}

// A success whose answer cannot be read is a lost answer: a client error,
// which callers retry; a body nobody needs never holds the call.
TEST_F(ApiTest, SuccessAnswersThatCannotBeReadAreClientErrors) {
  // The callers' requests with a short time for the answer.
  class quickAnswers final : public tvc::Client {
   public:
    explicit quickAnswers(tvc::Client& inner) : inner_(inner) {}
    // Handing out the inner configuration keeps the endpoint, keys and sleeper of the fixture's
    // client in force for requests sent through this wrapper.
    tvc::TvcClientConfiguration& GetTvcClientConfig() override { return inner_.GetTvcClientConfig(); }
    base::Status SendRequest(tvc::TvcRequest& req, tvc::TvcResponse& resp) override {
      // Replaces the default of 60 seconds. Without it the trickling answer could outlast the 5
      // second bound checked below.
      req.SetResponseHeaderTimeout(500ms);
      return inner_.SendRequest(req, resp);
    }
    tvc::Client& inner_;
  } quick(Client());
  struct Case {
    const char* what;
    Fault fault;
    const char* query;  // of the request that gets it
    const char* cause;
  };
  const Case cases[] = {
      {"initiate not JSON", Fault{FaultKind::kBadJSON}, "uploads", "parse"},
      {"initiate cut", Fault{FaultKind::kCutBody, 200, {}, 200, 22}, "uploads", "transfer closed"},
      {"initiate trickling", Fault{FaultKind::kTrickle, 200, 100ms, 1000}, "uploads", "deadline exceeded"},
      {"completion empty", Fault{FaultKind::kEmptyBody}, "uploadId", "unexpected end of input"},
  };
  // The first three faults meet the initiation through its "uploads" query. The last matches
  // "uploadId", so the initiation passes and the completion gets the fault; the part upload in
  // between is a PUT and does not match.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The fault applies to one request. If the client sent it again, the second answer would be
    // good and the error expected below would not appear.
    kiv_.Inject(Match("POST", k.query), k.fault, 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto init = InitiateMultipartUpload(quick, "b", "big", "", nullptr);
    base::Error err("none");
    if (!init) {
      err = init.error();
    } else {
      const Body p = tvc::NewBodyFromString("part").value();
      auto etag = UploadPart(quick, "b", "big", init->UploadId, 1, &p, nullptr);
      ASSERT_TRUE(etag) << etag.error().Text();
      CompleteMultipartUploadArgs args;
      args.Parts = {{1, *etag}};
      const Body list = tvc::NewBodyFromString(ToJSONText(args)).value();
      auto done = CompleteMultipartUpload(quick, "b", "big", init->UploadId, &list, &args);
      ASSERT_FALSE(done);
      err = done.error();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(err.Detail<tvc::TvcClientError>(), nullptr) << err.Text();
    // Initiation and completion are both a POST to the same path, so a single text serves
    // whichever of them failed.
    EXPECT_THAT(err.Text(), HasSubstr("read the answer to POST /b/big failed, error: "));
    EXPECT_THAT(err.Text(), HasSubstr(k.cause));
  }

  // The part's answer is not needed: its ETag is in the headers.
  auto init = InitiateMultipartUpload(quick, "b", "part", "", nullptr);
  ASSERT_TRUE(init) << init.error().Text();
  // This answer's body arrives so slowly that waiting for its end would break the time bound
  // below. The call has to return once the headers are in.
  kiv_.Inject(Match("PUT", "partNumber"), Fault{FaultKind::kTrickle, 200, 500ms, 100000}, 1);
  const Body p = tvc::NewBodyFromString("part").value();
  const auto t0 = std::chrono::steady_clock::now();
  auto etag = UploadPart(quick, "b", "part", init->UploadId, 1, &p, nullptr);
  ASSERT_TRUE(etag) << etag.error().Text();
  EXPECT_EQ(*etag, util::MD5Hex("part"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ApiTest, ObjectReadsTakeRangesAndHeaders) {
  kiv_.SetObject("b", "meta", "abcdef");
  // "ContentType" is an allowed name and becomes the responseContentType parameter; "Bogus" is not
  // and leaves no trace in the query.
  StringMap overrides = {{"ContentType", "text/plain"}, {"Bogus", "x"}};
  // Both ends are included: 1 to 3 of "abcdef" is "bcd", three bytes out of six.
  auto got = GetObject(Client(), "b", "meta", &overrides, {1, 3});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->StatusCode, 206);
  EXPECT_EQ(got->Meta.ContentRange, "bytes 1-3/6");
  EXPECT_EQ(http::ReadBody(*got->Body, 100).value(), "bcd");
  // A single value leaves the end open, so 4 reads to the last byte and is sent as "bytes=4-".
  auto tail = GetObject(Client(), "b", "meta", nullptr, {4});
  ASSERT_TRUE(tail);
  EXPECT_EQ(http::ReadBody(*tail->Body, 100).value(), "ef");
  auto head = GetObjectMeta(Client(), "b", "meta");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Meta.ContentLength, 6);
  EXPECT_EQ(head->Meta.ETag, util::MD5Hex("abcdef"));

  const auto reqs = kiv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=1-3");
  EXPECT_EQ(reqs[0].query, "responseContentType=text%2Fplain");
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=4-");
  EXPECT_EQ(reqs[2].method, "HEAD");
}

TEST_F(ApiTest, WrittenMetadataComesBackFromTheHeaders) {
  PutObjectArgs args;
  args.ContentType = "text/csv";
  args.CacheControl = "no-cache";
  args.StorageClass = "STANDARD_IA";
  args.UserMeta = {{"color", "red"}};
  const Body body = tvc::NewBodyFromString("a,b\n").value();
  ASSERT_TRUE(PutObject(Client(), "b", "csv", &body, &args));
  auto head = GetObjectMeta(Client(), "b", "csv");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Meta.ContentType, "text/csv");
  EXPECT_EQ(head->Meta.CacheControl, "no-cache");
  EXPECT_EQ(head->Meta.StorageClass, "STANDARD_IA");
  EXPECT_EQ(head->Meta.UserMeta, (StringMap{{"Color", "red"}}));  // the key as the HTTP layer gives it
  EXPECT_EQ(head->Meta.ContentLength, 4);
  auto plain = GetObjectMeta(Client(), "b", "o");
  ASSERT_TRUE(plain);
  // Without any metadata header the field has no value at all, which callers can tell apart from
  // an empty map.
  EXPECT_FALSE(plain->Meta.UserMeta.has_value());

  // Offset 0 sends none; without a next-offset header the result holds the
  // content's size.
  AppendObjectArgs append;
  const Body more = tvc::NewBodyFromString("tail").value();
  auto appended = AppendObject(Client(), "b", "log", &more, &append);
  ASSERT_TRUE(appended) << appended.error().Text();
  EXPECT_EQ(appended->NextAppendOffset, 4);
  // Continues where the first append stopped: "tail" is four bytes long.
  append.Offset = 4;
  ASSERT_TRUE(AppendObject(Client(), "b", "log", &more, &append));
  const auto got = kiv_.Requests();
  // One put, two metadata reads and two appends, so the appends are requests 3 and 4.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3].query, "append=");
  EXPECT_EQ(got[4].query, "append=&offset=4");
}

TEST_F(ApiTest, ListingParametersAndContentTypes) {
  // Null arguments and explicit ones take different routes to maxKeys: null gives the default of
  // 1000, the next call sends its own 50.
  ASSERT_TRUE(ListObjects(Client(), "b", nullptr));
  ListObjectsArgs fifty;
  fifty.MaxKeys = 50;
  ASSERT_TRUE(ListObjects(Client(), "b", &fifty));
  // Left at its defaults on purpose: the query must then hold the upload id and no limit or
  // marker.
  ListPartsArgs zero;
  // Creates the upload that the next call names as "upload-1".
  ASSERT_TRUE(InitiateMultipartUpload(Client(), "b", "lp", "", nullptr));
  ASSERT_TRUE(ListParts(Client(), "b", "lp", "upload-1", &zero));
  ASSERT_TRUE(PutBucketEncryption(Client(), "b", "AES256"));
  const Body keys = tvc::NewBodyFromString(R"({"objects":[{"key":"o"}]})").value();
  auto del = DeleteMultipleObjects(Client(), "b", &keys);
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_TRUE(del->Errors.empty());
  EXPECT_EQ(kiv_.Object("b", "o"), std::nullopt);
  ASSERT_TRUE(PutBucketAcl(Client(), "b", "private", nullptr));
  // An unknown canned ACL is not refused here, unlike an unknown storage class: the request goes
  // out without the x-tvc-acl header.
  ASSERT_TRUE(PutBucketAcl(Client(), "b", "nonsense", nullptr));

  const auto got = kiv_.Requests();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].query, "maxKeys=1000");
  EXPECT_EQ(got[1].query, "maxKeys=50");
  EXPECT_EQ(got[3].query, "uploadId=upload-1");
  EXPECT_EQ(got[4].body, R"({"encryptionAlgorithm":"AES256"})");
  // The two content types differ by the space after the semicolon. Each operation writes its own
  // form, so they cannot be swapped.
  EXPECT_EQ(got[4].Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(got[5].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got[5].query, "delete=");
  EXPECT_EQ(got[6].Header("x-tvc-acl"), "private");
  EXPECT_EQ(got[7].HeaderCount("x-tvc-acl"), 0u);
}

TEST_F(ApiTest, PresignedUrlsChooseTheirFormByHost) {
  tvc::TvcClientConfiguration c;
  c.Credentials.Store(std::make_shared<auth::TvcCredentials>(auth::NewTvcCredentials("ak1", "sk1").value()));
  const auth::TvcV1Signer signer;
  struct Case {
    std::string endpoint, prefix;
  };
  // An address keeps the bucket in the path, an ordinary name gets it as a subdomain, and a
  // cname-like host already stands for the bucket, so it appears in neither place. Without a
  // scheme the URL starts with "http".
  for (const Case& k : std::vector<Case>{{"http://[::1]:9000", "http://[::1]:9000/b/o%20k?"},
                                         {"::1", "http://::1/b/o%20k?"},
                                         {"127.0.0.1:9000", "http://127.0.0.1:9000/b/o%20k?"},
                                         {"https://kiv.example.com", "https://b.kiv.example.com/o%20k?"},
                                         {"https://b" + DEFAULT_CNAME_LIKE_LIST(), "https://b" +
                                                                                      DEFAULT_CNAME_LIKE_LIST() +
                                                                                      "/o%20k?"}}) {
    c.Endpoint = k.endpoint;
    const std::string url = GeneratePresignedUrl(c, signer, "b", "o k", 60, nullptr, "", nullptr);
    EXPECT_EQ(url.substr(0, k.prefix.size()), k.prefix) << k.endpoint;
    EXPECT_THAT(url, HasSubstr("authorization=tvc-auth-v1%2Fak1%2F")) << k.endpoint;
    // The lifetime of 60 seconds is part of the authorization value, between slashes that are
    // encoded as %2F inside the query.
    EXPECT_THAT(url, HasSubstr("%2F60%2F")) << k.endpoint;
  }
}

TEST_F(ApiTest, AQualifyingFailureGoesOnceToTheBackupWithTheWholeBody) {
  Client().GetTvcClientConfig().BackupEndpoint = backup_.Endpoint();
  // The fault stays in force for every PUT, so all attempts at the primary fail and the backup is
  // the only way to succeed.
  kiv_.Inject(Match("PUT"), Fault{FaultKind::kStatus, 503}, -1);
  const std::string data(300000, 'z');
  const std::string path = ::testing::TempDir() + "/kiv_backup_body";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line opens it.
  std::ofstream(path) << data;
  const Body body = tvc::NewBodyFromFile(path).value();
  auto etag = PutObject(Client(), "b", "o", &body, nullptr);
  ASSERT_TRUE(etag) << etag.error().Text();
  EXPECT_EQ(*etag, util::MD5Hex(data));
  // Three pauses, each twice the one before, separate four attempts at the primary. The backup is
  // tried only after those are used up, and without a further pause.
  EXPECT_THAT(Pauses(), ElementsAre(300ms, 600ms, 1200ms));
  EXPECT_EQ(kiv_.Requests().size(), 4u);
  const auto got = backup_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/b/o");
  // The primary had already been sent this body, so receiving all 300,000 bytes shows that it was
  // taken back to its start.
  EXPECT_EQ(got[0].body, data);
  EXPECT_EQ(got[0].Header("Content-Md5"), util::ContentMD5(data));
  // The resend is the same logical request and keeps its id, so the two servers' records can be
  // matched.
  EXPECT_EQ(got[0].Header("x-tvc-request-id"), kiv_.Requests()[0].Header("x-tvc-request-id"));

  // A 404 is an answer to keep.
  auto missing = GetObjectMeta(Client(), "b", "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Detail<tvc::TvcServiceError>()->StatusCode, 404);
  // Still the one request from the upload: the failed metadata read added none.
  EXPECT_EQ(backup_.Requests().size(), 1u);
  std::filesystem::remove(path);
}

TEST_F(ApiTest, WhichFailuresGoToTheBackup) {
  Client().GetTvcClientConfig().BackupEndpoint = backup_.Endpoint();
  // With this policy the primary gets one attempt. A retry would meet no fault, since each is
  // injected once, and would succeed without the backup.
  Client().GetTvcClientConfig().Retry = std::make_shared<tvc::BackOffRetryPolicy>(0, 0, 0);
  backup_.SetObject("b", "o", "from the backup");
  struct Case {
    Fault fault;
    bool resent;
  };
  // A 400 alone does not qualify; only the one that carries the "Http400" code does. The 403 is
  // likewise final.
  for (const Case& c : std::vector<Case>{{{FaultKind::kStatus, 500}, true},
                                         {{FaultKind::kStatus, 502}, true},
                                         {{FaultKind::kHttp400}, true},
                                         {{FaultKind::kStatus, 400}, false},
                                         {{FaultKind::kStatus, 403}, false}}) {
    // Clears the recorded requests so that each case counts from zero; the object stored above
    // stays and is read again.
    backup_.Clear();
    kiv_.Inject(Match("GET"), c.fault, 1);
    auto got = GetObject(Client(), "b", "o", nullptr, {});
    EXPECT_EQ(got.has_value(), c.resent) << c.fault.status;
    EXPECT_EQ(backup_.Requests().size(), c.resent ? 1u : 0u) << c.fault.status;
    if (got) {
      // The primary holds "0123456789" under the same name, so the content proves which server
      // answered.
      EXPECT_EQ(http::ReadBody(*got->Body, 100).value(), "from the backup");
    }
  }
  // No answer at all (the transport's client error) qualifies too.
  Client().GetTvcClientConfig().Endpoint = "http://127.0.0.1:1";
  backup_.Clear();
  auto got = GetObject(Client(), "b", "o", nullptr, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(backup_.Requests().size(), 1u);
}

// A stream that cannot go back to its start.
class OneWay final : public http::ReadCloser {
 public:
  // CanRewind and Rewind are not overridden and keep the base class's false, which is the property
  // the next test needs.
  explicit OneWay(std::string bytes) : bytes_(std::move(bytes)) {}
  base::IoResult Read(std::span<char> block) override {
    if (pos_ == bytes_.size()) return {0, base::ErrEOF()};
    const std::size_t n = std::min(block.size(), bytes_.size() - pos_);
    std::memcpy(block.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }
  void Close() override { closed = true; }
  // Public so that the test can see whether the sender closed the stream.
  bool closed = false;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

TEST_F(ApiTest, ABodyThatCannotGoBackIsNotResent) {
  Client().GetTvcClientConfig().BackupEndpoint = backup_.Endpoint();
  Client().GetTvcClientConfig().Retry = std::make_shared<tvc::BackOffRetryPolicy>(0, 0, 0);
  // A 502 would normally qualify for the backup, so the stream is the only thing that can hold the
  // resend back.
  kiv_.Inject(Match("PUT"), Fault{FaultKind::kStatus, 502}, 1);
  auto stream = std::make_shared<OneWay>("one way");
  // Length and digest are given by hand, because computing them from the stream would use up its
  // single pass.
  const Body body(stream, 7, util::ContentMD5("one way"));
  auto st = PutObject(Client(), "b", "o", &body, nullptr);
  ASSERT_FALSE(st);
  // The caller gets the primary's own answer, not an error about the body.
  EXPECT_EQ(st.error().Detail<tvc::TvcServiceError>()->StatusCode, 502);
  EXPECT_TRUE(backup_.Requests().empty());
  // The body is closed on the failure path too, even though no resend took place.
  EXPECT_TRUE(stream->closed);
}

TEST_F(ApiTest, TheBackupOfACnameHostGetsTheOriginalPath) {
  // The primary is cname-like, so its path loses the bucket; the backup is
  // not, so it gets the bucket back.
  const std::string saved = DEFAULT_CNAME_LIKE_LIST();
  // The suffix becomes the primary's ":port". It ends the primary's host and so makes it
  // cname-like, while the backup listens on another port and does not match.
  DEFAULT_CNAME_LIKE_LIST() = ":" + std::to_string(std::stoi(kiv_.Host().substr(kiv_.Host().find(':') + 1)));
  Client().GetTvcClientConfig().BackupEndpoint = backup_.Endpoint();
  Client().GetTvcClientConfig().Retry = std::make_shared<tvc::BackOffRetryPolicy>(0, 0, 0);
  kiv_.Inject(Match("GET"), Fault{FaultKind::kHttp400}, 1);  // a HEAD answer has no body to carry the code
  backup_.SetObject("b", "k", "v");
  auto got = GetObject(Client(), "b", "k", nullptr, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(http::ReadBody(*got->Body, 10).value(), "v");
  // The suffix is shared by the whole process, and other tests read it to build their hosts.
  DEFAULT_CNAME_LIKE_LIST() = saved;
  ASSERT_EQ(kiv_.Requests().size(), 1u);
  EXPECT_EQ(kiv_.Requests()[0].path, "/k");
  ASSERT_EQ(backup_.Requests().size(), 1u);
  EXPECT_EQ(backup_.Requests()[0].path, "/b/k");
}

}  // namespace
}  // namespace tvcsdk::kiv::api
