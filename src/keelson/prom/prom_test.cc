/*
 * Checks the metrics, the registry and the text format through their public functions, and then
 * hands the text to outside parsers. Several tests write to the process registry, whose children
 * are never removed, so they use task ids that keep their samples apart. The tests of exact text
 * and of concurrency build a local Registry instead. The reader tests write the exposition to a
 * temporary file and run Python or promtool on it, skipping when the tool is absent.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/prom/metrics.h"

namespace keelson::prom {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The labels must match in the vector's own order, values included. The result points into
// families, so the gathered vector has to outlive it.
const Metric* Find(const std::vector<MetricFamily>& families, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& labels) {
  for (const auto& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      if (m.labels == labels) return &m;
    }
  }
  return nullptr;
}

// Exact comparison of doubles works here because the tests pass the same literals the bounds were
// made from. A missing bound is recorded as a failure without ending the test, and 0 is returned.
std::uint64_t BucketCount(const Metric& m, double le) {
  for (const auto& b : m.buckets) {
    if (b.upper_bound == le) return b.cumulative_count;
  }
  ADD_FAILURE() << "no bucket " << le;
  return 0;
}

TEST(Skerry, ExternalAPIDurationBucketsAndStatus) {
  // Fixed time points replace the default clock reading, so the durations are exact and nothing
  // has to sleep.
  const auto st = std::chrono::steady_clock::time_point{} + 1h;
  ReportExternalAPIDuration(st, "t-dur", "client_worker", "Publish", std::nullopt, st + 30ms);
  ReportExternalAPIDuration(st, "t-dur", "client_worker", "Publish", base::Error("refused"), st + 30ms);
  ReportExternalAPIDuration(st, "t-dur", "kro_router", "pushLogRecords", std::nullopt, st + 12s + 500ms);

  const auto families = DefaultRegistry().Gather();
  const auto* ok = Find(families, "skerry_external_api_duration_seconds",
                        {{"task_id", "t-dur"}, {"service", "client_worker"}, {"func", "Publish"}, {"status", "200"}});
  ASSERT_NE(ok, nullptr);
  // 30 ms is above 0.025 and not above 0.05, so the cumulative counts step from 0 to 1 between
  // these two bounds and stay at 1 up to 10.
  EXPECT_EQ(BucketCount(*ok, 0.025), 0u);
  EXPECT_EQ(BucketCount(*ok, 0.05), 1u);
  EXPECT_EQ(BucketCount(*ok, 10), 1u);
  EXPECT_EQ(ok->count, 1u);
  EXPECT_DOUBLE_EQ(ok->sum, 0.03);
  const auto* failed = Find(families, "skerry_external_api_duration_seconds",
                            {{"task_id", "t-dur"}, {"service", "client_worker"}, {"func", "Publish"}, {"status", "500"}});
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->count, 1u);

  // Above the last bound: only +Inf, the sum and the count see it.
  const auto* slow = Find(families, "skerry_external_api_duration_seconds",
                          {{"task_id", "t-dur"}, {"service", "kro_router"}, {"func", "pushLogRecords"}, {"status", "200"}});
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(BucketCount(*slow, 10), 0u);
  EXPECT_EQ(slow->count, 1u);
  EXPECT_DOUBLE_EQ(slow->sum, 12.5);
}

TEST(Skerry, HarvesterGaugeGoesUpAndDown) {
  auto& running = HarvesterStatGauge().WithLabelValues({"t-harv", "running"});
  running.Inc();
  running.Inc();
  // With takes a map, which sorts name before task_id; it must still reach the child created above
  // with the values in label order.
  EXPECT_EQ(HarvesterStatGauge().With({{"task_id", "t-harv"}, {"name", "running"}}).Value(), 2);
  running.Dec();
  running.Dec();
  const auto families = DefaultRegistry().Gather();
  const auto* m = Find(families, "skerry_harvester_stat", {{"task_id", "t-harv"}, {"name", "running"}});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->value, 0);
}

TEST(Skerry, NamesHelpTextsAndLabelOrder) {
  // A family without children is left out of Gather, so each of the five needs a child before the
  // sizes are compared.
  KroRouterRequestBatchGauge().WithLabelValues({"t-names"}).Set(3);
  KroRouterRequestBatchSizeGauge().WithLabelValues({"t-names"}).Set(100);
  MemQueueCurrentSizeGauge().WithLabelValues({"t-names"}).Set(7);
  HarvesterStatGauge().WithLabelValues({"t-names", "running"}).Set(1);
  ExternalAPIDurationSeconds().WithLabelValues({"t-names", "s", "f", "200"}).Observe(0.001);
  struct Want {
    const char* name;
    const char* help;
    MetricType type;
    std::vector<std::string> labels;
  };
  const std::vector<Want> want = {
      {"skerry_external_api_duration_seconds", "external api duration", MetricType::Histogram,
       {"task_id", "service", "func", "status"}},
      {"skerry_harvester_stat", "harvester stat info", MetricType::Gauge, {"task_id", "name"}},
      {"skerry_kro_router_request_batch", "kro router request batch", MetricType::Gauge, {"task_id"}},
      {"skerry_kro_router_request_batch_size", "kro router request batch size", MetricType::Gauge, {"task_id"}},
      {"skerry_mem_queue_current_size", "mem queue current size", MetricType::Gauge, {"task_id"}},
  };
  const auto families = DefaultRegistry().Gather();
  // A fatal check, because the loop below indexes families by the positions of want.
  ASSERT_EQ(families.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(families[i].name, want[i].name);
    EXPECT_EQ(families[i].help, want[i].help);
    EXPECT_EQ(families[i].type, want[i].type);
    std::vector<std::string> labels;
    for (const auto& [n, v] : families[i].metrics.front().labels) labels.push_back(n);
    EXPECT_EQ(labels, want[i].labels) << want[i].name;
  }
  std::vector<double> bounds;
  for (const auto& b : families[0].metrics.front().buckets) bounds.push_back(b.upper_bound);
  EXPECT_THAT(bounds, ElementsAre(0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10));
}

TEST(Client, WrongLabelSetsAreProgrammingErrors) {
  auto& h = ExternalAPIDurationSeconds();
  EXPECT_THROW(h.WithLabelValues({"only", "three", "values"}), base::ProgrammingError);
  // The number of labels is right here, but code stands where status is required, so the names are
  // compared as well.
  EXPECT_THROW(h.With({{"task_id", "a"}, {"service", "b"}, {"func", "c"}, {"code", "d"}}), base::ProgrammingError);
  // The GetMetric form returns an error for the kind of mistake that With throws on.
  EXPECT_FALSE(HarvesterStatGauge().GetMetricWith({{"task_id", "a"}}));
  // The constructors validate too: a hyphen in a metric name, le as a histogram label, a label
  // starting with two underscores, and bucket bounds that do not rise are refused.
  EXPECT_THROW(GaugeVec(Opts{.Name = "bad-name", .Help = "h"}, {}), base::ProgrammingError);
  EXPECT_THROW(HistogramVec(HistogramOpts{{.Name = "h", .Help = "h"}}, {"le"}), base::ProgrammingError);
  EXPECT_THROW(GaugeVec(Opts{.Name = "g", .Help = "h"}, {"__reserved"}), base::ProgrammingError);
  HistogramOpts unordered{{.Name = "h", .Help = "h"}};
  unordered.Buckets = {1, 0.5};
  EXPECT_THROW(HistogramVec(unordered, {}), base::ProgrammingError);
}

TEST(Client, RegistrationConflicts) {
  Registry r;
  auto h = std::make_shared<HistogramVec>(HistogramOpts{{.Name = "x", .Help = "h"}}, std::vector<std::string>{});
  ASSERT_TRUE(r.Register(h));
  EXPECT_FALSE(r.Register(std::make_shared<GaugeVec>(Opts{.Name = "x", .Help = "h"}, std::vector<std::string>{})));
  // A histogram x also exposes x_count, so a gauge of that name clashes even though no collector
  // was registered under it.
  auto clash = r.Register(std::make_shared<GaugeVec>(Opts{.Name = "x_count", .Help = "h"}, std::vector<std::string>{}));
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Text(), HasSubstr("x_count"));
  EXPECT_THROW(DefaultRegistry().MustRegister(std::make_shared<GaugeVec>(
                   Opts{.Namespace = "skerry", .Name = "harvester_stat", .Help = "again"}, std::vector<std::string>{})),
               base::ProgrammingError);
}

TEST(Exposition, TextForm) {
  Registry r;
  auto g = std::make_shared<GaugeVec>(Opts{.Namespace = "ns", .Name = "g", .Help = "a \\ help\nline"},
                                      std::vector<std::string>{"b", "a"});
  auto h = std::make_shared<HistogramVec>(HistogramOpts{{.Name = "h", .Help = "hist"}, {0.5, 1}},
                                          std::vector<std::string>{});
  auto empty = std::make_shared<GaugeVec>(Opts{.Name = "unused", .Help = "u"}, std::vector<std::string>{"x"});
  r.MustRegister(g);
  r.MustRegister(h);
  r.MustRegister(empty);
  // Created first but printed second: metrics are ordered by label value, and "bad" sorts before
  // "q". Likewise family h precedes ns_g although g was registered first.
  g->WithLabelValues({"q\"\\\nx", "1"}).Set(1e6);
  g->WithLabelValues({"bad\xff", "0"}).Set(-std::numeric_limits<double>::infinity());
  // A value equal to a bound belongs to that bucket, so le="0.5" counts it. The 3 exceeds both
  // bounds and shows up only in +Inf, in the sum of 3.5 and in the count of 2.
  h->WithLabelValues({}).Observe(0.5);
  h->WithLabelValues({}).Observe(3);
  EXPECT_EQ(WriteText(r.Gather()),
            "# HELP h hist\n"
            "# TYPE h histogram\n"
            "h_bucket{le=\"0.5\"} 1\n"
            "h_bucket{le=\"1\"} 1\n"
            "h_bucket{le=\"+Inf\"} 2\n"
            "h_sum 3.5\n"
            "h_count 2\n"
            "# HELP ns_g a \\\\ help\\nline\n"
            "# TYPE ns_g gauge\n"
            "ns_g{b=\"bad\xef\xbf\xbd\",a=\"0\"} -Inf\n"
            "ns_g{b=\"q\\\"\\\\\\nx\",a=\"1\"} 1e+06\n");
}

TEST(Exposition, ConcurrentObservationsStayConsistent) {
  Registry r;
  auto h = std::make_shared<HistogramVec>(HistogramOpts{{.Name = "c", .Help = "c"}}, std::vector<std::string>{"t"});
  r.MustRegister(h);
  {
    // Leaving the inner block joins the jthreads, so the final Gather runs after the last
    // observation.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // t is copied into the lambda because the loop variable moves on while the threads run.
        // The observed values go from 0 to 0.049.
        for (int i = 0; i < 2000; ++i) h->WithLabelValues({t % 2 ? "odd" : "even"}).Observe(0.001 * (i % 50));
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        for (const auto& f : r.Gather()) {
          for (const auto& m : f.metrics) {
            // The observed values all fall within the finite bounds, so a count read too early
            // would be smaller than the last bucket and fail here.
            ASSERT_LE(m.buckets.back().cumulative_count, m.count);
          }
        }
      }
    });
  }
  const auto families = r.Gather();
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metrics.size(), 2u);
  // Two threads with 2000 observations apiece share a child: 2 * 2000 = 4000.
  for (const auto& m : families[0].metrics) EXPECT_EQ(m.count, 4000u);
}

// Readers of the format that other programs use: the Python client's parser
// and promtool's checker.
class ExternalReaders : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, adding to the same process-wide children. The label
  // values contain a quote, a backslash and a newline, so the readers meet the escapes.
  void SetUp() override {
    ReportExternalAPIDuration(std::chrono::steady_clock::time_point{}, "task\"a\\b", "client_worker", "Publish",
                              std::nullopt, std::chrono::steady_clock::time_point{} + 30ms);
    HarvesterStatGauge().WithLabelValues({"line\nbreak", "running"}).Set(2);
    KroRouterRequestBatchGauge().WithLabelValues({"t-ext"}).Set(1);
    KroRouterRequestBatchSizeGauge().WithLabelValues({"t-ext"}).Set(1);
    MemQueueCurrentSizeGauge().WithLabelValues({"t-ext"}).Set(1);
    path_ = std::filesystem::temp_directory_path() / ("skerry_prom_" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(path_) << DefaultText();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Appends stdout and stderr of the command to out. The result is the status from pclose, 0 for
  // exit code 0, or -1 when popen fails; callers compare it with 0.
  static int Run(const std::string& cmd, std::string& out) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return ::pclose(p);
  }

  std::filesystem::path path_;
};

TEST_F(ExternalReaders, PythonClientParsesTheExposition) {
  std::string probe;
  if (Run("/usr/bin/python3 -c 'import prometheus_client'", probe) != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  // A raw literal, so backslash sequences such as 'task"a\\b' reach Python as written and are
  // decoded there. The script prints ok only after its assertions have passed.
  const std::string script = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
fams = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
h = fams["skerry_external_api_duration_seconds"]
assert h.type == "histogram" and h.documentation == "external api duration", (h.type, h.documentation)
mine = [s for s in h.samples if s.labels.get("task_id") == 'task"a\\b']
buckets = {float(s.labels["le"]): s.value for s in mine if s.name.endswith("_bucket")}
assert buckets[0.025] == 0 and buckets[0.05] == 1 and buckets[float("inf")] == 1, buckets
assert sorted(buckets) == [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, float("inf")], sorted(buckets)
assert all(s.labels["status"] == "200" for s in mine)
assert [s.value for s in mine if s.name.endswith("_count")] == [1]
assert abs([s.value for s in mine if s.name.endswith("_sum")][0] - 0.03) < 1e-12
g = fams["skerry_harvester_stat"]
assert g.documentation == "harvester stat info"
assert [s.value for s in g.samples if s.labels == {"task_id": "line\nbreak", "name": "running"}] == [2]
for n in ["skerry_kro_router_request_batch", "skerry_kro_router_request_batch_size", "skerry_mem_queue_current_size"]:
    assert fams[n].type == "gauge", n
print("ok")
)PY";
  const auto script_path = path_.string() + ".py";
  std::ofstream(script_path) << script;
  std::string out;
  const int rc = Run("/usr/bin/python3 " + script_path + " " + path_.string(), out);
  // TearDown removes only path_, so the script is removed here, before the checks.
  std::filesystem::remove(script_path);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("ok"));
}

TEST_F(ExternalReaders, PromtoolAcceptsTheExposition) {
  std::string probe;
  if (Run("command -v promtool", probe) != 0) GTEST_SKIP() << "promtool is not installed";
  std::string out;
  EXPECT_EQ(Run("promtool check metrics < " + path_.string(), out), 0) << out;
}

}  // namespace
}  // namespace keelson::prom
