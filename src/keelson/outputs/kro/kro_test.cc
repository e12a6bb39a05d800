/*
 * Drives the kro output against a fake service and an in-memory token source, and tests its
 * helpers for tags, records, sequences and offsets directly. The fixture supplies options that
 * replace sleeping, the event clock and the offset path, then builds groups through makeKROWith as
 * the real factory does. A test publishes a batch and compares three views of the outcome: what
 * the service accepted, what the observer counted and how the batch was finished. The fake service
 * and the observer keep their totals for a whole test, so tests with several groups compare sums,
 * positions or differences. Every group is closed before its test ends, since its first client
 * runs a poller thread.
 */
#include "keelson/outputs/kro/kro.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/kro/testing/fake_kro.h"
#include "keelson/outputs/testbatch.h"
#include "keelson/prom/metrics.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/tvc/retry.h"
#include "tvcsdk/util/util.h"

namespace keelson::outputs::kro {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeKro;
using tvcsdk::testing::Reply;

// Event times are nanoseconds, so these spans can be added to kNow directly.
constexpr std::int64_t kDay = std::int64_t{24} * 3600 * 1000000000;
constexpr std::int64_t kHour = std::int64_t{3600} * 1000000000;
// 2024-01-02T03:04:05Z.
constexpr std::int64_t kNow = std::int64_t{1704164645} * 1000000000;

// Counts every report, Failed included.
class recordingObserver final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { acked += n; }
  void Dropped(std::int64_t n) override { dropped += n; }
  void Failed(std::int64_t n) override { failed += n; }
  void NewBatch(std::int64_t n) override { events += n; }
  void WriteBytes(std::uint64_t n) override { bytes += n; }
  void Cleanup() override { ++cleanups; }
  // Atomic because several clients share one observer and may publish from different threads, as
  // the shared-offset test does.
  std::atomic<std::int64_t> acked{0}, dropped{0}, failed{0}, events{0}, cleanups{0};
  std::atomic<std::uint64_t> bytes{0};
};

// The agent manager as the output meets it: a stored set, and answers
// handed to waiting requests by the test.
class fakeTokens final : public outil::SessionTokenSource {
 public:
  // Without a stored set this fails like a missing token file; CredentialFiles checks that the
  // text reaches the log.
  base::Result<outil::SessionCredentials> Get(std::string_view) const override {
    std::lock_guard lock(mu_);
    if (!stored) return base::Unexpected(base::Error("open session_token: no such file or directory"));
    return *stored;
  }
  // Blocks the poller until the test supplies an answer or the client is closed.
  base::Result<std::optional<outil::SessionCredentials>> Request(std::string_view, std::stop_token st) const override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a test that sees request n + 1 knows the single poller has
    // finished with answer n.
    ++waiting;
    cv_.notify_all();
    // With a stop token the wait returns the predicate's value, so false means stopped without an
    // answer. Closing a client relies on this: the poller could not be joined if it stayed blocked
    // here.
    if (!cv_.wait(lock, st, [&] { return answer.has_value(); })) {
      return base::Unexpected(base::Error("session token request stopped"));
    }
    // Taken and cleared, so one answer serves exactly one request and the next request blocks
    // again.
    auto a = std::move(*answer);
    answer.reset();
    return a;
  }
  void Answer(std::optional<outil::SessionCredentials> c) {
    std::lock_guard lock(mu_);
    answer = std::move(c);
    // Pollers and WaitForRequests wait on the same condition variable with different predicates,
    // so waking just one could wake the wrong one.
    cv_.notify_all();
  }
  bool WaitForRequests(int n) {
    std::unique_lock lock(mu_);
    // The limit turns a poller that never asks into a failed test instead of a hang.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<outil::SessionCredentials> stored;
  // The outer optional says whether an answer is ready, the inner one whether it carries
  // credentials. Answer(std::nullopt) therefore delivers "no token", which differs from not
  // answering at all.
  mutable std::optional<std::optional<outil::SessionCredentials>> answer;
  mutable int waiting = 0;
};

// The event encodes as {"message":"<text>"}, which is the text plus 14 bytes when nothing needs
// escaping; the size tests below count on that.
publisher::Event Line(std::string text, std::int64_t nanos = kNow) {
  publisher::Event e = testEvent(common::MapStr{{"message", text}}, nanos);
  return e;
}

// Tags live in the event's metadata, not in its fields, so they do not change the encoded message.
publisher::Event Tagged(common::MapStr tags, std::string text = "x") {
  publisher::Event e = Line(std::move(text));
  e.content.meta = common::MapStr{{"meta_tags", tags.AsValue()}};
  return e;
}

class KroTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and the removal clears what an earlier
  // process with the same id may have left. The stored credentials must be in place before a group
  // is built, because construction reads them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kro-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tokens_->stored = outil::SessionCredentials{"ak1", "sk1", ""};
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Runs before the fixture's members are destroyed, so pooled connections are dropped while the
    // fake service still exists.
    tvcsdk::http::CloseIdleConnections();
  }

  // Options under which nothing really sleeps. A test changes single members before handing them
  // to Make.
  Options Opts() {
    Options o;
    // Records rate-limit and mock pauses instead of waiting; returning true reports a pause that
    // ran to its end.
    o.sleeper = [this](common::backoff::Duration d, std::stop_token) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      return true;
    };
    o.sdkSleeper = [this](common::backoff::Duration, std::stop_token) {
      ++sdkPauses_;
      return true;
    };
    o.backoffSleeper = [](common::backoff::Duration, std::stop_token) { return true; };
    // Gives each request a single attempt, so one scripted failure is enough to make a Publish
    // fail. The test of the SDK's own retries sets this to null.
    o.retry = std::make_shared<tvcsdk::tvc::BackOffRetryPolicy>(0, 20000, 300);
    // Fixes the clock used for the age of rejected events at kNow, so ages follow from the events'
    // offsets to it.
    o.now = [] { return base::Timestamp{kNow, 0}; };
    o.tokens = tokens_;
    o.offsetPath = (dir_ / "kro_offset").string();
    return o;
  }

  // The group's clients, unwrapped.
  Group Make(const std::string& yaml, Options o) {
    // Uses EXPECT, since ASSERT cannot return from a function with a result; on failure the caller
    // gets an empty group, and its own size check or at() reports it.
    auto section = common::NewConfigFrom(yaml);
    EXPECT_TRUE(section) << section.error().Text();
    drift::Info info;
    info.hostname = "host1";
    info.system = system_;
    auto g = makeKROWith(info, observer_, *section, "t1", std::move(o));
    EXPECT_TRUE(g) << g.error().Text();
    return g ? std::move(*g) : Group{};
  }
  // The extra text is appended as further YAML lines, so each setting in it needs its own newline.
  std::string Section(std::string extra = "") {
    return "endpoint: " + kro_.Endpoint() + "\nlogstore: ls1\nproject: p1\n" + extra;
  }
  // Looks through the back-off wrapper to the kro client, for calls the wrapper's interface does
  // not offer. The reference stays valid as long as the group holds the client, even after Close.
  static client& Inner(const Group& g, std::size_t i = 0) {
    auto* b = dynamic_cast<backoffClient*>(g.Clients.at(i).get());
    return *std::dynamic_pointer_cast<client>(b->Client());
  }
  static void CloseAll(Group& g) {
    for (auto& c : g.Clients) (void)c->Close();
  }
  // Offsets in order of acceptance over the whole test, not just the last batch. A record without
  // one shows up as 0, which no numbered record carries.
  std::vector<std::uint64_t> Offsets() {
    std::vector<std::uint64_t> out;
    for (const auto& s : kro_.Accepted()) {
      for (const auto& r : s.records) out.push_back(r.offset.value_or(0));
    }
    return out;
  }
  std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  FakeKro kro_;
  std::shared_ptr<recordingObserver> observer_ = std::make_shared<recordingObserver>();
  std::shared_ptr<fakeTokens> tokens_ = std::make_shared<fakeTokens>();
  // Read by Make, so a test must set it before building its group.
  management::SystemType system_ = management::SystemType::SystemLinux;
  std::mutex mu_;
  std::vector<common::backoff::Duration> pauses_;
  std::atomic<int> sdkPauses_{0};
};

