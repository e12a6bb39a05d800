/*
 * Checks which records pass the threshold, how they read and which files they land in. In-memory
 * sinks stand for the standard streams where the text is compared. The file tests add a directory
 * per test, a fixed time zone and a clock under their control, so that names and contents can be
 * matched exactly.
 */
#include "tvcsdk/util/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace tvcsdk::util::log {
namespace {

TEST(LogTest, TheDefaultLoggerWritesNothing) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kFatal, Level::kPanic}) {
    EXPECT_FALSE(Default().Enabled(l));
  }
  // Fatal only logs; with no output it returns at once.
  testing::internal::CaptureStderr();
  // Both streams are captured because Enabled alone would not show that the free functions stay
  // silent.
  testing::internal::CaptureStdout();
  Fatalf("request should not be null for sign");
  Errorf("%d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogTest, RecordsCarryLevelTimePlaceAndMessage) {
  std::string out, err;
  base::StringSink o(out), e(err);
  // Only STDERR is set, so the sink for standard output must stay empty although it is supplied.
  Logger logger(STDERR, Level::kInfo, &o, &e);
  logger.Logf(Level::kDebug, "below the threshold");
  logger.Logf(Level::kWarn, "retry for %s(%d)", "bad request", 400);
  // Log takes the place as an explicit argument, since a defaulted one could not be filled in
  // ahead of the value pack. The values 1 and true are turned into text and joined by blanks.
  logger.Log(Level::kError, std::source_location::current(), "a", 1, true);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "\\[WARN\\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                       "log_test\\.cc:[0-9]+:TestBody: retry for bad request\\(400\\)\n"
                       "\\[ERROR\\] [^\n]* log_test\\.cc:[0-9]+:TestBody: a 1 true\n"));
}


// The sizes sit at the edges of the units: one byte below 2^20 is still "1023kB" because the
// remainder is dropped, and 2^40 is the first value without a unit.
TEST(LogTest, SizeTextsAndFileNames) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1kB"},
      {(1 << 20) - 1, "1023kB"},
      {1 << 20, "1MB"},
      {DEFAULT_ROTATE_SIZE, "1GB"},
      {(std::int64_t{1} << 40) - 1, "1023GB"},
      {std::int64_t{1} << 40, "SUPER-LARGE"},
  };
  for (const auto& c : sizes) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;

  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  EXPECT_EQ(LogFileName(ROTATE_NONE, t, 0, 0), "default.log");
  EXPECT_EQ(LogFileName(ROTATE_DAY, t, 0, 0), "2024-01-02.log");
  EXPECT_EQ(LogFileName(ROTATE_HOUR, t, 0, 0), "2024-01-02_03.log");
  EXPECT_EQ(LogFileName(ROTATE_MINUTE, t, 0, 0), "2024-01-02_03-04.log");
  EXPECT_EQ(LogFileName(ROTATE_SIZE, t, DEFAULT_ROTATE_SIZE, 0), "rotating-1GB.0.log");
  // The index is written without padding, and the size in the name is the limit, not the file's
  // present length.
  EXPECT_EQ(LogFileName(ROTATE_SIZE, t, 10, 12), "rotating-10B.12.log");
}

// Gives each test an empty directory, named by process id and test name so that parallel runs do
// not share files, and puts the time zone back afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sdklog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would add files to the comparison.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // File names are local times: fix the zone.
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may not survive the setenv below. An
    // unset TZ is kept apart from an empty one, so TearDown can unset it again.
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Every file of the directory with its content.
  std::map<std::string, std::string> Files() const {
    // The map sorts by name, which makes the comparison independent of the order in which the
    // directory is listed.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(e.path());
      // Stream buffer iterators copy the bytes as they are; line ends and blanks are kept.
      out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<std::string> savedTZ_;
  // 2024-01-02T03:04:05Z.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1704164645);
};

