/*
 * Runs the output against a fake object store, with scripted credentials and, in most tests, a
 * sleeper that records waits instead of taking them. A fixture builds clients through the factory,
 * writes log files to a temporary directory and wraps sections of them as events. Tests publish
 * batches and compare what the fake stored and received with the batch's outcome, the observer's
 * counts and the state of the file handles; faults injected by request pattern play the failing or
 * stalling service. Where a client is closed during an upload, publishing runs on a second thread.
 * Part planning and the pipe are tested alone.
 */
#include "keelson/outputs/kiv/kiv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelson/common/chan/chan.h"
#include "keelson/logp/capture.h"
#include "keelson/outputs/kiv/compress/lzo/testdata.h"
#include "keelson/outputs/testbatch.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/kiv/testing/fake_kiv.h"

namespace keelson::outputs::kiv {
namespace {

namespace td = compress::lzo::testdata;
namespace chan = common::chan;
using tvcsdk::kiv::testing::Fault;
using tvcsdk::kiv::testing::FaultKind;
using tvcsdk::kiv::testing::FakeKiv;
using tvcsdk::kiv::testing::Match;
using tvcsdk::kiv::testing::Matcher;
using tvcsdk::testing::Received;
using ::testing::HasSubstr;

constexpr std::int64_t MiB = 1 << 20;
// 2024-03-05T15:04:05Z
constexpr std::int64_t kStamp = 1709651045LL * 1000000000;

// The manager's side as the output sees it: stored credentials and the
// answers to its requests, handed out by the test.
class fakeTokens final : public outil::SessionTokenSource {
 public:
  // Read when a client is built and again by Connect. The preset ak1 credentials make a new client
  // sign its requests from the start.
  base::Result<outil::SessionCredentials> Get(std::string_view) const override {
    std::lock_guard lock(mu);
    if (!stored) return base::Unexpected(base::Error("open session_token: no such file or directory"));
    return *stored;
  }
  // Blocks until a test sends credentials or st is raised. Tests that send none park the poller
  // here, which matters because the fixture's sleeper returns at once and the poll loop would
  // otherwise spin.
  base::Result<std::optional<outil::SessionCredentials>> Request(std::string_view taskID,
                                                                 std::stop_token st) const override {
    {
      // Held for the note alone. Keeping the lock across the blocking Recv would stall a test that
      // reads asked or a client that calls Get.
      std::lock_guard lock(mu);
      asked.push_back(std::string(taskID));
    }
    auto got = answers.Recv(st);
    if (!got) return base::Unexpected(base::Error("session token request stopped"));
    return std::optional<outil::SessionCredentials>(*got.value);
  }
  mutable std::mutex mu;
  std::optional<outil::SessionCredentials> stored = outil::SessionCredentials{"ak1", "sk1", "tok1"};
  mutable std::vector<std::string> asked;
  mutable chan::Chan<outil::SessionCredentials> answers{1};
};

// The query is matched as a substring: "uploads" picks the request that starts a multipart upload,
// "uploadId=" its completion (POST) or abort (DELETE), and "partNumber" the parts. "partNumber=1"
// would match part 10 as well, but uploads filtered that way here stay far below ten parts.
std::vector<Received> Only(const std::vector<Received>& all, const std::string& method, const std::string& query) {
  std::vector<Received> out;
  for (const auto& r : all) {
    if (r.method == method && r.query.find(query) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Holds one fake service, one observer and one current client per test. The observer is shared by
// the clients the fixture makes, so its counts add up over several Start calls.
class KivOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = td::TempDir("kivout");
    ASSERT_FALSE(dir_.empty());
    // Both key sets used for signing in the tests are known to the fake, the stored one and the
    // one the poller brings later.
    kiv_.CheckSignatures({{"ak1", "sk1"}, {"ak2", "sk2"}});
    info_.hostname = "web1";
    info_.ip = "10.0.0.7";
  }
  void TearDown() override {
    // The client goes first: its poller calls the sleeper, which locks mu_, and mu_ is declared
    // after client_ and would be destroyed before it.
    client_.reset();
    tvcsdk::http::CloseIdleConnections();
    // A request whose signature was not checked reads as "unchecked" and fails as well, so a
    // missing check is not taken for a good signature.
    for (const auto& r : kiv_.Requests()) EXPECT_EQ(r.signature_error.value_or("unchecked"), "") << r.method << r.path;
    std::filesystem::remove_all(dir_);
  }

  Hooks TestHooks() {
    Hooks h;
    h.tokens = tokens_;
    h.sleeper = [this](common::backoff::Duration d, std::stop_token st) {
      std::lock_guard lock(mu_);
      // Leaves out the poller's pauses of 60 s, so Sleeps() shows the waits of uploads alone.
      if (d != kCredentialPeriod) sleeps_.push_back(d);
      return !st.stop_requested();
    };
    return h;
  }
  // Takes the settings as YAML so that unpacking, defaults and validation are part of each test.
  base::Result<Group> Make(const std::string& yaml, Hooks hooks) {
    auto cfg = common::NewConfigFrom(yaml);
    if (!cfg) return base::Unexpected(cfg.error());
    return makeKivWith(info_, observer_, *cfg, "task1", std::move(hooks));
  }
  // The client of settings `extra` against the fake, with the tests' hooks.
  client& Start(const std::string& extra = "", std::optional<Hooks> hooks = std::nullopt) {
    auto g = Make("endpoint: " + kiv_.Endpoint() + "\nbucket: b\nobject: logs/%Y%m%d\nrate_limit: 0\n" + extra,
                  hooks ? std::move(*hooks) : TestHooks());
    EXPECT_TRUE(g) << g.error().Text();
    // Replacing client_ drops the last reference to the previous client, whose destructor closes
    // it.
    client_ = std::dynamic_pointer_cast<client>(g->Clients.at(0));
    // The SDK's own retries without their pauses.
    client_->KivClient().GetTvcClientConfig().Sleeper = [](common::backoff::Duration, std::stop_token st) {
      return !st.stop_requested();
    };
    return *client_;
  }
  std::string Write(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(td::WriteFile(path, bytes));
    return path;
  }
  // An event of the log input in object-storage mode for [offset, offset + length) of path.
  publisher::Event Section(const std::string& path, std::int64_t offset, std::int64_t length) {
    // A descriptor of its own for each event, because Publish closes it after use; two events on
    // one file must not share it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto handle = std::make_shared<const common::file::FileHandle>(fd, path);
    // A second reference beside the event's, so a test can ask after Publish whether the handle
    // was closed.
    handles_.push_back(handle);
    publisher::Event e;
    e.content.timestamp = base::Timestamp{kStamp, 0};
    e.content.meta = common::MapStr{{"file", base::Value(std::shared_ptr<const base::Object>(handle))},
                                    {"path", base::Value(path)},
                                    {"offset", base::Value(offset)},
                                    {"length", base::Value(length)}};
    e.content.fields = common::MapStr{{"out_type", base::Value(std::string("KIV"))}};
    return e;
  }
  // A missing object turns into a text with its key, so the comparison fails and names it instead
  // of reading an empty optional.
  std::string Object(const std::string& key) { return kiv_.Object("b", key).value_or("<missing " + key + ">"); }
  std::vector<common::backoff::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  FakeKiv kiv_;
  std::shared_ptr<fakeTokens> tokens_ = std::make_shared<fakeTokens>();
  std::shared_ptr<countingObserver> observer_ = std::make_shared<countingObserver>();
  drift::Info info_;
  std::shared_ptr<client> client_;
  std::vector<std::shared_ptr<const common::file::FileHandle>> handles_;
  std::string dir_;
  std::mutex mu_;
  std::vector<common::backoff::Duration> sleeps_;
};

// Settings are refused by the factory before a client exists, so a bad value shows at start and
// not at the first upload. The http cases include a name that merely begins with a loopback
// address and an IPv6 address next to the loopback one.
TEST_F(KivOutput, SettingsAreCheckedWhenTheOutputIsMade) {
  struct Case {
    std::string yaml;
    std::string err;  // "" for accepted
  };
  for (const Case& c : std::vector<Case>{
           {"rate_limit: -1", "The rateLimit to keep should be between 0 and 102400"},
           {"rate_limit: 102401", "The rateLimit to keep should be between 0 and 102400"},
           {"rate_limit: 0", ""},
           {"rate_limit: 102400", ""},
           {"max_parallel: 0", "max_parallel must be at least 1"},
           {"max_parallel: 1", ""},
           // The session token and the sections travel in clear over http.
           {"endpoint: http://kiv.example.com", "kiv output: endpoint \"http://kiv.example.com\": plain http is "
                                                "allowed only for a loopback host"},
           {"endpoint: http://127.0.0.1.example.com:80/", "plain http is allowed only for a loopback host"},
           {"endpoint: 'http://[::2]:80'", "plain http is allowed only for a loopback host"},
           {"endpoint: ftp://127.0.0.1", "kiv output: endpoint \"ftp://127.0.0.1\": the scheme must be https"},
           {"endpoint: http://127.0.0.1:9", ""},
           {"endpoint: 'http://[::1]:9/'", ""},
           {"endpoint: http://localhost", ""},
           {"endpoint: https://kiv.example.com", ""},
       }) {
    auto g = Make("bucket: b\n" + c.yaml, TestHooks());
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      ASSERT_TRUE(g) << c.yaml << ": " << g.error().Text();
      EXPECT_EQ(g->Retry, -1);
      EXPECT_EQ(g->BatchSize, 16);
      ASSERT_EQ(g->Clients.size(), 1u);
      EXPECT_TRUE(g->Clients[0]->Close());
    } else {
      ASSERT_FALSE(g) << c.yaml;
      EXPECT_THAT(g.error().Text(), HasSubstr(c.err)) << c.yaml;
    }
  }
}

TEST_F(KivOutput, ClientIsConfiguredForSections) {
  // Has to exist before Start, since the warning is logged while the client is built.
  logp::Capture logs;
  client& c = Start("max_parallel: 4\nmax_batch_size: 3");
  // A written http endpoint is kept, and said so once.
  const auto messages = logs.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("is reached over plain http") != std::string::npos; }),
            1);
  EXPECT_EQ(c.String(), "kiv://" + kiv_.Endpoint() + "/b");
  EXPECT_EQ(c.KivClient().MultipartSize, 52428800);
  EXPECT_EQ(c.KivClient().MaxParallel, 4);
  auto& conf = c.KivClient().GetTvcClientConfig();
  EXPECT_EQ(conf.Region, "bj");
  EXPECT_EQ(conf.ConnectionTimeoutInMillis.Load(), 1200000);
  ASSERT_TRUE(conf.Credentials.Load());
  // Comes from the stored credentials of fakeTokens, read during construction; the poller has been
  // given no answer in this test.
  EXPECT_EQ(conf.Credentials.Load()->SessionToken, "tok1");
  // No scheme written: the credentials travel over TLS only.
  EXPECT_EQ(EndpointWithScheme("kiv.example:8443"), "https://kiv.example:8443");
  EXPECT_EQ(EndpointWithScheme("http://127.0.0.1:9"), "http://127.0.0.1:9");
  EXPECT_EQ(EndpointWithScheme(""), std::string(kDefaultEndpoint));
}

