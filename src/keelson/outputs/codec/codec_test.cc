/*
 * Checks the json and format codecs, the JSON indenter and the codec registry through their public
 * functions. Most cases compare exact output text, with local helpers building events and
 * configuration sections and turning an encode error into comparable text. The broadest case runs
 * the JSON encoder against ReferenceEncoder, a more general route to the same text, over a grid of
 * fields and time stamps. The registry cases need the built-in codecs to have registered
 * themselves during static initialisation.
 */
#include "keelson/outputs/codec/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "keelson/common/dtfmt/dtfmt.h"
#include "keelson/logp/capture.h"
#include "keelson/outputs/codec/format/format.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/plugin/plugin.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"

namespace keelson::outputs::codec {
namespace {

using ::testing::HasSubstr;

// The default time is the epoch, which is why many expected texts begin with
// 1970-01-01T00:00:00.000Z.
drift::Event Ev(common::MapStr fields, base::Timestamp t = {}) {
  drift::Event e;
  e.timestamp = t;
  e.fields = std::move(fields);
  return e;
}

Config Section(const std::string& yaml) {
  Config c;
  auto cfg = common::NewConfigFrom(yaml);
  if (!cfg) ADD_FAILURE() << cfg.error().Text();
  if (auto st = c.Unpack(cfg->Tree()); !st) ADD_FAILURE() << st.error().Text();
  return c;
}

// Copies the bytes, since the codec's view lasts only until its next Encode, and folds a failure
// into the text so that one comparison covers both outcomes.
std::string Encode(Codec& c, const drift::Event& e) {
  auto r = c.Encode("agent", e);
  if (!r) return "error: " + r.error().Text();
  return std::string(*r);
}

TEST(JSONCodec, TimeInUTCThenFields) {
  ASSERT_TRUE(json::Registered());
  auto c = CreateEncoder(Config{}, drift::Info{});
  ASSERT_TRUE(c) << c.error().Text();
  // 2024-03-04T23:08:09.123456789 UTC observed at +08:00.
  const base::Timestamp t{1709593689123456789, 8 * 3600};
  common::MapStr nested{{"list", base::Value::List({1.5, nullptr, true})}};
  // Keys come out in byte order, host before message, whatever the order here. The number is 2^63,
  // one above the largest signed 64-bit value, so it must stay unsigned all the way.
  drift::Event e = Ev({{"message", "a <b> & c"}, {"host", nested.AsValue()}, {"n", std::uint64_t{1} << 63}}, t);
  e.meta = common::MapStr{{"secret", "meta is not written"}};
  EXPECT_EQ(Encode(**c, e), R"({"@timestamp":"2024-03-04T23:08:09.123Z","host":{"list":[1.5,null,true]},)"
                            R"("message":"a <b> & c","n":9223372036854775808})");
  // A time stamp inside the fields is written the same way; no fields at all
  // leaves the time alone.
  EXPECT_EQ(Encode(**c, Ev({{"at", base::Timestamp{0, -3600}}})),
            R"({"@timestamp":"1970-01-01T00:00:00.000Z","at":"1970-01-01T00:00:00.000Z"})");
  EXPECT_EQ(Encode(**c, drift::Event{}), R"({"@timestamp":"1970-01-01T00:00:00.000Z"})");
}

// A field named "@timestamp" never becomes a second member: the document
// carries the event's time once, pretty or not, and the event keeps its
// fields. Leaving one out is an error in the log, once a minute per writer
// at most, so an event stream of strays does not flood it.
TEST(JSONCodec, OneTimestampMember) {
  logp::Capture logs;
  const auto errors = [&logs] {
    std::vector<std::string> out;
    for (const std::string& line : logs.Lines()) {
      if (line.find("ERROR") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  // The keys steer the walk in DocumentFields: "0" sorts below "@" and is skipped, "@raw" has the
  // wrong length, and "@timestamp" matches before "m" could end the walk.
  drift::Event e = Ev({{"0", 0}, {"@raw", "x"}, {"@timestamp", "2020-01-01T00:00:00Z"}, {"m", "a"}},
                      {1709593689123456789, 0});
  auto c = json::New("1.0", json::Config{});
  EXPECT_EQ(Encode(*c, Ev({{"a", 2}})), R"({"@timestamp":"1970-01-01T00:00:00.000Z","a":2})");
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(Encode(*c, e), R"({"@timestamp":"2024-03-04T23:08:09.123Z","0":0,"@raw":"x","m":"a"})");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_THAT(errors()[0], HasSubstr("JSON writer: a field named @timestamp (kind string) was left out of the "
                                     "document, which carries the event's time under that name; left out since the "
                                     "last report: 1"));
  // The next event is written whole.
  EXPECT_EQ(Encode(*c, Ev({{"@timestamq", 1}, {"a", 2}})), R"({"@timestamp":"1970-01-01T00:00:00.000Z","@timestamq":1,"a":2})");
  // A second stray within the minute is left out without a new report; the count waits in
  // left_out.
  EXPECT_EQ(Encode(*c, e), R"({"@timestamp":"2024-03-04T23:08:09.123Z","0":0,"@raw":"x","m":"a"})");
  EXPECT_EQ(errors().size(), 1u);
  json::Config pretty;
  pretty.Pretty = true;
  // A new encoder has its own StrayFields, so its first stray is reported at once, whatever the
  // other one logged.
  EXPECT_EQ(Encode(*json::New("1.0", pretty), Ev({{"@timestamp", 1}})),
            "{\n  \"@timestamp\": \"1970-01-01T00:00:00.000Z\"\n}");
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_THAT(errors()[1], HasSubstr("a field named @timestamp (kind int) was left out"));
  EXPECT_TRUE(e.fields.Map().contains("@timestamp"));
}

TEST(JSONCodec, Settings) {
  const drift::Event e = Ev({{"m", "<x>"}, {"o", common::MapStr{{"k", 1}}.AsValue()}, {"e", base::Value::Map()}});
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"json: {}", R"({"@timestamp":"1970-01-01T00:00:00.000Z","e":{},"m":"<x>","o":{"k":1}})"},
      {"json: {escapehtml: true}",
       R"({"@timestamp":"1970-01-01T00:00:00.000Z","e":{},"m":"\u003cx\u003e","o":{"k":1}})"},
      {"json: {pretty: true}",
       "{\n  \"@timestamp\": \"1970-01-01T00:00:00.000Z\",\n  \"e\": {},\n  \"m\": \"<x>\",\n  \"o\": {\n    \"k\": "
       "1\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto enc = CreateEncoder(Section(c.yaml), drift::Info{});
    ASSERT_TRUE(enc) << c.yaml;
    EXPECT_EQ(Encode(**enc, e), c.want) << c.yaml;
  }
  auto bad = CreateEncoder(Section("json: {pretty: maybe}"), drift::Info{});
  EXPECT_FALSE(bad);
}

TEST(JSONCodec, FailedEventLeavesTheEncoderUsable) {
  auto c = json::New("1.0", json::Config{});
  // NaN has no JSON form, so the fold stops with the object open after "a"; without the reset in
  // Encode the next document would start inside that object.
  auto r = c->Encode("", Ev({{"a", 1}, {"bad", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_FALSE(r);
  EXPECT_EQ(Encode(*c, Ev({{"a", 1}})), R"({"@timestamp":"1970-01-01T00:00:00.000Z","a":1})");
}

// The general way to the same text: the writer run by run into a sink that
// is no StringSink, every dynamic value through the general value route and
// every time stamp formatted on its own.
class ReferenceEncoder {
 public:
  explicit ReferenceEncoder(bool escape_html) : writer_(sink_) {
    writer_.SetEscapeHTML(escape_html);
    auto fmt = common::dtfmt::NewFormatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");
    if (!fmt) ADD_FAILURE() << fmt.error().Text();
    auto it = shapewire::nativetype::NewIterator(
        writer_,
        shapewire::nativetype::Folders([f = *fmt](const base::Timestamp* t, shapewire::ExtVisitor& v) -> base::Status {
          std::string text;
          if (auto st = f.AppendTo(text, base::Timestamp{t->unix_nanos, 0}); !st) return st;
          return v.OnStringRef(text);
        }),
        shapewire::nativetype::GeneralValueRoute());
    if (!it) ADD_FAILURE() << it.error().Text();
    folder_.emplace(std::move(*it));
  }

  std::string Encode(const drift::Event& e) {
    // Mirrors the event record in json.cc; the wire names and their order must match it, or the
    // two texts differ.
    struct doc {
      base::Timestamp timestamp;
      const base::ValueMap* fields = nullptr;
      static constexpr auto Fields() {
        return std::tuple{base::Field("Timestamp", &doc::timestamp).Wire("@timestamp"),
                          base::Field("Fields", &doc::fields).Wire(",inline")};
      }
    };
    sink_.got.clear();
    if (auto st = folder_->Fold(doc{e.timestamp, e.fields.IsNull() ? nullptr : &e.fields.Map()}); !st) {
      return "error: " + st.error().Text();
    }
    return sink_.got;
  }

 private:
  struct collecting final : shapewire::ByteSink {
    std::string got;
    base::Status Write(std::string_view b) override {
      got.append(b);
      return {};
    }
  };
  // writer_ is built on sink_ and folder_ on writer_, so the members must stay declared in that
  // order.
  collecting sink_;
  shapewire::json::Visitor writer_;
  std::optional<shapewire::nativetype::Iterator> folder_;
};

// The table rows aim at places where a fast route may part from the general one: escapes, broken
// UTF-8, U+2028 and U+2029, floats very large and very small, integers at the ends of their
// ranges, and a string longer than 5000 bytes.
TEST(JSONCodec, SameTextAsTheGeneralFold) {
  constexpr std::int64_t kSec = 1'000'000'000;
  constexpr std::int64_t kMs = 1'000'000;
  const std::int64_t t0 = 1797663808 * kSec + 7 * kMs;  // 2026-12-19T07:03:28.007Z
  common::MapStr nested{{"list", base::Value::List({1.5, nullptr, true, base::Value::List({}), "x<y>"})},
                        {"empty", base::Value::Map()},
                        {"deep", common::MapStr{{"at", base::Timestamp{t0 + 5 * kSec, 3600}}}.AsValue()}};
  const std::vector<common::MapStr> fields = {
      {{"@raw", "plain line"}},
      {{"m", "quote \" backslash \\ tab \t newline \n cr \r nul " + std::string(1, '\0') + " \x01\x1f\x7f"}},
      {{"m", "bad \xff\xfe utf8 \xc0\xaf \xed\xa0\x80 cut \xe2\x82"}, {"k\xff", 1}},
      {{"m", "separators \xe2\x80\xa8 and \xe2\x80\xa9, kept \xe2\x80\xaa \xc3\xa9 \xf0\x9f\x98\x80"}},
      {{"html", "<script>a && b</script>"}, {"<key>", "&amp;"}},
      {{"floats", base::Value::List({1e6, 100000.0, -0.0, 0.0001, 1e-5, 1e21, 123.456, 5e-324})}},
      {{"big", (std::uint64_t{1} << 63) + 5},
       {"min", std::int64_t{-9223372036854775807 - 1}},
       {"u0", std::uint64_t{0}}},
      {{"nested", nested.AsValue()}, {"empty", base::Value::Map()}, {"list", base::Value::List({})}},
      {{"long", std::string(5000, 'a') + "\"" + std::string(40, 'b') + "<"}},
      {},
      common::MapStr(nullptr),
  };
  // Runs of time stamps: within one second, across seconds and back, before
  // 1970, at both ends of the range, in zones east and west.
  const std::vector<base::Timestamp> stamps = {
      {t0, 0},
      {t0 + 1, 3600},
      {t0 + 992 * kMs + 999'999, -18000},
      {t0 - 7 * kMs, 0},
      {t0 + kSec, 0},
      {t0, 19800},
      {t0 - 86400 * kSec, 0},
      {-1, 0},
      {-kSec - 1, 3600},
      {-kSec, 0},
      {0, -3600},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {std::numeric_limits<std::int64_t>::max(), 0},
      {t0 + 999 * kMs, 0},
  };
  for (const bool html : {false, true}) {
    json::Config cfg;
    cfg.EscapeHTML = html;
    // One encoder serves the whole grid, so the two cached seconds are filled, reused and replaced
    // as the stamps move on. From t0 to t0 + 992999999 ns the second is the same and only 007
    // becomes 999; the nanoseconds are cut, not rounded.
    auto fast = json::New("1.0", cfg);
    ReferenceEncoder general(html);
    for (const auto& t : stamps) {
      for (const auto& f : fields) {
        // A clone gives the event its own map for "seen" below, so the table row stays as it is
        // for the next stamp. The null map is passed on as null, to cover events without fields.
        drift::Event e = Ev(f.IsNull() ? f : f.Clone(), t);
        // A time stamp among the fields, a second apart from the event's.
        if (!e.fields.IsNull()) e.fields.Map()["seen"] = base::Timestamp{t.unix_nanos / 2, 0};
        const std::string want = general.Encode(e);
        ASSERT_EQ(Encode(*fast, e), want) << "html " << html;
      }
    }
    // An error leaves both where they were.
    const drift::Event nan = Ev({{"a", 1}, {"f", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_EQ(Encode(*fast, nan), general.Encode(nan));
    // The comparison above would pass if both were wrong alike, so the message is pinned too; this
    // is also a second failure in a row for the same encoder.
    EXPECT_EQ(Encode(*fast, nan), "error: unsupported float value: NaN");
    EXPECT_EQ(Encode(*fast, Ev(nested, {t0, 0})), general.Encode(Ev(nested, {t0, 0})));
  }
  // Fixed texts guard against a fault common to both routes: an offset of 3600 must not shift the
  // UTC time, and -1 ns falls in the last millisecond of 1969.
  EXPECT_EQ(Encode(*json::New("1.0", json::Config{}), Ev({{"n", 1}}, {t0, 3600})),
            R"({"@timestamp":"2026-12-19T07:03:28.007Z","n":1})");
  EXPECT_EQ(Encode(*json::New("1.0", json::Config{}), Ev({}, {-1, 0})), R"({"@timestamp":"1969-12-31T23:59:59.999Z"})");
}

TEST(Indent, Text) {
  std::string out;
  // The string holds a comma, a colon and a brace, which must not be taken for structure, and the
  // empty array must stay on one line.
  ASSERT_TRUE(json::Indent(out, R"({"a":[1,{"b":"x,:{"}],"c":[]})"));
  EXPECT_EQ(out, "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:{\"\n    }\n  ],\n  \"c\": []\n}");
  out.clear();
  // The object is never closed, so depth ends at 1 and Indent refuses the text.
  EXPECT_FALSE(json::Indent(out, R"({"a":1)"));
}

TEST(FormatCodec, RendersTheFormatString) {
  ASSERT_TRUE(format::Registered());
  auto c = CreateEncoder(Section("format: {string: '%{[@raw]}'}"), drift::Info{});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Encode(**c, Ev({{"@raw", "the line"}})), "the line");
  auto missing = (*c)->Encode("", Ev({{"other", 1}}));
  EXPECT_FALSE(missing);

  for (const std::string yaml : {"format: {}", "format: {other: 1}"}) {
    auto bad = CreateEncoder(Section(yaml), drift::Info{});
    ASSERT_FALSE(bad) << yaml;
    // The error must name the missing setting. The text makeFormatCodec returns for absent
    // settings has no such word, so both cases have to get as far as Unpack.
    EXPECT_THAT(bad.error().Text(), HasSubstr("string")) << yaml;
  }
  // An unclosed expression is refused when the codec is created, before any event.
  auto invalid = CreateEncoder(Section("format: {string: '%{[a'}"), drift::Info{});
  EXPECT_FALSE(invalid);
}

TEST(Registry, NamesAndLoader) {
  auto missing = CreateEncoder(Section("x: {}"), drift::Info{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'x' output codec is not available");
  try {
    // The name is checked before the factory is stored, so the null factory never enters the
    // table.
    RegisterType("json", nullptr);
    FAIL() << "no stop";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "output codec 'json' already registered ");
  }
  const plugin::PluginLoader* loader = plugin::Loaders().Loader("keelson.output.codec");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ((*loader)(std::any(1)).error().Text(), "plugin does not match output codec plugin type");
  // The same clash that panics in RegisterType comes back from the loader as an error, because
  // LoadPlugin looks the name up first.
  EXPECT_EQ((*loader)(std::any(codecPlugin{"format", nullptr})).error().Text(),
            "output codec 'format' already registered ");
}

}  // namespace
}  // namespace keelson::outputs::codec
