/*
 * Runs rotators against real files and compares the names and bytes left on disk with the expected
 * ones. The fixture gives each test a directory of its own; a test seeds it, makes a rotator for
 * "agent" there, writes through it and reads the directory back. Tests that need a given date hand
 * the rotator a fake clock and, where a file's modification time names a backup, set that time
 * too. The later tests put buffered rotators beside unbuffered ones, since buffering must not
 * change which file a byte ends up in.
 */
#include "keelson/common/file/rotator.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace keelson::common::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nanoseconds in a second: the first field of a Timestamp counts nanoseconds since the Unix epoch,
// the second is the zone's offset in seconds.
constexpr std::int64_t kSec = 1'000'000'000;

// Time stands still until a test assigns now, so a period ends exactly where the test says. A
// rotator shares the clock through a shared_ptr, which lets the test move it while the rotator
// runs.
class FakeClock final : public Clock {
 public:
  base::Timestamp Now() const override { return now; }
  base::Timestamp now{};
};

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("rotator_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its directory behind, and process ids are reused; leftovers would change
    // the sets that Names returns.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Lists the directory's own entries, not those of subdirectories. Comparing the whole set
  // catches a file too many as well as one missing.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // A file that cannot be opened reads as "" too, so an empty result alone does not tell an empty
  // file from an absent one; Names does.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void Put(std::string_view name, std::string_view content) const {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a rotator looks at it. An existing file is replaced.
    std::ofstream(Path(name)) << content;
  }

  // Sets access and modification time alike. The assertion, when it fails, marks the test as
  // failed but returns from this helper alone; the test goes on.
  void SetMTime(std::string_view name, std::int64_t unix_seconds) const {
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }

  // Gives a null pointer after recording the failure when the options are refused; tests of
  // refused options therefore call NewFileRotator themselves.
  std::unique_ptr<Rotator> Make(std::vector<RotatorOption> opts) {
    auto r = NewFileRotator(Path("agent"), opts);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }

  fs::path dir_;
};