// Calls parseObject directly, with a stamp and no metadata. "%q" and "%{foo}" are unknown and
// vanish, which leaves "2024//-web1"; a repeated "%Y%Y" is filled twice. At nine hours east,
// 15:04:05Z is 00:04:05 of the next day, so "%H" gives "00".
TEST_F(KivOutput, KeyTemplates) {
  struct Case {
    std::string object;
    std::int64_t stamp;
    std::int32_t offset;
    std::string want;
  };
  const std::int64_t at0030 = 1704069000LL * 1000000000;  // 2024-01-01T00:30:00Z
  for (const Case& c : std::vector<Case>{
           {"%Y/%q/%{foo}-%{hostname}", kStamp, 0, "2024//-web1"},
           {"%h", kStamp, 0, "03PM"},
           {"%h", at0030, 0, "12AM"},
           {"%y-%m-%d %H:%M:%s", kStamp, 0, "24-03-05 15:04:05"},
           {"%H", kStamp, 9 * 3600, "00"},  // in the zone the time stamp carries
           {"%{ip}/%Y%Y", kStamp, 0, "10.0.0.7/20242024"},
           {"", kStamp, 0, ""},
       }) {
    auto g = Make("bucket: b\nobject: '" + c.object + "'", TestHooks());
    ASSERT_TRUE(g) << g.error().Text();
    auto& cl = dynamic_cast<client&>(*g->Clients[0]);
    drift::Event e;
    e.timestamp = base::Timestamp{c.stamp, c.offset};
    auto got = cl.parseObject(e);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.object;
    ASSERT_TRUE(cl.Close());
  }
}