// ---- Settings and construction --------------------------------------------

TEST(KroSettings, SizesAndEndpoints) {
  EXPECT_EQ(reqBodyEmptySize(), 60u);
  // 28 is the length of {"message":"","timestamp":0}.
  EXPECT_EQ(recordMarshalSize(), 28u);
  EXPECT_EQ(tvcsdk::util::MD5Hex("default"), defaultMD5);
  // An empty err marks an address that must be accepted as out. "127.0.0.1.example.com" begins
  // like a loopback address but is an ordinary host name, so a prefix comparison would let it
  // through.
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"kro.example.com", "https://kro.example.com", ""},
      {"https://kro.example.com:8443", "https://kro.example.com:8443", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"http://localhost", "http://localhost", ""},
      {"http://[::1]:80", "http://[::1]:80", ""},
      {"http://kro.example.com", "", "plain http is allowed only for a loopback host"},
      {"http://127.0.0.1.example.com", "", "plain http is allowed only for a loopback host"},
      {"ftp://kro.example.com", "", "the scheme must be https"},
      {"", "", "kro output: no endpoint configured"},
  };
  for (const auto& c : cases) {
    auto got = checkEndpoint(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.err)) << c.in;
    }
  }
}

TEST_F(KroTest, DefaultsClientsAndPoller) {
  Group one = Make("endpoint: kro.example.com\n", Opts());
  ASSERT_EQ(one.Clients.size(), 1u);
  EXPECT_EQ(one.BatchSize, 1000);
  EXPECT_EQ(one.Retry, -1);
  // The double slash comes from the empty logstore between the two separators.
  EXPECT_EQ(Inner(one).String(), "kro://https://kro.example.com//host1");
  EXPECT_TRUE(Inner(one).polling());
  CloseAll(one);

  // The router address replaces the endpoint that Section supplies, as the name checked below
  // shows. A task name alone does not alter the stream: outside a daemon set it stays "host1".
  Group three = Make(Section("client_count: 3\nkro_router_address: http://127.0.0.1:1\ntask_name: x\n"), Opts());
  ASSERT_EQ(three.Clients.size(), 3u);
  EXPECT_TRUE(Inner(three, 0).polling());
  EXPECT_FALSE(Inner(three, 1).polling());
  EXPECT_FALSE(Inner(three, 2).polling());
  EXPECT_EQ(Inner(three, 1).String(), "kro://http://127.0.0.1:1/ls1/host1");
  CloseAll(three);
  // Close has joined the thread, so it is no longer joinable, while the client object itself still
  // lives in the group.
  EXPECT_FALSE(Inner(three, 0).polling());

  // A daemon set together with a task name makes the stream a placeholder in the client's name;
  // the stream of each event is worked out later.
  system_ = management::SystemType::SystemDaemonSet;
  Group ds = Make(Section("task_name: x\n"), Opts());
  EXPECT_THAT(Inner(ds).String(), ::testing::EndsWith("/ls1/%{hostname}"));
  CloseAll(ds);

  auto none = makeKROWith({}, observer_, common::MustNewConfigFrom(std::string("logstore: a\n")), "t1", Opts());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "kro output: no endpoint configured");
}

TEST_F(KroTest, CredentialFiles) {
  // Keys missing on one side fail; none at all build an unsigned client.
  tokens_->stored = outil::SessionCredentials{"", "sk", "st"};
  // A secret without a key id is refused during construction, so no group comes back.
  auto bad = makeKROWith({}, observer_, common::MustNewConfigFrom(Section()), "t1", Opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "accessKeyId should not be empty");

  tokens_->stored = outil::SessionCredentials{"", "", ""};
  kro_.SetSecrets({});
  Group g = Make(Section(), Opts());
  // With all parts empty no credentials are installed, which is different from installing empty
  // ones: the request below then carries no Authorization header.
  EXPECT_EQ(Inner(g).tvcClient().GetTvcClientConfig().Credentials.Load(), nullptr);
  testBatch b({Line("a")});
  ASSERT_TRUE(g.Clients[0]->Publish(b));
  EXPECT_EQ(b.acks, 1);
  ASSERT_EQ(kro_.Requests().size(), 1u);
  EXPECT_EQ(kro_.Requests()[0].HeaderCount("Authorization"), 0u);
  // A reconnect over a file without keys keeps the client as it is.
  EXPECT_TRUE(dynamic_cast<NetworkClient&>(*g.Clients[0]).Connect());
  CloseAll(g);

  // No file yet: logged, and the client starts without credentials.
  logp::Capture logs;
  // Now Get fails outright. That is tolerated, because the poller can still bring credentials
  // later.
  tokens_->stored.reset();
  Group later = Make(Section(), Opts());
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("failed to get session token for kro output open session_token")));
  CloseAll(later);
}

