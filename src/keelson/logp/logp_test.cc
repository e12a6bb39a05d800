/*
 * Tests the logging package from configuration to output. Each LogpTest case installs a state
 * through Configure, logs through loggers or package-level functions, and checks the text that
 * reaches a capturing sink, files on disk or a Unix datagram socket. A fixed clock makes
 * timestamps predictable, and caller positions are computed from __LINE__, so a logging call and
 * its marker must move together. The installed state and the log path are shared by the whole
 * process, so the fixture sets them up and puts quiet ones back around every case.
 */
#include "keelson/logp/logp.h"
#include "keelson/logp/capture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "keelson/paths/paths.h"

namespace keelson::logp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2024-03-05T07:08:09.123 at +08:00.
constexpr base::Timestamp kStamp{1709593689123000000, 8 * 3600};

// Keeps written lines in memory. The lock is there because entries may arrive from several threads
// while a test reads.
class CaptureSink final : public Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  base::Status Sync() override { return {}; }
  // Returns a copy taken under the lock, so a snapshot does not grow with later entries; a test
  // that logs more has to call this again.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LogpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep test processes running side by side apart. The directory
    // is removed first in case an earlier process with the same ID left one behind.
    dir_ = fs::temp_directory_path() / ("logp_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Log files whose configuration gives no path land here, which is why tests look for dir_ /
    // "skerry".
    paths::Paths.Logs = dir_.string();
  }
  void TearDown() override {
    // A quiet stderr state is installed before the directory goes, so the current state no longer
    // writes to files inside it.
    Config quiet;
    quiet.ToStderr = true;
    quiet.Level = CriticalLevel;
    ASSERT_TRUE(Configure(quiet, Opts()));
    paths::Paths = paths::Path{};
    fs::remove_all(dir_);
  }

  // Besides stderr output, sink_ receives the reports of failed writes, so tests of file and
  // socket output can check it for errors.
  Options Opts() {
    Options o;
    o.clock = [] { return kStamp; };
    o.stderr_sink = sink_;
    return o;
  }

  // Configures standard-error output into sink_.
  void ToSink(Config cfg) {
    // cfg is a copy, so forcing stderr here leaves the caller's configuration as it was for a
    // later call.
    cfg.ToStderr = true;
    auto st = Configure(cfg, Opts());
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The caller column holds the last directory, the file name and the line, such as
  // "logp/logp_test.cc:126".
  static std::string Caller(int line) { return "logp/logp_test.cc:" + std::to_string(line); }

  // getline strips the line feed, so expectations on file lines have none at the end. A file that
  // cannot be opened gives an empty list.
  static std::vector<std::string> ReadLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Shared, because the logging states that hold it stay alive after the fixture is gone.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  fs::path dir_;
};