// Valid metadata is checked for its keys first, then one field at a time is broken. gzip adds
// ".gz" to the object key, while the marker is named after the file alone.
TEST_F(KivOutput, MessageKeysAndBadMetadata) {
  client& c = Start("compression: gzip\nneed_notify: true");
  const std::string path = Write("svc.log", std::string(2000, 'x'));
  auto ev = Section(path, 1000, 500);
  auto m = c.getMessage(ev.content);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->object, "logs/20240305/svc.log.1000_1500.gz");
  EXPECT_EQ(m->done, "logs/20240305/_svc.log.done");
  (void)ev.content.meta.Put("path", base::Value(std::string("C:\\app\\svc.log")));
  // The path supplies the key and the handle supplies the bytes, so a path that cannot be opened
  // here does not matter.
  EXPECT_EQ(c.getMessage(ev.content)->object, "logs/20240305/svc.log.1000_1500.gz");

  struct Case {
    const char* key;
    base::Value value;
    std::string err;
  };
  for (const Case& k : std::vector<Case>{
           {"file", base::Value(std::string("x")), "error convert file x"},
           {"path", base::Value(std::string()), "error convert filename or it is null "},
           {"path", base::Value(std::int64_t{5}), "error convert filename or it is null 5"},
           {"offset", base::Value(std::string("7")), "error section of event: offset 7, length 10"},
           {"length", base::Value(std::int64_t{-1}), "error section of event: offset 0, length -1"},
       }) {
    // Starts from a good event in each round, so the error can only come from the one replaced
    // field.
    auto bad = Section(path, 0, 10);
    (void)bad.content.meta.Put(k.key, k.value);
    auto got = c.getMessage(bad.content);
    ASSERT_FALSE(got) << k.key;
    EXPECT_EQ(got.error().Text(), k.err);
  }
  auto noLength = Section(path, 0, 10);
  ASSERT_TRUE(noLength.content.meta.Delete("length"));
  EXPECT_FALSE(c.getMessage(noLength.content));
}

// Two neighbouring sections of one file become two gzip objects and share one marker, which is
// written once for each section under the same key.
TEST_F(KivOutput, SectionsBecomeObjectsWithDoneMarkers) {
  client& c = Start("compression: gzip\nneed_notify: true");
  const std::string log = td::LogLike(300000, 3);
  const std::string path = Write("svc.log", log);
  testBatch batch({Section(path, 0, 100000), Section(path, 100000, 200000)});
  ASSERT_TRUE(c.Publish(batch));
  EXPECT_EQ(batch.acks, 1);
  EXPECT_EQ(observer_->acked, 2);
  // Raw section lengths are counted, 100000 + 200000, not the compressed sizes.
  EXPECT_EQ(observer_->bytes, 300000u);
  for (const auto& [key, from, len] : {std::tuple{"logs/20240305/svc.log.0_100000.gz", 0, 100000},
                                       std::tuple{"logs/20240305/svc.log.100000_300000.gz", 100000, 200000}}) {
    const std::string gz = Write("obj.gz", Object(key));
    // Unpacked by the gzip program itself, so the encoder is checked against an independent
    // reader.
    const td::ToolResult back = td::RunTool({GZIP_PROGRAM, "-dc"}, gz, dir_);
    ASSERT_EQ(back.status, 0) << back.out;
    EXPECT_TRUE(back.out == log.substr(from, len)) << key;
  }
  EXPECT_EQ(kiv_.Object("b", "logs/20240305/_svc.log.done"), "");
  for (const auto& h : handles_) EXPECT_FALSE(h->IsOpen()) << "closed after the upload";
}

// Publishes the same 200000 bytes with each codec and decodes the object with a separate tool.
// "zstd" is not a codec the encoder applies here: the bytes go out raw and the key gets no suffix.
TEST_F(KivOutput, EveryCompressionReadsBack) {
  const std::string log = td::LogLike(200000, 9);
  const std::string path = Write("app.log", log);
  // The snappy objects are framed in blocks: a 4-byte big-endian raw length, then chunks, each
  // with a 4-byte big-endian length and compressed bytes, until the raw length is reached. The
  // script undoes that framing.
  const std::string unsnappy = Write("unsnappy.py", R"(import struct, sys, snappy
d = open(sys.argv[1], 'rb').read()
out, i = bytearray(), 0
while i < len(d):
    n = struct.unpack('>I', d[i:i + 4])[0]; i += 4; got = 0
    while got < n:
        l = struct.unpack('>I', d[i:i + 4])[0]; i += 4
        b = snappy.uncompress(d[i:i + l]); i += l; out += b; got += len(b)
sys.stdout.buffer.write(out)
)");
  struct Case {
    std::string compression, suffix;
    std::vector<std::string> decode;  // the object's file follows
  };
  for (const Case& k : std::vector<Case>{
           {"gzip", ".gz", {GZIP_PROGRAM, "-dc"}},
           {"bzip2", ".bz2", {BZIP2_PROGRAM, "-dc"}},
           {"lzop", ".lzo", {LZOP_PROGRAM, "-dc"}},
           {"snappy", ".snappy", {"/usr/bin/python3", unsnappy}},
           {"", "", {}},
           {"zstd", "", {}},
       }) {
    client& c = Start("compression: '" + k.compression + "'");
    testBatch batch({Section(path, 0, static_cast<std::int64_t>(log.size()))});
    ASSERT_TRUE(c.Publish(batch)) << k.compression;
    const std::string body = Object("logs/20240305/app.log.0_200000" + k.suffix);
    if (k.decode.empty()) {
      EXPECT_TRUE(body == log) << k.compression;
    } else {
      const std::string obj = Write("obj", body);
      std::vector<std::string> argv = k.decode;
      std::string in;
      if (k.compression == "snappy") {
        argv.push_back(obj);
      } else {
        in = obj;
      }
      const td::ToolResult back = td::RunTool(argv, in, dir_);
      ASSERT_EQ(back.status, 0) << k.compression << ": " << back.out.substr(0, 300);
      EXPECT_TRUE(back.out == log) << k.compression;
    }
    ASSERT_TRUE(c.Close());
  }
}

// The four events fail at the service, succeed, fail on a truncated file and succeed, so one batch
// shows all outcomes. Only the service failure is retried; the other failed event is dropped
// because its file holds 100 of the 500 bytes.
TEST_F(KivOutput, ServiceFailuresRetryWithBackoffOthersDrop) {
  client& c = Start();
  const std::string path = Write("a.log", std::string(3000, 'a'));
  const std::string shortPath = Write("short.log", std::string(100, 's'));
  // Beyond the SDK's own retries inside one PutObject.
  kiv_.Inject(
      [](const Received& r) { return r.method == "PUT" && r.path.find("a.log.0_1000") != std::string::npos; },
      Fault{FaultKind::kStatus, 503}, 10);
  logp::Capture logs;
  testBatch batch({Section(path, 0, 1000), Section(path, 1000, 1000), Section(shortPath, 0, 500),
                   Section(path, 2000, 1000)});
  auto st = c.Publish(batch);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("2 errors: kiv send msg error: [Code: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("; kiv send msg error: file has been truncated, " + shortPath + ", {IdxHi:"));
  EXPECT_EQ(batch.retries, 1);
  EXPECT_EQ(batch.acks, 0);
  ASSERT_EQ(batch.retried.size(), 1u);
  EXPECT_EQ(observer_->acked, 2);
  EXPECT_EQ(observer_->dropped, 1);
  EXPECT_TRUE(handles_[0]->IsOpen()) << "a retried event keeps its file";
  EXPECT_FALSE(handles_[2]->IsOpen());
  EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("send msg tvc server|client error: ")));
  // One back-off wait per failed event, doubling.
  const auto sleeps = Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(1));
  EXPECT_EQ(sleeps[1], std::chrono::seconds(2));
  EXPECT_EQ(Object("logs/20240305/a.log.2000_3000"), std::string(1000, 'a'));

  // An acknowledged batch starts the back-off from its first step again.
  testBatch ok({Section(path, 1000, 1000)});
  ASSERT_TRUE(c.Publish(ok));
  EXPECT_EQ(ok.acks, 1);
  testBatch dropped({Section(shortPath, 0, 500)});
  EXPECT_FALSE(c.Publish(dropped));
  // The failed batch left the back-off raised; the successful one reset it, so the third wait is 1
  // s and not 4 s.
  EXPECT_EQ(Sleeps(), (std::vector<common::backoff::Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                               std::chrono::seconds(1)}));
}