// ---- Requests --------------------------------------------------------------

TEST_F(KroTest, OneSignedRequestWithOffsetsThatSurviveARestart) {
  Group g = Make(Section("offset_enable: true\naccountID: acc1\n"), Opts());
  std::vector<publisher::Event> ev;
  // Steps of 1.5 ms show how times are rounded: event 3 lies 4.5 ms after kNow and must arrive as
  // 4 whole milliseconds.
  for (int i = 0; i < 10; ++i) ev.push_back(Line("line " + std::to_string(i), kNow + i * 1500000));
  testBatch b(std::move(ev));
  ASSERT_TRUE(g.Clients[0]->Publish(b));
  EXPECT_EQ(b.acks, 1);
  auto got = kro_.Accepted();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(kro_.Refusals());
  EXPECT_EQ(got[0].logstore, "ls1");
  EXPECT_EQ(got[0].project, "p1");
  EXPECT_EQ(got[0].stream, "host1");
  EXPECT_EQ(got[0].type, "JSON");
  EXPECT_FALSE(got[0].tags.has_value());
  ASSERT_EQ(got[0].records.size(), 10u);
  // The event's JSON travels as a string inside the record, not as a nested object.
  EXPECT_EQ(got[0].records[0].message, R"({"message":"line 0"})");
  EXPECT_EQ(got[0].records[3].timestamp, kNow / 1000000 + 4);
  EXPECT_EQ(Offsets(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(kro_.Requests()[0].Header("X-Tvc-Account"), "acc1");
  EXPECT_EQ(ReadFile(dir_ / "kro_offset"), "10");
  // Mode 0600: readable and writable by the owner alone.
  EXPECT_EQ(fs::status(dir_ / "kro_offset").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(observer_->acked, 10);
  // Written bytes count the messages without record framing or request body: 10 messages of 20
  // bytes give 200.
  EXPECT_EQ(observer_->bytes, 10u * std::string(R"({"message":"line 0"})").size());
  // Retried events keep theirs.
  EXPECT_EQ(*b.Events()[4].content.GetValue("@metadata.kro.offset"), base::Value(std::uint64_t{5}));
  CloseAll(g);

  // A new handler reads 10 from the file and goes on with 11. The replaced file remains as ".old"
  // with the previous value.
  Group again = Make(Section("offset_enable: true\n"), Opts());
  testBatch next({Line("after restart")});
  ASSERT_TRUE(again.Clients[0]->Publish(next));
  EXPECT_EQ(Offsets().back(), 11u);
  EXPECT_EQ(ReadFile(dir_ / "kro_offset"), "11");
  EXPECT_EQ(ReadFile(dir_ / "kro_offset.old"), "10");
  CloseAll(again);
}

TEST_F(KroTest, GroupsByTagsAndBudget) {
  // a=1, b=2 in either order (and as numbers) share one request.
  auto key = constructLogTagsAndMD5(common::MapStr{{"meta_tags", common::MapStr{{"b", 2}, {"a", "1"}}.AsValue()}},
                                    management::SystemType::SystemLinux);
  // The key is computed over keys in byte order with values as text, here "a1b2", so neither
  // insertion order nor the number 2 against "2" changes it.
  EXPECT_EQ(key.key, "f2e49af795161e14acf9d9245473a368");
  EXPECT_EQ(key.tags, (std::vector<logTag>{{"a", "1"}, {"b", "2"}}));

  Group g = Make(Section(), Opts());
  // Two of the three events have equal tags in different form and order. They must share the first
  // request, and the untagged one gets its own.
  testBatch b({Tagged({{"a", 1}, {"b", "2"}}), Tagged({{"b", "2"}, {"a", "1"}}), Line("no tags")});
  ASSERT_TRUE(g.Clients[0]->Publish(b));
  auto got = kro_.Accepted();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].tags);
  EXPECT_EQ(*got[0].tags, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(got[0].records.size(), 2u);
  EXPECT_FALSE(got[1].tags);
  CloseAll(g);

  // Room for two records: five equal events go out as 2 + 2 + 1.
  const std::string rec = R"({"message":"{\"message\":\"xxxx\"}","timestamp":1704164645000})";
  // The record is 62 bytes and needs one more as a separator, so the limit is 60 + 200 + 2 * 63 =
  // 386. A third record would need 449.
  const std::int64_t max = static_cast<std::int64_t>(reqBodyEmptySize()) + kTagsMargin + 2 * (rec.size() + 1);
  Group small = Make(Section("max_request_bytes: " + std::to_string(max) + "\n"), Opts());
  testBatch five({Line("xxxx"), Line("xxxx"), Line("xxxx"), Line("xxxx"), Line("xxxx")});
  ASSERT_TRUE(small.Clients[0]->Publish(five));
  got = kro_.Accepted();
  // Two requests come from the first group and three from this one, hence the indexes from 2.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].records.size(), 2u);
  EXPECT_EQ(got[3].records.size(), 2u);
  EXPECT_EQ(got[4].records.size(), 1u);
  // The first gauge holds the number of requests in the batch. The second reads 1, the record
  // count of the last of the three, not a sum of 5.
  EXPECT_EQ(prom::KroRouterRequestBatchGauge().WithLabelValues({"t1"}).Value(), 3);
  EXPECT_EQ(prom::KroRouterRequestBatchSizeGauge().WithLabelValues({"t1"}).Value(), 1);
  CloseAll(small);
}

TEST_F(KroTest, OversizeAndUnencodableRecords) {
  logp::Capture logs;
  // {"message":"<n x>"} is n + 14 bytes: 20 x give 34.
  Group drop = Make(Section("max_record_bytes: 33\n"), Opts());
  // The second message has 19 + 14 = 33 bytes, exactly the limit, and must pass: only larger ones
  // count as oversize.
  testBatch b({Line(std::string(20, 'x')), Line(std::string(19, 'x'))});
  ASSERT_TRUE(drop.Clients[0]->Publish(b));
  // A dropped event does not fail the batch; it is acknowledged as a whole so the event is not
  // sent again.
  EXPECT_EQ(b.acks, 1);
  EXPECT_EQ(observer_->dropped, 1);
  EXPECT_EQ(observer_->acked, 1);
  EXPECT_THAT(logs.Messages(),
              Contains("Drop too big event! event: {\"message\":\"" + std::string(20, 'x') + "\"} size: 34"));
  CloseAll(drop);

  Group keep = Make(Section("max_record_bytes: 33\nkeep_oversize_log: true\n"), Opts());
  testBatch k({Line(std::string(20, 'x'))});
  ASSERT_TRUE(keep.Clients[0]->Publish(k));
  ASSERT_EQ(kro_.Accepted().back().records.size(), 1u);
  // Cut to the limit itself. The kept text is a prefix of the JSON and no longer parses as such.
  EXPECT_EQ(kro_.Accepted().back().records[0].message.size(), 33u);
  CloseAll(keep);

  // A record over the whole budget is oversize too, never a request larger
  // than max_request_bytes.
  const std::int64_t max = static_cast<std::int64_t>(reqBodyEmptySize()) + kTagsMargin + 60;
  // The limit is 60 + 200 + 60 = 320, leaving 60 bytes for records. The 114-byte message is far
  // below the default max_record_bytes, so only the request budget can reject it.
  Group tight = Make(Section("max_request_bytes: " + std::to_string(max) + "\n"), Opts());
  testBatch big({Line(std::string(100, 'y'))});
  ASSERT_TRUE(tight.Clients[0]->Publish(big));
  // One drop from the first group and one from this one, since all groups share the observer.
  EXPECT_EQ(observer_->dropped, 2);
  Group tightKeep = Make(Section("max_request_bytes: " + std::to_string(max) + "\nkeep_oversize_log: true\n"), Opts());
  testBatch cut({Line(std::string(100, 'y'))});
  ASSERT_TRUE(tightKeep.Clients[0]->Publish(cut));
  EXPECT_LE(static_cast<std::int64_t>(kro_.Accepted().back().body_size), max);
  // Framing with this timestamp takes 40 of the 60 bytes, so at most 20 remain for the escaped
  // message. The check makes sure that room is used rather than an empty record sent.
  EXPECT_GT(kro_.Accepted().back().records[0].message.size(), 10u);
  CloseAll(tight);
  CloseAll(tightKeep);

  // NaN and infinities are null; an event without a JSON form is dropped.
  struct Opaque : base::Object {
    std::string TypeName() const override { return "opaque"; }
  };
  Group g = Make(Section(), Opts());
  // A text-only event sends its "@raw" value as the message instead of JSON.
  publisher::Event raw = testEvent(common::MapStr{{"@raw", "raw line"}});
  raw.content.text_only = true;
  // Text-only without "@raw" is still delivered, with an empty message, rather than dropped.
  publisher::Event bare = testEvent(common::MapStr{{"other", 1}});
  bare.content.text_only = true;
  testBatch odd({testEvent(common::MapStr{{"f", std::nan("")}, {"g", -std::numeric_limits<double>::infinity()}}),
                 testEvent(common::MapStr{{"o", base::Value(std::shared_ptr<const base::Object>(std::make_shared<Opaque>()))}}),
                 raw, bare});
  // Earlier groups have already added to this counter, so only the difference is checked.
  const auto before = observer_->dropped.load();
  ASSERT_TRUE(g.Clients[0]->Publish(odd));
  auto recs = kro_.Accepted().back().records;
  // Four events but three records: the one holding the opaque object has no JSON form and
  // disappears without holding back its neighbours.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, R"({"f":null,"g":null})");
  EXPECT_EQ(recs[1].message, "raw line");
  EXPECT_EQ(recs[2].message, "");
  EXPECT_EQ(observer_->dropped, before + 1);
  CloseAll(g);
}

TEST_F(KroTest, TooOldAndTooNew) {
  logp::Capture logs;
  Group g = Make(Section(), Opts());
  // The service refuses the whole request although only one of its two records is too old.
  kro_.Script({FakeKro::ServiceError(400, "TooOldLogRecord", "too old")});
  testBatch b({Line("old", kNow - 20 * kDay), Line("recent", kNow - kHour)});
  auto st = g.Clients[0]->Publish(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1 error: [Code: TooOldLogRecord; Message: too old]");
  // Both events count as failed because their request failed. Then the 20-day-old one is dropped
  // and only the one an hour old is handed back for a retry; otherwise the same refusal would
  // repeat.
  EXPECT_EQ(observer_->failed, 2);
  EXPECT_EQ(observer_->dropped, 1);
  ASSERT_EQ(b.retried.size(), 1u);
  EXPECT_EQ(*b.retried[0].content.GetValue("message"), base::Value("recent"));
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("Drop too old event: ")));

  // One hour ahead stays inside the window, while exactly two hours is already outside it.
  auto kept = DropInvalidEvents(std::vector<publisher::Event>{Line("soon", kNow + kHour), Line("far", kNow + 2 * kHour)},
                                "tooNew", base::Timestamp{kNow, 0}, logp::L());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*kept[0].content.GetValue("message"), base::Value("soon"));
  // An unknown flag keeps nothing, so it must not be used to mean "no filtering".
  EXPECT_TRUE(DropInvalidEvents(std::vector<publisher::Event>{Line("x")}, "other", {kNow, 0}, logp::L()).empty());
  CloseAll(g);
}