TEST(LevelTest, NamesAndUnpacking) {
  struct Case {
    std::string_view text;
    std::optional<Level> want;
  };
  // Names match in any letter case, but only in full: "warn" is refused although "Warning" is
  // accepted. A nullopt marks text that must fail.
  const Case cases[] = {{"debug", DebugLevel},     {"INFO", InfoLevel},   {"Warning", WarnLevel},
                        {"error", ErrorLevel},     {"CRITICAL", CriticalLevel}, {"warn", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    Level l;
    auto st = l.Unpack(c.text);
    if (c.want) {
      ASSERT_TRUE(st) << c.text;
      EXPECT_EQ(l, *c.want);
    } else {
      ASSERT_FALSE(st) << c.text;
    }
  }
  Level l;
  // The message quotes the text after lower-casing, so "WARN" is reported as 'warn'.
  EXPECT_EQ(l.Unpack("WARN").error().Text(), "invalid level 'warn'");
  EXPECT_EQ(WarnLevel.String(), "warning");
  // A value outside the named levels still prints, with its number, and maps to the core's info
  // level.
  EXPECT_EQ(Level(9).String(), "Level(9)");
  EXPECT_EQ(CriticalLevel.ToCore(), CoreLevel::kError);
  EXPECT_EQ(Level(9).ToCore(), CoreLevel::kInfo);
  // The receiver is the threshold: at info, an error passes and a debug entry does not.
  EXPECT_TRUE(InfoLevel.Enabled(ErrorLevel));
  EXPECT_FALSE(InfoLevel.Enabled(DebugLevel));
}

TEST_F(LogpTest, ConsoleLinesHaveTimeLevelNameCallerMessageAndFields) {
  ToSink(Config{});
  const auto log = NewLogger("publisher").With("task", "t1");
  // Fields bound by With come before those of the call, so "task" precedes "events" in the output.
  log.Infow("sent", "events", 3, "ratio", 0.5);  const int l1 = __LINE__;
  // An empty name leaves out the whole name column, not just the text between the brackets.
  NewLogger("").Warnf("plain %d", 7);                   const int l2 = __LINE__;
  // Named joins the parts with a dot. Error puts a space only between two operands that are both
  // not strings, so "failed", 1, 2 becomes "failed1 2".
  log.Named("kro").Error("failed", 1, 2);               const int l3 = __LINE__;
  EXPECT_THAT(sink_->Lines(),
              ElementsAre("2024-03-05T07:08:09.123+0800\tINFO\t[publisher]\t" + Caller(l1) +
                              "\tsent\t{\"task\": \"t1\", \"events\": 3, \"ratio\": 0.5}\n",
                          "2024-03-05T07:08:09.123+0800\tWARN\t" + Caller(l2) + "\tplain 7\n",
                          "2024-03-05T07:08:09.123+0800\tERROR\t[publisher.kro]\t" + Caller(l3) +
                              "\tfailed1 2\t{\"task\": \"t1\"}\n"));
}

TEST_F(LogpTest, JSONLinesKeepTheMemberOrder) {
  Config cfg;
  cfg.JSON = true;
  ToSink(cfg);
  // The logging call must stay on the line right after this one, and the same holds for l2;
  // anything put between them shifts the expected caller.
  const int l1 = __LINE__ + 1;
  NewLogger("input").With(Namespace("file"), "path", "/var/log/a").Infow("opened", "offset", std::uint64_t{1} << 63);
  const int l2 = __LINE__ + 1;
  L().Errorf("no name");
  // Namespace opens an object that takes in all later fields, both "path" from With and "offset"
  // from the call. The offset is 2^63, one more than a signed 64-bit integer holds, so it must be
  // printed as unsigned. The entry without a name has no "logger" member.
  EXPECT_THAT(sink_->Lines(),
              ElementsAre("{\"level\":\"info\",\"timestamp\":\"2024-03-05T07:08:09.123+0800\",\"logger\":\"input\","
                          "\"caller\":\"" + Caller(l1) + "\",\"message\":\"opened\","
                          "\"file\":{\"path\":\"/var/log/a\",\"offset\":9223372036854775808}}\n",
                          "{\"level\":\"error\",\"timestamp\":\"2024-03-05T07:08:09.123+0800\",\"caller\":\"" +
                              Caller(l2) + "\",\"message\":\"no name\"}\n"));
}

TEST_F(LogpTest, JSONLinesStayJSONWhateverTheBytes) {
  Config cfg;
  cfg.JSON = true;
  ToSink(cfg);
  // A file name that is not UTF-8, with a line feed and a quote in it.
  const std::string name = "/var/log/\xe9t\xe9\n\".log";
  // The same bytes go through the logger name, the message, a field and a nested list, since each
  // must be escaped. JSON has no NaN, so that value is expected as the string "NaN".
  NewLogger("input\xff").Infow("Harvester started for file: " + name, "path", name,
                                "values", base::Value::List({name, std::nan("")}));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  const std::string line = sink_->Lines()[0];
  EXPECT_NE(line.find(R"("logger":"input\ufffd")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"Harvester started for file: /var/log/\ufffdt\ufffd\n\".log")"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("path":"/var/log/\ufffdt\ufffd\n\".log","values":["/var/log/\ufffdt\ufffd\n\".log","NaN"]})"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\xe9'), std::string::npos);
  // find gives the first line feed, so finding it at the last position proves there is no other
  // inside the entry.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(TimeFormatTest, OffsetsAndUTC) {
  // Milliseconds are cut, not rounded: 123999999 ns gives .123. A zero offset prints as Z.
  EXPECT_EQ(FormatTime({1709593689123999999, 0}), "2024-03-04T23:08:09.123Z");
  // The offset moves the clock time as well as the suffix: 23:08:09 UTC plus 5:30 is 04:38:09 on
  // the next day.
  EXPECT_EQ(FormatTime({1709593689123000000, 5 * 3600 + 1800}), "2024-03-05T04:38:09.123+0530");
  EXPECT_EQ(FormatTime({1709593689000000000, -(3 * 3600 + 1800)}), "2024-03-04T19:38:09.000-0330");

  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv pointed to. Afterwards old only
  // tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  // POSIX zone strings count hours west of Greenwich, so "IST-5:30" is five and a half hours east,
  // +0530.
  const std::string local = FormatTime(base::NowLocal());
  // A variable that was unset is unset again rather than set to empty, as the tests that follow
  // share this environment.
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_THAT(local, ::testing::EndsWith("+0530"));
}

