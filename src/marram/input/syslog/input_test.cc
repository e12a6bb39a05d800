/*
 * Exercises the syslog input at two levels: frames handed straight to the configured callback, and
 * whole inputs built from YAML that serve loopback sockets. Both publish into an Outlet that
 * records events and batch sizes under one mutex, and the assertions read the recorded events as
 * text through Field. Callback tests run on the test's own thread, so their results are complete
 * on return; server tests receive events from other threads and have to wait or poll. A server
 * test builds the input, calls Run, sends, and calls Stop, and where it reads monitoring it uses a
 * task ID of its own, because the snapshot keys contain that ID.
 */
#include "marram/input/syslog/input.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/snapshot.h"
#include "platform/net/net.h"

namespace marram::input::syslog {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace monitoring = keelson::monitoring;
namespace net = platform::net;

// Records what the input publishes. The mutex guards both vectors, since server threads append
// while the test thread reads; done_ is kept outside it.
class Outlet : public channel::Outleter {
 public:
  // Closing done_ is the whole effect: recorded events stay readable after Stop, and later ones
  // are refused.
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  // Tests for closure before taking the lock and returns false without recording, so an event
  // offered after Close never shows up in a count.
  bool OnEvent(util::Data data) override {
    if (done_.IsClosed()) return false;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(data.Event));
    cv_.notify_all();
    return true;
  }
  // Notes the batch size, then lets the base class deliver the items. The inner scope releases mu_
  // first: OnEvent takes the same non-recursive mutex, so holding it across the delivery would
  // deadlock.
  std::size_t OnEvents(std::span<util::Data> items, std::stop_token cancel) override {
    {
      std::lock_guard lock(mu_);
      handovers_.push_back(items.size());
    }
    return channel::Outleter::OnEvents(items, std::move(cancel));
  }
  // Waits for at least n events, so extra arrivals don't make it miss its mark; false means the
  // timeout passed first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // The number of items of each batch hand-over.
  std::vector<std::size_t> Handovers() {
    std::lock_guard lock(mu_);
    return handovers_;
  }
  // Returns a copy taken under the lock, which stays valid while server threads go on appending.
  std::vector<keelson::drift::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<keelson::drift::Event> events_;
  std::vector<std::size_t> handovers_;
};

// Every connection gets the same outlet, which the test keeps for its assertions. The
// acknowledgement callback is discarded, so a test about the unacknowledged budget has to bring
// its own connector.
channel::Connector To(std::shared_ptr<Outlet> outlet) {
  return [outlet](const keelson::common::Config&, keelson::common::MapStrPointer, channel::ACKCount)
             -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; };
}

// Folds a YAML error and a refusal by NewInput into one result, so callers check a single error.
// The task ID matters to tests that look up monitoring keys.
base::Result<std::unique_ptr<input::Input>> New(const std::string& yaml, std::shared_ptr<Outlet> outlet,
                                                const std::string& task = "t1") {
  auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
  if (!cfg) return base::Unexpected(cfg.error());
  Context ctx;
  ctx.TaskID = task;
  return Input::NewInput(*cfg, To(std::move(outlet)), ctx);
}

// The events of frames pushed through the callback of an input section's
// format and content settings, without a server.
std::vector<keelson::drift::Event> Through(const std::string& yaml, const std::vector<std::string>& frames,
                                           std::vector<std::size_t>* handovers = nullptr) {
  // The context is assembled by hand from the unpacked settings, so a setting that changes how
  // frames are handled has to be copied here too, or these tests won't see it.
  auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(cfg);
  config c;
  auto st = cfg->Unpack(&c);
  EXPECT_TRUE(st) << st.error().Text();
  auto outlet = std::make_shared<Outlet>();
  auto fc = std::make_shared<FrameContext>();
  fc->format = c.Format.value;
  // A fixed zone keeps time stamps without an offset independent of the machine's time zone.
  fc->zone = keelson::common::cfgtype::UTCZone();
  fc->ignore_parse_error = c.IgnoreParseError;
  fc->forwarder = harvester::Forwarder{outlet};
  fc->log = keelson::logp::NewLogger("syslog");
  if (c.JSON) {
    fc->json_config = std::make_shared<const keelson::reader::readjson::Config>(*c.JSON);
    // The readers get no upstream reader: the callback feeds them the content of each frame. The
    // result is dereferenced unchecked, so the YAML passed in must hold valid content settings.
    fc->json = *keelson::reader::readjson::JSONReader::New(nullptr, *fc->json_config);
  }
  if (c.Filter) fc->filter = *keelson::reader::filter::NewFilterReader(nullptr, *c.Filter);
  auto cb = GetCbByConfig(fc);
  inputsource::NetworkMetadata md;
  md.RemoteAddr = net::Addr{"udp", "127.0.0.1:5140"};
  // The frames as one burst.
  std::vector<inputsource::Frame> burst;
  // The frames share one metadata object by pointer, so md has to outlive the callback call below.
  for (const auto& f : frames) burst.push_back({f, &md});
  cb(burst);
  // Publishing happens on the calling thread, so the outlet is complete here and needs no wait.
  // The assignment replaces whatever an earlier call left in the vector.
  if (handovers) *handovers = outlet->Handovers();
  return outlet->Events();
}

