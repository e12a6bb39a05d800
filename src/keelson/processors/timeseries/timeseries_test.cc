/*
 * Checks the instance number that events receive and the Hash beneath it. Field definitions
 * written as YAML are turned into a processor, events run through it, and the resulting
 * timeseries.instance is compared with a fixed number or with that of a baseline event.
 */
#include "keelson/processors/timeseries/timeseries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::processors::timeseries {
namespace {

using base::Value;

// Gives nothing when the run left no instance, which is how an event not flagged as a series
// shows. The size check makes sure that timeseries holds instance alone.
std::optional<std::uint64_t> Instance(const ProcessorPtr& p, common::MapStr fields, bool series = true) {
  drift::Event e;
  e.fields = std::move(fields);
  e.time_series = series;
  RunResult r = p->Run(&e);
  EXPECT_FALSE(r.error);
  auto v = e.fields.GetValue("timeseries.instance");
  if (!v) return std::nullopt;
  EXPECT_EQ(e.fields.GetValue("timeseries")->AsMap().size(), 1u);
  return v->AsUint();
}

ProcessorPtr FromYAML(std::string_view yaml) {
  auto fields = mapping::LoadFields(yaml);
  EXPECT_TRUE(fields) << fields.error().Text();
  // A definition that fails to load is reported above, and the empty list still lets the function
  // return a processor.
  return NewTimeSeriesProcessor(fields ? *fields : mapping::Fields{});
}

TEST(TimeSeries, TheKnownInstanceAndOrder) {
  auto p = FromYAML("- key: t\n  fields:\n    - {name: host.name, type: keyword}\n    - {name: cpu, type: float}\n");
  EXPECT_EQ(p->String(), "timeseries");
  // The number is combine(fnv1("host.name"), fnv1("abc")) joined to a starting 0. The nested form
  // below gives the same, because fields are flattened first and cpu, a float, is no dimension.
  EXPECT_EQ(Instance(p, common::MapStr{{"host.name", Value("abc")}}), 7613941537923325859ULL);
  EXPECT_EQ(Instance(p, common::MapStr{{"host", Value(base::ValueMap{{"name", Value("abc")}})}, {"cpu", Value(0.5)}}),
            7613941537923325859ULL);
  // No dimension present: the empty map.
  EXPECT_EQ(Instance(p, common::MapStr{{"cpu", Value(0.5)}}), 0u);
  EXPECT_NE(Instance(p, common::MapStr{{"host.name", Value("abd")}}), 7613941537923325859ULL);
  EXPECT_EQ(Instance(p, common::MapStr{{"host.name", Value("abc")}}, false), std::nullopt);
  // An earlier "timeseries" is replaced whole.
  EXPECT_EQ(Instance(p, common::MapStr{{"host.name", Value("abc")}, {"timeseries", Value(base::ValueMap{{"x", Value(1)}})}}),
            7613941537923325859ULL);
}

TEST(TimeSeries, DimensionRules) {
  auto p = FromYAML(R"(
- key: base
  fields:
    - {name: host.name, type: keyword}
    - {name: host.ip, type: keyword, dimension: false}
    - {name: labels.*, type: object, object_type: keyword}
    - {name: metrics, type: object}
    - name: group
      fields:
        - {name: id, type: long, dimension: true}
    - {name: dup, type: keyword}
    - {name: dup, type: long}
    - {name: over, type: keyword}
    - {name: over, type: long, overwrite: true}
)");
  const auto base = Instance(p, common::MapStr{{"host.name", Value("h")}});
  // Adds one key to the baseline event: an unchanged instance means that the key is no dimension,
  // a changed one that it is.
  auto with = [&](const char* key, Value v) {
    common::MapStr m{{"host.name", Value("h")}};
    m.Map().emplace(key, std::move(v));
    return Instance(p, std::move(m));
  };
  EXPECT_EQ(with("host.ip", Value("1.2.3.4")), base);
  EXPECT_NE(with("labels.env", Value("prod")), base);
  // labelsx lacks the dot that ends the prefix "labels."; metrics below has no object_type, so its
  // prefix is stored as off.
  EXPECT_EQ(with("labelsx", Value("prod")), base);
  EXPECT_EQ(with("metrics.cpu", Value(1)), base);
  EXPECT_NE(with("group.id", Value(7)), base);
  EXPECT_NE(with("dup", Value(1)), base);   // the first definition decides
  EXPECT_EQ(with("over", Value(1)), base);  // unless a later one overwrites
}

TEST(TimeSeries, HashOfKinds) {
  // Entry order never matters; values and kinds do.
  auto a = Hash(Value(base::ValueMap{{"x", Value(1)}, {"y", Value::List({Value(true), Value()})}}));
  ASSERT_TRUE(a);
  EXPECT_NE(*Hash(Value(1.0)), *Hash(Value(1)));
  EXPECT_EQ(*Hash(Value(std::int64_t{1})), *Hash(Value(std::uint64_t{1})));  // same little-endian bytes
  EXPECT_NE(*Hash(Value::List({Value(1), Value(2)})), *Hash(Value::List({Value(2), Value(1)})));
  EXPECT_EQ(*Hash(Value::List({})), 0u);
  EXPECT_EQ(*Hash(Value::Map()), 0u);
  EXPECT_EQ(*Hash(Value()), *Hash(Value(0)));
  EXPECT_EQ(*Hash(Value(base::Timestamp{5, 0})), *Hash(Value(base::Timestamp{5, 0})));
  EXPECT_NE(*Hash(Value(base::Timestamp{5, 0})), *Hash(Value(base::Timestamp{6, 0})));
  // Opaque names its type but supplies no text form, so Hash has nothing to hash and reports the
  // name.
  struct Opaque final : base::Object {
    std::string TypeName() const override { return "func()"; }
  };
  auto bad = Hash(Value(std::shared_ptr<const base::Object>(std::make_shared<Opaque>())));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown kind to hash: func()");
}

TEST(TimeSeries, WarnsThatItIsExperimental) {
  // The capture stands before the constructor call because the warning is logged during
  // construction.
  logp::Capture logs;
  NewTimeSeriesProcessor({});
  EXPECT_THAT(logs.Messages(), ::testing::Contains("EXPERIMENTAL: timeseries.instance field is experimental"));
}

}  // namespace
}  // namespace keelson::processors::timeseries