TEST_F(KroTest, FailuresAreCollectedOnceAndRetriedWithTheirOffsets) {
  Options o = Opts();
  o.retry = nullptr;  // the SDK's own: three more tries
  Group g = Make(Section("offset_enable: true\n"), std::move(o));
  // Four failures use up the first try and the three retries. With three, the last try would
  // succeed and Publish with it.
  kro_.Script({Reply::Status(500), Reply::Status(500), Reply::Status(500), Reply::Status(500)});
  testBatch b({Line("a"), Line("b"), Line("c")});
  ASSERT_FALSE(g.Clients[0]->Publish(b));
  EXPECT_EQ(sdkPauses_, 3);
  ASSERT_EQ(b.retried.size(), 3u);
  // The retried events carry offsets 1 to 3 in their metadata and must reuse them, so the
  // following event "d" gets 4 and no gap or duplicate appears.
  testBatch again(b.retried);
  ASSERT_TRUE(g.Clients[0]->Publish(again));
  testBatch next({Line("d")});
  ASSERT_TRUE(g.Clients[0]->Publish(next));
  EXPECT_EQ(Offsets(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  CloseAll(g);

  // One code and message from two requests (two tag groups) is one failure.
  Group two = Make(Section(), Opts());
  // Different tags mean two requests, each refused in the same way. The error text lists the
  // failure once, but both events must still come back.
  kro_.Script({FakeKro::ServiceError(400, "Http400", "bad"), FakeKro::ServiceError(400, "Http400", "bad")});
  testBatch mixed({Tagged({{"a", "1"}}), Line("plain")});
  auto st = two.Clients[0]->Publish(mixed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1 error: [Code: Http400; Message: bad]");
  EXPECT_EQ(mixed.retried.size(), 2u);
  CloseAll(two);
}

// Answers that are not a delivery: the request's events come back for the
// next try and nothing counts as acknowledged.
TEST_F(KroTest, AnswersThatAreNoDelivery) {
  // Each case scripts one reply, and with a single attempt per request that reply decides the
  // outcome. The last one claims status 200 yet drops the connection, so the status alone must not
  // count as success.
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"redirect", Reply::Status(302).Header("Location", "http://127.0.0.1:1/"), "Found"},
      {"empty 404", Reply::Status(404).Type("text/plain"), "NotFound"},
      {"not JSON", Reply::Status(500, "<html>").Type("text/html"), "MalformedJSON"},
      {"unavailable", FakeKro::ServiceError(503, "ServiceUnavailable", "later"), "[Code: ServiceUnavailable; Message: later]"},
      {"dropped", Reply::Status(200).Drop(), "execute http request failed!"},
  };
  Group g = Make(Section(), Opts());
  for (const auto& c : cases) {
    kro_.Script({c.reply});
    // The group and observer are reused across cases, so each case compares against the totals
    // before it.
    const auto acked = observer_->acked.load(), failed = observer_->failed.load();
    testBatch b({Line("a"), Line("b")});
    auto st = g.Clients[0]->Publish(b);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Text(), HasSubstr(c.text)) << c.name;
    EXPECT_EQ(b.retried.size(), 2u) << c.name;
    EXPECT_EQ(observer_->acked, acked) << c.name;
    EXPECT_EQ(observer_->failed, failed + 2) << c.name;
  }
  EXPECT_TRUE(kro_.Accepted().empty());
  CloseAll(g);
}