// Each case writes "a", moves the clock by step and writes "b". The start is 03:04:05, so 55
// seconds reach exactly 03:05:00, the first second of the next minute, while one hour stays within
// the same day. The value 9 is above ROTATE_SIZE and gets the hourly name, so both records share a
// file.
TEST_F(LogFileTest, FilesFollowTheRotationStrategy) {
  using namespace std::chrono_literals;
  struct Case {
    std::uint8_t rotate;
    std::chrono::seconds step;  // between the two records
    std::map<std::string, std::string> want;
  } cases[] = {
      {ROTATE_NONE, 24h, {{"default.log", "a\nb\n"}}},
      {ROTATE_DAY, 1h, {{"2024-01-02.log", "a\nb\n"}}},
      {ROTATE_DAY, 24h, {{"2024-01-02.log", "a\n"}, {"2024-01-03.log", "b\n"}}},
      {ROTATE_HOUR, 1h, {{"2024-01-02_03.log", "a\n"}, {"2024-01-02_04.log", "b\n"}}},
      {ROTATE_MINUTE, 55s, {{"2024-01-02_03-04.log", "a\n"}, {"2024-01-02_03-05.log", "b\n"}}},
      {9, 1min, {{"2024-01-02_03.log", "a\nb\n"}}},
  };
  for (const auto& c : cases) {
    // Several cases produce the same file names, and files are appended to, so each case needs an
    // empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Logger logger;
    auto now = now_;
    // The clock captures now by reference; adding step below is enough to move it.
    logger.SetClock([&] { return now; });
    logger.SetHandler(FILE);
    logger.SetLogDir(dir_.string());
    logger.SetLogFormat({"msg"});
    logger.SetRotateType(c.rotate);
    logger.Logf(Level::kInfo, "a");
    now += c.step;
    logger.Logf(Level::kInfo, "b");
    EXPECT_EQ(Files(), c.want) << int(c.rotate);
  }
}

TEST_F(LogFileTest, SizeRotationNumbersFullFilesAndKeepsOldOnes) {
  // A file of an earlier run: full for the next record, so kept as it is.
  { std::ofstream(dir_ / "rotating-10B.0.log") << "earlier\n"; }
  std::string out;
  base::StringSink o(out);
  // Built with NONE first because FILE | STDOUT is an int, which does not convert to Handler;
  // SetHandler takes the combined flags.
  Logger withSink(NONE, Level::kDebug, &o, nullptr);
  withSink.SetHandler(FILE | STDOUT);
  withSink.SetClock([&] { return now_; });
  withSink.SetLogDir(dir_.string());
  withSink.SetLogFormat({"msg"});
  withSink.SetRotateType(ROTATE_SIZE);
  // With 10 bytes per file, "earlier\n" holds 8 and "abcd\n" needs 5, so writing starts at file 1.
  // Two 5-byte records fill a file exactly; "q\n" then opens file 3. The last record has 31 bytes,
  // fits no file and gets number 4 to itself.
  withSink.SetRotateSize(10);
  for (const char* m : {"abcd", "efgh", "ijkl", "mnop", "q", "this one is longer than a file"}) {
    withSink.Logf(Level::kInfo, "%s", m);
  }
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"rotating-10B.0.log", "earlier\n"},
                         {"rotating-10B.1.log", "abcd\nefgh\n"},
                         {"rotating-10B.2.log", "ijkl\nmnop\n"},
                         {"rotating-10B.3.log", "q\n"},
                         {"rotating-10B.4.log", "this one is longer than a file\n"},
                     }));
  // Standard output receives each record once, whatever file it went to.
  EXPECT_EQ(out, "abcd\nefgh\nijkl\nmnop\nq\nthis one is longer than a file\n");

  // A size of 0 is the default one; a record goes to the first file with
  // room, appended.
  withSink.SetRotateSize(0);
  withSink.Logf(Level::kInfo, "r");
  withSink.Logf(Level::kInfo, "s");
  EXPECT_EQ(Files()["rotating-1GB.0.log"], "r\ns\n");
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedSendsTheRecordToStandardError) {
  std::string err;
  base::StringSink e(err);
  // FILE is the only flag, so text in err can come only through the fallback.
  Logger logger(FILE, Level::kWarn, nullptr, &e);
  logger.SetClock([&] { return now_; });
  // The directory is never created, which makes opening the log file fail.
  logger.SetLogDir((dir_ / "missing").string());
  logger.SetRotateType(ROTATE_NONE);
  logger.Logf(Level::kInfo, "below the threshold");
  logger.Logf(Level::kError, "lost file");
  EXPECT_THAT(err, ::testing::MatchesRegex("\\[ERROR\\] 2024-01-02 03:04:05\\.000000 log_test\\.cc:[0-9]+:TestBody: "
                                           "lost file\n"));
  // A link in the file's place is not followed.
  std::filesystem::create_symlink(dir_ / "elsewhere.log", dir_ / "default.log");
  logger.SetLogDir(dir_.string());
  // "time" is the form without microseconds, and "unknown" must leave no trace in the record.
  logger.SetLogFormat({"level", "time", "msg", "unknown"});
  logger.Logf(Level::kWarn, "not through the link");
  // The link's target does not exist; had the link been followed, opening with O_CREAT would have
  // created it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.log"));
  EXPECT_THAT(err, ::testing::EndsWith("[WARN] 2024-01-02 03:04:05 not through the link\n"));
}

}  // namespace
}  // namespace tvcsdk::util::log
