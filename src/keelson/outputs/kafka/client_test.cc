/*
 * The Kafka client runs here against the library's mock cluster, from configuration text to
 * delivery reports. The fixture's make() builds and connects a client, syncBatch lets a test wait
 * until its batch is settled, and the observer holds the counters. Faults come from errors queued
 * in the mock, brokers taken down, or the onReport and sleep hooks in clientOptions. Those hooks
 * may run on other threads, so the tests share data with them through mutexes, atomics and
 * promises, and counters that can lag behind a settled batch are polled with eventually().
 */
#include "keelson/outputs/kafka/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "agentkit/monitoring/monitoring.h"
#include "keelson/logp/capture.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/kafka/kafka.h"
#include "keelson/outputs/kafka/kafkatest_test.h"

namespace keelson::outputs::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

publisher::Event event(common::MapStr fields, std::int64_t nanos = 1'700'000'000'123'000'000) {
  publisher::Event e;
  e.content.timestamp = base::Timestamp{nanos, 0};
  e.content.fields = std::move(fields);
  return e;
}

std::vector<publisher::Event> events(int n) {
  std::vector<publisher::Event> out;
  for (int i = 0; i < n; ++i) out.push_back(event(common::MapStr{{"seq", i}, {"message", "line"}}));
  return out;
}

class KafkaClientTest : public ::testing::Test {
 protected:
  // The client of a section over the mock; extra is YAML flow-map entries.
  std::shared_ptr<client> make(const std::string& extra = "", clientOptions opts = {},
                               std::shared_ptr<Observer> obs = nullptr) {
    std::string hosts = mock.bootstraps();
    // Turns a:1,b:2 into a:1','b:2 for the quoted YAML list. Skipping 3 characters steps over the
    // comma just inserted, which would otherwise be found again without end.
    for (std::size_t i = 0; (i = hosts.find(',', i)) != std::string::npos; i += 3) hosts.replace(i, 1, "','");
    // A default for topic, rate_limit or compression is added just when extra does not name that
    // setting, so the key does not appear twice in the map.
    const std::string text = "{hosts: ['" + hosts +
                             "'], security_protocol: PLAINTEXT" +
                             (extra.find("topic:") == std::string::npos ? ", topic: t" : "") +
                             (extra.find("rate_limit") == std::string::npos ? ", rate_limit: 0" : "") +
                             (extra.find("compression") == std::string::npos ? ", compression: none" : "") +
                             (extra.empty() ? "" : ", " + extra) + "}";
    auto g = makeKafkaWith(drift::Info{}, obs ? obs : observer, common::MustNewConfigFrom(text), "task-1",
                           std::move(opts), "/tmp");
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    if (!g) return nullptr;
    // Takes the client out of its back-off wrapper, so a test sees the result of each Connect and
    // Publish directly.
    auto b = std::dynamic_pointer_cast<backoffClient>(g->Clients.at(0));
    auto c = std::dynamic_pointer_cast<client>(b->Client());
    EXPECT_TRUE(c->Connect());
    return c;
  }

  mockCluster mock;
  std::shared_ptr<atomicObserver> observer = std::make_shared<atomicObserver>();
};

TEST_F(KafkaClientTest, DeliversAndAcknowledgesABatch) {
  auto c = make();
  EXPECT_EQ(c->String(), "kafka(" + mock.bootstraps() + ")");
  syncBatch batch(events(20));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.acks, 1);
  EXPECT_EQ(batch.finished, 1);
  // dec() acknowledges the batch before it tells the observer, so the counter can lag behind
  // wait().
  EXPECT_TRUE(eventually([&] { return observer->acked == 20; }));
  EXPECT_EQ(observer->dropped, 0);
  // Bytes are added after dec(), so those of the last event may still be missing; the bound leaves
  // room for that.
  EXPECT_GT(observer->bytes, 20u * 10);
  ASSERT_TRUE(c->Close());
}

// The library's byte totals feed the two meters of the Kafka adapter, which
// agentkit's tree shows as bytes_read and bytes_write.
TEST_F(KafkaClientTest, ByteTotalsReachTheAdapterMeters) {
  auto value = [](const char* name) -> std::int64_t {
    std::int64_t out = 0;
    agentkit::monitoring::Default().Do(agentkit::monitoring::Mode::Full,
                                       [&](const std::string& n, const base::Value& v) {
                                         if (n == name && v.IfInt()) out = v.AsInt();
                                       });
    return out;
  };
  // The meters are shared by the whole process and may already have counted other tests, hence the
  // comparison with a starting value.
  const auto before = value("keelson.outputs.kafka.bytes_write");
  auto c = make();
  syncBatch batch(events(50));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  // Statistics come once a second.
  EXPECT_TRUE(eventually([&] { return value("keelson.outputs.kafka.bytes_write") > before + 50 * 10; }, 10s));
  EXPECT_GT(value("keelson.outputs.kafka.bytes_read"), 0);
}