TEST_F(RotatorTest, ValidationRunsInOrderAndNamesTheProblem) {
  struct Case {
    std::vector<RotatorOption> opts;
    std::string text;
  };
  // The first three cases each break two rules, and the text shows which is checked first: size
  // before backups, backups before permissions, permissions before interval. The mode in the
  // message is octal, so 01777 appears as 1777.
  const Case cases[] = {
      {{MaxSizeBytes(0), MaxBackups(2000)}, "file rotator max file size must be greater than 0"},
      {{MaxBackups(1025), Permissions(01000)}, "file rotator max backups 1025 is greater than the limit of 1024"},
      {{Permissions(01777), Interval(10ms)}, "file rotator permissions mask of 1777 is invalid"},
      {{Interval(500ms)}, "the minimum time interval for log rotation is 1 second"},
      {{Interval(-5s)}, "the minimum time interval for log rotation is 1 second"},
  };
  for (const auto& c : cases) {
    auto r = NewFileRotator(Path("agent"), c.opts);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The bounds themselves are allowed: 1024 backups, mode 0777 and an interval of one second.
  EXPECT_TRUE(NewFileRotator(Path("agent"), {MaxBackups(1024), Permissions(0777), Interval(1s)}));
  EXPECT_TRUE(Names().empty()) << "no file is opened before the first write";
}

TEST_F(RotatorTest, SizeLimitIsInclusiveAndOversizedRecordsAreRefused) {
  auto r = Make({MaxSizeBytes(150)});
  EXPECT_EQ(*r->Write(std::string(100, 'a')), 100u);
  EXPECT_EQ(*r->Write(std::string(50, 'b')), 50u);  // exactly the maximum
  EXPECT_EQ(Names(), (std::set<std::string>{"agent"}));
  EXPECT_EQ(*r->Write(std::string(1, 'c')), 1u);  // one more rotates first
  EXPECT_EQ(Names(), (std::set<std::string>{"agent", "agent.1"}));
  EXPECT_EQ(Read(Path("agent.1")), std::string(100, 'a') + std::string(50, 'b'));

  // 151 bytes could not fit even an empty file of 150. The refusal comes before any rotation, so
  // the active file still holds "c" and no agent.2 appears.
  auto big = r->Write(std::string(151, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "data size (151 bytes) is greater than the max file size (150 bytes)");
  EXPECT_EQ(Read(Path("agent")), "c");
  EXPECT_EQ(Names(), (std::set<std::string>{"agent", "agent.1"}));
}

// The size is checked before the write: 100 + 51 = 151 passes 150, so the record goes whole into a
// new file instead of being split.
TEST_F(RotatorTest, FiftyOneBytesAfterHundredRotatesWithMaxOf150) {
  auto r = Make({MaxSizeBytes(150)});
  ASSERT_TRUE(r->Write(std::string(100, 'a')));
  ASSERT_TRUE(r->Write(std::string(51, 'b')));
  EXPECT_EQ(Read(Path("agent.1")), std::string(100, 'a'));
  EXPECT_EQ(Read(Path("agent")), std::string(51, 'b'));
}

TEST_F(RotatorTest, StartupRotatesAnExistingFileEvenWhenEmpty) {
  Put("agent", "");
  Put("agent.1", "old1");
  auto r = Make({});
  // Making the rotator touches no file, so the start-up rotation happens in this first write:
  // agent.1 moves to agent.2, then the empty agent to agent.1.
  ASSERT_TRUE(r->Write("new"));
  EXPECT_EQ(Names(), (std::set<std::string>{"agent", "agent.1", "agent.2"}));
  EXPECT_EQ(Read(Path("agent.1")), "");
  EXPECT_EQ(Read(Path("agent.2")), "old1");
  EXPECT_EQ(Read(Path("agent")), "new");
}

TEST_F(RotatorTest, AppendOnStartupDoesNotCountExistingContent) {
  Put("agent", std::string(80, 'o'));
  auto r = Make({MaxSizeBytes(100), RotateOnStartup(false)});
  // Counting the 80 old bytes would give 180 and rotate. The count starts at 0 instead, so 100 new
  // bytes just fit the maximum of 100.
  ASSERT_TRUE(r->Write(std::string(100, 'n')));
  EXPECT_EQ(Names(), (std::set<std::string>{"agent"}));
  EXPECT_EQ(fs::file_size(Path("agent")), 180u);
  // 100 counted bytes plus 1 pass the maximum, and the file rotated away has its full 180 bytes,
  // old and new.
  ASSERT_TRUE(r->Write("x"));
  EXPECT_EQ(fs::file_size(Path("agent.1")), 180u);
}

TEST_F(RotatorTest, ZeroBackupsKeepsNone) {
  auto r = Make({MaxSizeBytes(10), MaxBackups(0)});
  ASSERT_TRUE(r->Write("0123456789"));
  // 10 + 3 bytes pass the maximum of 10, so a rotation takes place, but with no backups kept the
  // first ten bytes are gone afterwards.
  ASSERT_TRUE(r->Write("abc"));
  EXPECT_EQ(Names(), (std::set<std::string>{"agent"}));
  EXPECT_EQ(Read(Path("agent")), "abc");
}

TEST_F(RotatorTest, SizeRotationStopsAtAGapAndPurgesBeyondTheKeptCount) {
  Put("agent.1", "b1");
  Put("agent.2", "b2");
  Put("agent.4", "b4");
  auto r = Make({MaxSizeBytes(10), MaxBackups(3)});
  ASSERT_TRUE(r->Write("first"));  // no active file existed: no rotation yet
  ASSERT_TRUE(r->Rotate());
  // Number 3 is free, so the shift ends there: 2 becomes 3, 1 becomes 2 and agent becomes 1.
  // agent.4 is not shifted but removed, as it lies beyond the three kept. No "agent" is listed
  // because Rotate leaves no file open and the next write makes it.
  EXPECT_EQ(Names(), (std::set<std::string>{"agent.1", "agent.2", "agent.3"}));
  EXPECT_EQ(Read(Path("agent.1")), "first");
  EXPECT_EQ(Read(Path("agent.2")), "b1");
  EXPECT_EQ(Read(Path("agent.3")), "b2");
}

// Files get the configured mode within 0640 and directories at most 0750,
// whatever the umask: neither wider, nor narrower than the mode reported.
TEST_F(RotatorTest, ModesAsConfiguredWithinTheCapsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    std::uint32_t permissions;
    mode_t file, dir;
  };
  // The file mode is the permissions masked with 0640, so 0604 gives 0600. Directories follow it:
  // 0750 where the group may read the file, else 0700. The rows with umask 077 would lose their
  // group bits if the umask still applied.
  const Case cases[] = {
      {000, 0666, 0640, 0750}, {000, 0644, 0640, 0750}, {077, 0644, 0640, 0750},
      {077, 0640, 0640, 0750}, {077, 0600, 0600, 0700}, {022, 0604, 0600, 0700},
  };
  for (const auto& c : cases) {
    // A new subdirectory for each case makes the rotator create both directory levels itself;
    // modes of existing ones would prove nothing. The numbers are printed in decimal, so umask 077
    // appears as u63.
    const std::string sub = "u" + std::to_string(c.umask) + "p" + std::to_string(c.permissions);
    ::umask(c.umask);
    auto r = NewFileRotator(Path(sub + "/dir/agent"), {Permissions(c.permissions)});
    ASSERT_TRUE(r);
    // The result is kept and asserted after the umask is back at 022: the umask belongs to the
    // whole process, and a failed assertion here would leave this case's value to later tests.
    const bool written = bool((*r)->Write("x"));
    ::umask(022);
    ASSERT_TRUE(written) << sub;
    EXPECT_EQ(fs::status(Path(sub + "/dir/agent")).permissions(), static_cast<fs::perms>(c.file)) << sub;
    EXPECT_EQ(fs::status(Path(sub)).permissions(), static_cast<fs::perms>(c.dir)) << sub;
    EXPECT_EQ(fs::status(Path(sub + "/dir")).permissions(), static_cast<fs::perms>(c.dir)) << sub;
    EXPECT_EQ(CreatedFileMode(c.permissions), c.file) << sub;
  }
}

// A link planted where the file goes is not followed, neither to make the
// file nor to append to it.
TEST_F(RotatorTest, LinksInTheFilesPlaceAreNotFollowed) {
  // The system's text for ELOOP, the error open gives when told not to follow links and the last
  // part of the path is one.
  const std::string loop = ": open " + Path("agent") + ": Too many levels of symbolic links";
  // The link's target does not exist yet, so an open that followed the link would create
  // "elsewhere".
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("agent").c_str()), 0);
  auto making = Make({});
  auto made = making->Write("x");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "failed to open new file" + loop);
  EXPECT_FALSE(fs::exists(Path("elsewhere")));

  Put("elsewhere", "kept");
  // Without rotation at start-up the rotator takes the path that appends to an existing file,
  // which has an error text of its own. Now the target exists, and following the link would add to
  // "kept".
  auto appending = Make({RotateOnStartup(false)});
  auto appended = appending->Write("x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().Text(), "failed to append to existing file" + loop);
  EXPECT_EQ(Read(Path("elsewhere")), "kept");
}