// Records the batch outcome reports in their order.
class orderObserver final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { calls.push_back("acked " + std::to_string(n)); }
  void Dropped(std::int64_t n) override { calls.push_back("dropped " + std::to_string(n)); }
  void Failed(std::int64_t n) override { calls.push_back("failed " + std::to_string(n)); }
  std::vector<std::string> calls;
};

// Fixes the order of the three calls: one event is dropped for its short file, one sent and one
// refused by the service, and each count is reported once for the batch.
TEST_F(KivOutput, OutcomesAreReportedDroppedAckedFailed) {
  auto order = std::make_shared<orderObserver>();
  auto cfg = common::NewConfigFrom("endpoint: " + kiv_.Endpoint() + "\nbucket: b\nrate_limit: 0");
  ASSERT_TRUE(cfg);
  auto g = makeKivWith(info_, order, *cfg, "task1", TestHooks());
  ASSERT_TRUE(g) << g.error().Text();
  auto& c = dynamic_cast<client&>(*g->Clients[0]);
  c.KivClient().GetTvcClientConfig().Sleeper = [](common::backoff::Duration, std::stop_token st) {
    return !st.stop_requested();
  };
  const std::string path = Write("o.log", std::string(200, 'o'));
  const std::string shortPath = Write("o-short.log", "o");
  // Hits the first section alone; the other keys hold "o-short.log.0_100" and "o.log.100_200".
  kiv_.Inject([](const Received& r) { return r.method == "PUT" && r.path.find("o.log.0_100") != std::string::npos; },
              Fault{FaultKind::kStatus, 503}, -1);
  testBatch batch({Section(path, 0, 100), Section(shortPath, 0, 100), Section(path, 100, 100)});
  EXPECT_FALSE(c.Publish(batch));
  EXPECT_EQ(order->calls, (std::vector<std::string>{"dropped 1", "acked 1", "failed 1"}));
  ASSERT_TRUE(c.Close());
}

// An empty batch is neither acknowledged nor retried. An empty section, here at offset 3 of a
// 3-byte file, counts as sent: it reports 0 bytes and closes its file, but makes no request, not
// even for the marker.
TEST_F(KivOutput, EmptyBatchAndEmptySection) {
  client& c = Start("need_notify: true");
  testBatch empty;
  ASSERT_TRUE(c.Publish(empty));
  EXPECT_EQ(empty.finished(), 0);
  const std::string path = Write("e.log", "abc");
  testBatch batch({Section(path, 3, 0)});
  ASSERT_TRUE(c.Publish(batch));
  EXPECT_EQ(batch.acks, 1);
  EXPECT_EQ(observer_->acked, 1);
  EXPECT_EQ(observer_->byteReports, 1);
  EXPECT_TRUE(kiv_.Requests().empty());
  EXPECT_FALSE(handles_[0]->IsOpen());
}

// An event whose handle is closed before Publish is dropped without a request. Nothing is left to
// retry, so the batch is acknowledged even though Publish returns an error.
TEST_F(KivOutput, EventFileClosedByThePipelineDropsTheEvent) {
  client& c = Start();
  const std::string path = Write("c.log", "hello");
  testBatch batch({Section(path, 0, 5)});
  handles_[0]->Close();
  EXPECT_FALSE(c.Publish(batch));
  EXPECT_EQ(batch.acks, 1);
  EXPECT_EQ(observer_->dropped, 1);
  EXPECT_TRUE(kiv_.Requests().empty());
}

// With the limit at 2 MiB, exactly 2 MiB goes in one PUT and one byte more becomes a multipart
// upload of two parts, 2 MiB and 1 byte. Random data makes a swapped or repeated part visible.
TEST_F(KivOutput, SinglePutUpToMultipartSizeThenParts) {
  client& c = Start("max_parallel: 2");
  c.KivClient().MultipartSize = 2 * MiB;
  const std::string data = td::Random(4 * MiB + 1, 5);
  const std::string path = Write("big.log", data);
  testBatch batch({Section(path, 0, 2 * MiB), Section(path, 2 * MiB, 2 * MiB + 1)});
  ASSERT_TRUE(c.Publish(batch));
  const auto all = kiv_.Requests();
  EXPECT_EQ(Only(all, "POST", "uploads").size(), 1u);
  EXPECT_EQ(Only(all, "PUT", "partNumber").size(), 2u);
  EXPECT_TRUE(Object("logs/20240305/big.log.0_2097152") == data.substr(0, 2 * MiB));
  EXPECT_TRUE(Object("logs/20240305/big.log.2097152_4194305") == data.substr(2 * MiB));
  // The time-out is changed for the length of a multipart upload and must be back afterwards.
  EXPECT_EQ(c.KivClient().GetTvcClientConfig().ConnectionTimeoutInMillis.Load(), 1200000) << "restored";
}

// Cuts 120 MiB at the real limit into parts of 50, 50 and 20 MiB.
TEST_F(KivOutput, LargeSectionGoesInFiftyMiBParts) {
  client& c = Start("max_parallel: 3");
  const std::int64_t size = 120 * MiB;
  const std::string path = dir_ + "/huge.log";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file without writing it out, so the test stays quick. The mark at 50 MiB is
    // compared below and shows that the second part landed in its place.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (std::int64_t at : {std::int64_t{0}, 50 * MiB, 100 * MiB, size - 1}) ASSERT_EQ(::pwrite(fd, "#", 1, at), 1);
    ::close(fd);
  }
  testBatch batch({Section(path, 0, size)});
  ASSERT_TRUE(c.Publish(batch));
  std::vector<std::size_t> parts;
  for (const auto& r : Only(kiv_.Requests(), "PUT", "partNumber")) parts.push_back(r.body.size());
  // Three workers send in parallel, so the order of arrival is open.
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::size_t>{20 * MiB, 50 * MiB, 50 * MiB}));
  const auto obj = kiv_.Object("b", "logs/20240305/huge.log.0_125829120");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), static_cast<std::size_t>(size));
  EXPECT_EQ((*obj)[50 * MiB], '#');
  EXPECT_EQ(kiv_.OpenUploads(), 0u);
}