// A period above zero makes Connect install the socket callback, so delivery here runs over
// sockets opened by it.
TEST_F(KafkaClientTest, DeliversWithAKeepAlivePeriod) {
  auto c = make("keep_alive: 15s");
  syncBatch batch(events(3));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.acks, 1);
}

TEST_F(KafkaClientTest, TooLargeMessageIsDroppedAndTheBatchAcknowledged) {
  // One partition (one key) and one message per request, so the error hits
  // exactly one event.
  auto c = make("bulk_max_size: 1, key: same");
  // Request type 0 is Produce. One queued error answers one request, so with single-message
  // requests the other two events are delivered and 3 - 1 = 2 are acknowledged.
  rd_kafka_mock_push_request_errors(mock.mc(), 0, 1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  syncBatch batch(events(3));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.acks, 1);
  EXPECT_TRUE(eventually([&] { return observer->acked == 2; }));
  EXPECT_EQ(observer->dropped, 1);
  EXPECT_EQ(observer->failed, 0);
}

// Code 87 fails just its request; 29, a topic-wide authorisation failure,
// also fails whatever of the topic is queued behind it.
TEST_F(KafkaClientTest, NonRetriableErrorHandsExactlyThatEventBack) {
  auto c = make("bulk_max_size: 1, key: same");
  rd_kafka_mock_push_request_errors(mock.mc(), 0, 1, RD_KAFKA_RESP_ERR_INVALID_RECORD);
  auto queued = events(3);
  // Gives each event metadata of its own, to show that the retried copy keeps id beside its new
  // topic.
  for (auto& e : queued) e.content.meta = common::MapStr{{"id", "x"}};
  syncBatch batch(queued);
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  ASSERT_EQ(batch.retries, 1);
  ASSERT_EQ(batch.retried.size(), 1u);
  EXPECT_TRUE(eventually([&] { return observer->acked == 2; }));
  // Failed is called before Acked, so once acked shows 2 this counter is final.
  EXPECT_EQ(observer->failed, 1);
  // The retried event carries its topic and is delivered the next time;
  // the queued events themselves were not written.
  EXPECT_EQ(*batch.retried[0].content.meta.GetValue("topic"), base::Value("t"));
  EXPECT_EQ(batch.retried[0].content.meta.GetValue("id")->AsString(), "x");
  for (const auto& e : batch.Events()) EXPECT_EQ(e.content.meta.Size(), 1u) << e.content.meta.String();
  // The mock's one error is used up, so the same event now goes through, with the topic taken from
  // its metadata.
  syncBatch again(batch.retried);
  ASSERT_TRUE(c->Publish(again));
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(again.acks, 1) << again.retries << " " << observer->failed;
}

TEST_F(KafkaClientTest, RoundRobinGroupsEventsOnTheWire) {
  std::mutex mu;
  std::map<std::int64_t, std::int32_t> partitionOf;
  clientOptions opts;
  // Runs on the poll thread, before the message is counted off; when wait() returns, each event
  // has therefore left its entry.
  opts.onReport = [&](const message& m, report&) {
    std::lock_guard lock(mu);
    partitionOf[m.data->content.fields.GetValue("seq")->AsInt()] = m.partition;
  };
  // Declared after the data the hook refers to, so the client is closed before that data is
  // destroyed.
  auto c = make("partition: {round_robin: {group_events: 3}}", opts);
  syncBatch batch(events(13));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.acks, 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(partitionOf.size(), 13u);
  const std::int32_t first = partitionOf[0];
  // Groups of three move on by one of the 4 partitions: events 0 to 2 go to first, 3 to 5 to the
  // next, and event 12 gives first + 4, which is first again.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(partitionOf[i], (first + i / 3) % 4) << i;
}

