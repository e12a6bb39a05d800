/*
 * Drives the kiv client against an in-process fake service and checks both the results and the
 * requests that reached it. The fixture starts the fake, points a client at it and makes a scratch
 * directory; a test seeds objects or faults, calls the client, then reads back stored objects,
 * local files and the request record. Teardown goes through that record once more, so a request
 * still in it must be signed and carry the session token. The part-size rule is tested by itself,
 * without a server.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "tvcsdk/kiv/client.h"
#include "tvcsdk/kiv/testing/fake_kiv.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::kiv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Fault;
using testing::FaultKind;
using testing::FakeKiv;
using testing::Match;
using tvcsdk::testing::Received;
using namespace std::chrono_literals;

// A 64-bit constant, so that products such as 10000 * 12 * MiB (125829120000) do not overflow int.
constexpr std::int64_t MiB = 1 << 20;

// Reads in binary, so contents compare byte for byte. A path that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sparse file of size bytes with a few marks, so misplaced parts show.
std::string MakeFile(const std::string& path, std::int64_t size) {
  // O_TRUNC drops the content of an earlier file of that name; ftruncate then sets the length
  // without writing data, so the bytes between the marks read as zero.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  // The mark at 12 MiB + 5 lies just inside the second part of a 12 MiB split, and the last one is
  // the final byte, so a lost tail shows. Marks outside the file are skipped: at 2.5 MiB the
  // second falls away, at size 0 none fits. Without the upper bound pwrite would lengthen the
  // file.
  for (const std::int64_t at : {std::int64_t{0}, 12 * MiB + 5, size / 2, size - 1}) {
    if (at >= 0 && at < size) {
      EXPECT_EQ(::pwrite(fd, "#", 1, at), 1);
    }
  }
  ::close(fd);
  return ReadFile(path);
}

// Keeps the recorded order and matches a substring of the raw query. "uploads" finds the request
// that begins an upload, "uploadId" those that work on one; neither text contains the other. An
// empty text takes every request of the method.
std::vector<Received> Only(const std::vector<Received>& all, const std::string& method, const std::string& query) {
  std::vector<Received> out;
  for (const auto& r : all) {
    if (r.method == method && r.query.find(query) != std::string::npos) out.push_back(r);
  }
  return out;
}

// kiv_ is declared before client_, so the client is destroyed while the fake it talks to is still
// there.
class KivTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv_.CheckSignatures({{"ak1", "sk1"}});
    tvc::TvcClientConfiguration c;
    c.Endpoint = kiv_.Endpoint();
    c.UserAgent = "skerry";
    // Session credentials: the token travels, signed, on every request.
    c.Credentials.Store(
        std::make_shared<auth::TvcCredentials>(auth::NewSessionTvcCredentials("ak1", "sk1", "token").value()));
    // Replaces the backoff wait: it returns at once, so retries of injected errors cost no time,
    // and it still reports a requested stop as false.
    c.Sleeper = [](keelson::common::backoff::Duration, std::stop_token st) { return !st.stop_requested(); };
    client_ = std::make_unique<Client>(NewClient(std::move(c)));
    client_->MaxParallel = 3;
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = ::testing::TempDir() + "/kiv_test_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    http::CloseIdleConnections();
    for (const auto& r : kiv_.Requests()) {
      // An empty text means the signature was checked and matched. A request that was not checked
      // has no value, becomes "unchecked" and fails here too.
      EXPECT_EQ(r.signature_error.value_or("unchecked"), "") << r.method << r.path;
      EXPECT_EQ(r.Header("x-tvc-security-token"), "token") << r.method << r.path;
    }
    std::filesystem::remove_all(dir_);
  }
  // Gives "" on success, so a test that expects an error text also fails when the call
  // unexpectedly succeeds.
  static std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }
  template <class T>
  static std::string Text(const base::Result<T>& r) {
    return r ? "" : r.error().Text();
  }

  FakeKiv kiv_;
  std::unique_ptr<Client> client_;
  std::string dir_;
};

// The part size is rounded up to whole MiB (5000000 becomes 5 MiB) and grows when the file would
// need more than 10000 parts. 200 GiB / 10000 is 20.48 MiB, so parts are 21 MiB = 22020096 bytes,
// and 9753 of them. Exactly 10000 parts of 12 MiB still pass; one byte more moves to 13 MiB and
// 9231 parts. Both functions return the size and the count.
TEST(PartSizes, FollowTheLimitRuleOfEachTransfer) {
  struct Case {
    std::int64_t multipart, size, part, count;
    bool superFile;
  };
  for (const Case& c : std::vector<Case>{
           {12 * MiB, MiB, 12 * MiB, 1, true},
           {5000000, 20 * MiB, 5 * MiB, 4, true},
           {12 * MiB, std::int64_t{200} << 30, 22020096, 9753, true},
           {12 * MiB, 20 * MiB, 12 * MiB, 2, false},
           {12 * MiB, 10000 * 12 * MiB, 12 * MiB, 10000, false},
           {12 * MiB, 10000 * 12 * MiB + 1, 13 * MiB, 9231, false},
           {12 * MiB, 0, 12 * MiB, 0, false},
       }) {
    const auto [part, count] = c.superFile ? SuperFileParts(c.multipart, c.size) : ParallelUploadParts(c.multipart, c.size);
    EXPECT_EQ(part, c.part) << c.size;
    EXPECT_EQ(count, c.count) << c.size;
  }
}

// A 403 counts as existing, since the bucket is there though access is refused. A bucket the fake
// does not know answers 404, which is a plain false; any other failure, here 500, must come back
// as an error and not as "no".
TEST_F(KivTest, DoesBucketExistReadsTheStatusOfHeadBucket) {
  kiv_.SetBucketStatus("forbidden", 403);
  kiv_.SetBucketStatus("broken", 500);
  EXPECT_EQ(client_->DoesBucketExist("forbidden"), true);
  EXPECT_EQ(client_->DoesBucketExist("missing"), false);
  auto broken = client_->DoesBucketExist("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Detail<tvc::TvcServiceError>()->StatusCode, 500);
  ASSERT_TRUE(client_->PutBucket("made"));
  EXPECT_EQ(client_->DoesBucketExist("made"), true);
}

TEST_F(KivTest, ConvenienceFormsBuildTheirBodiesAndSources) {
  EXPECT_EQ(Text(client_->DeleteMultipleObjectsFromKeyList("b", {})), "the key list to be deleted is empty");
  EXPECT_EQ(Text(client_->RestoreObject("b", "o", 1, "standard")), "invalid restore tier");
  EXPECT_EQ(Text(client_->RestoreObject("b", "o", 0, "Standard")), "invalid restore days");
  EXPECT_THAT(Text(client_->PutObjectFromFile("b", "o", dir_ + "/none", nullptr)), HasSubstr("none"));
  // The four calls above must fail on their arguments or the local file alone, before anything is
  // sent. The indexes into the requests below also rely on this.
  EXPECT_TRUE(kiv_.Requests().empty());

  kiv_.SetObject("b", "a", "1");
  kiv_.SetObject("b", "dir/o", "2");
  // Key "b" was never stored. The call as a whole still succeeds and reports that key in Errors.
  auto del = client_->DeleteMultipleObjectsFromKeyList("b", {"a", "b"});
  ASSERT_TRUE(del) << Text(del);
  ASSERT_EQ(del->Errors.size(), 1u);
  EXPECT_EQ(del->Errors[0].Key, "b");
  ASSERT_TRUE(client_->BasicCopyObject("c", "copy", "b", "dir/o"));
  EXPECT_EQ(kiv_.Object("c", "copy"), "2");
  ASSERT_TRUE(client_->RestoreObject("b", "dir/o", 2, "Expedited"));
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, "x"}, {2, "y"}};
  args.UserMeta = {{"color", "red"}};
  // No upload-9 was begun, so the fake answers an error. The request is recorded all the same, and
  // its body and headers are what is checked below.
  EXPECT_FALSE(client_->CompleteMultipartUploadFromStruct("b", "o", "upload-9", args));

  const auto got = kiv_.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, R"({"objects":[{"key":"a"},{"key":"b"}]})");
  EXPECT_EQ(got[1].Header("x-tvc-copy-source"), "/b/dir/o");
  EXPECT_EQ(got[2].Header("x-tvc-restore-days"), "2");
  EXPECT_EQ(got[2].Header("x-tvc-restore-tier"), "Expedited");
  EXPECT_EQ(got[3].body, R"({"parts":[{"partNumber":1,"eTag":"x"},{"partNumber":2,"eTag":"y"}]})");
  EXPECT_EQ(got[3].Header("x-tvc-meta-color"), "red");
}

TEST_F(KivTest, GetObjectToFileCopiesTheWholeObject) {
  kiv_.SetObject("b", "o", "the object");
  const std::string path = dir_ + "/out";
  // The old content is longer than the new, so a file that was not truncated would keep a tail of
  // it. The temporary stream closes at the end of the statement, before the client opens the path.
  std::ofstream(path) << "an older and longer content";
  ASSERT_TRUE(client_->BasicGetObjectToFile("b", "o", path));
  EXPECT_EQ(ReadFile(path), "the object");
}

TEST_F(KivTest, ParallelUploadSendsItsPartsAtOnceAndCompletesInOrder) {
  client_->MultipartSize = MiB;
  const std::string path = dir_ + "/up";
  // 2.5 MiB in 1 MiB parts makes three, the last of 512 KiB, which equals MaxParallel, so all
  // three can be under way together.
  const std::string data = MakeFile(path, 2 * MiB + 512 * 1024);
  // Slow answers: parts that overlap each need a connection of their own.
  kiv_.Inject(Match("PUT", "partNumber"), Fault{FaultKind::kSlow, 0, 300ms}, -1);
  auto done = client_->ParallelUpload("b", "up", path, "", nullptr);
  ASSERT_TRUE(done) << Text(done);
  EXPECT_EQ(kiv_.Object("b", "up"), data);

  const auto all = kiv_.Requests();
  const auto init = Only(all, "POST", "uploads");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Header("Content-Type"), "application/octet-stream");
  const auto parts = Only(all, "PUT", "partNumber");
  ASSERT_EQ(parts.size(), 3u);
  std::set<int> connections;
  std::vector<std::string> etags(3);
  for (const auto& p : parts) {
    connections.insert(p.connection);
    EXPECT_EQ(p.Header("Content-Md5"), util::ContentMD5(p.body));
    // Parts may arrive in any order, so each ETag is filed under its part number. Reading one
    // digit is enough for numbers up to 9; there are three here.
    const int k = p.query[p.query.find("partNumber=") + 11] - '0';
    etags[k - 1] = util::MD5Hex(p.body);
  }
  EXPECT_EQ(connections.size(), 3u);
  const auto complete = Only(all, "POST", "uploadId");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body, R"({"parts":[{"partNumber":1,"eTag":")" + etags[0] + R"("},{"partNumber":2,"eTag":")" +
                                  etags[1] + R"("},{"partNumber":3,"eTag":")" + etags[2] + R"("}]})");
}

TEST_F(KivTest, ParallelUploadOfAnEmptyFileCompletesWithNoParts) {
  const std::string path = dir_ + "/empty";
  // The braces matter: with parentheses this would declare a variable named path. The temporary
  // creates the file and closes it at once.
  std::ofstream{path};
  ASSERT_TRUE(client_->ParallelUpload("b", "empty", path, "text/plain", nullptr));
  // An empty string here means a stored object without content; a missing object would be nullopt.
  EXPECT_EQ(kiv_.Object("b", "empty"), "");
  const auto all = kiv_.Requests();
  EXPECT_TRUE(Only(all, "PUT", "partNumber").empty());
  EXPECT_EQ(Only(all, "POST", "uploads")[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(Only(all, "POST", "uploadId")[0].body, R"({"parts":[]})");
}

TEST_F(KivTest, AFailedPartAbortsTheUploadAndCompletesNothing) {
  client_->MultipartSize = MiB;
  const std::string path = dir_ + "/fail";
  MakeFile(path, 3 * MiB);
  // The count of -1 keeps the fault in force, so retries of part 2 fail as well and both upload
  // calls meet it.
  kiv_.Inject(Match("PUT", "partNumber=2"), Fault{FaultKind::kStatus, 500}, -1);
  for (const bool superFile : {false, true}) {
    // Empties the request record so that the counts below belong to one call. The injected fault
    // lives in the fake itself and stays.
    kiv_.Clear();
    const std::string err = superFile ? Text(client_->UploadSuperFile("b", "fail", path, ""))
                                      : Text(client_->ParallelUpload("b", "fail", path, "", nullptr));
    EXPECT_THAT(err, HasSubstr("Injected500")) << superFile;
    const auto all = kiv_.Requests();
    EXPECT_EQ(Only(all, "DELETE", "uploadId").size(), 1u) << superFile;
    EXPECT_TRUE(Only(all, "POST", "uploadId").empty()) << superFile;
    EXPECT_EQ(kiv_.OpenUploads(), 0u);
    EXPECT_EQ(kiv_.Object("b", "fail"), std::nullopt);
  }
}

TEST_F(KivTest, UploadSuperFileSendsThreePartsOfA25MiBFile) {
  const std::string path = dir_ + "/super";
  const std::string data = MakeFile(path, 25 * MiB);
  client_->GetTvcClientConfig().ConnectionTimeoutInMillis.Store(7000);
  ASSERT_TRUE(client_->UploadSuperFile("b", "super", path, "COLD"));
  EXPECT_EQ(client_->GetTvcClientConfig().ConnectionTimeoutInMillis.Load(), 7000);
  EXPECT_EQ(kiv_.Object("b", "super"), data);
  const auto all = kiv_.Requests();
  EXPECT_EQ(Only(all, "POST", "uploads")[0].Header("x-tvc-storage-class"), "COLD");
  const auto parts = Only(all, "PUT", "partNumber");
  ASSERT_EQ(parts.size(), 3u);
  // Parts finish in any order and two have equal size, hence a sorted multiset: 25 MiB is 12 + 12
  // + 1.
  std::multiset<std::size_t> sizes;
  for (const auto& p : parts) sizes.insert(p.body.size());
  EXPECT_THAT(sizes, ElementsAre(MiB, 12 * MiB, 12 * MiB));

  // One byte under 1 MiB: for this call a file that small is refused with the same message as a
  // too small MultipartSize.
  std::ofstream(dir_ + "/small") << std::string(MiB - 1, 's');
  EXPECT_EQ(Text(client_->UploadSuperFile("b", "s", dir_ + "/small", "")), "multipart size should not be less than 1MB");
  client_->MultipartSize = 0;
  EXPECT_EQ(Text(client_->UploadSuperFile("b", "s", path, "")), "multipart size should not be less than 1MB");
  EXPECT_EQ(Text(client_->DownloadSuperFile("b", "super", dir_ + "/d0")), "multipart size should not be less than 1MB");
  EXPECT_EQ(Text(client_->ParallelUpload("b", "s", path, "", nullptr)), "multipart size should not be less than 1MB");
  // None of the refused calls sent a request, not even one to begin an upload.
  EXPECT_EQ(kiv_.Requests().size(), all.size());
}

TEST_F(KivTest, DownloadSuperFileAsksForEachRangeAndChecksWhatComesBack) {
  const std::string src = dir_ + "/src";
  const std::string data = MakeFile(src, 25 * MiB);
  kiv_.SetObject("b", "big", data);
  const std::string out = dir_ + "/out";
  // A stall limit of 10 s where the download is to succeed: a loaded machine
  // (or a sanitizer) may hold the server up for a second.
  client_->GetTvcClientConfig().ConnectionTimeoutInMillis.Store(10000);
  ASSERT_TRUE(client_->DownloadSuperFile("b", "big", out));
  EXPECT_EQ(ReadFile(out), data);
  std::set<std::string> ranges;
  for (const auto& r : Only(kiv_.Requests(), "GET", "")) ranges.insert(r.Header("Range"));
  // Range ends are inclusive: 12 MiB is 12582912 bytes, so the first range ends at 12582911 and
  // the last at 26214399, the final byte of 25 MiB. The set sorts as text, which for these three
  // agrees with their numeric order.
  EXPECT_THAT(ranges, ElementsAre("bytes=0-12582911", "bytes=12582912-25165823", "bytes=25165824-26214399"));

  struct Case {
    FaultKind kind;
    std::string error;
    std::int64_t timeout;  // ms: the connection time-out, which sets the stall limit in whole seconds
  };
  for (const Case& c : std::vector<Case>{{FaultKind::kShortRange, "bytes came, want", 10000},
                                         {FaultKind::kIgnoreRange, "answered with the whole object", 10000},
                                         {FaultKind::kStall, "Operation too slow", 1000}}) {
    client_->GetTvcClientConfig().ConnectionTimeoutInMillis.Store(c.timeout);
    // An object per case: requests of an earlier case that the server
    // reads late must not take this case's fault.
    const std::string key = "big-" + std::to_string(static_cast<int>(c.kind));
    kiv_.SetObject("b", key, data);
    // The fault hits one request only; the other ranges are served normally. One bad range must be
    // enough to fail the download.
    kiv_.Inject([key](const Received& r) { return r.method == "GET" && r.path == "/b/" + key; },
                Fault{c.kind, 0, 20s}, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(Text(client_->DownloadSuperFile("b", key, out)), HasSubstr(c.error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the fault (or a 1 s stall limit) ended it, not the server
    // The successful download above left a file at this path, so a failed one must leave neither
    // old nor partial content there.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(client_->GetTvcClientConfig().ConnectionTimeoutInMillis.Load(), c.timeout);
  }
  // A whole object asked for as one range may come back as 200; a
  // parallelism below 1 still runs one range at a time.
  client_->MaxParallel = 0;
  kiv_.SetObject("b", "one", "abc");
  kiv_.Inject([](const Received& r) { return r.method == "GET" && r.path == "/b/one"; },
              Fault{FaultKind::kIgnoreRange}, 1);
  ASSERT_TRUE(client_->DownloadSuperFile("b", "one", out));
  EXPECT_EQ(ReadFile(out), "abc");
  kiv_.SetObject("b", "empty", "");
  ASSERT_TRUE(client_->DownloadSuperFile("b", "empty", out));
  EXPECT_EQ(ReadFile(out), "");
}

TEST_F(KivTest, ParallelCopySendsTwelveMiBRangesConditionalOnTheSource) {
  client_->MultipartSize = 50 * MiB;  // not used by the copy
  const std::string data = MakeFile(dir_ + "/c", 30 * MiB);
  PutObjectArgs put;
  put.ContentType = "text/csv";
  // Stored through the client and not with SetObject, which keeps no metadata: the copy has to
  // find the source's Content-Type.
  ASSERT_TRUE(client_->PutObjectFromString("src", "obj", data, &put));
  MultiCopyObjectArgs args{"ARCHIVE"};
  auto done = client_->ParallelCopy("src", "obj", "dst", "copy", &args, nullptr);
  ASSERT_TRUE(done) << Text(done);
  EXPECT_EQ(kiv_.Object("dst", "copy"), data);
  const auto all = kiv_.Requests();
  EXPECT_EQ(Only(all, "POST", "uploads")[0].Header("x-tvc-storage-class"), "ARCHIVE");
  EXPECT_EQ(Only(all, "POST", "uploads")[0].Header("Content-Type"), "text/csv");  // the source's
  std::set<std::string> ranges;
  for (const auto& r : Only(all, "PUT", "partNumber")) {
    ranges.insert(r.Header("x-tvc-copy-source-range"));
    // The fake's Etag header holds this MD5 in quotes, while the condition must carry it bare. It
    // ties the parts to one state of the source; if that changed midway, the fake would answer
    // 412.
    EXPECT_EQ(r.Header("x-tvc-copy-source-if-match"), util::MD5Hex(data));
    EXPECT_EQ(r.Header("x-tvc-copy-source"), "/src/obj");
  }
  // 30 MiB splits into 12 + 12 + 6, so the 50 MiB set above has no effect.
  EXPECT_THAT(ranges, ElementsAre("bytes=0-12582911", "bytes=12582912-25165823", "bytes=25165824-31457279"));
}

}  // namespace
}  // namespace tvcsdk::kiv