TEST_F(KivOutput, SinglePutRefusesAnEncodedSectionBeyondItsLimit) {
  client& c = Start("need_notify: true");
  const std::string data = td::Random(2 * MiB, 6);
  const std::string path = Write("over.log", data);
  // A single PUT reads at most MultipartSize + 1 MiB of the encoded stream:
  // 1 MiB here, so the raw 2 MiB do not fit.
  c.KivClient().MultipartSize = 0;
  auto ev = Section(path, 0, 2 * MiB);
  auto m = c.getMessage(ev.content);
  ASSERT_TRUE(m);
  // Called directly, because Publish would send a section of this length to multipart.
  auto etag = c.PutObjectFromFile(*m);
  ASSERT_FALSE(etag);
  EXPECT_EQ(etag.error().Text(), "encoded section too large: 1048577 > 1048576");
  // The encoded size is known before the request is made, so nothing was sent.
  EXPECT_TRUE(kiv_.Requests().empty());
  // The encoder task ended with the refusal: the next flow goes through.
  c.KivClient().MultipartSize = kMultipartSize;
  testBatch batch({Section(path, 0, 2 * MiB)});
  ASSERT_TRUE(c.Publish(batch));
  EXPECT_TRUE(Object("logs/20240305/over.log.0_2097152") == data);
}

