#include "tvcsdk/util/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tvcsdk::util::log {
namespace {

TEST(LogTest, TheDefaultLoggerWritesNothing) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kFatal, Level::kPanic}) {
    EXPECT_FALSE(Default().Enabled(l));
  }
  // Fatal only logs; with no output it returns at once.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Fatalf("request should not be null for sign");
  Errorf("%d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogTest, RecordsCarryLevelTimePlaceAndMessage) {
  std::string out, err;
  base::StringSink o(out), e(err);
  Logger logger(STDERR, Level::kInfo, &o, &e);
  logger.Logf(Level::kDebug, "below the threshold");
  logger.Logf(Level::kWarn, "retry for %s(%d)", "bad request", 400);
  logger.Log(Level::kError, std::source_location::current(), "a", 1, true);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "\\[WARN\\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                       "log_test\\.cc:[0-9]+:TestBody: retry for bad request\\(400\\)\n"
                       "\\[ERROR\\] [^\n]* log_test\\.cc:[0-9]+:TestBody: a 1 true\n"));
}

}  // namespace
}  // namespace tvcsdk::util::log