TEST_F(RotatorTest, DailyIntervalNamesBackupsByPeriodAndSequence) {
  auto clock = std::make_shared<FakeClock>();
  const std::int64_t mar5 = 1709596800;  // 2024-03-05T00:00:00Z
  // One o'clock on March 5, while the file below was last modified at 23:00 on March 4. No
  // rotation is recorded yet, so the first backup takes its date from the file.
  clock->now = {(mar5 + 3600) * kSec, 0};
  Put("agent", "existing");
  SetMTime("agent", mar5 - 3600);  // modified the day before
  auto r = Make({Interval(24h), WithClock(clock), MaxSizeBytes(10)});
  ASSERT_TRUE(r->Write("a"));  // start-up rotation, named after the file's day
  EXPECT_TRUE(Names().contains("agent-2024-03-04-1"));
  // 1 + 10 bytes pass the maximum of 10, so "a" is rotated away. The start-up rotation was
  // recorded on March 5, which now gives the date.
  ASSERT_TRUE(r->Write("0123456789"));  // size rotation within the period
  EXPECT_TRUE(Names().contains("agent-2024-03-05-1"));
  ASSERT_TRUE(r->Write("b"));
  // Five seconds into March 6. The write of "c" rotates because of the date, as 1 + 1 bytes are
  // far from the maximum, and "b" goes under March 5 as the third backup of that day.
  clock->now = {(mar5 + 86400 + 5) * kSec, 0};
  ASSERT_TRUE(r->Write("c"));  // new day: the backup carries the last rotation's date
  EXPECT_EQ(Read(Path("agent-2024-03-04-1")), "existing");
  EXPECT_EQ(Read(Path("agent-2024-03-05-1")), "a");
  EXPECT_EQ(Read(Path("agent-2024-03-05-2")), "0123456789");
  EXPECT_EQ(Read(Path("agent-2024-03-05-3")), "b");
  EXPECT_EQ(Read(Path("agent")), "c");
}