// The pipeline may close the event's handle while its section is uploaded. The upload has to keep
// the file open on its own and finish with the right bytes.
TEST_F(KivOutput, PipelineClosingTheFileMidUploadLeavesTheUploadWhole) {
  client& c = Start("max_parallel: 1");
  c.KivClient().MultipartSize = MiB;
  const std::string data = td::Random(3 * MiB, 7);
  const std::string path = Write("held.log", data);
  const std::string other = Write("other.log", std::string(3 * MiB, 'x'));
  // With one worker, holding the first part for 500 ms leaves time to close the handle before the
  // other parts go out.
  kiv_.Inject(Match("PUT", "partNumber=1"), Fault{FaultKind::kSlow, 200, std::chrono::milliseconds(500)}, 1);
  testBatch batch({Section(path, 0, 3 * MiB)});
  auto publish = std::async(std::launch::async, [&] { return c.Publish(batch); });
  // Waits up to about five seconds for the first part to arrive, so the close falls inside the
  // upload.
  for (int i = 0; i < 1000 && Only(kiv_.Requests(), "PUT", "partNumber=1").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // As the pipeline's FreeFD does; the number freed goes to the next file
  // opened, which the upload must not read.
  handles_[0]->Close();
  EXPECT_EQ(handles_[0]->Fd(), -1);
  // open() returns the lowest free number, which is usually the one just released. An upload that
  // read by number would then pick up the 'x' bytes of this file.
  const int reused = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(publish.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = publish.get();
  ::close(reused);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(batch.acks, 1);
  EXPECT_TRUE(Object("logs/20240305/held.log.0_3145728") == data);
}

// A 403 on part 2 ends the upload with one abort and no completion. Without the abort, the parts
// already sent would stay behind at the service in an open upload.
TEST_F(KivOutput, PartFailureAbortsTheUpload) {
  client& c = Start("max_parallel: 2");
  c.KivClient().MultipartSize = MiB;
  const std::string path = Write("p.log", td::Random(3 * MiB, 8));
  kiv_.Inject(Match("PUT", "partNumber=2"), Fault{FaultKind::kStatus, 403}, -1);
  testBatch batch({Section(path, 0, 3 * MiB)});
  auto st = c.Publish(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(batch.retries, 1) << "a service error is retried";
  const auto all = kiv_.Requests();
  EXPECT_EQ(Only(all, "DELETE", "uploadId").size(), 1u);
  EXPECT_TRUE(Only(all, "POST", "uploadId=").empty()) << "no completion";
  EXPECT_EQ(kiv_.OpenUploads(), 0u);
}

// A success whose answer is lost on the way is retried like a refused
// request, never dropped; an answer body the upload does not need never
// holds it.
TEST_F(KivOutput, UnreadableAnswersRetryTheSectionAndIdleBodiesDoNotHoldIt) {
  // Twenty bytes at this pace already take the ten seconds allowed below, so an upload that reads
  // such a body to its end fails the check.
  constexpr std::chrono::milliseconds kByteEvery{500};
  struct Case {
    const char* what;
    Matcher match;
    Fault fault;
    std::int64_t length;
    bool retried;
  };
  // The first three lose an answer the upload needs, the upload id or the outcome of the
  // completion; the last two send a success with a body the upload can ignore.
  const Case cases[] = {
      {"initiate not JSON", Match("POST", "uploads"), Fault{FaultKind::kBadJSON}, 3 * MiB, true},
      {"initiate cut", Match("POST", "uploads"), Fault{FaultKind::kCutBody, 200, {}, 200, 22}, 3 * MiB, true},
      {"completion empty", Match("POST", "uploadId"), Fault{FaultKind::kEmptyBody}, 3 * MiB, true},
      {"part trickling", Match("PUT", "partNumber=2"), Fault{FaultKind::kTrickle, 200, kByteEvery, 100000}, 3 * MiB,
       false},
      {"single PUT trickling", Match("PUT"), Fault{FaultKind::kTrickle, 200, kByteEvery, 100000}, 1000, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    client& c = Start("max_parallel: 2");
    c.KivClient().MultipartSize = MiB;
    const std::string name = "u" + std::to_string(++n) + ".log";
    const std::string data = td::Random(static_cast<std::size_t>(k.length), n);
    const std::string path = Write(name, data);
    const std::string key = "logs/20240305/" + name + ".0_" + std::to_string(k.length);
    // The fault applies to one request, so the second Publish meets a healthy service.
    kiv_.Inject(k.match, k.fault, 1);
    testBatch batch({Section(path, 0, k.length)});
    const auto t0 = std::chrono::steady_clock::now();
    auto st = c.Publish(batch);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    if (k.retried) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr("kiv send msg error: read the answer to POST"));
      EXPECT_EQ(batch.acks, 0);
      ASSERT_EQ(batch.retried.size(), 1u);
      EXPECT_TRUE(handles_.back()->IsOpen()) << "a retried event keeps its file";
      // Republishes the same events through the same handles, which works because the first
      // attempt left them open.
      testBatch again(batch.retried);
      ASSERT_TRUE(c.Publish(again));
      EXPECT_EQ(again.acks, 1);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(batch.acks, 1);
    }
    EXPECT_TRUE(Object(key) == data);
    EXPECT_EQ(observer_->dropped, 0);
    ASSERT_TRUE(c.Close());
  }
}

// Calls the multipart road with a length changed by hand; the file itself stays 4 bytes long. The
// lengths lie one byte above 5 TiB and one byte below 1 MiB. No request goes out for either, and
// the time-out reads as configured.
TEST_F(KivOutput, MultipartRefusesSectionsOutsideItsBounds) {
  client& c = Start();
  const std::string path = Write("b.log", "tiny");
  auto ev = Section(path, 0, 4);
  auto m = c.getMessage(ev.content);
  ASSERT_TRUE(m);
  struct Case {
    std::int64_t length;
    const char* err;
  };
  for (const Case& k : {Case{kMaxSectionSize + 1, "the size should not be greater than 5TB"},
                        Case{MiB - 1, "multipart size should not be less than 1MB"}}) {
    m->length = k.length;
    auto st = c.UploadSuperFile(*m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), k.err);
  }
  EXPECT_TRUE(kiv_.Requests().empty());
  EXPECT_EQ(c.KivClient().GetTvcClientConfig().ConnectionTimeoutInMillis.Load(), 1200000);
}

// Wanted values are part size, estimate and workers. 120 MiB in 50 MiB parts needs 3 parts, and 16
// workers are cut to 3. A part size of 50 MiB plus one byte is rounded up to 51 MiB. 5 TiB is
// 5242880 MiB; over 10000 parts that is 524.3, so 525 MiB, and 5242880 / 525 rounds up to 9987
// parts.
TEST(KivPartPlan, PartsOfWholeMiBWithinThePartLimit) {
  struct Case {
    std::int64_t length, multipart;
    bool encoded;
    std::int64_t parallel;
    PartPlan want;
  };
  const std::int64_t fifty = 50 * MiB;
  for (const Case& c : std::vector<Case>{
           {120 * MiB, fifty, false, 16, {fifty, 3, 3}},
           {fifty + 1, fifty, false, 16, {fifty, 2, 2}},
           {120 * MiB, fifty + 1, false, 2, {51 * MiB, 3, 2}},
           // 12,000 parts of 50 MiB would be too many: 10,000 of 60 MiB.
           {600000 * MiB, fifty, false, 16, {60 * MiB, 10000, 16}},
           {600000 * MiB, fifty, true, 16, {60 * MiB, 10000, 16}},
           // Exactly the limit keeps the part size; one byte more grows it,
           // and with a codec the estimate is the limit itself.
           {10000 * fifty, fifty, false, 16, {fifty, 10000, 16}},
           {10000 * fifty + 1, fifty, false, 16, {51 * MiB, 9804, 16}},
           {10000 * fifty + 1, fifty, true, 16, {51 * MiB, 10000, 16}},
           {kMaxSectionSize, fifty, false, 16, {525 * MiB, 9987, 16}},
       }) {
    EXPECT_EQ(PlanParts(c.length, c.multipart, c.encoded, c.parallel), c.want)
        << c.length << (c.encoded ? " encoded" : "");
  }
}

// The part limit scaled down: sections of a few MiB behave as sections of
// hundreds of GiB do under the real limit.
TEST_F(KivOutput, PartLimitSizesThePartsAndRefusesOneMore) {
  struct Case {
    std::string compression;
    std::string data;
    std::string err;  // "" for a completed upload
  };
  // With four parts allowed, 7 MiB needs 1.75 MiB each, rounded up to 2 MiB: 2, 2, 2 and 1. Random
  // data does not shrink under gzip, so 7 MiB still fit into the 8 MiB the plan allows, while 8
  // MiB grow past it and ask for a fifth part.
  for (const Case& k : std::vector<Case>{
           {"", td::Random(7 * MiB, 1), ""},
           // Parts are cut from the compressed stream, a little longer than the raw one.
           {"gzip", td::Random(7 * MiB, 2), ""},
           {"gzip", td::Random(8 * MiB, 3), "too large file: "},
       }) {
    // Requests are counted in each round, so those of the round before have to go.
    kiv_.Clear();
    Hooks h = TestHooks();
    h.maxParts = 4;
    client& c = Start("max_parallel: 2\ncompression: '" + k.compression + "'", std::move(h));
    c.KivClient().MultipartSize = MiB;
    const std::string path = Write("limit.log", k.data);
    const auto length = static_cast<std::int64_t>(k.data.size());
    testBatch batch({Section(path, 0, length)});
    auto st = c.Publish(batch);
    std::vector<std::size_t> parts;
    std::size_t sent = 0;
    for (const auto& r : Only(kiv_.Requests(), "PUT", "partNumber")) {
      parts.push_back(r.body.size());
      sent += r.body.size();
    }
    std::sort(parts.begin(), parts.end());
    if (k.err.empty()) {
      ASSERT_TRUE(st) << k.compression << ": " << st.error().Text();
      ASSERT_EQ(parts.size(), 4u) << k.compression;
      // Sorting puts the short last part first; the others must be full.
      for (std::size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i], static_cast<std::size_t>(2 * MiB));
      const std::string key = "logs/20240305/limit.log.0_" + std::to_string(length) + (k.compression.empty() ? "" : ".gz");
      const std::string body = Object(key);
      EXPECT_EQ(body.size(), sent);
      if (k.compression.empty()) {
        EXPECT_TRUE(body == k.data);
      } else {
        const td::ToolResult back = td::RunTool({GZIP_PROGRAM, "-dc"}, Write("obj.gz", body), dir_);
        ASSERT_EQ(back.status, 0);
        EXPECT_TRUE(back.out == k.data);
      }
    } else {
      ASSERT_FALSE(st) << k.compression;
      EXPECT_THAT(st.error().Text(), HasSubstr(k.err + path));
      EXPECT_TRUE(Only(kiv_.Requests(), "PUT", "partNumber=5").empty());
      EXPECT_EQ(batch.retries, 0) << "not a service error: dropped";
      EXPECT_EQ(Only(kiv_.Requests(), "DELETE", "uploadId").size(), 1u);
      EXPECT_TRUE(Only(kiv_.Requests(), "POST", "uploadId=").empty()) << "no completion";
      EXPECT_FALSE(handles_.back()->IsOpen());
    }
    EXPECT_EQ(kiv_.OpenUploads(), 0u);
    ASSERT_TRUE(c.Close());
  }
}

