/*
 * Exercises file identity, opening for reading and safe replacement against the real file system,
 * so the expected texts and results are the platform's own. The fixture gives a test a fresh
 * directory, and its helpers turn a bare name into a path there, write a file and read one back.
 * The replacement tests go from plain success through collected warnings to a child process killed
 * in the middle of its work. They check both the returned result and what is left on disk, as a
 * failed call has to leave the target as it was.
 */
#include "keelson/common/file/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/common/file/rotator.h"
#include "platform/syserror.h"

namespace keelson::common::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("file_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left the same name behind, since process ids come
    // round again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
  // and the file closed before Put returns.
  void Put(std::string_view name, std::string_view content) const { std::ofstream(Path(name)) << content; }

  fs::path dir_;
};

TEST(StateOSTest, TextFormAndIdentityFromStat) {
  EXPECT_EQ((StateOS{1, 2, 3}).String(), "1-2-3");
  EXPECT_TRUE((StateOS{1, 2, 3}).IsSame(StateOS{1, 2, 3}));
  EXPECT_FALSE((StateOS{1, 2, 3}).IsSame(StateOS{1, 2, 4}));

  struct stat st {};
  // The inode number is split into halves: 7 from the upper 32 bits and 9 from the lower 32,
  // followed by the device 42.
  st.st_ino = (static_cast<ino_t>(7) << 32) | 9;
  st.st_dev = 42;
  EXPECT_EQ(GetOSState(st), (StateOS{7, 9, 42}));
  // A path that cannot be examined gives the default state, which is why the next test first
  // checks that its state differs from that.
  EXPECT_EQ(GetOSStateOfPath("/nonexistent/x"), StateOS{});
}

TEST_F(FileTest, ReadOpenKeepsTheIdentityAcrossRenameAndSeesDeletion) {
  Put("log", "line\n");
  auto f = ReadOpen(Path("log"));
  ASSERT_TRUE(f) << f.error().Text();
  const StateOS before = GetOSStateOfPath(Path("log"));
  EXPECT_NE(before, StateOS{});

  fs::rename(Path("log"), Path("log.1"));  // the writer rotates
  EXPECT_FALSE(IsRemoved(*f));
  // The state comes from the open descriptor, which follows the file and not its name, so it
  // matches the one taken by path before the rename.
  EXPECT_TRUE(GetOSState(*f->Stat()).IsSame(before));
  EXPECT_TRUE(GetOSStateOfPath(Path("log.1")).IsSame(before));

  fs::remove(Path("log.1"));  // and deletes while we still read
  EXPECT_TRUE(IsRemoved(*f));
  char buf[16];
  // An unlinked file keeps its data while a descriptor is open, so all 5 bytes of the line can
  // still be read.
  EXPECT_EQ(*f->Read(buf), 5u);
  EXPECT_FALSE(IsRemoved(File{}));
}