TEST_F(RotatorTest, IntervalRotationIgnoresAndKeepsNamesItDidNotMake) {
  auto clock = std::make_shared<FakeClock>();
  const std::int64_t mar5 = 1709596800;
  clock->now = {mar5 * kSec, 0};
  // None of the first three names ends in a period, a dash and digits, so they neither count as
  // backups nor get purged, though they share the prefix "agent".
  Put("agent-2024-03-05-x", "stray");
  Put("agent-2024-03-05-1.gz", "stray");
  Put("agent.json", "other output");
  Put("agent-2024-03-01-1", "old backup");
  Put("agent-2024-03-02-1", "old backup");
  auto r = Make({Interval(24h), WithClock(clock), MaxBackups(1)});
  ASSERT_TRUE(r->Write("a"));  // opened without rotation: last rotation still unset
  // Until a rotation is recorded, the backup is named after the file's modification time, which
  // the kernel set to the real date. Moving it to the fake clock's day makes the name predictable.
  SetMTime("agent", mar5);
  // The clock has not moved; NewInterval is true until the first rotation. With one backup kept,
  // the new one of March 5 pushes out those of March 1 and 2.
  ASSERT_TRUE(r->Write("b"));  // finds a new interval
  EXPECT_EQ(Names(), (std::set<std::string>{"agent", "agent-2024-03-05-1", "agent-2024-03-05-x",
                                            "agent-2024-03-05-1.gz", "agent.json"}));
  EXPECT_EQ(Read(Path("agent-2024-03-05-1")), "a");
}

TEST_F(RotatorTest, IntervalPeriodsAndNames) {
  const std::int64_t t = 1709608089;  // 2024-03-05T03:08:09Z, a Tuesday of ISO week 10
  struct Case {
    std::chrono::nanoseconds interval;
    std::string prefix;
  };
  // An interval equal to a calendar unit is named by it, with 30 days for a month and 365 for a
  // year; 1500ms is first cut to one second. Any other length is named by the start of its slot:
  // 03:08:09 lies 489 seconds into a 90 minute slot, so the name says 03-00-00.
  const Case cases[] = {
      {1500ms, "f-2024-03-05-03-08-09-"}, {1min, "f-2024-03-05-03-08-"}, {1h, "f-2024-03-05-03-"},
      {24h, "f-2024-03-05-"},              {168h, "f-2024-10-"},          {720h, "f-2024-03-"},
      {8760h, "f-2024-"},                  {90min, "f-2024-03-05-03-00-00-"},
  };
  for (const auto& c : cases) {
    IntervalRotator ir(c.interval, std::make_shared<FakeClock>());
    EXPECT_EQ(ir.LogPrefix("f", {t * kSec, 0}), c.prefix);
    EXPECT_TRUE(ir.IsIntervalBackup("f", c.prefix + "12")) << c.prefix;
  }
  IntervalRotator week(168h, std::make_shared<FakeClock>());
  // ISO weeks carry their own year, which near New Year differs from the calendar's; pairing the
  // week with the calendar year would give 2023-52 here and 2024-01 below.
  EXPECT_EQ(week.LogPrefix("f", {1672531200 * kSec, 0}), "f-2022-52-");  // Sunday 2023-01-01
  EXPECT_EQ(week.LogPrefix("f", {1735603200 * kSec, 0}), "f-2025-01-");  // 2024-12-31 belongs to 2025-W01
  // Weeks are written with two digits, so "2024-1" does not have the shape of this interval's
  // period.
  EXPECT_FALSE(week.IsIntervalBackup("f", "f-2024-1-3"));
}

