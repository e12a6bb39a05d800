/*
 * Runs the configuration reader, the clients and the whole reporter against local fake servers,
 * then checks the requests received, the log lines and how quickly Stop returns. Time is handled
 * in two ways: FakeWaits replaces the reporter's waits, or real periods of a second are used and
 * Eventually polls for the result. The tests that expect a stats document put a counter into the
 * process-wide stats registry and take it out again. Reporter tests stop the reporter before they
 * examine the posted documents, so that no thread is still adding to them.
 */
#include "keelson/monitoring/report/sorvex/sorvex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "keelson/logp/capture.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/vars.h"
#include "keelson/outputs/sorvex/standin/standin.h"
#include "keelson/outputs/testbatch.h"
#include "tvcsdk/testing/fake_server.h"

namespace keelson::monitoring::report::sorvex {
namespace {

using outputs::sorvex::standin::BulkDoc;
using outputs::sorvex::standin::SearchServer;
using ServerReply = outputs::sorvex::standin::Reply;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

common::Config Section(const std::string& yaml) {
  auto c = common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// These values come back in the "drift" object that PostsStatsInTheMonitoringFormat expects.
drift::Info Info() {
  drift::Info i;
  i.drift = "marram";
  i.version = "1.2.3";
  i.name = "box";
  i.hostname = "box.local";
  i.id = "agent-id";
  return i;
}

// Waits until pred holds, for at most the given tenths of a second (10 s).
template <class F>
bool Eventually(F pred, int tenths_of_a_second = 100) {
  // Ten rounds of 10 ms make one tenth of a second, so the default of 100 means 1000 rounds.
  for (int i = 0; i < tenths_of_a_second * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so that a result arriving during it still counts.
  return pred();
}

// The stats namespace holds one value while a test runs.
struct StatsFixture {
  // The registry is shared by the whole process, so the counter shows up in the snapshots of any
  // reporter running during the test.
  StatsFixture() {
    reg = GetNamespace("stats").GetRegistry();
    counter = NewInt(reg.get(), "reporter_test_events");
    counter->Set(42);
  }
  // Leaves no value behind, so the next test starts without this counter.
  ~StatsFixture() { reg->Remove("reporter_test_events"); }
  std::shared_ptr<Registry> reg;
  std::shared_ptr<Int> counter;
};

// The local time zone for one test.
struct Zone {
  // Changes the environment of the whole process, so it should be set up before a test starts
  // threads. Declared first, it is also undone last, after the servers and clients are gone.
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (old != nullptr) saved = old;
    setenv("TZ", tz, 1);
    // localtime_r need not read TZ again by itself, so the change is made known here.
    tzset();
  }
  ~Zone() {
    // A variable that was unset is unset again and not left as an empty string, which the C
    // library treats differently.
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved;
};

std::string LocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // A date such as "2024.03.09" takes 10 characters and the closing zero, so 16 bytes are enough.
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y.%m.%d", &tm);
  return buf;
}

TEST(ReadConfig, DefaultsSettingsAndSection) {
  // The reporter's settings by their parts: GCC 12 at -O3 takes a nested
  // aggregate in a table for use of uninitialized memory.
  struct Case {
    std::string defaultUser;
    Format defaultFormat;
    std::string yaml;
    int format;
    int batch;
    std::string user;
  };
  // The batch size is bulk_max_size - 1 but at least 1: the default 50 gives 49, while 1 and 0
  // would give 0 and -1 and are raised to 1. The third row shows the section winning over the
  // settings for both user and format.
  const std::vector<Case> cases = {
      {"", Format::FormatUnknown, "hosts: [a]", 1, 49, "drifts_system"},
      {"mon_user", Format::FormatBulk, "hosts: [a]", 2, 49, "mon_user"},
      {"mon_user", Format::FormatBulk, "{hosts: [a], _format: 1, username: me}", 1, 49, "me"},
      {"", Format::FormatUnknown, "{hosts: [a], bulk_max_size: 1}", 1, 1, "drifts_system"},
      {"", Format::FormatUnknown, "{hosts: [a], bulk_max_size: 0}", 1, 1, "drifts_system"},
      {"", Format::FormatUnknown, "{hosts: [a], bulk_max_size: 50}", 1, 49, "drifts_system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Settings settings{c.defaultUser, c.defaultFormat};
    auto cfg = readConfig(settings, Section(c.yaml));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Format, c.format);
    EXPECT_EQ(batchSize(*cfg), c.batch);
    EXPECT_EQ(cfg->Username, c.user);
  }
  // Dotted keys reach into the nested structs. backoff.max is not given, so its default of 60 s
  // must survive beside the changed init.
  auto periods = readConfig({}, Section("{metrics.period: 1500ms, state.period: 2s, backoff.init: 3s}"));
  ASSERT_TRUE(periods);
  EXPECT_EQ(periods->Metrics.Period, 1500ms);
  EXPECT_EQ(periods->State.Period, 2s);
  EXPECT_EQ(periods->Backoff.Init, 3s);
  EXPECT_EQ(periods->Backoff.Max, 60s);
  // Each value lies just outside its allowed range, and one such value fails the whole read.
  EXPECT_FALSE(readConfig({}, Section("{hosts: [a], bulk_max_size: -1}")));
  EXPECT_FALSE(readConfig({}, Section("{hosts: [a], compression_level: 10}")));
}

// A wait that returns at once (up to limit times, then reports a stop) and
// notes what it was asked for.
struct FakeWaits {
  // The hook keeps a pointer to this object, so a FakeWaits must be declared before the reporter
  // that uses it and so outlive it.
  Hooks Install(int limit) {
    Hooks h = DefaultHooks();
    h.wait = [this, limit](std::stop_token st, std::chrono::nanoseconds d) {
      // The reporter's threads call the hook while the test thread reads the list.
      std::lock_guard lock(mu);
      asked.push_back(d);
      // The refused call is noted as well: with a limit of 3 the fourth call returns false, and
      // the list then holds four entries. A limit of 0 lets the init loop make one try and end.
      return static_cast<int>(asked.size()) <= limit && !st.stop_requested();
    };
    return h;
  }
  std::vector<std::chrono::nanoseconds> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> asked;
};

TEST(MakeReporter, RefusedSettingsAndClients) {
  SearchServer s("7.10.0");
  struct Case {
    std::string yaml;
    std::string err;
  };
  // The first two rows fail on the hosts field, the third on the format check in makeClient, the
  // last on loading the TLS settings.
  const std::vector<Case> cases = {
      {"{}", "missing required field accessing 'hosts'"},
      {"hosts: []", "empty field accessing 'hosts'"},
      {"{hosts: ['" + s.Host() + "'], _format: 3}", "unknown reporting format: 3"},
      {"{hosts: ['" + s.Host() + "'], ssl: {verification_mode: sometimes}}", "sometimes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    FakeWaits w;
    auto r = makeReporterWith(Info(), {}, Section(c.yaml), w.Install(0));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.err));
  }

  // Two hosts with two workers each: four clients, each tested in turn.
  s.SetQsuite(ServerReply::Status(200, R"({"features":{"monitoring":{"enabled":false}}})"));
  FakeWaits w;
  auto r = makeReporterWith(Info(), {}, Section("{hosts: ['" + s.Host() + "', '" + s.Host() + "'], worker: 2}"),
                            w.Install(0));
  ASSERT_TRUE(r) << r.error().Text();
  // clients() belongs to the concrete class, not to Reporter. A cast to a reference throws if the
  // factory returned another type.
  EXPECT_EQ(dynamic_cast<reporter&>(**r).clients().size(), 4u);
  (*r)->Stop();
}

TEST(MakeReporter, WarnsOfAPasswordInClearToAnotherHost) {
  struct Case {
    std::string yaml;
    bool warns;
  };
  // The warning needs a password, plain HTTP and a host that is not loopback. The second row drops
  // the remote host and the third the password. The remote address is from a range reserved for
  // documentation, and the short timeout keeps the attempt to reach it brief.
  const std::vector<Case> cases = {
      {"{hosts: ['192.0.2.1:9'], password: pw, timeout: 100ms}", true},
      {"{hosts: ['127.0.0.1:9'], password: pw, timeout: 100ms}", false},
      {"{hosts: ['192.0.2.1:9'], timeout: 100ms}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    logp::Capture logs;
    FakeWaits w;
    auto r = makeReporterWith(Info(), {}, Section(c.yaml), w.Install(0));
    ASSERT_TRUE(r) << r.error().Text();
    (*r)->Stop();
    bool warned = false;
    // The warning is logged while the reporter is being built, so it does not depend on how the
    // connection attempt ends.
    for (const auto& m : logs.Messages()) warned = warned || m.find("clear text over plain HTTP") != std::string::npos;
    EXPECT_EQ(warned, c.warns);
  }
}

TEST(InitLoop, RetriesEveryThirtySecondsAndSaysSoOnce) {
  SearchServer s("7.10.0");
  s.SetQsuite(ServerReply::Status(200, R"({"features": {"monitoring": {"enabled": false}}})"));
  {
    // A client used directly shows the error the init loop meets: the server answers with status
    // 200, but the body says that monitoring is off.
    auto c = makeClient(s.Host(), {}, "", nullptr, config{}, DefaultHooks().now);
    ASSERT_TRUE(c);
    auto st = (*c)->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "qsuite monitoring not available");
  }
  // Drops the request of the direct client above, which would spoil the count of four below.
  s.Clear();
  logp::Capture logs;
  FakeWaits w;
  // Three waits are granted and the fourth is refused, so the loop makes four tries in all.
  auto r = makeReporterWith(Info(), {}, Section("hosts: ['" + s.Host() + "']"), w.Install(3));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(Eventually([&] { return w.Asked().size() >= 4; }));
  (*r)->Stop();
  // Also shows that no snapshot loop was started, since its waits would be for 10 s or 60 s.
  EXPECT_THAT(w.Asked(), Each(std::chrono::nanoseconds(30s)));
  int asks = 0;
  for (const auto& c : s.Calls()) asks += c == "GET /_qsuite";
  EXPECT_EQ(asks, 4);  // the first try and three retries
  int infos = 0;
  // All four tries fail, but only the first may write this line at info level; the others leave a
  // debug line.
  for (const auto& m : logs.Messages()) infos += m.starts_with("Failed to connect to Harrow Q-Suite Monitoring.");
  EXPECT_EQ(infos, 1);
  EXPECT_THAT(s.Bulks(), ::testing::IsEmpty());

  // Stopped during the real 30 s wait: Stop ends the wait and joins at once.
  s.Clear();
  auto waiting = makeReporter(Info(), {}, Section("hosts: ['" + s.Host() + "']"));
  ASSERT_TRUE(waiting) << waiting.error().Text();
  // Once the request has arrived, the loop is either finishing it or already in its wait; Stop has
  // to end both.
  ASSERT_TRUE(Eventually([&] { return !s.Calls().empty() && s.Calls().back() == "GET /_qsuite"; }));
  const auto start = std::chrono::steady_clock::now();
  (*waiting)->Stop();
  // Far below the 30 s a full wait would take, yet roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(InitLoop, AStopEndsARequestTheServerNeverAnswers) {
  tvcsdk::testing::FakeServer hung(tvcsdk::testing::FakeServer::Scheme::kHTTP);
  // The delay is longer than the client's default timeout of 60 s, so neither the answer nor the
  // timeout can end the request within the 5 s allowed below. That leaves the closing of the probe
  // clients in Stop.
  hung.SetDefault(tvcsdk::testing::Reply().Delay(120s));
  auto r = makeReporter(Info(), {}, Section("hosts: ['" + hung.Host() + "']"));
  ASSERT_TRUE(r) << r.error().Text();
  // Makes sure the request is under way; an earlier Stop would not test the case.
  ASSERT_TRUE(Eventually([&] { return !hung.Requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  (*r)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// One bulk entry as the server got it, with the action line and the document parsed.
struct Posted {
  std::string path;
  std::map<std::string, std::string> query;
  json action, doc;
};

// Keeps the order of arrival. Malformed JSON throws and so fails the test.
std::vector<Posted> Posts(const SearchServer& s) {
  std::vector<Posted> out;
  for (const BulkDoc& b : s.Bulks()) out.push_back({b.path, b.query, json::parse(b.action), json::parse(b.document)});
  return out;
}

TEST(Reporter, PostsStatsInTheMonitoringFormat) {
  StatsFixture stats;
  SearchServer s("7.10.0");
  // The section below gives only the password, so the user name has to come from the default in
  // config.
  s.RequireAuth("drifts_system", "pw");
  logp::Capture logs;
  // Both periods are cut to 1 s because the test looks for traces of both loops: a posted document
  // from stats and a log line from state.
  auto r = makeReporter(Info(), {},
                        Section("{hosts: ['" + s.Host() + "'], password: pw, metrics.period: 1s, state.period: 1s, "
                                "tags: [t1], compression_level: 3}"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(Eventually([&] { return !s.Bulks().empty(); }));
  (*r)->Stop();
  const auto posts = Posts(s);
  const Posted& p = posts.front();
  EXPECT_EQ(p.path, "/_monitoring/bulk");
  // The query joins two sources: "interval" comes from the event's metadata, the other two from
  // the client's default parameters.
  EXPECT_EQ(p.query, (std::map<std::string, std::string>{
                         {"interval", "1s"}, {"system_api_version", "7"}, {"system_id", "drifts"}}));
  // In this format the index name stays empty and the type carries the kind of document.
  EXPECT_EQ(p.action, json::parse(R"({"index":{"_index":"","_routing":null,"_type":"drifts_stats"}})"));
  EXPECT_EQ(p.doc["metrics"]["reporter_test_events"], 42);
  EXPECT_EQ(p.doc["drift"], json::parse(R"({"type":"marram","version":"1.2.3","name":"box","host":"box.local",)"
                                        R"("uuid":"agent-id"})"));
  EXPECT_EQ(p.doc["tags"], json::parse(R"(["t1"])"));
  EXPECT_TRUE(p.doc.contains("timestamp"));
  // The reporter's own pipeline belongs to no task: it has no entry among
  // the tasks' output errors.
  const json& metrics = p.doc.at("metrics");
  EXPECT_FALSE(metrics.contains("keelson") && metrics.at("keelson").contains("outputErrs") &&
               metrics.at("keelson").at("outputErrs").contains(""))
      << metrics.dump();
  // The state namespace holds nothing here: no document, only the debug line.
  for (const auto& q : posts) EXPECT_EQ(q.action["index"]["_type"], "drifts_stats");
  EXPECT_THAT(logs.Messages(), Contains("Empty snapshot."));
  EXPECT_THAT(logs.Messages(), Contains("Successfully connected to Q-Suite Monitoring endpoint."));
}

// A proxy given as host and port goes through as http://host:port.
TEST(Reporter, ThroughAProxyWithoutScheme) {
  StatsFixture stats;
  tvcsdk::testing::Tinyproxy proxy;
  SearchServer s("7.10.0");
  // Removes the scheme, leaving only host and port; the log line checked below must show the URL
  // with the scheme put back.
  const std::string hostPort = proxy.URL().substr(std::string("http://").size());
  logp::Capture logs;
  // A state period of one hour keeps the state loop out of the test.
  auto r = makeReporter(Info(), {},
                        Section("{hosts: ['" + s.Host() + "'], proxy_url: '" + hostPort +
                                "', metrics.period: 1s, state.period: 1h}"));
  ASSERT_TRUE(r) << r.error().Text();
  // A first connection that fails is tried again after 30 s.
  ASSERT_TRUE(Eventually([&] { return !s.Bulks().empty(); }, 450))
      << ::testing::PrintToString(logs.Messages()) << "\n" << proxy.Log();
  (*r)->Stop();
  // The log line shows that the setting was understood, the proxy's own log that both the probe
  // and the bulk request went through it.
  EXPECT_THAT(logs.Messages(), Contains("Using proxy URL: " + proxy.URL()));
  EXPECT_THAT(proxy.Log(), HasSubstr("/_monitoring/bulk"));
  EXPECT_THAT(proxy.Log(), HasSubstr("/_qsuite"));
}

TEST(Reporter, BulkFormatNamesTheDailyIndex) {
  StatsFixture stats;
  // The two versions differ in one point: the action line names a "_type" for 6.x and leaves it
  // out for 7.x.
  for (const std::string version : {"6.8.0", "7.10.0"}) {
    SCOPED_TRACE(version);
    SearchServer s(version);
    auto r = makeReporter(Info(), Settings{"", Format::FormatBulk}, Section("{hosts: ['" + s.Host() + "'], metrics.period: 1s, state.period: 1h}"));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(Eventually([&] { return !s.Bulks().empty(); }));
    (*r)->Stop();
    const Posted p = Posts(s).front();
    ASSERT_TRUE(p.path.starts_with("/.monitoring-drifts-7-")) << p.path;
    // The index is named twice, in the path and in the action line, and the two must agree.
    EXPECT_EQ(p.path, "/" + p.action["index"]["_index"].get<std::string>() + "/_bulk");
    // The interval travels inside the document in this format, as interval_ms, and not as a query
    // parameter.
    EXPECT_TRUE(p.query.empty());
    EXPECT_EQ(p.action["index"].contains("_type"), version.starts_with("6."));
    if (version.starts_with("6.")) {
      EXPECT_EQ(p.action["index"]["_type"], "doc");
    }
    EXPECT_EQ(p.doc["type"], "drifts_stats");
    EXPECT_EQ(p.doc["interval_ms"], 1000);
    // The document is const here, and operator[] on a const object requires the key to exist. So
    // the key is expected in the document with a null value when no uuid is known.
    EXPECT_TRUE(p.doc["cluster_uuid"].is_null());
    // The event's fields are nested under a key named after the type.
    EXPECT_EQ(p.doc["drifts_stats"]["metrics"]["reporter_test_events"], 42);
    EXPECT_TRUE(p.doc["drifts_stats"].contains("timestamp"));
  }
}

// Builds the metadata as the snapshot loop would for a period of 1500 ms, where the parameter is
// rounded down to "1s". Without a type the key is missing altogether, not empty. The fixed
// timestamp lies in 2023, so an index dated 2024 must come from the client's clock.
publisher::Event MonitoringEvent(std::optional<std::string> type, std::int64_t intervalMs = 1500) {
  publisher::Event e;
  e.content.timestamp = base::Timestamp{1700000000000000000, 0};
  e.content.fields = common::MapStr{{"metrics", base::Value(base::ValueMap{{"n", base::Value(std::int64_t{1})}})}};
  e.content.meta = common::MapStr{{"interval_ms", base::Value(intervalMs)},
                                  {"params", base::Value(base::ValueMap{{"interval", base::Value("1s")}})}};
  if (type) e.content.meta.Map()["type"] = base::Value(*type);
  return e;
}

TEST(PublishClient, EachEventKeepsOneIndexAcrossMidnight) {
  Zone zone("Asia/Kolkata");  // +05:30, so the local date is not the UTC one
  SearchServer s("7.10.0");
  // Local midnight of 2024-03-09 is 2024-03-08T18:30:00Z; each reading of
  // the clock moves it on by 0.6 s, starting 1 s before midnight.
  const std::int64_t midnight = 1709922600LL * 1000000000LL;
  std::atomic<std::int64_t> t{midnight - 1000000000LL};
  // fetch_add returns the value before the addition, so the first reading is exactly 1 s before
  // midnight.
  auto now = [&t] { return base::Timestamp{t.fetch_add(600000000LL), 0}; };
  config cfg;
  // Format 2 is the one whose index name carries the date.
  cfg.Format = 2;
  auto c = makeClient(s.Host(), {}, "", nullptr, cfg, now);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Connect());
  outputs::testBatch batch({MonitoringEvent("drifts_stats"), MonitoringEvent("drifts_stats"),
                            MonitoringEvent("drifts_stats")});
  ASSERT_TRUE((*c)->Publish(batch));
  // The batch is acknowledged once as a whole, not once per event.
  EXPECT_EQ(batch.acks, 1);
  const auto posts = Posts(s);
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::string> indices;
  for (const auto& p : posts) {
    indices.push_back(p.action["index"]["_index"]);
    EXPECT_EQ(p.path, "/" + indices.back() + "/_bulk");
    EXPECT_EQ(p.doc["interval_ms"], 1500);
  }
  // One reading per event gives -1.0 s, -0.4 s and +0.2 s around midnight, hence two documents for
  // the 8th and one for the 9th. A second reading within an event would already move the second
  // document to the 9th. In UTC all three would fall on the 8th.
  EXPECT_EQ(indices, (std::vector<std::string>{".monitoring-drifts-7-2024.03.08", ".monitoring-drifts-7-2024.03.08",
                                               ".monitoring-drifts-7-2024.03.09"}));
  // Confirms that the zone took effect. On a system without the zone's data the time would be read
  // as UTC and give the 8th.
  EXPECT_EQ(LocalDate(static_cast<std::time_t>(midnight / 1000000000LL)), "2024.03.09");
}

TEST(PublishClient, UntypedAndFailedEventsAreHandedBack) {
  SearchServer s("6.8.0");
  // Only one parameter is passed, as makeClient does not add the defaults itself; makeReporterWith
  // does that.
  auto c = makeClient(s.Host(), {{"system_id", "drifts"}}, "", nullptr, config{}, DefaultHooks().now);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Connect());
  {
    logp::Capture logs;
    outputs::testBatch batch({MonitoringEvent(std::nullopt), MonitoringEvent("drifts_state")});
    ASSERT_TRUE((*c)->Publish(batch));  // the untyped event fails no call
    // The typed event was posted, yet the batch is not acknowledged, because one event is handed
    // back; only that event is in the retry list.
    EXPECT_EQ(batch.acks, 0);
    ASSERT_EQ(batch.retried.size(), 1u);
    EXPECT_FALSE(batch.retried[0].content.meta.Map().contains("type"));
    EXPECT_THAT(logs.Messages(),
                Contains("Type not available in monitoring reported. Please report this error: key not found"));
    const auto posts = Posts(s);
    ASSERT_EQ(posts.size(), 1u);
    // A 6.x server is addressed under another path than the 7.x one in the reporter test.
    EXPECT_EQ(posts[0].path, "/_qsuite/monitoring/_bulk");
    EXPECT_EQ(posts[0].query.at("interval"), "1s");
    EXPECT_EQ(posts[0].query.at("system_id"), "drifts");
  }
  // From here on the server refuses bulk requests. Unlike the missing type above, this makes
  // Publish itself fail, and both events are handed back.
  s.FailBulk(ServerReply::Status(503, R"({"error":"busy"})"));
  outputs::testBatch batch({MonitoringEvent("drifts_stats"), MonitoringEvent("drifts_stats")});
  auto st = (*c)->Publish(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(batch.retried.size(), 2u);
  EXPECT_EQ((*c)->String(), "publish(sorvex(" + s.URL() + "))");
}

}  // namespace
}  // namespace keelson::monitoring::report::sorvex