TEST_F(LogpTest, LoggersMadeBeforeConfigureNeverWrite) {
  Config quiet;
  quiet.ToStderr = true;
  // The first state gets a sink of its own, so whatever reaches sink_ came through the second one.
  Options other;
  other.stderr_sink = std::make_shared<CaptureSink>();
  ASSERT_TRUE(Configure(quiet, other));
  const Logger early = NewLogger("early");  // from the state installed now
  ToSink(Config{});
  // early keeps pointing at the state it was made from, so this entry cannot reach sink_. L() and
  // Info below look up the current state at the call.
  early.Infof("lost");
  NewLogger("late").Infof("kept");
  L().Infof("global");
  Info("package %s", "level");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\t[late]\t"));
  EXPECT_THAT(lines[2], HasSubstr("\tpackage level\n"));

  // A default-constructed logger belongs to no state and drops even errors.
  const Logger never;  // default: no-op
  never.Errorf("x");
  EXPECT_EQ(sink_->Lines().size(), 3u);
}

TEST_F(LogpTest, DebugSelectorsMatchWholeNames) {
  Config cfg;
  cfg.Level = DebugLevel;
  // Spaces around a selector are trimmed, so " input " selects the logger "input".
  cfg.Selectors = {" input ", "registrar"};
  ToSink(cfg);
  EXPECT_TRUE(HasSelector("input"));
  EXPECT_TRUE(IsDebug("input"));
  EXPECT_FALSE(IsDebug("input.sub"));
  // Debug level with a selector list that lacks "stdlog" discards the standard log. Naming it, or
  // giving an empty list, lets it through, as the two later configurations show.
  EXPECT_TRUE(StdLogDiscarded());

  NewLogger("input").Debugf("yes");
  NewLogger("input").Named("sub").Debugf("no: not the whole name");
  NewLogger("publish").Debugf("no: not selected");
  NewLogger("publish").Infof("info always");
  Debug("registrar", "package %s", "debug");
  Debug("other", "hidden");
  MakeDebug("input")("made %d", 1);
  EXPECT_FALSE(NewLogger("publish").IsDebug());
  EXPECT_TRUE(NewLogger("input").With("a", 1).IsDebug());
  const auto lines = sink_->Lines();
  // The four are "yes", "info always", the registrar entry and "made 1". Selectors limit debug
  // entries only, so the info entry of the unselected "publish" is written.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("DEBUG\t[input]\t"));
  EXPECT_THAT(lines[1], HasSubstr("INFO\t[publish]\t"));
  EXPECT_THAT(lines[2], HasSubstr("DEBUG\t[registrar]\t"));
  EXPECT_THAT(lines[3], HasSubstr("\tmade 1\n"));

  cfg.Selectors = {"*", "stdlog"};
  ToSink(cfg);
  EXPECT_FALSE(StdLogDiscarded());
  EXPECT_TRUE(NewLogger("anything.at.all").IsDebug());

  // With no selectors at debug level every name may write debug entries, yet HasSelector stays
  // false: it reports what was listed, while IsDebug reports the effect.
  cfg.Selectors = {};
  ToSink(cfg);
  EXPECT_FALSE(StdLogDiscarded());
  EXPECT_TRUE(NewLogger("x").IsDebug());
  EXPECT_FALSE(HasSelector("x"));
}