TEST_F(KafkaClientTest, FieldHashKeepsEqualValuesOnOnePartition) {
  std::mutex mu;
  std::map<std::int64_t, std::set<std::int32_t>> partitionsOf;
  clientOptions opts;
  opts.onReport = [&](const message& m, report&) {
    std::lock_guard lock(mu);
    partitionsOf[m.data->content.fields.GetValue("a.b")->AsInt()].insert(m.partition);
  };
  auto c = make("partition: {hash: {hash: [a.b]}}", opts);
  std::vector<publisher::Event> evs;
  for (int i = 0; i < 40; ++i) evs.push_back(event(common::MapStr{{"a", common::MapStr{{"b", i % 5}}.AsValue()}, {"i", i}}));
  syncBatch batch(std::move(evs));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  std::lock_guard lock(mu);
  ASSERT_EQ(partitionsOf.size(), 5u);
  for (auto& [v, ps] : partitionsOf) EXPECT_EQ(ps.size(), 1u) << v;
}

TEST_F(KafkaClientTest, SecondBreakerErrorPausesUntilClose) {
  std::atomic<int> injected{0};
  std::promise<std::chrono::nanoseconds> paused;
  std::atomic<bool> endedByClose{false};
  clientOptions opts;
  opts.onReport = [&](const message&, report& r) {
    // The first breaker error sets the flag and the second pauses. Both are recorded as failures
    // before the pause, so the batch finishes while the poll thread sleeps.
    if (injected.fetch_add(1) < 2) r.breaker = true;
  };
  opts.sleep = [&](common::backoff::Duration d, std::stop_token st) {
    paused.set_value(d);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so just the stop token can end this wait.
    cv.wait(lock, st, [] { return false; });
    endedByClose = st.stop_requested();
    return false;
  };
  auto c = make("", opts);
  syncBatch batch(events(2));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.retries, 1);
  EXPECT_EQ(batch.retried.size(), 2u);
  auto f = paused.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 10s);
  // Returns once the token has ended the pause, since the poll thread must be joined first.
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(endedByClose);
}

TEST_F(KafkaClientTest, OneBreakerErrorDoesNotPause) {
  std::atomic<int> injected{0};
  std::atomic<int> sleeps{0};
  clientOptions opts;
  opts.onReport = [&](const message&, report& r) {
    if (injected.fetch_add(1) == 0) r.breaker = true;
  };
  opts.sleep = [&](common::backoff::Duration, std::stop_token) {
    ++sleeps;
    return true;
  };
  auto c = make("", opts);
  syncBatch batch(events(3));
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.retried.size(), 1u);
  // Joins the poll thread, so no later report can still change the count read next.
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(sleeps, 0);
}

TEST_F(KafkaClientTest, DeliveryResumesWhenBrokersComeBack) {
  auto c = make();
  for (int id = 1; id <= 3; ++id) rd_kafka_mock_broker_set_down(mock.mc(), id);
  syncBatch batch(events(5));
  // The library's lines about the refused connections may come back here.
  (void)c->Publish(batch);
  // Undeliverable messages stay in the library's queue, so the batch is neither acknowledged nor
  // handed back yet.
  EXPECT_FALSE(batch.wait(300ms));
  for (int id = 1; id <= 3; ++id) rd_kafka_mock_broker_set_up(mock.mc(), id);
  ASSERT_TRUE(batch.wait(60s));
  EXPECT_EQ(batch.acks, 1);
}

TEST_F(KafkaClientTest, LibraryErrorLineReachesOnlyItsOwnClient) {
  auto a = make();
  auto b = make();
  // Kept in lower case with its facility in front. The next line mentions metadata and is logged
  // but not kept.
  a->libraryLog(3, "FAIL", "Some Error while sending");
  a->libraryLog(3, "METADATA", "error fetching metadata");
  syncBatch bb(events(1)), ab(events(1)), ab2(events(1));
  EXPECT_TRUE(b->Publish(bb));
  auto st = a->Publish(ab);
  EXPECT_TRUE(a->Publish(ab2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "[kafka] fail: some error while sending");
  // A batch is never failed by the error line.
  for (auto* batch : {&bb, &ab, &ab2}) {
    ASSERT_TRUE(batch->wait());
    EXPECT_EQ(batch->acks, 1);
  }
}

TEST_F(KafkaClientTest, CloseMidBatchHandsTheRestBack) {
  std::promise<void> sleeping;
  clientOptions opts;
  opts.sleep = [&](common::backoff::Duration, std::stop_token st) {
    sleeping.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, st, [] { return false; });
    return false;
  };
  // "none" compression would lift the limit; gzip keeps it.
  auto c = make("rate_limit: 1, compression: gzip", opts);
  syncBatch batch(events(5));
  // Publish stays in the rate-limit pause until Close, so it needs a thread of its own.
  std::thread publisher([&] { EXPECT_TRUE(c->Publish(batch)); });
  sleeping.get_future().wait();
  // Close raises the token first; that ends the pause, Publish finds it raised at the next event
  // and hands back the rest, and then the producer can be closed.
  ASSERT_TRUE(c->Close());
  publisher.join();
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.retries, 1);
  // The first event was purged or delivered; the four not produced came back.
  EXPECT_GE(batch.retried.size(), 4u);
}

