/*
 * Checks the snapshot arithmetic on hand-made snapshots, then the whole reporter against a private
 * registry and captured log lines. The reporter tests replace real time with a manual ticker,
 * whose Tick returns only after the reporter's thread has logged, so nothing depends on sleeping.
 * Stop joins that thread, which makes the captured lines complete before they are compared.
 */
#include "keelson/monitoring/report/log/log.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/drift/info.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/vars.h"

namespace keelson::monitoring::report::log {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DeltaSnapshot, CountersGaugesTextsAndLists) {
  FlatSnapshot prev;
  prev.Ints = {{"c.moved", 10}, {"c.same", 3}, {"marram.harvester.running", 0}};
  prev.Bools = {{"b.same", true}, {"b.flip", true}};
  prev.Strings = {{"s.same", "x"}, {"drift.info.ephemeral_id", "e"}};
  prev.Floats = {{"f.same", 1.5}, {"f.nan", NAN}};
  FlatSnapshot cur = prev;
  cur.Ints["c.moved"] = 15;
  cur.Ints["c.new"] = 7;
  cur.Bools["b.flip"] = false;
  cur.StringSlices = {{"l", {"a"}}};
  cur.Uints = {{"u.big", (1ULL << 63) + 5}};

  const FlatSnapshot d = MakeDeltaSnapshot(prev, cur);
  // c.same is gone because it did not move, c.new counts from 0, and the gauge stays although it
  // is 0 both times.
  EXPECT_EQ(d.Ints, (decltype(d.Ints){{"c.moved", 5}, {"c.new", 7}, {"marram.harvester.running", 0}}));
  EXPECT_EQ(d.Bools, (decltype(d.Bools){{"b.flip", false}}));
  EXPECT_EQ(d.Strings, (decltype(d.Strings){{"drift.info.ephemeral_id", "e"}}));
  // Above the signed range and without an earlier value, so it arrives whole and unsigned.
  EXPECT_EQ(d.Uints, (decltype(d.Uints){{"u.big", (1ULL << 63) + 5}}));
  // Looked up by key, since NaN is unequal to itself and a comparison of the maps would fail.
  ASSERT_EQ(d.Floats.size(), 1u);
  EXPECT_TRUE(d.Floats.contains("f.nan"));
  EXPECT_TRUE(d.StringSlices.empty());

  // Against nothing: every non-zero number, every bool and text, the gauges.
  const FlatSnapshot total = MakeDeltaSnapshot(FlatSnapshot{}, cur);
  // c.moved 15, c.new 7 and c.same 3, plus the gauge at 0.
  EXPECT_EQ(total.Ints.size(), 4u);
  EXPECT_EQ(total.Bools.size(), 2u);
  EXPECT_EQ(total.Strings.size(), 2u);
}

TEST(DeltaSnapshot, NestedFields) {
  FlatSnapshot s;
  s.Ints = {{"drift.cpu.total.ticks", 4}, {"a.b", 1}};
  s.Strings = {{"a.c", "x"}};
  EXPECT_EQ(ToKeyValuePairs(s).String(), R"({"a":{"b":1,"c":"x"},"drift":{"cpu":{"total":{"ticks":4}}}})");
}

class ReporterTest : public ::testing::Test {
 protected:
  // The reporter owns the ticker and the fixture keeps only a plain pointer, so ticker_ may be
  // used only while that reporter lives. The factory runs inside the reporter's constructor, so
  // the pointer is set once Make returns.
  Options Opts() {
    Options o;
    o.registry = reg_.get();
    o.new_ticker = [this](std::chrono::nanoseconds) {
      auto t = std::make_unique<ManualTicker>();
      ticker_ = t.get();
      return t;
    };
    return o;
  }
  base::Result<std::unique_ptr<Reporter>> Make(std::string_view yaml) {
    auto cfg = common::NewConfigFrom(std::string(yaml));
    if (!cfg) return base::Unexpected(cfg.error());
    return MakeReporter(drift::Info{}, *cfg, Opts());
  }

  // A fixture member, so it outlives the reporters local to each test, whose threads read it until
  // they are stopped.
  std::shared_ptr<Registry> reg_ = NewRegistry();
  ManualTicker* ticker_ = nullptr;
};

TEST_F(ReporterTest, LogsChangesEveryTickAndTotalsAtStop) {
  // Set up before the reporter, whose thread logs its first line as soon as it runs.
  logp::Capture logs;
  auto counter = NewInt(reg_.get(), "out.events");
  auto rep = Make("period: 1s\n");
  ASSERT_TRUE(rep) << rep.error().Text();

  ticker_->Tick();  // first sight of the counter at 0: nothing moved
  counter->Add(3);
  ticker_->Tick();
  // The counter is still at 3, so the difference is 0 and the quiet message is expected.
  ticker_->Tick();
  (*rep)->Stop();

  EXPECT_THAT(logs.Messages(), ElementsAre("Starting metrics logging every 1s", "No non-zero metrics in the last 1s",
                                           "Non-zero metrics in the last 1s", "No non-zero metrics in the last 1s",
                                           "Total non-zero metrics", HasSubstr("Uptime: "),
                                           "Stopping metrics logging."));
  const auto lines = logs.Lines();
  EXPECT_THAT(lines[2], HasSubstr(R"({"monitoring": {"metrics": {"out": {"events": 3}}}})"));
  EXPECT_THAT(lines[4], HasSubstr(R"({"out": {"events": 3}})"));
}

TEST_F(ReporterTest, GaugeLogsEveryTick) {
  logp::Capture logs;
  NewInt(reg_.get(), "marram.harvester.running");
  auto rep = Make("period: 2s\n");
  ASSERT_TRUE(rep);
  ticker_->Tick();
  ticker_->Tick();
  (*rep)->Stop();
  // The gauge is never raised from 0, yet its presence alone keeps each snapshot from being empty.
  EXPECT_THAT(logs.Messages(), Not(Contains(HasSubstr("No non-zero"))));
  EXPECT_THAT(logs.Lines(), Contains(AllOf(HasSubstr("Non-zero metrics in the last 2s"),
                                           HasSubstr(R"({"marram": {"harvester": {"running": 0}}})"))));
}

TEST_F(ReporterTest, SettingsDefaultsAndErrors) {
  logp::Capture logs;
  auto none = MakeReporter(drift::Info{}, common::Config(), Opts());
  ASSERT_TRUE(none);
  (*none)->Stop();
  EXPECT_THAT(logs.Messages(), Contains("Starting metrics logging every 37s"));

  auto zero = Make("period: 0s\n");
  ASSERT_TRUE(zero) << "a zero period must not fail the start-up";
  (*zero)->Stop();
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("must be positive")));

  // Text that is no duration fails while the section is unpacked, before any ticker or thread
  // exists, whereas a zero period is replaced by the default.
  auto bad = Make("period: soon\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("period"));
}

}  // namespace
}  // namespace keelson::monitoring::report::log