TEST_F(LogpTest, CriticalLevelDropsWarningsAndWritesCriticalAsError) {
  Config cfg;
  cfg.Level = CriticalLevel;
  ToSink(cfg);
  Warn("dropped");
  // Kept because the critical level maps to the core's error level, so the threshold cannot tell
  // the two apart. For the same reason Critical is printed as ERROR.
  Err("kept");
  Critical("critical");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("\tERROR\t"));
  EXPECT_THAT(lines[1], HasSubstr("\tcritical\n"));
}

TEST_F(LogpTest, OutputChoiceAndFailures) {
  Config files;
  files.ToFiles = false;  // files are still the output
  files.Drift = "skerry";
  ASSERT_TRUE(Configure(files, Opts()));
  Info("to file");
  ASSERT_TRUE(Sync());
  EXPECT_THAT(ReadLines(dir_ / "skerry"), ElementsAre(HasSubstr("\tto file")));
  // The configured 0644 within the cap of 0640.
  EXPECT_EQ(fs::status(dir_ / "skerry").permissions() & fs::perms::all, static_cast<fs::perms>(0640));

  // Standard error wins when both are chosen. Drift is empty here, which alone makes an event log
  // fail to open, as the last case below shows, so success means it was not tried.
  Config both;
  both.ToStderr = true;
  both.ToEventLog = true;
  ASSERT_TRUE(Configure(both, Opts()));
  Info("to stderr");
  EXPECT_EQ(sink_->Lines().size(), 1u);

  struct Case {
    Config cfg;
    std::string text;
  };
  Config syslog;
  syslog.ToSyslog = true;
  Config interval;
  interval.Drift = "skerry";
  interval.Files.Interval = std::chrono::milliseconds(500);
  Config eventlog;
  eventlog.ToEventLog = true;
  const Case cases[] = {
      {syslog, "failed to build log output: syslog is not supported on this OS"},
      {interval, "failed to build log output: failed to create file rotator: "
                 "the minimum time interval for log rotation is 1 second"},
      {eventlog, "failed to build log output: appName cannot be empty"},
  };
  // A failed Configure must leave the installed state alone. The entry after the loop therefore
  // still reaches sink_, as its second line.
  for (const auto& c : cases) {
    auto st = Configure(c.cfg, Opts());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
  }
  Info("previous state still installed");
  EXPECT_EQ(sink_->Lines().size(), 2u);
}

// Three threads write about 3000 bytes through a 1024-byte rotator keeping
// two backups.
TEST_F(LogpTest, RotatingFilesFromThreeThreads) {
  Config cfg;
  cfg.Drift = "skerry";
  cfg.Level = DebugLevel;
  cfg.Selectors = {"input"};
  cfg.Files.Path = "logs";
  cfg.Files.Name = "agent";
  cfg.Files.MaxSize = 1024;
  cfg.Files.MaxBackups = 2;
  ASSERT_TRUE(Configure(cfg, Opts()));
  std::vector<std::jthread> threads;
  for (const char* name : {"input", "publish", "registrar"}) {
    threads.emplace_back([name] {
      const auto log = NewLogger(name);
      for (int i = 0; i < 10; ++i) {
        log.Infof("line %d", i);
        log.Debugf("debug %d", i);
      }
    });
  }
  // Destroying a jthread joins it, so all entries are written before the files are read.
  threads.clear();
  std::set<std::string> names;
  std::size_t total = 0;
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    names.insert(e.path().filename().string());
    EXPECT_LE(fs::file_size(e.path()), 1024u);
    total += fs::file_size(e.path());
    for (auto& l : ReadLines(e.path())) lines.push_back(std::move(l));
  }
  // The current file and two backups. There are 40 entries, ten info from each thread and ten
  // debug from "input"; at roughly 73 bytes each they need three files of 1024 bytes.
  EXPECT_EQ(names, (std::set<std::string>{"agent", "agent.1", "agent.2"}));
  EXPECT_GT(total, 2048u);
  // The pattern must match the whole line, so two entries mixed together by concurrent writes
  // would fail here.
  for (const auto& l : lines) {
    EXPECT_THAT(l, ::testing::MatchesRegex("2024-03-05T07:08:09.123\\+0800\t(INFO|DEBUG)\t\\[[a-z]+\\]\t"
                                           "logp/logp_test.cc:[0-9]+\t(line|debug) [0-9]"));
    if (l.find("DEBUG") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("[input]"));
    }
  }
}