TEST_F(KroTest, ClosedEmptyAndMockBatches) {
  Group g = Make(Section("mock_request: true\nmock_request_taken_mills: 50\n"), Opts());
  testBatch empty;
  // An empty batch is acknowledged at once, without the mock pause: exactly one pause is recorded
  // below, and it belongs to the second batch.
  ASSERT_TRUE(g.Clients[0]->Publish(empty));
  EXPECT_EQ(empty.acks, 1);
  testBatch mocked({Line("a"), Line("b")});
  ASSERT_TRUE(g.Clients[0]->Publish(mocked));
  EXPECT_EQ(mocked.acks, 1);
  // Mock mode counts events as acknowledged without contacting the service.
  EXPECT_TRUE(kro_.Requests().empty());
  EXPECT_EQ(pauses_, (std::vector<common::backoff::Duration>{std::chrono::milliseconds(50)}));
  EXPECT_EQ(observer_->acked, 2);
  CloseAll(g);
  EXPECT_EQ(observer_->cleanups, 1);
  testBatch late({Line("c")});
  // After Close the call reports success but cancels the batch, so its events are neither
  // acknowledged nor counted as failed. It goes to the inner client directly, past the wrapper.
  ASSERT_TRUE(Inner(g).Publish(late));
  EXPECT_EQ(late.cancels, 1);
  EXPECT_EQ(late.finished(), 1);
}

TEST_F(KroTest, DaemonSetStreamsAndHostPaths) {
  system_ = management::SystemType::SystemDaemonSet;
  Group g = Make(Section("task_name: web\n"), Opts());
  // The first event has the pod's three tags, from which its stream "ns_web-1_app" is joined. The
  // second has none of them and falls back to the host name, not to the literal placeholder.
  testBatch b({Tagged({{"pod_namespace", "ns"}, {"pod_name", "web-1"}, {"container_name", "app"}}),
               Tagged({{"file_path", "/skerry_host/var/log/a.log"}})});
  ASSERT_TRUE(g.Clients[0]->Publish(b));
  auto got = kro_.Accepted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stream, "ns_web-1_app");
  EXPECT_EQ(got[1].stream, "host1");
  // The host mount prefix is removed, so the path reads as it does on the host itself.
  EXPECT_EQ(*got[1].tags, (std::vector<std::pair<std::string, std::string>>{{"file_path", "/var/log/a.log"}}));
  CloseAll(g);
}

TEST_F(KroTest, AForeignOffsetIsReplaced) {
  Group g = Make(Section("offset_enable: true\n"), Opts());
  publisher::Event text = Line("a");
  (void)text.content.PutValue("@metadata.kro.offset", base::Value("seven"));
  // A value with the top bit set must be kept unchanged. Reading the stored offset as a signed
  // number would turn it negative.
  publisher::Event mine = Line("b");
  (void)mine.content.PutValue("@metadata.kro.offset", base::Value(std::uint64_t{1} << 63));
  testBatch b({text, mine});
  ASSERT_TRUE(g.Clients[0]->Publish(b));
  // The text "seven" is no offset and is replaced with the next number, 1. The valid one is kept
  // and takes nothing from the counter.
  EXPECT_EQ(Offsets(), (std::vector<std::uint64_t>{1, std::uint64_t{1} << 63}));
  CloseAll(g);
}

// ---- Rate limit ------------------------------------------------------------

TEST_F(KroTest, RateLimitWaitsForTheRestAndCloseEndsIt) {
  Options o = Opts();
  // The first reading of the clock returns t0 and each later one t0 + 2 s, so the batch appears to
  // last two seconds.
  std::atomic<int> calls{0};
  const auto t0 = std::chrono::steady_clock::now();
  // The batch's start, then its end 2 s later.
  o.steadyNow = [&] { return t0 + std::chrono::seconds(2) * (calls++ > 0 ? 1 : 0); };
  logp::Capture logs;
  Group g = Make(Section("rate_limit: 1\nmock_request: true\n"), std::move(o));
  // Messages adding up to 10 KiB.
  std::vector<publisher::Event> ev;
  // Ten messages of 1010 + 14 = 1024 bytes each.
  const std::string text(1024 - 14, 'z');
  for (int i = 0; i < 10; ++i) ev.push_back(Line(text));
  testBatch b(std::move(ev));
  ASSERT_TRUE(g.Clients[0]->Publish(b));
  ASSERT_EQ(pauses_.size(), 1u);
  // At 1 KiB per second, 10 KiB are due 10 s after the start; 2 s have passed, so 8 s are left.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pauses_[0]), std::chrono::milliseconds(8000));
  EXPECT_THAT(logs.Messages(), Contains("kro client rate limit"));
  CloseAll(g);

  // With the real clock and sleeper: Close ends the wait.
  Options real = Opts();
  // A null sleeper selects the real one, which waits on the client's stop token.
  real.sleeper = nullptr;
  Group slow = Make(Section("rate_limit: 1\nmock_request: true\n"), std::move(real));
  std::vector<publisher::Event> big;
  // About 30 KiB at 1 KiB per second would hold Publish for nearly 30 s if Close did not end the
  // wait.
  for (int i = 0; i < 30; ++i) big.push_back(Line(text));
  testBatch sb(std::move(big));
  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    // Gives Publish time to reach its pause. Closing earlier would cancel the batch instead, and
    // the wait would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseAll(slow);
  });
  ASSERT_TRUE(slow.Clients[0]->Publish(sb));
  closer.join();
  // Well below 30 s but generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- Offsets ---------------------------------------------------------------

