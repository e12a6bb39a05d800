#include "keelson/processors/timeseries/timeseries.h"

#include <gtest/gtest.h>

namespace keelson::processors::timeseries {
namespace {

TEST(TimeSeries, InstanceHashesOnlyDimensions) {
  auto fields = mapping::LoadFields(R"(
- key: system
  fields:
    - name: host
      type: keyword
    - name: cpu
      type: float
    - name: labels
      type: object
)");
  ASSERT_TRUE(fields) << fields.error().Text();
  auto p = NewTimeSeriesProcessor(*fields);
  EXPECT_EQ(p->String(), "timeseries");

  auto instance = [&](common::MapStr m, bool series) -> base::Value {
    drift::Event e;
    e.fields = std::move(m);
    e.time_series = series;
    p->Run(&e);
    auto v = e.fields.GetValue("timeseries.instance");
    return v ? *v : base::Value();
  };
  const base::Value a = instance({{"host", base::Value("h1")}, {"cpu", base::Value(0.5)}}, true);
  ASSERT_FALSE(a.IsNull());
  // Metrics do not change the instance; dimensions and labels do.
  EXPECT_EQ(a, instance({{"host", base::Value("h1")}, {"cpu", base::Value(0.9)}}, true));
  EXPECT_NE(a, instance({{"host", base::Value("h2")}, {"cpu", base::Value(0.5)}}, true));
  EXPECT_NE(a, instance({{"host", base::Value("h1")}, {"labels", common::MapStr{{"x", base::Value("1")}}.AsValue()}},
                        true));
  // Events outside a time series are left alone.
  EXPECT_TRUE(instance({{"host", base::Value("h1")}}, false).IsNull());
}

}  // namespace
}  // namespace keelson::processors::timeseries