// The file shrinks from 4 to 3 MiB while its first part is held. What was already sent cannot be
// completed, so the upload is aborted, and as the error is not the SDK's the event is dropped and
// the batch acknowledged.
TEST_F(KivOutput, FileNoLongerHoldingTheSectionFailsTheUpload) {
  client& c = Start("max_parallel: 1");
  c.KivClient().MultipartSize = MiB;
  const std::string data = td::Random(4 * MiB, 3);
  const std::string path = Write("shrink.log", data);
  // The service holds the first part; meanwhile the reading can be two
  // parts in at most, and the file shrinks to three.
  kiv_.Inject(Match("PUT", "partNumber=1"), Fault{FaultKind::kSlow, 200, std::chrono::milliseconds(1500)}, 1);
  testBatch batch({Section(path, 0, 4 * MiB)});
  auto publish = std::async(std::launch::async, [&] { return c.Publish(batch); });
  for (int i = 0; i < 1000 && Only(kiv_.Requests(), "PUT", "partNumber=1").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::truncate(path.c_str(), 3 * MiB), 0);
  ASSERT_EQ(publish.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = publish.get();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("kiv send msg error: error size: 3145728 != 4194304 from reader"));
  EXPECT_EQ(batch.acks, 1);
  EXPECT_EQ(observer_->dropped, 1);
  EXPECT_EQ(Only(kiv_.Requests(), "DELETE", "uploadId").size(), 1u);
  EXPECT_TRUE(Only(kiv_.Requests(), "POST", "uploadId=").empty()) << "no completion";
  EXPECT_FALSE(kiv_.Object("b", "logs/20240305/shrink.log.0_4194304"));

  // Already too short when the upload starts: refused after the initiate
  // request, which is aborted. (A cut part request of the upload above may
  // still be recorded meanwhile: only the second upload's requests count.)
  testBatch late({Section(path, 0, 4 * MiB)});
  st = c.Publish(late);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("file has been truncated, " + path + ", {IdxHi:"));
  const auto all = kiv_.Requests();
  // One for each of the two uploads; the abort that belongs to the second is told apart by its id.
  EXPECT_EQ(Only(all, "POST", "uploads").size(), 2u);
  EXPECT_EQ(Only(all, "DELETE", "uploadId=upload-2").size(), 1u);
  EXPECT_TRUE(Only(all, "PUT", "uploadId=upload-2").empty()) << "no part read";
  EXPECT_EQ(kiv_.OpenUploads(), 0u);
}

// A listening socket nobody accepts on: connections complete and take the
// request, and no answer ever comes.
class hungServer {
 public:
  hungServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left 0, so the system picks a free one, and getsockname writes it back into a
    // for Endpoint().
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // An ASSERT returns from the function and cannot be used in a constructor, so the failure is
      // only recorded.
      ADD_FAILURE() << "hung server: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~hungServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  hungServer(const hungServer&) = delete;
  hungServer& operator=(const hungServer&) = delete;
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Three places to stall: a single PUT, the request that opens a multipart upload, and one part.
// The first two exhaust the SDK's tries and put the event up for retry; the held part is sent
// again inside the same upload, which then completes.
TEST_F(KivOutput, StalledRequestsEndAtTheConnectionTimeout) {
  hungServer hung;
  const std::string data = td::Random(3 * MiB, 4);
  const std::string path = Write("st.log", data);
  struct Case {
    const char* what;
    bool hungEndpoint;  // else the fake holds the first request of part 1
    std::int64_t length;
  };
  for (const Case& k : {Case{"single PUT", true, 1000}, Case{"initiate", true, 3 * MiB},
                        Case{"part", false, 3 * MiB}}) {
    kiv_.Clear();
    auto g = Make("endpoint: " + (k.hungEndpoint ? hung.Endpoint() : kiv_.Endpoint()) +
                      "\nbucket: b\nrate_limit: 0\nmax_parallel: 2",
                  TestHooks());
    ASSERT_TRUE(g) << g.error().Text();
    auto& c = dynamic_cast<client&>(*g->Clients[0]);
    c.KivClient().MultipartSize = MiB;
    c.KivClient().GetTvcClientConfig().Sleeper = [](common::backoff::Duration, std::stop_token st) {
      return !st.stop_requested();
    };
    // Multipart sets the overall limit to none: only the upload's own
    // limits of two seconds (as long as the connection time-out) end its
    // requests.
    c.KivClient().GetTvcClientConfig().ConnectionTimeoutInMillis.Store(2000);
    // The 120 s hold applies to one request, so the second try of part 1 gets its answer.
    if (!k.hungEndpoint) {
      kiv_.Inject(Match("PUT", "partNumber=1"), Fault{FaultKind::kSlow, 200, std::chrono::seconds(120)}, 1);
    }
    logp::Capture logs;
    testBatch batch({Section(path, 0, k.length)});
    // Four tries of two seconds take about eight seconds, well inside the thirty allowed.
    const auto t0 = std::chrono::steady_clock::now();
    auto st = c.Publish(batch);
    // The SDK tries a request four times.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << k.what;
    // The value set above must come back, not the built-in 1200000.
    EXPECT_EQ(c.KivClient().GetTvcClientConfig().ConnectionTimeoutInMillis.Load(), 2000) << "restored";
    if (k.hungEndpoint) {
      ASSERT_FALSE(st) << k.what;
      EXPECT_EQ(batch.retries, 1) << k.what << ": " << st.error().Text();
      EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("send msg tvc server|client error: "))) << k.what;
    } else {
      // The held request is given up and sent again.
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(batch.acks, 1);
      EXPECT_EQ(Only(kiv_.Requests(), "PUT", "partNumber=1").size(), 2u);
      // No object template is set here, so the prefix is empty and the key begins with a slash.
      EXPECT_TRUE(Object("/st.log.0_3145728") == data);
      EXPECT_EQ(kiv_.OpenUploads(), 0u);
    }
    ASSERT_TRUE(c.Close());
  }
}

// Close runs on this thread while Publish is inside a multipart upload on another. Publish then
// returns success with the batch untouched, and the service is asked to abort, so no object
// appears under the key.
TEST_F(KivOutput, CloseDuringMultipartAbortsAndLeavesTheBatch) {
  struct Case {
    const char* what;
    bool abortHeld;  // the service does not answer the abort either
    std::chrono::seconds within;
  };
  // A held abort is given up after a few seconds, so the stop stays bounded.
  for (const Case& k : {Case{"abort answered", false, std::chrono::seconds(2)},
                        Case{"abort held", true, std::chrono::seconds(8)}}) {
    SCOPED_TRACE(k.what);
    kiv_.Clear();
    client& c = Start("max_parallel: 1");
    c.KivClient().MultipartSize = MiB;
    const std::string path = Write("m.log", td::Random(4 * MiB, 2));
    // Each part is held for 3 s with one worker, so the four parts could not end by themselves
    // within the bounds of 2 and 8 seconds.
    kiv_.Inject(Match("PUT", "partNumber"), Fault{FaultKind::kSlow, 200, std::chrono::milliseconds(3000)}, -1);
    if (k.abortHeld) {
      kiv_.Inject(Match("DELETE", "uploadId"), Fault{FaultKind::kSlow, 200, std::chrono::seconds(120)}, -1);
    }
    testBatch batch({Section(path, 0, 4 * MiB)});
    auto publish = std::async(std::launch::async, [&] { return c.Publish(batch); });
    // Allows about two seconds for the upload to be opened, then 100 ms more for a part to be on
    // its way.
    for (int i = 0; i < 200 && Only(kiv_.Requests(), "POST", "uploads").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Close());
    ASSERT_EQ(publish.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, k.within);
    EXPECT_TRUE(publish.get());
    EXPECT_EQ(batch.finished(), 0);
    EXPECT_EQ(observer_->acked, 0);
    // A held abort may be tried again before its bound ends it.
    if (k.abortHeld) {
      EXPECT_GE(Only(kiv_.Requests(), "DELETE", "uploadId").size(), 1u);
    } else {
      EXPECT_EQ(Only(kiv_.Requests(), "DELETE", "uploadId").size(), 1u);
    }
    EXPECT_FALSE(kiv_.Object("b", "logs/20240305/m.log.0_4194304"));
  }
}