TEST_F(KroTest, OffsetFiles) {
  const std::string path = (dir_ / "kro_offset").string();
  // Parsing is strict: even a trailing newline after the number is an error, not trimmed.
  std::ofstream(path) << "41\n";
  auto bad = openFileOffsetHandler(path);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("failed parse offset: "));
  EXPECT_THAT(bad.error().Text(), HasSubstr(path));
  // The failure also stops the construction of the output, instead of letting it start again from
  // 0 and give out used numbers.
  auto g = makeKROWith({}, observer_, common::MustNewConfigFrom(Section("offset_enable: true\n")), "t1", Opts());
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Text(), ::testing::StartsWith("failed parse offset: "));

  // A missing file is a valid start: the count begins at 0 and the first offset is 1.
  fs::remove(path);
  auto h = openFileOffsetHandler(path);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->inc(), 1u);
  ASSERT_TRUE((*h)->flush());
  EXPECT_EQ(ReadFile(path), "1");
  // A stale temporary file left by a crash is replaced.
  std::ofstream(path + ".tmp") << "999";
  EXPECT_EQ((*h)->inc(), 2u);
  ASSERT_TRUE((*h)->flush());
  EXPECT_EQ(ReadFile(path), "2");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // A missing directory is a failure that names the step.
  auto gone = openFileOffsetHandler((dir_ / "missing" / "kro_offset").string());
  // Opening succeeds because a missing file is allowed; the missing directory shows up only when
  // the flush writes its temporary file.
  ASSERT_TRUE(gone);
  (*gone)->inc();
  auto fl = (*gone)->flush();
  ASSERT_FALSE(fl);
  EXPECT_THAT(fl.error().Text(), ::testing::StartsWith("failed write offset to tmp file: "));
  // A task's own handler makes its directory, at the first flush only.
  auto made = openFileOffsetHandler((dir_ / "task" / "kro_offset").string(), true);
  ASSERT_TRUE(made);
  // Opening leaves no trace on disk, so a task that never flushes creates no directory.
  EXPECT_FALSE(fs::exists(dir_ / "task"));
  (*made)->inc();
  ASSERT_TRUE((*made)->flush());
  EXPECT_EQ(ReadFile(dir_ / "task" / "kro_offset"), "1");
  EXPECT_EQ(fs::status(dir_ / "task").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(KroTest, KilledDuringFlushesTheFileStillOpens) {
  const std::string path = (dir_ / "kro_offset").string();
  // The child is killed after 20, 27, 34, 41 and 48 ms, so the signal lands at varying points of
  // its flush loop.
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto h = openFileOffsetHandler(path);
      // Uses _exit so the child skips the parent's test teardown and exit handlers. Codes 3 and 4
      // tell a failed open from a failed flush.
      if (!h) ::_exit(3);
      for (;;) {
        (*h)->inc();
        if (!(*h)->flush()) ::_exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Fails if the child ended by itself, which means its open or a flush went wrong before the
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Whatever step was interrupted, the path must hold a complete number or be absent; a
    // half-written one would fail to parse.
    auto h = openFileOffsetHandler(path);
    ASSERT_TRUE(h) << h.error().Text();
  }
}

TEST_F(KroTest, SharedOffsetsAreUniqueAcrossClients) {
  Group g = Make(Section("offset_enable: true\nclient_count: 4\n"), Opts());
  std::vector<std::thread> workers;
  for (int c = 0; c < 4; ++c) {
    // The index is captured by value, since the loop changes it while the threads run. Each thread
    // drives its own client, and only the offset handler is contended.
    workers.emplace_back([&, c] {
      for (int i = 0; i < 5; ++i) {
        testBatch b({Line("a"), Line("b")});
        EXPECT_TRUE(g.Clients[static_cast<std::size_t>(c)]->Publish(b));
      }
    });
  }
  for (auto& w : workers) w.join();
  auto offs = Offsets();
  // Requests of different clients arrive in no fixed order, so only the set of offsets is checked.
  std::sort(offs.begin(), offs.end());
  // 4 clients * 5 batches * 2 events = 40 offsets, which must be 1 to 40 with no gap or repeat.
  ASSERT_EQ(offs.size(), 40u);
  for (std::size_t i = 0; i < offs.size(); ++i) EXPECT_EQ(offs[i], i + 1);
  // Flushes from several threads must leave the highest number in the file; an older value written
  // last would lead to repeats after a restart.
  EXPECT_EQ(ReadFile(dir_ / "kro_offset"), "40");
  CloseAll(g);
}

// ---- Credentials -----------------------------------------------------------

TEST_F(KroTest, ThePollerInstallsNewCredentials) {
  // The key id is known to the service but the secret differs, so the first request is refused for
  // its signature.
  tokens_->stored = outil::SessionCredentials{"ak1", "wrong", "st1"};
  kro_.SetSecrets({{"ak1", "right"}});
  Options o = Opts();
  // Shortens the pause between requests so the four rounds below finish quickly.
  o.pollInterval = std::chrono::milliseconds(10);
  Group g = Make(Section(), std::move(o));
  testBatch b({Line("a")});
  auto st = g.Clients[0]->Publish(b);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("SignatureDoesNotMatch"));
  ASSERT_EQ(b.retried.size(), 1u);

  ASSERT_TRUE(tokens_->WaitForRequests(1));
  // An answer without a token changes nothing; a bad one is refused.
  tokens_->Answer(std::nullopt);
  // The second request proves that the empty answer has been processed; without this wait the next
  // check could run too early.
  ASSERT_TRUE(tokens_->WaitForRequests(2));
  tokens_->Answer(outil::SessionCredentials{"", "right", "st2"});
  ASSERT_TRUE(tokens_->WaitForRequests(3));
  // Neither the empty answer nor the one without a key id may touch the installed set.
  EXPECT_EQ(Inner(g).tvcClient().GetTvcClientConfig().Credentials.Load()->SecretAccessKey, "wrong");
  tokens_->Answer(outil::SessionCredentials{"ak1", "right", "st2"});
  // The fourth request shows that the valid credentials are installed, so the publish that follows
  // is signed with them.
  ASSERT_TRUE(tokens_->WaitForRequests(4));

  testBatch again(b.retried);
  ASSERT_TRUE(g.Clients[0]->Publish(again));
  ASSERT_EQ(kro_.Accepted().size(), 1u);
  // The session token changes together with the keys; an old token beside a new secret would be a
  // mixed set.
  EXPECT_EQ(kro_.Requests().back().Header("x-tvc-security-token"), "st2");
  // Close while the poller waits for the manager: it ends and is joined.
  CloseAll(g);
  EXPECT_FALSE(Inner(g).polling());
}