// A FIFO without a writer would hold a blocking open for ever; it is
// opened at once and shows what it is, while a regular file reads as usual.
TEST_F(FileTest, ReadOpenNeverWaitsForAFifo) {
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  auto pipe = ReadOpen(Path("pipe"));
  ASSERT_TRUE(pipe) << pipe.error().Text();
  EXPECT_TRUE(S_ISFIFO(pipe->Stat()->st_mode));

  Put("log", "x");
  auto f = ReadOpen(Path("log"));
  ASSERT_TRUE(f);
  // The flag must be clear on the descriptor of a regular file, whatever the opening of a FIFO
  // needs.
  EXPECT_EQ(::fcntl(f->Fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(FileTest, ReadOpenFailuresNameThePath) {
  auto empty = ReadOpen("");
  ASSERT_FALSE(empty);
  // An empty path has a message of its own, unlike a missing file, yet both count as not existing
  // for callers that test the error.
  EXPECT_EQ(empty.error().Text(), "File '' not found. Error: No such file or directory");
  EXPECT_TRUE(platform::IsNotExist(empty.error()));

  auto missing = ReadOpen(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Error creating file '" + Path("missing") + "': No such file or directory");
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  // The explicit length 3 keeps the zero byte inside the string; without it the text would end
  // after "a".
  auto nul = ReadOpen(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().Text(), ::testing::EndsWith("': Invalid argument"));
}

TEST_F(FileTest, SafeFileRotateReplacesAndKeepsOldOnlyWhenAsked) {
  Put("t1", "one");
  ASSERT_TRUE(SafeFileRotate(Path("data.json"), Path("t1"), KeepOld::kYes));
  EXPECT_EQ(Read(Path("data.json")), "one");
  // There was no target before this first call, so there is nothing to keep.
  EXPECT_FALSE(fs::exists(Path("data.json.old")));

  Put("t2", "two");
  ASSERT_TRUE(SafeFileRotate(Path("data.json"), Path("t2"), KeepOld::kYes));
  EXPECT_EQ(Read(Path("data.json")), "two");
  EXPECT_EQ(Read(Path("data.json.old")), "one");

  Put("t3", "secret");
  ASSERT_TRUE(SafeFileRotate(Path("data.json"), Path("t3"), KeepOld::kNo));
  EXPECT_EQ(Read(Path("data.json")), "secret");
  EXPECT_FALSE(fs::exists(Path("data.json.old"))) << "a stale copy of a secret must not stay behind";

  auto missing = SafeFileRotate(Path("data.json"), Path("nope"), KeepOld::kYes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  // The failed call must leave the target as the last successful one made it.
  EXPECT_EQ(Read(Path("data.json")), "secret");
}

// Collects warnings as lines of the form "message key=value key=value", in the order they arrive,
// so a test can compare text, number and order at once. Debug messages are dropped.
class WarningLog final : public Logger {
 public:
  void Debugw(std::string_view, const KeyValues&) override {}
  void Warnw(std::string_view msg, const KeyValues& kv) override {
    std::string line(msg);
    for (const auto& [k, v] : kv) line += " " + k + "=" + base::ToText(v);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST_F(FileTest, SafeFileRotateReportsWhatItCouldNotDo) {
  WarningLog log;
  // A temporary file that cannot be opened to be synced fails the whole,
  // before anything is moved.
  Put("data.json", "kept");
  auto unsynced = SafeFileRotate(Path("data.json"), Path("gone"), KeepOld::kYes, &log);
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().Text(), "open " + Path("gone") + ": No such file or directory");
  EXPECT_EQ(Read(Path("data.json")), "kept");
  EXPECT_FALSE(fs::exists(Path("data.json.old")));
  EXPECT_TRUE(log.lines.empty()) << "nothing to keep or remove is no warning";

  // A ".old" that cannot be removed nor replaced costs only the copy.
  fs::create_directory(Path("data.json.old"));
  Put("t1", "new");
  ASSERT_TRUE(SafeFileRotate(Path("data.json"), Path("t1"), KeepOld::kYes, &log));
  EXPECT_EQ(Read(Path("data.json")), "new");
  const std::string old = Path("data.json.old");
  // The directory in the place of the old copy defeats first the removal and then the copying,
  // hence two warnings in this order while the replacement itself succeeds.
  EXPECT_THAT(log.lines, ::testing::ElementsAre(
                             "Failed to remove the previous copy of a replaced file file=" + old + " error=Is a directory",
                             "Failed to keep a copy of a replaced file file=" + old + " error=File exists"));
  log.lines.clear();
  Put("t2", "secret");
  ASSERT_TRUE(SafeFileRotate(Path("data.json"), Path("t2"), KeepOld::kNo, &log));
  // With nothing to keep, the copying step and its warning fall away.
  EXPECT_THAT(log.lines, ::testing::ElementsAre("Failed to remove the previous copy of a replaced file file=" + old +
                                                " error=Is a directory"));
}

// A writer replaces the file in a loop and is killed at random moments; the
// target must always be present and hold one whole generation.
TEST_F(FileTest, KilledWriterNeverLeavesTheTargetMissingOrTorn) {
  const std::string target = Path("registry");
  // The number tells generations apart and the long tail with its final newline makes a cut-off
  // file differ from a whole one.
  auto content = [](int gen) { return "generation " + std::to_string(gen) + " " + std::string(4000, 'x') + "\n"; };
  Put("registry", content(0));
  // The fixed seed repeats the same delays on each run, though the point where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so it runs neither the fixture's TearDown, which would
      // delete the directory, nor the test framework's own exit code.
      for (int gen = 1; gen <= 1000; ++gen) {
        const std::string tmp = target + ".new";
        std::ofstream(tmp, std::ios::trunc) << content(gen);
        if (!SafeFileRotate(target, tmp, KeepOld::kYes)) ::_exit(2);
      }
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A killed child did not exit normally and one that finished its loop exits with 0, so code 2
    // means that a replacement reported failure. Waiting for the child first ensures that it no
    // longer writes when the target is read.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    ASSERT_TRUE(fs::exists(target)) << "round " << round;
    const std::string got = Read(target);
    // "generation " is 11 characters long, so the number begins at index 11. In "generation 37
    // xxx" the space is found at 13 and substr(11, 2) gives "37", from which the whole expected
    // content is rebuilt.
    const auto sp = got.find(' ', 11);
    ASSERT_NE(sp, std::string::npos) << "torn: " << got.substr(0, 40);
    ASSERT_EQ(got, content(std::stoi(got.substr(11, sp - 11)))) << "round " << round;
  }
}

}  // namespace
}  // namespace keelson::common::file