TEST_F(RotatorTest, PeriodTestsCompareCalendarFieldsInEachTimesZone) {
  auto clock = std::make_shared<FakeClock>();
  IntervalRotator day(24h, clock);
  EXPECT_TRUE(day.NewInterval()) << "true before the first rotation";
  clock->now = {1709596800 * kSec - kSec, 0};  // 23:59:59 on 03-04
  day.Rotate();
  EXPECT_FALSE(day.NewInterval());
  clock->now = {1709596800 * kSec, 0};
  EXPECT_TRUE(day.NewInterval());
  clock->now = {1709596800 * kSec, -3600};  // the same instant read an hour west: still 03-04
  EXPECT_FALSE(day.NewInterval());

  IntervalRotator buckets(90min, clock);
  // The last second of slot 1000, counting slots of 5400 seconds from the epoch. The next time is
  // one second later, the first of slot 1001: crossing the boundary ends the period, not 90
  // minutes since the rotation.
  clock->now = {5400 * 1000 * kSec + 5399 * kSec, 0};
  buckets.Rotate();
  clock->now = {5400 * 1001 * kSec, 0};
  EXPECT_TRUE(buckets.NewInterval());
}

TEST(IntervalLogsTest, SortByPeriodThenNumber) {
  std::vector<std::string> names = {"a-2024-03-05-10", "a-2024-03-05-9", "plain", "a-2024-03-04-2",
                                    "a.1", "a-2024-03-05-1"};
  SortIntervalLogs(names);
  // "plain" has no number and so the empty key, which sorts first. Padding the number to 20 digits
  // puts 9 before 10, and "a.1" comes last because '.' sorts after '-'.
  EXPECT_THAT(names, ::testing::ElementsAre("plain", "a-2024-03-04-2", "a-2024-03-05-1", "a-2024-03-05-9",
                                            "a-2024-03-05-10", "a.1"));
  EXPECT_EQ(OrderIntervalLogs("a-7"), "a-00000000000000000007");
  // Twenty nines exceed the largest 64-bit number, 18446744073709551615, so the name counts as
  // having no number.
  EXPECT_EQ(OrderIntervalLogs("a-99999999999999999999"), "");
  auto idx = IntervalLogIndex("a-2024-03-05-12");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->index, 12u);
  // "a-2024-03-05-" is 13 characters long; the digits of the date do not count, as just the
  // trailing run is taken.
  EXPECT_EQ(idx->position, 13u);
  EXPECT_FALSE(IntervalLogIndex("abc"));
}

// Keeps each debug line as one string, the message followed by " key=value" pairs in the order
// given, so a test can compare text. Warnings go to the base class, which drops them.
class RecordingLogger final : public Logger {
 public:
  void Debugw(std::string_view msg, const KeyValues& kv) override {
    std::string line(msg);
    for (const auto& [k, v] : kv) line += " " + k + "=" + base::ToText(v);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST_F(RotatorTest, DebugLinesGoToTheGivenLogger) {
  auto log = std::make_shared<RecordingLogger>();
  // An interval of 0s means no rotation by time and is accepted, unlike other values below one
  // second.
  auto r = Make({WithLogger(log), MaxSizeBytes(4), MaxBackups(2), Interval(0s)});
  ASSERT_TRUE(r->Write("abcd"));
  ASSERT_TRUE(r->Write("e"));
  // One line for making the rotator and one for the rotation before "e", when 4 + 1 bytes pass the
  // maximum of 4. Opening the first file is no rotation and adds none.
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(log->lines[0], "Initialized file rotator filename=" + Path("agent") +
                               " max_size_bytes=4 max_backups=2 permissions=0600 interval=0s");
  EXPECT_EQ(log->lines[1], "Rotating file filename=" + Path("agent") + " reason=file size");
}

TEST_F(RotatorTest, FailedOpenIsReportedAndRetriedOnTheNextWrite) {
  Put("blocker", "a file where a directory should be");
  auto r = NewFileRotator(Path("blocker/agent"), {});
  // Making the rotator succeeds although its directory cannot exist; the error appears at the
  // first write, which tries to make the directories.
  ASSERT_TRUE(r);
  auto w = (*r)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Text(), ::testing::StartsWith("failed to make directories for new file: "));
  fs::remove(Path("blocker"));
  // The same rotator works once the obstacle is gone: a failed open leaves no state that blocks a
  // later one.
  EXPECT_TRUE((*r)->Write("x"));
}

}  // namespace
}  // namespace keelson::common::file