// The object is stored and the marker is held for 120 s when Close comes. The stop has to end the
// marker request, and the loop then leaves before the second event.
TEST_F(KivOutput, CloseEndsAHeldDoneMarker) {
  client& c = Start("need_notify: true");
  const std::string path = Write("d.log", "done marker");
  kiv_.Inject([](const Received& r) { return r.path.find("/_d.log.done") != std::string::npos; },
              Fault{FaultKind::kSlow, 200, std::chrono::seconds(120)}, -1);
  testBatch batch({Section(path, 0, 11), Section(path, 0, 11)});
  auto publish = std::async(std::launch::async, [&] { return c.Publish(batch); });
  for (int i = 0; i < 1000 && kiv_.Requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Close());
  ASSERT_EQ(publish.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  publish.get();
  // The object went: the first event counts as sent, the second is left.
  EXPECT_EQ(observer_->acked, 1);
  EXPECT_EQ(batch.finished(), 0);
  // Still two, so no upload was started for the second event.
  EXPECT_EQ(kiv_.Requests().size(), 2u);
}

// The first two clients record their waits instead of taking them, so the lengths can be checked
// against the limit without a slow test.
TEST_F(KivOutput, RateLimitSleepsAndCloseEndsTheSleep) {
  const std::string path = Write("r.log", std::string(4096, 'r'));
  {
    auto g = Make("endpoint: " + kiv_.Endpoint() + "\nbucket: b\nrate_limit: 1", TestHooks());
    ASSERT_TRUE(g);
    auto& limited = dynamic_cast<client&>(*g->Clients[0]);
    testBatch batch({Section(path, 0, 2048)});
    ASSERT_TRUE(limited.Publish(batch));
    // 2 KiB at 1 KiB/s: two seconds less the time the PUT took.
    const auto sleeps = Sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GT(sleeps[0], std::chrono::milliseconds(1000));
    EXPECT_LE(sleeps[0], std::chrono::seconds(2));
    ASSERT_TRUE(limited.Close());
  }
  {
    // Between parts the wait is for all bytes sent since the upload began:
    // at 1 MiB/s the k-th part of 1 MiB is due k seconds after the start.
    auto g = Make("endpoint: " + kiv_.Endpoint() + "\nbucket: b\nrate_limit: 1024\nmax_parallel: 1", TestHooks());
    ASSERT_TRUE(g);
    auto& limited = dynamic_cast<client&>(*g->Clients[0]);
    limited.KivClient().MultipartSize = MiB;
    const std::string parts = Write("parts.log", td::Random(3 * MiB, 9));
    testBatch batch({Section(parts, 0, 3 * MiB)});
    ASSERT_TRUE(limited.Publish(batch));
    const auto sleeps = Sleeps();
    // One wait from the first block plus one for each of the three parts; index 0 is therefore
    // skipped below.
    ASSERT_EQ(sleeps.size(), 4u);
    for (std::size_t k = 1; k < 4; ++k) {
      EXPECT_GT(sleeps[k], std::chrono::seconds(k - 1)) << k;
      EXPECT_LE(sleeps[k], std::chrono::seconds(k)) << k;
    }
    ASSERT_TRUE(limited.Close());
  }
  // With the real sleeper a Close ends a sleep of over an hour at once.
  Hooks real;
  // Only the token source is replaced: the poller still waits in the fake, while the sleeper is
  // the real one.
  real.tokens = tokens_;
  auto g = Make("endpoint: " + kiv_.Endpoint() + "\nbucket: b\nrate_limit: 1", real);
  ASSERT_TRUE(g);
  auto& slow = dynamic_cast<client&>(*g->Clients[0]);
  const std::string big = Write("s.log", std::string(4 * MiB, 's'));
  testBatch batch({Section(big, 0, 4 * MiB)});
  auto publish = std::async(std::launch::async, [&] { return slow.Publish(batch); });
  for (int i = 0; i < 300 && kiv_.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Close());
  ASSERT_EQ(publish.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Publish returns no error: an upload or wait cut off by Close is not taken for a failure.
  EXPECT_TRUE(publish.get());
}

// New credentials sent through the poller replace the stored ones without a new client; the next
// request carries the new token and is signed with the new key.
TEST_F(KivOutput, PolledCredentialsSignTheNextRequest) {
  client& c = Start();
  ASSERT_EQ(tokens_->answers.Send(outil::SessionCredentials{"ak2", "sk2", "tok2"}), chan::Status::kOk);
  // Polls for up to about 2.5 s, since the swap happens on the poller's thread.
  for (int i = 0; i < 500; ++i) {
    if (c.KivClient().GetTvcClientConfig().Credentials.Load()->AccessKeyId == "ak2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string path = Write("k.log", "credentials");
  testBatch batch({Section(path, 0, 11)});
  ASSERT_TRUE(c.Publish(batch));
  const auto all = kiv_.Requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Header("x-tvc-security-token"), "tok2");
  EXPECT_EQ(all[0].signature_error.value_or("unchecked"), "");
  // Refused values keep the credentials in place.
  EXPECT_FALSE(c.updateTvcClientCred(outil::SessionCredentials{"ak3", "sk3", ""}));
  EXPECT_TRUE(c.updateTvcClientCred(std::nullopt));
  EXPECT_EQ(c.KivClient().GetTvcClientConfig().Credentials.Load()->AccessKeyId, "ak2");
  {
    // After the first answer the poller asks again at once and may be appending to asked now.
    std::lock_guard lock(tokens_->mu);
    EXPECT_FALSE(tokens_->asked.empty());
    EXPECT_EQ(tokens_->asked[0], "task1");
  }
}

TEST(KivPipe, WritesWaitForTheReaderAndCloseEndsEitherSide) {
  Pipe p = NewPipe();
  std::string got;
  std::thread reader([&] {
    // Smaller than the text, so a single Write of 11 bytes has to be served by at least four
    // reads.
    char buf[3];
    for (;;) {
      const base::IoResult r = p.reader->Read(buf);
      // Appended before the error is looked at, so that bytes returned together with an error
      // would not be lost.
      got.append(buf, r.n);
      if (r.err) {
        EXPECT_TRUE(r.err->Is(base::ErrEOF()));
        return;
      }
    }
  });
  EXPECT_EQ(p.writer->Write("hello world").n, 11u);
  p.writer->Close();
  reader.join();
  EXPECT_EQ(got, "hello world");

  Pipe q = NewPipe();
  // Nobody reads from q, so closing the reader is what ends the write, whether it happens before
  // or during it.
  std::thread closer([&] { q.reader->Close(); });
  const base::IoResult w = q.writer->Write("blocked until the reader goes");
  closer.join();
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Text(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace keelson::outputs::kiv