TEST_F(LogpTest, OversizedEntryIsRefusedAndReportedAsWriteError) {
  Config cfg;
  cfg.Drift = "skerry";
  cfg.Files.MaxSize = 100;
  ASSERT_TRUE(Configure(cfg, Opts()));
  // The message alone is twice the size limit, so no rotation could make room for it.
  Info("%s", std::string(200, 'x'));
  // The entry is refused before a file is made, so not even an empty one is left. The report goes
  // to the error sink instead.
  EXPECT_FALSE(fs::exists(dir_ / "skerry"));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0], StartsWith("2024-03-05T07:08:09.123+0800 write error: data size ("));
  EXPECT_THAT(sink_->Lines()[0], HasSubstr("bytes) is greater than the max file size (100 bytes)"));
}

TEST_F(LogpTest, EventLogDeliversDatagramsWithSeverities) {
  // The receiver is bound before Configure, because opening the event log fails when nothing is at
  // the path.
  const std::string path = (dir_ / "log.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Config cfg;
  cfg.Drift = "SKERRY";
  cfg.ToEventLog = true;
  Options opts = Opts();
  opts.event_log_socket = path;
  auto st = Configure(cfg, opts);
  ASSERT_TRUE(st) << st.error().Text();
  Info("started");
  Warn("careful");
  Err("broken");
  Critical("worse");
  std::vector<std::string> got;
  // Each recv takes one datagram and so one entry. The kernel queues them, which lets the test
  // read after all four were sent.
  for (int i = 0; i < 4; ++i) {
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // The receiver restarts: the next entry reconnects once and gets through.
  ::unlink(path.c_str());
  // bind refuses a path that exists, hence the unlink above. The logger's connection still leads
  // to the closed socket, so its first send has to fail and be repeated on a new connection.
  const int fd2 = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Info("after restart");
  char buf[2048];
  // Does not wait, so a lost entry fails the test instead of hanging it.
  const ssize_t n = ::recv(fd2, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd2);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<std::size_t>(n)), ::testing::EndsWith("\tafter restart"));
  // The reconnect is silent: a successful retry leaves no write error in sink_.
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->Lines()[0];

  // The name "SKERRY" is sent with only its first letter in upper case.
  const std::string tag = " Skerry[" + std::to_string(::getpid()) + "]: ";
  // The priority is facility times 8 plus severity: 14 is 1 * 8 + 6 for info, 12 ends in 4 for
  // warning and 11 in 3 for error, which critical shares.
  const std::pair<std::string, std::string> want[] = {
      {"<14>", "INFO"}, {"<12>", "WARN"}, {"<11>", "ERROR"}, {"<11>", "ERROR"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(got[i], StartsWith(want[i].first)) << got[i];
    EXPECT_THAT(got[i], HasSubstr(tag + "2024-03-05T07:08:09.123+0800\t" + want[i].second + "\t"));
    EXPECT_NE(got[i].back(), '\n');
  }

  opts.event_log_socket = (dir_ / "missing.sock").string();
  auto missing = Configure(cfg, opts);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("failed to build log output: failed to open eventlog: "));
}