namespace keelson::common::file {
namespace {

TEST_F(RotatorTest, RedirectStderrSendsTheProcessStandardErrorIntoTheFile) {
  // Redirection replaces the standard error of the whole process, so it is done in a child; in the
  // parent, the test runner's own output would end up in the file. The child uses the directory
  // the parent set up before the fork.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = NewFileRotator(Path("agent"), {RedirectStderr(true)});
    // _exit ends the child without running the rest of the test run or flushing output buffers
    // copied from the parent. The codes tell a failed rotator (2) from a failed write to standard
    // error (3).
    if (!r || !(*r)->Write("line\n")) ::_exit(2);
    const char msg[] = "from stderr\n";
    if (::write(STDERR_FILENO, msg, sizeof msg - 1) < 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(Path("agent")), "line\nfrom stderr\n");
}

}  // namespace
}  // namespace keelson::common::file

namespace keelson::common::file {
namespace {

// Maps each file name in dir to its content, so that one comparison of two directories covers
// names, number of files and bytes.
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    m[e.path().filename().string()] = ss.str();
  }
  return m;
}

TEST_F(RotatorTest, BufferedWritesReachTheFileWhenFlushed) {
  auto r = Make({BufferWrites(), MaxSizeBytes(1000)});
  ASSERT_TRUE(r->Write("one\n"));
  ASSERT_TRUE(r->Write("two\n"));
  EXPECT_EQ(Read(Path("agent")), "");
  // Written counts bytes that reached a file, not bytes that Write accepted: 0 here, and 4 + 4 = 8
  // after the flush.
  EXPECT_EQ(r->Written(), 0u);
  ASSERT_TRUE(r->Flush());
  EXPECT_EQ(Read(Path("agent")), "one\ntwo\n");
  EXPECT_EQ(r->Written(), 8u);
  ASSERT_TRUE(r->Write("three\n"));
  ASSERT_TRUE(r->Sync());
  EXPECT_EQ(Read(Path("agent")), "one\ntwo\nthree\n");
  ASSERT_TRUE(r->Write("four\n"));
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(Read(Path("agent")), "one\ntwo\nthree\nfour\n");
  ASSERT_TRUE(r->Write("five\n"));
  ASSERT_TRUE(r->Rotate());
  // Just "five": the write after Close opened the file as a first write does and rotated the four
  // earlier lines away before taking its own.
  EXPECT_EQ(Read(Path("agent.1")), "five\n");
  ASSERT_TRUE(r->Write("six\n"));
  r.reset();  // dropping the rotator flushes too
  EXPECT_EQ(Read(Path("agent")), "six\n");
}

// The same writes, flushes and clock steps through an unbuffered rotator and
// buffered ones end in the same files with the same contents.
TEST_F(RotatorTest, BufferedRotationPutsEveryByteInTheFileItWouldHaveGoneTo) {
  const std::int64_t mar5 = 1709596800;  // 2024-03-05T00:00:00Z
  struct Variant {
    const char* name;
    std::vector<RotatorOption> opts;
  };
  for (const auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1h)}) {
    // Filled by the first variant, the unbuffered one, and compared with by the others, so that
    // variant must stay first. Each interval starts with an empty map.
    std::map<std::string, std::string> want;
    for (auto& v : std::vector<Variant>{{"unbuffered", {}},
                                        {"buffer of 64 bytes", {BufferWrites(64)}},
                                        {"default buffer", {BufferWrites()}}}) {
      const fs::path dir = dir_ / v.name;
      fs::create_directories(dir);
      std::ofstream((dir / "agent").string()) << "left from before\n";
      // One minute before midnight, so with an hourly interval the start-up rotation names this
      // file after hour 23 of March 4.
      const timespec times[2] = {{mar5 - 60, 0}, {mar5 - 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "agent").c_str(), times, 0), 0);
      auto clock = std::make_shared<FakeClock>();
      clock->now = {mar5 * kSec, 0};
      auto opts = v.opts;
      for (auto o : {MaxSizeBytes(300), MaxBackups(100), Interval(interval), WithClock(clock)}) opts.push_back(o);
      auto r = NewFileRotator((dir / "agent").string(), opts);
      ASSERT_TRUE(r);
      for (int i = 0; i < 200; ++i) {
        // Lines of 2 to 91 bytes, some longer than the small buffer.
        const std::string line = std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 90), 'x') + "\n";
        ASSERT_TRUE((*r)->Write(line)) << v.name << " " << i;
        // Flushes come every 7 lines and clock steps every 23, so rotations by size and by time
        // meet the buffer at varying fill levels.
        if (i % 7 == 6) {
          ASSERT_TRUE((*r)->Flush());
        }
        if (i % 23 == 22) clock->now.unix_nanos += 25 * 60 * kSec;
      }
      // Writes out what is still buffered; without it the last lines would be absent from the
      // files read next.
      ASSERT_TRUE((*r)->Close());
      auto got = Contents(dir);
      if (want.empty()) {
        want = got;
        EXPECT_GT(want.size(), 20u);
        if (interval.count() != 0) {
          EXPECT_TRUE(want.contains("agent-2024-03-04-23-1")) << "the file left from before";
          // Eight steps of 25 minutes take the clock to 03:20. The rotation on entering hour 03
          // names its backup after the previous period, so a second backup of hour 03 needs two
          // rotations by size within that hour.
          EXPECT_TRUE(want.contains("agent-2024-03-05-03-2"));
        }
      } else {
        EXPECT_EQ(got, want) << v.name << ", interval " << base::Sprintf("%v", interval);
      }
    }
  }
}

