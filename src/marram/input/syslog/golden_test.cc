// The exact JSON a syslog event leaves the agent with: the parsed frame,
// its event, the processing chain of a task with fields, tags, metadata and
// processors from YAML, and the JSON codec. Key order, the literal
// "event.sequence" beside the "event" map, and what lands in the metadata are
// pinned here byte for byte.

#include <gtest/gtest.h>

#include "keelson/common/cfgtype/timezone.h"
#include "keelson/common/config.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/publisher/processing/processing.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/parser.h"

namespace marram::input::syslog {
namespace {

namespace processing = keelson::publisher::processing;
namespace common = keelson::common;

// Runs during static initialization, before main, so that the processor names in a YAML list can
// be resolved by the time Chain reads its config. The comma expression gives a value to initialize
// from, which nothing reads.
[[maybe_unused]] const bool kRegistered = (keelson::processors::actions::Register(), true);

// 2024-10-11T22:14:15Z.
const Received kReceived{base::Timestamp{1728684855LL * 1'000'000'000, 0}, 2024};

// Builds the chain from two layers that the expected JSON shows merged: the YAML stands for the
// global settings, cfg for one input's. It checks with EXPECT because gtest's ASSERT macros return
// without a value and so do not compile here; the caller asserts on the pointer instead.
keelson::processors::ProcessorPtr Chain() {
  auto root = common::NewConfigWithYAML(R"(
fields: {env: prod}
tags: [global]
processors:
  - add_fields: {target: project, fields: {id: 7, name: web}}
)",
                                        "golden");
  EXPECT_TRUE(root) << root.error().Text();
  auto support = processing::MakeDefaultSupport(true)(keelson::drift::Info{}, keelson::logp::Logger(), *root);
  EXPECT_TRUE(support) << support.error().Text();
  keelson::factory::ProcessingConfig cfg;
  // Joins env from the YAML under one "fields" object, giving {"env":"prod","zone":"a"}.
  cfg.EventMetadata.fields = common::MapStr{{"zone", base::Value("a")}};
  // Follows the global tags, giving ["global","input"].
  cfg.EventMetadata.tags = {"input"};
  // Lands in the event's metadata beside "truncated", not in the encoded JSON.
  cfg.Meta = common::MapStr{{"pipeline", base::Value("p1")}};
  auto chain = (*support)->Create(cfg, false);
  EXPECT_TRUE(chain) << chain.error().Text();
  return *chain;
}

TEST(SyslogGoldenTest, EventsLeaveAsExactJSON) {
  struct Case {
    std::string name;
    std::string frame;
    bool rfc5424;
    std::string json;
    // The metadata's text, compared on its own because the codec leaves metadata out of the JSON.
    std::string meta;
  };
  // A priority splits into facility (the value shifted right by 3) and severity (its low three
  // bits): 34 gives 4 and 2, 13 gives 1 and 5, 165 gives 20 and 5. RFC 3164 stamps carry no year,
  // so 2024 comes from kReceived, while the 5424 frame brings its own 2003. Its structured data
  // comes out in key order, "b@1" before "exampleSDID@32473", although the frame has them the
  // other way round.
  const Case cases[] = {
      {"3164",
       "<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2\n", false,
       R"({"@timestamp":"2024-10-11T22:14:15.000Z","event":{"severity":2},"fields":{"env":"prod","zone":"a"},)"
       R"("hostname":"web01","log":{"source":{"address":"192.0.2.10:52814"}},)"
       R"("message":"Accepted publickey for alice from 192.0.2.10 port 52814 ssh2",)"
       R"("process":{"pid":4123,"program":"sshd"},"project":{"id":7,"name":"web"},)"
       R"("syslog":{"facility":4,"facility_label":"security/authorization","priority":34,)"
       R"("severity_label":"Critical"},"tags":["global","input"]})",
       R"({"pipeline":"p1","truncated":false})"},
      {"3164 with a sequence number", "<13>42: Oct 11 22:14:15 h a: m", false,
       R"({"@timestamp":"2024-10-11T22:14:15.000Z","event":{"severity":5},"event.sequence":42,)"
       R"("fields":{"env":"prod","zone":"a"},"hostname":"h","log":{"source":{"address":"192.0.2.10:52814"}},)"
       R"("message":"m","process":{"program":"a"},"project":{"id":7,"name":"web"},)"
       R"("syslog":{"facility":1,"facility_label":"user-level","priority":13,"severity_label":"Notice"},)"
       R"("tags":["global","input"]})",
       R"({"pipeline":"p1","truncated":false})"},
      {"5424",
       R"(<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog 1234 ID47 )"
       R"([exampleSDID@32473 iut="3" eventSource="Application"][b@1 x="y"] An application event)",
       true,
       R"({"@timestamp":"2003-10-11T22:14:15.003Z","event":{"severity":5},"fields":{"env":"prod","zone":"a"},)"
       R"("hostname":"mymachine.example.com","log":{"source":{"address":"192.0.2.10:52814"}},)"
       R"("message":"An application event","process":{"entity_id":"1234","name":"evntslog"},)"
       R"("project":{"id":7,"name":"web"},"syslog":{"data":{"b@1":{"x":"y"},)"
       R"("exampleSDID@32473":{"eventSource":"Application","iut":"3"}},"facility":20,"facility_label":"local4",)"
       R"("msgid":"ID47","priority":165,"severity_label":"Notice","version":1},"tags":["global","input"]})",
       R"({"pipeline":"p1","truncated":false})"},
  };
  const auto chain = Chain();
  ASSERT_NE(chain, nullptr);
  auto codec = keelson::outputs::codec::json::New("8.0.0", keelson::outputs::codec::json::defaultConfig());
  inputsource::NetworkMetadata md;
  // Makes createEvent add "log.source.address". Three events from one peer stay below LogMap's
  // threshold of 16 repeats, so a single pass builds this map per event.
  md.RemoteAddr = platform::net::Addr{"tcp", "192.0.2.10:52814"};
  for (const Case& c : cases) {
    // A new record per case, since createEvent takes it as an rvalue and moves the structured data
    // out.
    event ev = newEvent(kReceived);
    if (c.rfc5424) {
      ParserRFC5424(c.frame, ev);
    } else {
      ParserRFC3164(c.frame, ev);
    }
    ASSERT_TRUE(ev.IsValid()) << c.name;
    keelson::drift::Event e =
        createEvent(std::move(ev), md, *common::cfgtype::UTCZone(), keelson::logp::NewLogger("syslog"));
    // The result carries its own event pointer, which can be null, so the checks below read
    // r.event and not e.
    auto r = chain->Run(&e);
    ASSERT_NE(r.event, nullptr) << c.name;
    auto text = codec->Encode("", *r.event);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(*text, c.json) << c.name;
    EXPECT_EQ(r.event->meta.String(), c.meta) << c.name;
  }
}

// One dotted-key syntax reaches the time stamp, the metadata and its tags as
// well as the fields; what lands where shows in the encoded event and in the
// metadata's text.
TEST(SyslogGoldenTest, RoutedKeysLandInTheirMaps) {
  event ev = newEvent(kReceived);
  ParserRFC3164("<13>Oct 11 22:14:15 h a: m", ev);
  ASSERT_TRUE(ev.IsValid());
  // Empty metadata means no peer, hence no "log" key. With no msgid, version or data, the "event"
  // and "syslog" maps may be the frozen ones shared by priority; the writes below copy them first,
  // so other events keep theirs.
  keelson::drift::Event e = createEvent(std::move(ev), {}, *common::cfgtype::UTCZone(), keelson::logp::NewLogger("s"));
  ASSERT_TRUE(e.PutValue("@metadata.index", base::Value("logs-1")));
  // The "@tag_" prefix is cut off and the rest stored under "meta_tags" in the metadata, as
  // "source".
  ASSERT_TRUE(e.PutValue("@tag_source", base::Value("s1")));
  // One second after the epoch in nanoseconds, replacing the time read from the frame.
  ASSERT_TRUE(e.PutValue("@timestamp", base::Value(base::Timestamp{1'000'000'000, 0})));
  // Here the dot is a path into the "event" map, unlike the literal top-level key that createEvent
  // writes for a frame's own sequence number.
  ASSERT_TRUE(e.PutValue("event.sequence", base::Value(9)));
  ASSERT_TRUE(e.PutValue("process.pid", base::Value(77)));
  ASSERT_TRUE(e.Delete("syslog.severity_label"));
  EXPECT_EQ(e.GetValue("@tag_source")->AsString(), "s1");
  EXPECT_EQ(e.GetValue("@metadata.index")->AsString(), "logs-1");
  auto codec = keelson::outputs::codec::json::New("8.0.0", keelson::outputs::codec::json::defaultConfig());
  auto text = codec->Encode("", e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"@timestamp":"1970-01-01T00:00:01.000Z","event":{"sequence":9,"severity":5},"hostname":"h",)"
                   R"("message":"m","process":{"pid":77,"program":"a"},)"
                   R"("syslog":{"facility":1,"facility_label":"user-level","priority":13}})");
  EXPECT_EQ(e.meta.String(), R"({"index":"logs-1","meta_tags":{"source":"s1"},"truncated":false})");
}

}  // namespace
}  // namespace marram::input::syslog
