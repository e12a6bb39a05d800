/*
 * Checks the whole log line written by Beta and the end of the one from Experimental, by
 * configuring the logger with a frozen clock and a sink that keeps its lines in memory.
 */
#include "keelson/common/cfgwarn/cfgwarn.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::common::cfgwarn {
namespace {

class CaptureSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  base::Status Sync() override { return {}; }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(CfgwarnTest, WarningsCarryThePrefixTheLoggerNameAndTheCaller) {
  auto sink = std::make_shared<CaptureSink>();
  logp::Config cfg;
  cfg.ToStderr = true;
  logp::Options opts;
  opts.clock = [] { return base::Timestamp{0, 0}; };
  opts.stderr_sink = sink;
  ASSERT_TRUE(logp::Configure(cfg, opts));
  // The Beta call must stay directly below: the expected entry contains the caller's line number,
  // computed here as the current line plus one.
  const int line = __LINE__ + 1;
  Beta("The %s input is beta", "redis");
  Experimental("setting %v", 3);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "1970-01-01T00:00:00.000Z\tWARN\t[cfgwarn]\tcfgwarn/cfgwarn_test.cc:" +
                                std::to_string(line) + "\tBETA: The redis input is beta\n");
  EXPECT_THAT(sink->lines[1], ::testing::EndsWith("\tEXPERIMENTAL: setting 3\n"));
}

}  // namespace
}  // namespace keelson::common::cfgwarn