TEST_F(KafkaClientTest, EventMessages) {
  auto c = make("key: '%{[k]}', message_key: '', headers: [{key: h, value: v}, {key: '', value: x}]");
  message m;
  {
    // The control byte shows that a raw line passes as it is, without the escaping JSON would
    // need.
    publisher::Event raw = event(common::MapStr{{"@raw", "abc \x01"}});
    auto v = c->getEventMessage(raw, m);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "abc \x01");
    EXPECT_EQ(m.topic, "t");
    EXPECT_EQ(m.tsMillis, 1'700'000'000'123);
    EXPECT_FALSE(m.key.has_value());
    EXPECT_EQ(m.data, &raw);
    // The selected topic is not written into the queued event.
    EXPECT_TRUE(raw.content.meta.IsNull());
  }
  {
    // A second field turns raw mode off, so the whole event is encoded; m is reused and must not
    // keep anything from before.
    publisher::Event two = event(common::MapStr{{"@raw", "abc"}, {"k", "kk"}});
    two.content.meta = common::MapStr{{"topic", "other"}, {"partition", 2}};
    auto v = c->getEventMessage(two, m);
    ASSERT_TRUE(v);
    EXPECT_THAT(std::string(*v), HasSubstr("\"@raw\":\"abc\""));
    EXPECT_EQ(m.topic, "other");
    EXPECT_EQ(m.partition, 2);
    EXPECT_EQ(m.key, std::optional<std::string>("kk"));
  }
  {
    publisher::Event bad = event(common::MapStr{{"@raw", 5}});
    auto v = c->getEventMessage(bad, m);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "can not found raw log");
  }
  auto ip = make("key: '%{[k]}', message_key: ip");
  publisher::Event e = event(common::MapStr{{"k", "kk"}});
  ASSERT_TRUE(ip->getEventMessage(e, m));
  EXPECT_EQ(m.key, std::optional<std::string>(""));  // the agent's (empty) IP wins over the format
  auto old = make("version: 0.9.0.1");
  ASSERT_TRUE(old->getEventMessage(e, m));
  EXPECT_FALSE(m.tsMillis.has_value());
}

// Writes each step, warning and failure into one list in call order; Run executes its step at once
// on the same driver, so nested lines follow their run line.
class recordingDriver final : public testing::Driver {
 public:
  void Error(std::string_view f, const base::Error& e) override { lines.push_back("error " + std::string(f) + ": " + e.Text()); }
  void Fatal(std::string_view f, const base::Error& e) override { lines.push_back("fatal " + std::string(f) + ": " + e.Text()); }
  void Info(std::string_view, std::string_view) override {}
  void Result(std::string_view) override {}
  void Run(std::string_view name, const std::function<void(Driver&)>& step) override {
    lines.push_back("run " + std::string(name));
    step(*this);
  }
  void Warn(std::string_view f, std::string_view r) override { lines.push_back("warn " + std::string(f) + ": " + std::string(r)); }
  std::vector<std::string> lines;
};

TEST_F(KafkaClientTest, SelfTestDialsEveryBroker) {
  auto c = make();
  recordingDriver d;
  c->Test(d);
  const std::string first = mock.bootstraps().substr(0, mock.bootstraps().find(','));
  EXPECT_THAT(d.lines, ::testing::Contains("run Kafka: " + first));
  EXPECT_EQ(std::count_if(d.lines.begin(), d.lines.end(), [](const std::string& l) { return l.starts_with("run Kafka: "); }), 3);
  for (const auto& l : d.lines) EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("fatal"))) << l;
}

TEST_F(KafkaClientTest, NoTopicIsADroppedEvent) {
  auto c = make("topic: '%{[missing]}'");
  syncBatch batch(events(2));
  // Must exist before Publish; the client makes its logger at each use and so writes to the
  // capture.
  logp::Capture logs;
  ASSERT_TRUE(c->Publish(batch));
  ASSERT_TRUE(batch.wait());
  EXPECT_EQ(batch.acks, 1);
  // Both events fail topic selection, so total minus dropped is 0 and Acked is not called,
  // although the batch itself is acknowledged.
  EXPECT_EQ(observer->dropped, 2);
  EXPECT_EQ(observer->acked, 0);
  EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("Dropping event: no topic could be selected")));
}

}  // namespace
}  // namespace keelson::outputs::kafka