// Returns "<absent>" for a key that isn't there, which keeps it distinct from a field holding an
// empty string. Other types are formatted, so the number 1.5 compares as "1.5".
std::string Field(const keelson::drift::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v) return "<absent>";
  return v->IsString() ? std::string(v->AsString()) : base::Sprintf("%v", *v);
}

TEST(IsRFC5424Format, Table) {
  struct Case {
    const char* frame;
    bool want;
  };
  // The rows sit on the edges of each rule: 191 is accepted and 192 refused, "01" has a leading
  // zero, version 0 and the four-digit 1234 are refused, and "<34>1  2" has a second space where a
  // digit or "-" must stand. "<34>1 -" ends before the space that the nil time stamp needs.
  const Case cases[] = {
      {"<34>1 2003-10-11T22:14:15.003Z host app - - - msg", true},
      {"<0>1 2", true},
      {"<191>123 2", true},
      {"<34>1 - host app - - - msg", true},  // the nil time stamp
      {"<34>1 -host", false},
      {"<34>1 -", false},
      {"<34>Oct 11 22:14:15 host app: msg", false},
      {"<01>1 2", false},
      {"<192>1 2", false},
      {"<34>0 2", false},
      {"<34>1234 2", false},
      {"<34>1  2", false},
      {"34>1 2", false},
      {"<>1 2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRFC5424Format(c.frame), c.want) << c.frame;
}

TEST(SyslogFrames, FormatRouting) {
  // The second frame has no version after its priority, so it takes the RFC 3164 path; the other
  // two take the RFC 5424 path.
  auto ev = Through("format: auto", {"<34>1 2003-10-11T22:14:15.003Z host app - - - msg",
                                     "<34>Oct 11 22:14:15 host app: msg", "<34>1 - host app - - - nil time"});
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(Field(ev[0], "syslog.version"), "1");
  EXPECT_EQ(Field(ev[0], "process.name"), "app");
  EXPECT_EQ(Field(ev[1], "syslog.version"), "<absent>");
  // The two parsers put the application under different keys, process.program here and
  // process.name for RFC 5424, which shows which one ran.
  EXPECT_EQ(Field(ev[1], "process.program"), "app");
  // The nil time stamp reaches the RFC 5424 parser and takes the receive time.
  EXPECT_EQ(Field(ev[2], "syslog.version"), "1");
  EXPECT_EQ(Field(ev[2], "message"), "nil time");
  // The allowance of 60 seconds, in nanoseconds, leaves room for a slow run.
  EXPECT_LT(std::llabs(base::NowUTC().unix_nanos - ev[2].timestamp.unix_nanos), 60LL * 1'000'000'000);
  for (const auto& e : ev) {
    EXPECT_EQ(Field(e, "log.source.address"), "127.0.0.1:5140");
    EXPECT_EQ(*e.meta.GetValue("truncated"), base::Value(false));
  }
}

TEST(SyslogFrames, ABurstIsOneHandOverWithoutTheDroppedFrames) {
  keelson::logp::Capture logs;
  std::vector<std::size_t> handovers;
  // The empty frame in the middle fails to parse, so the survivors have to close ranks without
  // losing their order.
  auto ev = Through("format: RFC3164", {"<13>Oct 11 22:14:15 host app: one", "", "<13>Oct 11 22:14:15 host app: two"},
                    &handovers);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(Field(ev[0], "message"), "one");
  EXPECT_EQ(Field(ev[1], "message"), "two");
  // One entry of 2: neither a batch of 3 that still counts the dropped frame nor two batches of 1.
  EXPECT_EQ(handovers, std::vector<std::size_t>{2});
  // Nothing left to publish: no hand-over at all.
  EXPECT_TRUE(Through("format: RFC3164", {"", ""}, &handovers).empty());
  EXPECT_TRUE(handovers.empty());
}

TEST(SyslogFrames, EmptyAndRawFrames) {
  keelson::logp::Capture logs;
  EXPECT_TRUE(Through("format: RFC3164", {""}).empty());
  // A dropped frame leaves its trace in the log, which is why the capture is set up before the
  // callback runs.
  EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("can't parse event as syslog rfc3164")));
  // The same empty frame now yields an event with an empty message instead of being dropped.
  auto ignored = Through("format: RFC3164\nignoreParseError: true", {""});
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(Field(ignored[0], "message"), "");
  // With format none no frame can fail: even the empty one is published, and a trailing newline
  // stays in the message.
  auto raw = Through("format: none", {"", "abc\n"});
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(Field(raw[0], "message"), "");
  EXPECT_EQ(Field(raw[1], "message"), "abc\n");
  EXPECT_EQ(Field(raw[1], "syslog"), "<absent>");
  // Valid headers without message or structured data are refused.
  EXPECT_TRUE(Through("format: RFC5424", {"<34>1 2003-10-11T22:14:15Z host app - - -", "<0>1 - - - - - -"}).empty());
}

TEST(SyslogFrames, LinesAboutBadFramesAreClippedAndBounded) {
  keelson::logp::Capture logs;
  // Each frame is 8 bytes of "garbage\n" plus 1000 of 'x', 1008 in all, and 25 of them exceed the
  // limit of 10 lines.
  const std::vector<std::string> bad(25, "garbage\n" + std::string(1000, 'x'));
  EXPECT_TRUE(Through("format: RFC5424", bad).empty());
  int written = 0;
  for (const auto& line : logs.Lines()) {
    if (line.find("can't parse event as syslog rfc5424") == std::string::npos) continue;
    ++written;
    // The line shows only the start of the frame, with fewer than 300 of its 1000 'x' bytes.
    EXPECT_EQ(line.find(std::string(300, 'x')), std::string::npos) << line;
    // The literal stands for two backslashes and an n: the newline is escaped once in the quoted
    // frame and again in the encoded log line, so a frame can't break a line in two.
    EXPECT_NE(line.find("garbage\\\\n"), std::string::npos) << line;
    // The full length is still reported although the text is cut.
    EXPECT_NE(line.find("1008"), std::string::npos) << line;
  }
  // The throttle belongs to the context, which Through makes anew, so the 10 lines are the
  // allowance of this one call.
  EXPECT_EQ(written, 10);
}

TEST(SyslogFrames, ContentDecodingAndFiltering) {
  const std::string frame = "<13>Oct 11 22:14:15 host app: ";
  const std::string kFloatColumns =
      "json: {parse_type: separator, separator: ',', inner_keys: 'f,g', inner_data_type: 'float,int'}";
  struct Case {
    std::string yaml;
    std::string message;
    bool published;
    // Expected key and text pairs, compared through Field; "<absent>" asserts that a key must not
    // exist.
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Decoding moves the text out of "message": its keys become fields, and the original survives as
  // "content" only when it isn't JSON or keep_original is set. The filter works on decoded keys,
  // so the row with a filter but no json section publishes its event although the expression
  // wouldn't match.
  const Case cases[] = {
      // Not JSON: kept as "content".
      {"json: {parse_type: json}", "not json", true, {{"content", "not json"}, {"message", "<absent>"}}},
      // A filter judges it on no fields, where every key is missing.
      {"json: {parse_type: json}\nfilter: {expr: '$a = \"\"'}", "not json", false, {}},
      {"json: {parse_type: json}", R"({"hostname":"other","a":"1"})", true,
       {{"hostname", "other"}, {"a", "1"}, {"message", "<absent>"}, {"content", "<absent>"}}},
      {"json: {parse_type: json, keep_original: true}", R"({"a":"1"})", true,
       {{"a", "1"}, {"content", R"({"a":"1"})"}, {"message", "<absent>"}}},
      {"json: {parse_type: json}\nfilter: {expr: '$a = \"1\"'}", R"({"a":"1"})", true, {{"a", "1"}}},
      {"json: {parse_type: json}\nfilter: {expr: '$a = \"2\"'}", R"({"a":"1"})", false, {}},
      {"filter: {expr: '$a = \"2\"'}", R"({"a":"1"})", true, {{"message", R"({"a":"1"})"}}},
      // "inf" and "nan" in a float column fail that field's conversion: the
      // event goes on without it.
      {kFloatColumns, "1.5,2", true, {{"f", "1.5"}, {"g", "2"}}},
      {kFloatColumns, "inf,3", true, {{"f", "<absent>"}, {"g", "3"}}},
      {kFloatColumns, "nan,4", true, {{"f", "<absent>"}, {"g", "4"}}},
      // The time and the metadata are no fields.
      {"json: {parse_type: json}", R"({"@timestamp":"2020-01-01T00:00:00Z","@metadata":{"n":1},"a":"1"})", true,
       {{"@timestamp", "<absent>"}, {"@metadata", "<absent>"}, {"a", "1"}}},
  };
  for (const auto& c : cases) {
    keelson::logp::Capture logs;
    auto ev = Through(c.yaml, {frame + c.message});
    // A dropped event prints the captured log messages, which tell a failed parse from a filter's
    // refusal.
    ASSERT_EQ(ev.size(), c.published ? 1u : 0u) << c.yaml << "\n" << ::testing::PrintToString(logs.Messages());
    if (!c.published) continue;
    for (const auto& [k, v] : c.fields) EXPECT_EQ(Field(ev[0], k), v) << c.yaml << " " << k;
  }
  // With overwrite_keys the JSON's own time and metadata are the event's, as
  // in the log input; without, the frame's.
  const std::string own = R"({"@timestamp":"2020-01-01T00:00:00Z","@metadata":{"n":1}})";
  // The same frame runs under both settings, so any difference comes from overwrite_keys alone.
  auto over = Through("json: {parse_type: json, overwrite_keys: true}", {frame + own});
  auto kept = Through("json: {parse_type: json}", {frame + own});
  ASSERT_EQ(over.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(base::FormatUTCMillis(over[0].timestamp), "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(Field(over[0], "@timestamp"), "<absent>");
  EXPECT_EQ(*over[0].GetValue("@metadata.n"), base::Value(1));
  // The frame's own date is October 11, so this can't match January 1 in whatever year the test
  // runs.
  EXPECT_NE(base::FormatUTCMillis(kept[0].timestamp), "2020-01-01T00:00:00.000Z");
  EXPECT_FALSE(kept[0].GetValue("@metadata.n"));
}

// What building the input refuses, the configuration test's check refuses
// too; a task's start, before it builds anything, all that needs no server.
TEST(SyslogInput, SettingsErrors) {
  auto outlet = std::make_shared<Outlet>();
  struct Case {
    std::string yaml;
    std::string error;
    std::string checked;  // the check's text when it differs
    bool server;          // found only by making the server
  };
  // An empty third text means the check must give exactly the error that building gives; it is
  // filled only where the check also names the setting's path.
  const Case cases[] = {
      {"type: syslog", "you must choose between TCP or UDP", "protocol: you must choose between TCP or UDP", false},
      {"protocol.TCP: {host: 127.0.0.1:0}", "you must choose between TCP or UDP",
       "protocol.TCP: you must choose between TCP or UDP", false},
      {"protocol.tcp: {timeout: 1s}", "need to specify the host using the `host:port` syntax", "", false},
      {"protocol.tcp: {}", "need to specify the host using the `host:port` syntax", "", false},
      {"protocol.udp: {}", "need to specify the host using the `host:port` syntax accessing 'protocol.udp'", "",
       false},
      {"protocol.tcp: {host: 127.0.0.1:0, max_message_size: 9EiB}", "too large: 9EiB accessing", "", false},
      {"protocol.tcp: {host: 127.0.0.1:0, max_message_size: 1 xb}", "unhandled size name: xb accessing", "", false},
      {"protocol.tcp: {host: 127.0.0.1:0, ssl: {certificate: /nonexistent/c.pem, key: /nonexistent/k.pem}}",
       "/nonexistent/c.pem", "", true},
      {"protocol.udp: {host: 127.0.0.1:0}\nformat: rfc3164", "invalid format 'rfc3164'", "", false},
      {"protocol.udp: {host: 127.0.0.1:0}\njson: {parse_type: xml}", "xml", "", false},
      {"protocol.udp: {host: 127.0.0.1:0}\nfilter: {expr: '($a = \"1\"'}", "init filter reader error", "", false},
      {"protocol.tcp: {host: 127.0.0.1:0, line_delimiter: ''}", "empty field", "", false},
      // The protocol's path is named once, written dotted or nested.
      {"protocol.tcp: {host: 127.0.0.1:0, max_message_size: 1 xb}",
       "unhandled size name: xb accessing 'protocol.tcp.max_message_size'", "", false},
      {"protocol:\n  udp: {host: 127.0.0.1:0, max_message_size: 1 xb}",
       "unhandled size name: xb accessing 'protocol.udp.max_message_size'", "", false},
      {"protocol.tcp: {host: 127.0.0.1:0, max_message_size: 2 MiB, max_pending_size: 1 MiB}",
       "max_pending_size (1048576 bytes) must be at least max_message_size (2097152 bytes)", "", false},
      // What the listen would refuse of the address, refused without it.
      {"protocol.tcp: {host: 127.0.0.1}",
       "address 127.0.0.1: missing port in address accessing 'protocol.tcp.host'", "", false},
      {"protocol.udp: {host: '[::1]'}", "address [::1]: missing port in address accessing 'protocol.udp.host'", "",
       false},
      {"protocol.tcp: {host: '127.0.0.1:99999'}",
       "address 127.0.0.1:99999: invalid port accessing 'protocol.tcp.host'", "", false},
      {"protocol.udp: {host: 'localhost:5x'}", "address localhost:5x: invalid port accessing 'protocol.udp.host'", "",
       false},
      {"protocol.tcp: {host: '::1:514'}", "address ::1:514: too many colons in address accessing 'protocol.tcp.host'",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Building comes first, as its error is the reference for the check's. No case gets as far as
    // Run, so the shared outlet is never published to.
    auto in = New(c.yaml, outlet);
    ASSERT_FALSE(in);
    EXPECT_THAT(in.error().Text(), HasSubstr(c.error));
    auto cfg = keelson::common::NewConfigWithYAML(c.yaml, "test");
    ASSERT_TRUE(cfg);
    auto built = syslog::CheckSettings(*cfg, input::CheckDepth::kBuild);
    ASSERT_FALSE(built);
    if (c.checked.empty()) {
      EXPECT_EQ(built.error().Text(), in.error().Text());
    } else {
      EXPECT_EQ(built.error().Text(), c.checked);
    }
    // The shallower check passes only where the fault shows when the server is made: here, the row
    // with unreadable certificate files.
    EXPECT_EQ(syslog::CheckSettings(*cfg, input::CheckDepth::kSettings).has_value(), c.server);
  }
  // Names are not resolved, and the system may choose the port.
  for (const char* host : {"127.0.0.1:0", "'[::1]:514'", "no-such-host.invalid:514", "':6514'"}) {
    SCOPED_TRACE(host);
    auto good = keelson::common::NewConfigFrom(std::string("protocol.tcp: {host: ") + host + "}");
    ASSERT_TRUE(good);
    // These pass at the deeper level because the server is made without listening, so neither an
    // unresolvable name nor a port already in use matters.
    EXPECT_TRUE(syslog::CheckSettings(*good, input::CheckDepth::kBuild));
  }
  // The settings are good here; only the slash in the task ID makes the build fail.
  auto bad_id = New("protocol.udp: {host: 127.0.0.1:0}", outlet, "a/b");
  ASSERT_FALSE(bad_id);
  EXPECT_THAT(bad_id.error().Text(), HasSubstr("a/b"));
}

TEST(SyslogInput, FailedStartsLeaveOneTextForTheHeartbeat) {
  // Keeps the port occupied, so each Run below fails to bind it.
  auto holder = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  auto outlet = std::make_shared<Outlet>();
  auto in = New("protocol.tcp: {host: '" + (*holder)->Address() + "'}", outlet, "busy-port");
  ASSERT_TRUE(in) << in.error().Text();
  // Three failures with one cause, to show that a repeated text is stored once.
  for (int i = 0; i < 3; ++i) (*in)->Run();
  EXPECT_FALSE(static_cast<Input&>(**in).Started());

  auto read = [](monitoring::Mode mode) {
    auto snap = monitoring::CollectFlatSnapshot(nullptr, mode, false);
    auto it = snap.Strings.find("keelson.inputErrs.busy-port.errors.errMessage");
    // Tells a key that is gone ("<absent>") from one that exists but has been emptied ("").
    return it == snap.Strings.end() ? std::string("<absent>") : it->second;
  };
  const std::string first = read(monitoring::Mode::Full);  // the reporter and /stats only look
  EXPECT_THAT(first, HasSubstr("already in use"));
  EXPECT_EQ(first.back(), ';');
  // Each stored text ends in ';', so a single one proves that the three failures left one entry.
  EXPECT_EQ(std::count(first.begin(), first.end(), ';'), 1);
  EXPECT_EQ(read(monitoring::Mode::Full), first);
  EXPECT_EQ(read(monitoring::Mode::Reported), first);  // the heartbeat takes it
  // The previous read in Reported mode took the text; the key stays registered with nothing in it.
  EXPECT_EQ(read(monitoring::Mode::Reported), "");

  // Once the port is free, the next Run starts the server.
  holder->reset();
  (*in)->Run();
  EXPECT_TRUE(static_cast<Input&>(**in).Started());
  (*in)->Stop();
  // Stop takes the task's entry out of the registry instead of leaving it empty.
  EXPECT_EQ(read(monitoring::Mode::Full), "<absent>");
  EXPECT_TRUE(outlet->Done().IsClosed());
}

// What the TCP server closes connections for is counted under the task.
TEST(SyslogInput, OversizedFramesAreCountedForTheTask) {
  auto outlet = std::make_shared<Outlet>();
  // The listener lives only to the end of this statement: the system picks a free port, and it is
  // released before the input binds it.
  const std::string address = (*net::Listener::Listen("127.0.0.1:0"))->Address();
  auto in = New("protocol.tcp: {host: '" + address + "', max_message_size: 100}", outlet, "t-big");
  ASSERT_TRUE(in) << in.error().Text();
  (*in)->Run();
  auto read = [](const std::string& name) -> std::optional<std::int64_t> {
    auto snap = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, false);
    auto it = snap.Ints.find("marram.input.syslog.t-big." + name);
    if (it == snap.Ints.end()) return std::nullopt;
    return it->second;
  };
  // The counter is present and zero once the server runs, so a reader can tell "none yet" from "no
  // such task".
  EXPECT_EQ(read("frames_too_large"), 0);
  auto c = net::DialSocket("tcp", address, 2s);
  ASSERT_TRUE(c);
  // 150 bytes before the delimiter exceed the limit of 100.
  ASSERT_FALSE((*c)->Write(std::string(150, 'x') + "\n").err);
  // Polls for at most about 10 seconds (5000 times 2 ms), as the count is raised on a server
  // thread.
  for (int i = 0; i < 5000 && read("frames_too_large") != 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(read("frames_too_large"), 1);
  // Closing a connection for an oversized frame isn't also counted as an eviction.
  EXPECT_EQ(read("connections_evicted"), 0);
  (*in)->Stop();
  EXPECT_EQ(read("frames_too_large"), std::nullopt);
}

// Until the pipeline acknowledges them, events hold the task's budget: at
// max_unacked_size the connection stops reading, with structured data
// counted beside the frame's bytes; acknowledgements let every frame in.
TEST(SyslogInput, UnacknowledgedEventsHoldTheConnection) {
  auto outlet = std::make_shared<Outlet>();
  const std::string address = (*net::Listener::Listen("127.0.0.1:0"))->Address();
  auto cfg = keelson::common::NewConfigWithYAML(
      "protocol.tcp: {host: '" + address + "', max_unacked_size: 512 KiB}\nformat: RFC5424", "test");
  ASSERT_TRUE(cfg);
  channel::ACKCount ack;
  Context ctx;
  ctx.TaskID = "t-unacked";
  auto in = Input::NewInput(
      *cfg,
      [&](const keelson::common::Config&, keelson::common::MapStrPointer,
          channel::ACKCount acked) -> base::Result<std::shared_ptr<channel::Outleter>> {
        // Keeps the input's acknowledgement callback, so the test decides when events give their
        // budget back.
        ack = std::move(acked);
        return outlet;
      },
      ctx);
  ASSERT_TRUE(in) << in.error().Text();
  ASSERT_TRUE(ack);
  (*in)->Run();
  auto held = [] {
    auto snap = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, false);
    return snap.Ints["marram.input.syslog.t-unacked.unacked_bytes"];
  };
  // About 18 KB of text each, in 2 000 parameters: four times as much once
  // parsed.
  std::string params;
  // The parameters come to 18,890 bytes, and the whole frame to 18,937 without its newline. Short
  // names and one-letter values make the parsed maps cost far more than the text.
  for (int i = 0; i < 2000; ++i) params += base::Sprintf(" p%d=\"v\"", i);
  const std::string frame = "<13>1 2024-01-01T00:00:00Z host app - - [x@1" + params + "] m\n";
  constexpr std::size_t kFrames = 40;
  auto c = net::DialSocket("tcp", address, 2s);
  ASSERT_TRUE(c);
  std::string all;
  for (std::size_t i = 0; i < kFrames; ++i) all += frame;
  ASSERT_FALSE((*c)->Write(all).err);
  constexpr std::int64_t kLimit = 512 * 1024;
  auto until = [](auto pred) {
    // The predicate runs once more after the loop, even when it has just returned true, so one
    // with side effects must stand a repeated call.
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(2ms);
    return pred();
  };
  // Waiting for half the limit shows that events are charged before the test looks for the stall.
  ASSERT_TRUE(until([&] { return held() >= kLimit / 2; }));
  // Reading stops: what one read brought in is the last to arrive.
  std::size_t stalled = 0;
  // Takes the count as settled once it hasn't moved for 300 ms, giving up after 20 rounds, about 6
  // seconds.
  for (int i = 0; i < 20 && outlet->Count() != stalled; ++i) {
    stalled = outlet->Count();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(outlet->Count(), stalled);
  // Counting the text alone would let 27 in.
  EXPECT_LE(stalled, 12u);
  // The limit may be overshot by the frames of a read already under way, but not doubled.
  EXPECT_LT(held(), 2 * kLimit);

  std::size_t acked = 0;
  ASSERT_TRUE(until([&] {
    const std::size_t n = outlet->Count();
    // Passes only the newly published events: if 7 were acknowledged and the count is now 12, this
    // acknowledges 5. The extra call after success passes 0 and still returns true.
    ack(static_cast<int>(n - acked));
    acked = n;
    return acked == kFrames;
  }));
  // Whatever was charged per event has been given back in full; a remainder here would shrink the
  // budget for good.
  EXPECT_EQ(held(), 0);
  // The last parameter of the last event shows that the structured data was parsed to its end.
  EXPECT_EQ(Field(outlet->Events().back(), "syslog.data.x@1.p1999"), "v");
  (*in)->Stop();
}

TEST(SyslogInput, TCPAndUDPServersPublish) {
  for (const char* proto : {"tcp", "udp"}) {
    auto outlet = std::make_shared<Outlet>();
    // A free port of the protocol.
    std::string address;
    // TCP and UDP ports are separate, so the free port has to be sought with the protocol that
    // will use it.
    if (std::string(proto) == "tcp") {
      address = (*net::Listener::Listen("127.0.0.1:0"))->Address();
    } else {
      address = (*net::PacketConn::Listen("udp", "127.0.0.1:0"))->Address();
    }
    auto in = New(std::string("protocol.") + proto + ": {host: '" + address + "'}\nformat: auto\ntimezone: '+02:00'",
                  outlet);
    ASSERT_TRUE(in) << in.error().Text();
    (*in)->Run();
    ASSERT_TRUE(static_cast<Input&>(**in).Started()) << proto;
    auto c = net::DialSocket(proto, address, 2s);
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Write("<13>Oct 11 22:14:15 host app[7]: hello\n").err);
    // The write returns before the server thread has parsed the frame, so Stop must wait until the
    // event has arrived.
    ASSERT_TRUE(outlet->WaitFor(1)) << proto;
    (*in)->Stop();
    auto e = outlet->Events()[0];
    EXPECT_EQ(Field(e, "message"), "hello") << proto;
    EXPECT_EQ(Field(e, "process.pid"), "7");
    // Priority 13 is facility 1 times 8 plus severity 5, and facility 1 is user-level.
    EXPECT_EQ(Field(e, "syslog.facility_label"), "user-level");
    // The sender's local address is the peer address the server sees.
    EXPECT_EQ(Field(e, "log.source.address"), (*c)->LocalAddr()->String());
    // 22:14:15 at +02:00.
    EXPECT_EQ(base::FormatUTCMillis(e.timestamp).substr(5), "10-11T20:14:15.000Z");
  }
}

}  // namespace
}  // namespace marram::input::syslog