// Before its first rotation an interval rotator names the backup after the
// file's last write; the buffer must not move that to the flush.
TEST_F(RotatorTest, FirstIntervalBackupIsNamedAfterTheLastWriteNotTheFlush) {
  fs::create_directories(dir_ / "plain");
  fs::create_directories(dir_ / "buffered");
  auto plain = NewFileRotator((dir_ / "plain" / "agent").string(), {Interval(1s)});
  auto buffered = NewFileRotator((dir_ / "buffered" / "agent").string(), {Interval(1s), BufferWrites()});
  ASSERT_TRUE(plain && buffered);
  // File times come from the kernel's coarse clock.
  const auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts;
  };
  // Both first writes and the check after them must fall in one second. Late in a second this
  // waits until 50ms into the next: at 850ms it sleeps 200ms.
  if (now().tv_nsec > 800'000'000) std::this_thread::sleep_for(std::chrono::nanoseconds(1'050'000'000 - now().tv_nsec));
  const std::time_t at = now().tv_sec;
  ASSERT_TRUE((*plain)->Write("a"));
  ASSERT_TRUE((*buffered)->Write("a"));
  ASSERT_EQ(now().tv_sec, at) << "both first writes within one second";
  while (now().tv_sec == at) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE((*plain)->Write("b"));  // a new interval: rotates
  ASSERT_TRUE((*buffered)->Write("b"));
  ASSERT_TRUE((*plain)->Close());
  ASSERT_TRUE((*buffered)->Close());
  EXPECT_EQ(Contents(dir_ / "buffered"), Contents(dir_ / "plain"));
}

TEST_F(RotatorTest, AFailedFlushLosesTheBufferAndIsReportedOnce) {
  // A device whose writes fail, appended to as it is.
  auto made = NewFileRotator("/dev/full", {BufferWrites(16), RotateOnStartup(false)});
  ASSERT_TRUE(made);
  auto& r = *made;
  ASSERT_TRUE(r->Write("buffered\n"));
  auto failed = r->Write("flushes the buffer first\n");
  ASSERT_FALSE(failed);
  const std::string text = "failed to write to file: write /dev/full: No space left on device";
  EXPECT_EQ(failed.error().Text(), text);
  // Two bytes would fit the buffer, yet the write is refused: had it been taken, bytes would
  // follow a gap that nobody had been told about.
  auto sticky = r->Write("x\n");
  ASSERT_FALSE(sticky) << "the failure sticks until it is reported";
  EXPECT_EQ(sticky.error().Text(), text);
  auto flushed = r->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().Text(), text);
  EXPECT_TRUE(r->Flush()) << "reported once";
  EXPECT_EQ(r->Written(), 0u);
  // The reported error is cleared, so writes are taken again. These 6 bytes stay in the buffer
  // until Close tries to write them, fails anew and returns the error itself.
  ASSERT_TRUE(r->Write("again\n"));
  auto closed = r->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), text);
}

}  // namespace
}  // namespace keelson::common::file
