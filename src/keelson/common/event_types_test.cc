#include <gtest/gtest.h>

#include <cstdint>

#include "keelson/common/generic_event.h"
#include "keelson/common/time.h"
#include "keelson/common/timeline.h"

namespace keelson::common {
namespace {

using base::Value;

// 2024-03-05T07:08:09.123456 at +08:00.
constexpr base::Timestamp kLocal{1709593689123456000, 8 * 3600};

TEST(TimeTest, TextFormsAreUTC) {
  const Time t(kLocal);
  EXPECT_EQ(t.MarshalJSON(), "\"2024-03-04T23:08:09.123Z\"");
  EXPECT_EQ(t.String(), "2024-03-04T23:08:09.123Z");
}

TEST(TimeTest, UnmarshalJSON) {
  Time t;
  ASSERT_TRUE(t.UnmarshalJSON("\"2024-03-04T23:08:09.123Z\""));
  EXPECT_EQ(t.Timestamp(), (base::Timestamp{1709593689123000000, 0}));

  struct Bad {
    const char* in;
    const char* err;
  };
  const Bad bad[] = {
      {"2024-03-04T23:08:09.123Z", "Not quoted"},
      {"\"", "Not quoted"},
      {"\"2024-03-04T23:08:09Z\"",
       "parsing time \"2024-03-04T23:08:09Z\": expected the layout YYYY-MM-DDTHH:MM:SS.mmmZ"},
      {"\"2024-03-04T23:08:09.123+08:00\"",
       "parsing time \"2024-03-04T23:08:09.123+08:00\": expected the layout YYYY-MM-DDTHH:MM:SS.mmmZ"},
      {"\"2024-02-30T23:08:09.123Z\"", "parsing time \"2024-02-30T23:08:09.123Z\": value out of range"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.in);
    auto s = t.UnmarshalJSON(b.in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), b.err);
  }
}

TEST(TimeTest, Hash32FeedsLittleEndianNanos) {
  struct Recorder {
    std::vector<std::uint8_t> bytes;
    base::Status Write(std::span<const std::uint8_t> b) {
      bytes.assign(b.begin(), b.end());
      return {};
    }
  } h;
  ASSERT_TRUE(Time(base::Timestamp{0x0102030405060708, 0}).Hash32(h));
  EXPECT_EQ(h.bytes, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(TimelineTest, KeysValuesAndString) {
  Timeline tl;
  EXPECT_EQ(tl.Keys(), "\n");
  EXPECT_EQ(tl.Values(), "\n");
  EXPECT_EQ(tl.String(), "\n\n");

  const std::int64_t t = 1709593689000000000;
  tl.Set("harvesterRun", base::Timestamp{t, 0});
  tl.Set("lineReader", base::Timestamp{t + 5'000'000, 8 * 3600});
  tl.Set("notReported", base::Timestamp{1, 0});
  EXPECT_EQ(tl.Keys(), "lineReader,harvesterRun\n");
  EXPECT_EQ(tl.Values(), std::to_string(t + 5'000'000) + ",-5000000\n");
  EXPECT_EQ(tl.String(), "lineReader,harvesterRun\n2024-03-05T07:08:09+08:00,2024-03-04T23:08:09Z\n");
}

TEST(GenericEvent, Normalises) {
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
  MapStr plain{{"x", 1}};
  MapStr in{
      {"drop", nullptr},
      {"big", big},
      {"bigs", Value::List({big, std::uint64_t{1}})},
      {"list", Value::List({nullptr, 1})},
      {"maps", Value::List({plain, MapStr{{"n", nullptr}, {"y", 2}}})},
      {"t", kLocal},
      {"nested", MapStr{{"t", Value::List({kLocal})}, {"gone", nullptr}}},
  };
  std::vector<base::Error> errors;
  MapStr out = ConvertToGenericEvent(in, &errors);
  EXPECT_TRUE(errors.empty());
  const base::Timestamp utc{kLocal.unix_nanos, 0};
  EXPECT_EQ(out, (MapStr{
                     {"big", big},
                     {"bigs", Value::List({big, std::uint64_t{1}})},
                     {"list", Value::List({nullptr, 1})},
                     {"maps", Value::List({MapStr{{"x", 1}}, MapStr{{"y", 2}}})},
                     {"t", utc},
                     {"nested", MapStr{{"t", Value::List({utc})}}},
                 }));
  // New maps throughout: the input is untouched.
  EXPECT_NE(out.Find("maps").value()->AsList()[0].IfMap(), plain.Handle().get());
  EXPECT_TRUE(in.HasKey("drop").value());
}

// The check that lets an event skip the conversion: true exactly when the
// conversion would give an equal map and unshare nothing that another
// holder could change.
TEST(GenericEvent, IsGenericWhenTheConversionWouldChangeNothing) {
  const base::Timestamp utc{kLocal.unix_nanos, 0};
  MapStr held{{"x", 1}};           // also held by this test
  MapStr frozen{{"x", 1}};
  frozen.Freeze();
  const Value heldList = Value::List({MapStr{{"x", 1}}});
  // Frozen maps that are plain are decided when they freeze; the others
  // each time.
  const auto frozenOf = [](MapStr m) {
    m.Freeze();
    return m;
  };
  struct Case {
    const char* what;
    MapStr fields;
    bool generic;
  };
  const Case cases[] = {
      {"plain values", MapStr{{"a", 1}, {"s", "x"}, {"u", std::uint64_t{2}}, {"f", 0.5}, {"b", true}}, true},
      {"nested maps and lists of its own",
       MapStr{{"n", MapStr{{"m", MapStr{{"x", 1}}}}}, {"l", Value::List({1, "a", nullptr, MapStr{{"y", 2}}})}}, true},
      {"a time stamp in UTC", MapStr{{"t", utc}, {"l", Value::List({utc})}}, true},
      {"a null entry", MapStr{{"a", 1}, {"drop", nullptr}}, false},
      {"a null entry deeper", MapStr{{"n", MapStr{{"drop", nullptr}}}}, false},
      {"a zoned time stamp", MapStr{{"t", kLocal}}, false},
      {"a zoned time stamp in a list", MapStr{{"l", Value::List({kLocal})}}, false},
      {"an object", MapStr{{"o", std::shared_ptr<const base::Object>(std::make_shared<Timeline>())}}, false},
      {"a map another holder can change", MapStr{{"n", held}}, false},
      {"a frozen map", MapStr{{"n", frozen}}, true},
      {"a frozen map of maps and lists",
       MapStr{{"n", frozenOf(MapStr{{"m", MapStr{{"x", 1}}}, {"l", Value::List({1, "a"})}})}}, true},
      {"a frozen map with a list holding a null", MapStr{{"n", frozenOf(MapStr{{"l", Value::List({nullptr})}})}},
       true},
      {"a frozen map with a time stamp in UTC", MapStr{{"n", frozenOf(MapStr{{"t", utc}})}}, true},
      {"a frozen map with a null entry", MapStr{{"n", frozenOf(MapStr{{"m", MapStr{{"drop", nullptr}}}})}}, false},
      {"a frozen map with a zoned time stamp", MapStr{{"n", frozenOf(MapStr{{"t", kLocal}})}}, false},
      {"a list of maps another holder can change", MapStr{{"l", heldList}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGeneric(c.fields), c.generic) << c.what;
    // Where it says nothing would change, the conversion agrees.
    if (c.generic) {
      EXPECT_EQ(ConvertToGenericEvent(c.fields), c.fields) << c.what;
    }
  }
  MapStr root{{"a", 1}};
  MapStr alias = root;  // the root itself held twice
  EXPECT_FALSE(IsGeneric(root));
  root.Freeze();
  EXPECT_TRUE(IsGeneric(root));
  EXPECT_FALSE(IsGeneric(MapStr(nullptr)));
}

TEST(GenericEvent, ObjectsBecomeTextOrTheirJSONMap) {
  struct Texty : base::Object {
    std::string TypeName() const override { return "file.State"; }
    std::optional<std::string> Text() const override { return "state-text"; }
  };
  struct Jsony : base::Object {
    std::string json;
    explicit Jsony(std::string j) : json(std::move(j)) {}
    std::string TypeName() const override { return "app.Record"; }
    std::optional<std::string> Json() const override { return json; }
  };
  struct Opaque : base::Object {
    std::string TypeName() const override { return "stream.Handle"; }
  };
  MapStr in{
      {"text", std::shared_ptr<const base::Object>(std::make_shared<Texty>())},
      {"json", std::shared_ptr<const base::Object>(std::make_shared<Jsony>(R"({"n":1,"o":{"a":[true]}})"))},
      {"deep", MapStr{{"bad", Value::List({std::shared_ptr<const base::Object>(std::make_shared<Opaque>())})}}},
      {"broken", std::shared_ptr<const base::Object>(std::make_shared<Jsony>("[1]"))},
  };
  std::vector<base::Error> errors;
  MapStr out = ConvertToGenericEvent(in, &errors);
  EXPECT_EQ(out.GetValue("text"), Value("state-text"));
  EXPECT_EQ(out.GetValue("json"), Value(MapStr{{"n", 1.0}, {"o", MapStr{{"a", Value::List({true})}}}}));
  EXPECT_EQ(out.GetValue("deep.bad"), Value::List({nullptr}));
  EXPECT_EQ(out.GetValue("broken"), Value(MapStr()));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(),
            "key=broken: error converting app.Record to MapStr: error unmarshalling from JSON: JSON value is not an "
            "object");
  EXPECT_EQ(errors[1].Text(), "key=deep.bad.0: error unsupported type=stream.Handle value=<stream.Handle>");
}

}  // namespace
}  // namespace keelson::common