// ---- The older request form ------------------------------------------------

TEST(KroOldForm, ConstructLogTags) {
  using management::SystemType;
  // Missing metadata, or a meta_tags value that is no map, gives an empty list rather than an
  // error. The tags inserted as b, a, c come out as a, b, c, because the map iterates in key
  // order.
  struct Case {
    const char* name;
    common::MapStr meta;
    SystemType system;
    std::vector<logTag> want;
  } cases[] = {
      {"no metadata", common::MapStr{}, SystemType::SystemLinux, {}},
      {"meta_tags not a map", common::MapStr{{"meta_tags", "a=1"}}, SystemType::SystemLinux, {}},
      {"map order, values as text",
       common::MapStr{{"meta_tags", common::MapStr{{"b", 2}, {"a", "1"}, {"c", true}}.AsValue()}},
       SystemType::SystemLinux,
       {{"a", "1"}, {"b", "2"}, {"c", "true"}}},
      {"host mount dropped in a daemon set",
       common::MapStr{{"meta_tags", common::MapStr{{"file_path", "/skerry_host/var/log/a.log"}}.AsValue()}},
       SystemType::SystemDaemonSet,
       {{"file_path", "/var/log/a.log"}}},
      {"host mount kept elsewhere",
       common::MapStr{{"meta_tags", common::MapStr{{"file_path", "/skerry_host/var/log/a.log"}}.AsValue()}},
       SystemType::SystemLinux,
       {{"file_path", "/skerry_host/var/log/a.log"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constructLogTags(c.meta, c.system), c.want) << c.name;
    // The same tags the grouping form keys by MD5.
    EXPECT_EQ(constructLogTagsAndMD5(c.meta, c.system).tags, c.want) << c.name;
  }
}

TEST(KroOldForm, SequenceIsWrittenOnlyWhenSet) {
  // Offset and sequence are left out independently of each other when 0. The last row uses the
  // largest 64-bit and 32-bit values, which must be written in full and unsigned.
  struct Case {
    std::uint64_t offset;
    std::uint32_t sequence;
    const char* want;
  } cases[] = {
      {0, 0, R"({"message":"m","timestamp":7})"},
      {5, 0, R"({"message":"m","timestamp":7,"offset":5})"},
      {0, 3, R"({"message":"m","timestamp":7,"sequence":3})"},
      {18446744073709551615u, 4294967295u,
       R"({"message":"m","timestamp":7,"offset":18446744073709551615,"sequence":4294967295})"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLogRecord(out, "m", 7, c.offset, c.sequence);
    EXPECT_EQ(out, c.want);
  }

  // One process-wide count, never 0: past the largest number it goes on at 1.
  const std::uint32_t saved = seq.load();
  // Stores the last number given out, so the next call returns 42.
  seq = 41;
  EXPECT_EQ(nextSequence(), 42u);
  EXPECT_EQ(nextSequence(), 43u);
  // After 4294967295 the counter would wrap to 0, which means "no sequence" in a record, so 0 is
  // skipped.
  seq = 4294967294u;
  EXPECT_EQ(nextSequence(), 4294967295u);
  EXPECT_EQ(nextSequence(), 1u);
  // The counter belongs to the whole process, so the old value is put back for the other tests.
  seq = saved;
}

TEST(KroOldForm, GetLogRecordsCutsRuns) {
  // The record of "xxxx" with its sequence number (two digits here).
  const std::int64_t rec = static_cast<std::int64_t>(
      std::string(R"({"message":"{\"message\":\"xxxx\"}","timestamp":1704164645000,"sequence":10})").size());
  // What one getLogRecords call must report: the half-open range [index, end) of events it
  // covered, the records written and the events dropped.
  struct Run {
    std::size_t index, end, records;
    std::int64_t dropped;
  };
  struct Case {
    const char* name;
    std::vector<publisher::Event> events;
    std::int64_t budget;
    bool keepOversize;
    std::vector<Run> want;
  };
  auto x = [] { return Line("xxxx"); };
  auto a = [] { return Tagged({{"a", "1"}}, "xxxx"); };
  auto b = [] { return Tagged({{"b", "2"}}, "xxxx"); };
  std::vector<Case> cases;
  cases.push_back({"one stream, no tags", {x(), x(), x()}, 1048316, false, {{0, 3, 3, 0}}});
  // A run covers neighbours only. The "a" event at position 3 is not merged with the first two, as
  // the grouping form would do.
  cases.push_back({"a change of tags ends the run", {a(), a(), b(), a(), x()}, 1048316, false,
                   {{0, 2, 2, 0}, {2, 3, 1, 0}, {3, 4, 1, 0}, {4, 5, 1, 0}}});
  // The record with its sequence is 76 bytes, so the budget is 4 for "null" plus 2 * 77 = 158. In
  // the next case the tag list takes 19 bytes, leaving 139: enough for one record of 77 but not
  // for two.
  cases.push_back({"the budget ends the run", {x(), x(), x(), x(), x()}, 4 + 2 * (rec + 1), false,
                   {{0, 2, 2, 0}, {2, 4, 2, 0}, {4, 5, 1, 0}}});
  // Room for two records beside "null", for one beside [{"k":"a","v":"1"}].
  cases.push_back({"the tags take from the budget", {a(), a(), a()}, 4 + 2 * (rec + 1), false,
                   {{0, 1, 1, 0}, {1, 2, 1, 0}, {2, 3, 1, 0}}});
  // The budget is 4 + 77 = 81. The dropped event still counts as covered, so one run spans both
  // events with one record and one drop.
  cases.push_back({"alone over the budget: dropped", {Line(std::string(200, 'y')), x()}, 4 + rec + 1, false,
                   {{0, 2, 1, 1}}});
  // The shortened record fills the run by itself, which pushes the small event into a second one.
  cases.push_back({"alone over the budget: cut", {Line(std::string(200, 'y')), x()}, 4 + rec + 1, true,
                   {{0, 1, 1, 0}, {1, 2, 1, 0}}});

  for (auto& c : cases) {
    buildSettings s;
    s.logStream = "host1";
    // Set only to show that this form ignores it: the body's type must still be "JSON".
    s.presetType = "preset";
    s.budget = c.budget;
    s.maxRecordBytes = 524288;
    s.keepOversizeLog = c.keepOversize;
    requestBuilder builder(s);
    emptyOffsetHandler offsets;
    // Numbering starts at 10. The cases use few enough numbers to stay at two digits, as the
    // computed record size assumes.
    seq = 9;
    std::vector<Run> got;
    for (std::size_t pos = 0; pos < c.events.size();) {
      // The reference points into storage the builder reuses, so the figures are copied out before
      // the next call.
      const bulkLogRecordsReq& r = builder.getLogRecords(c.events, pos, offsets, logp::L());
      got.push_back({r.Index, r.End, r.Records, r.Dropped});
      // A run that covered nothing would leave the position unchanged and loop forever, so this
      // ends the test.
      ASSERT_GT(r.End, pos) << c.name;
      pos = r.End;
      // The budget covers the records and the tag list. The other 260 bytes allow for the empty
      // body (60) and the margin (200).
      EXPECT_LE(static_cast<std::int64_t>(r.Body.size()), c.budget + 260) << c.name;
      auto body = nlohmann::ordered_json::parse(r.Body);
      EXPECT_EQ(body["type"], "JSON") << c.name;
      EXPECT_EQ(body["logStreamName"], "host1") << c.name;
      EXPECT_EQ(body["logRecords"].size(), r.Records) << c.name;
      if (r.LogTags.empty()) {
        EXPECT_TRUE(body["tags"].is_null()) << c.name;
      } else {
        EXPECT_EQ(body["tags"].size(), r.LogTags.size()) << c.name;
      }
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, c.want[i].index) << c.name << " run " << i;
      EXPECT_EQ(got[i].end, c.want[i].end) << c.name << " run " << i;
      EXPECT_EQ(got[i].records, c.want[i].records) << c.name << " run " << i;
      EXPECT_EQ(got[i].dropped, c.want[i].dropped) << c.name << " run " << i;
    }
  }
}

TEST_F(KroTest, PublishOld) {
  // The gauge is process-wide and other tests set it for the same task, so the value before the
  // test is what must remain.
  const auto batchGauge = prom::KroRouterRequestBatchGauge().WithLabelValues({"t1"}).Value();
  struct Case {
    const char* name;
    std::vector<publisher::Event> events;
    std::vector<tvcsdk::testing::Reply> replies;
    std::vector<std::size_t> records;  // per accepted request
    std::size_t retried;
    bool failed;
  };
  std::vector<Case> cases;
  cases.push_back({"runs by tags, in batch order",
                   {Line("a"), Line("b"), Tagged({{"k", "v"}}), Line("c")},
                   {},
                   {2, 1, 1},
                   0,
                   false});
  // The batch makes three runs, and the scripted replies accept the first and refuse the second.
  // The third is still sent, so two requests of one record each arrive and only the two tagged
  // events come back.
  cases.push_back({"a refused run is retried alone",
                   {Line("a"), Tagged({{"k", "v"}}), Tagged({{"k", "v"}}), Line("c")},
                   {Reply::Status(200, "{}"), FakeKro::ServiceError(400, "Http400")},
                   {1, 1},
                   2,
                   true});
  // Works as in Publish: the 20-day-old event is dropped and the recent one is the single retry.
  cases.push_back({"too old records are dropped, the rest retried",
                   {Line("old", kNow - 20 * kDay), Line("recent", kNow - kHour)},
                   {FakeKro::ServiceError(400, "TooOldLogRecord", "too old")},
                   {},
                   1,
                   true});

  // The preset type must have no effect here; each accepted request is checked to be "JSON".
  Group g = Make(Section("preset_type: nginx\noffset_enable: true\n"), Opts());
  client& c0 = Inner(g);
  for (auto& c : cases) {
    kro_.Script(c.replies);
    // Earlier cases have left accepted requests behind, so this case's requests start at this
    // position.
    const std::size_t before = kro_.Accepted().size();
    seq = 0;
    testBatch b(c.events);
    auto st = c0.PublishOld(b);
    EXPECT_EQ(!st, c.failed) << c.name;
    EXPECT_EQ(b.finished(), 1) << c.name;
    EXPECT_EQ(b.retried.size(), c.retried) << c.name;
    auto got = kro_.Accepted();
    ASSERT_EQ(got.size() - before, c.records.size()) << c.name << ::testing::PrintToString(kro_.Refusals());
    // Kept across the requests of one batch, so sequence numbers must rise from one run to the
    // next and not only inside a run.
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const auto& r = got[before + i];
      EXPECT_EQ(r.type, "JSON") << c.name;
      EXPECT_EQ(r.records.size(), c.records[i]) << c.name;
      for (const auto& rec : r.records) {
        ASSERT_TRUE(rec.sequence) << c.name;
        EXPECT_GT(*rec.sequence, last) << c.name;
        last = *rec.sequence;
        EXPECT_TRUE(rec.offset) << c.name;
      }
    }
  }
  // No request gauges.
  EXPECT_EQ(prom::KroRouterRequestBatchGauge().WithLabelValues({"t1"}).Value(), batchGauge);

  testBatch empty;
  ASSERT_TRUE(c0.PublishOld(empty));
  EXPECT_EQ(empty.acks, 1);
  CloseAll(g);
  testBatch late({Line("late")});
  // A closed client cancels the batch in this form too, and still returns success.
  ASSERT_TRUE(c0.PublishOld(late));
  EXPECT_EQ(late.cancels, 1);
}

}  // namespace
}  // namespace keelson::outputs::kro