TEST_F(LogpTest, RecoverLogsTheProgrammingErrorAndReturns) {
  Config cfg;
  cfg.JSON = true;
  ToSink(cfg);
  bool after = false;
  // Panicf writes its own entry and then throws. Recover catches that and writes a second one, at
  // error level, with the panic text and the stack as fields.
  Recover("client handler failed", [] { NewLogger("tcp").Panicf("bad state %d", 3); });
  after = true;
  EXPECT_TRUE(after);
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"panic\",\"timestamp\""));
  EXPECT_THAT(lines[1], HasSubstr("\"message\":\"client handler failed. Recovering, but please report this.\","
                                  "\"panic\":\"bad state 3\",\"stack\":\""));
  EXPECT_THAT(lines[1], StartsWith("{\"level\":\"error\""));

  Recover("nothing", [] {});
  EXPECT_EQ(sink_->Lines().size(), 2u);
}

TEST_F(LogpTest, PanicRaisesEvenWhenDisabledAndDPanicGoesOn) {
  Config cfg;
  cfg.Level = CriticalLevel;
  ToSink(cfg);
  EXPECT_THROW(L().Panicf("x"), base::ProgrammingError);
  L().DPanicf("carry on");
  // Both entries pass the critical threshold: Panicf writes before it throws, and DPanicf writes
  // and returns, because development is off.
  EXPECT_EQ(sink_->Lines().size(), 2u);

  cfg.development = true;
  cfg.addCaller = false;
  ToSink(cfg);
  EXPECT_THROW(L().DPanicf("raises in development"), base::ProgrammingError);
  // sink_ still holds the earlier lines, so only the last is compared. With addCaller off the
  // caller column is gone.
  EXPECT_EQ(sink_->Lines().back(), "2024-03-05T07:08:09.123+0800\tDPANIC\traises in development\n");
}

TEST_F(LogpTest, FatalExitsWithStatusOne) {
  ToSink(Config{});
  // The statement runs in a child process, so the exit does not end the test program. The child
  // writes to its own copy of sink_, which is why only the exit code is checked.
  EXPECT_EXIT(L().Fatalf("bye"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogpTest, StackAndReflectFields) {
  Config cfg;
  cfg.JSON = true;
  ToSink(cfg);
  base::ValueMap m;
  m["b"] = base::Value(2);
  m["a"] = base::Value::List({"x", true});
  // Map keys come out ascending although "b" was set first, and 2 ms is written as 2000000
  // nanoseconds. A last key without a value is kept as the value of "!BADKEY".
  L().Infow("fields", Reflect("obj", base::Value(m)), Stack("st"), "d", std::chrono::milliseconds(2),
            "err", base::Error("boom"), "orphan");
  // Quotes, backslashes and control characters are escaped, while valid UTF-8 such as é passes
  // unchanged.
  L().Infof("say \"hi\"\n\t\x01\\ é");
  EXPECT_THAT(sink_->Lines().at(1), HasSubstr("\"message\":\"say \\\"hi\\\"\\n\\t\\u0001\\\\ é\"}\n"));
  const auto line = sink_->Lines().at(0);
  // The stack text varies between builds, so the check stops at its opening quote.
  EXPECT_THAT(line, HasSubstr("\"obj\":{\"a\":[\"x\",true],\"b\":2},\"st\":\""));
  EXPECT_THAT(line, HasSubstr("\"d\":2000000,\"err\":\"boom\",\"!BADKEY\":\"orphan\"}\n"));
}

}  // namespace
}  // namespace keelson::logp

namespace keelson::logp {
namespace {
// A message-only call has no arguments to format.
TEST(LoggerPrint, MessageWithoutArguments) {
  // Must exist before the logger is made, since a logger writes to the state that was installed at
  // that moment.
  Capture logs;
  NewLogger("plain").Info("started");
  EXPECT_THAT(logs.Messages(), ::testing::ElementsAre("started"));
}
}  // namespace
}  // namespace keelson::logp
