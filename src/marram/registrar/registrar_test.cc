/*
 * These tests run real registrars on temporary directories and check the stored file, the reported
 * counts and the monitoring counters. Since writes happen on another thread, they wait for visible
 * effects through Eventually and replace the flush timer with one fired by hand. The last test
 * kills child processes in the middle of their work and compares the file with what they had
 * reported.
 */
#include "marram/registrar/registrar.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "keelson/logp/capture.h"
#include "keelson/monitoring/vars.h"

namespace marram::registrar {
namespace {

namespace chan = keelson::common::chan;
namespace fs = std::filesystem;
using input::file::State;
using namespace std::chrono_literals;

// An unknown name reads as 0. The counters belong to the whole process and keep growing from test
// to test, so callers compare with a value taken earlier.
std::uint64_t Counter(std::string_view name) {
  auto v = std::dynamic_pointer_cast<keelson::monitoring::Uint>(keelson::monitoring::Default().Get(name));
  return v ? v->Get() : 0;
}

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Waits for a condition the writer thread makes true (never for time to pass).
template <class F>
void Eventually(F&& f) {
  // Gives up after 5000 pauses of at least 1ms. The condition is evaluated once more at the end,
  // so it must be repeatable; a failed assertion leaves only this helper, not the calling test.
  for (int i = 0; i < 5000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(f());
}

// Published runs on the writer thread while the test reads through Calls, so both take the lock
// and Calls hands out a copy.
class Recorder : public SuccessLogger {
 public:
  bool Published(int n) override {
    std::lock_guard lock(mu);
    calls.push_back(n);
    return true;
  }
  std::vector<int> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<int> calls;
};

// Timers that fire only when the test says so.
struct ManualTimers {
  std::mutex mu;
  std::vector<chan::Chan<Tick>> armed;
  std::vector<std::chrono::nanoseconds> durations;

  Options Make(std::string dir) {
    Options o;
    o.data_dir = std::move(dir);
    // The function keeps a pointer to this object, which must therefore outlive the registrar. The
    // tests declare it first, so it is destroyed last.
    o.after = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      // Capacity 1 lets FireLast send without a waiting receiver; it holds the mutex while doing
      // so. The returned channel must share its state with the one kept here, or firing would not
      // reach the writer.
      armed.emplace_back(1);
      durations.push_back(d);
      return armed.back();
    };
    return o;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return armed.size();
  }
  void FireLast() {
    std::lock_guard lock(mu);
    armed.back().Send(Tick{});
  }
};

// States with the same lo stand for the same file at different offsets. The TTL of -1 does not by
// itself switch cleanup on in OnEvents.
State Make(std::uint64_t lo, std::int64_t offset, std::string source = "/var/log/a.log") {
  State s;
  s.Source = std::move(source);
  s.Offset = offset;
  s.Type = "log";
  s.TTL = -1ns;
  s.FileStateOS = {0, lo, 64769};
  return s;
}

class RegistrarTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; anything left under the same name is
    // removed first.
    dir_ = fs::temp_directory_path() / ("registrar-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Mirrors the path that New builds from the default Path, "registry".
  std::string File(std::string_view task = "t1") const { return (dir_ / "registry" / task / "data.json").string(); }
  Options Opts() const {
    Options o;
    o.data_dir = dir_.string();
    return o;
  }
  // The list converts to a StateUpdates that counts one update per state.
  void Send(Registrar& r, StateList list) { ASSERT_EQ(r.Channel().Send(std::move(list)), chan::Status::kOk); }

  fs::path dir_;
};

TEST_F(RegistrarTest, NewTaskWritesAnEmptyRegistry) {
  auto r = Registrar::New(Config{}, "t1", nullptr, Opts());
  ASSERT_TRUE(r) << r.error().Text();
  // New alone creates this file, before any writer thread exists.
  EXPECT_EQ(Read(File()), "[]\n");
  // The configured 0644 within the cap of 0640.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Both mode checks need a umask that leaves the group bits alone; 022 does.
  EXPECT_EQ(fs::status(dir_ / "registry" / "t1").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE((*r)->Start());
  EXPECT_TRUE((*r)->GetStates().empty());
  (*r)->Stop();
}

TEST_F(RegistrarTest, RefusesPathsThatAreNoRegularFile) {
  // Creates a directory under the very name the registry file should have.
  fs::create_directories(File());
  auto r = Registrar::New(Config{}, "t1", nullptr, Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Registry file path must be a file. " + File() + " is a directory.");

  fs::create_directories(dir_ / "registry" / "t2");
  // The link is judged by itself and not by its target, so it gives the "not a regular file"
  // message.
  fs::create_symlink("/dev/null", File("t2"));
  r = Registrar::New(Config{}, "t2", nullptr, Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Registry file path is not a regular file: " + File("t2"));

  // A plain file where a directory is needed makes the creation of the directories fail.
  Write((dir_ / "blocker").string(), "x");
  Config cfg;
  cfg.Path = "blocker/sub";
  r = Registrar::New(cfg, "t3", nullptr, Opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), testing::StartsWith("Failed to created registry file dir " +
                                                    (dir_ / "blocker/sub/t3").string() + ": "));
}

// The first and third entries share their FileStateOS and differ in path. The third is newer, as
// 00:00:00.5+01:00 on January 2 is 23:00:00.5 UTC on January 1, so it gives path and time stamp,
// and its offset 200 beats 100.
TEST_F(RegistrarTest, LoadMergesDuplicatesAndFinishesStates) {
  fs::create_directories(dir_ / "registry" / "t1");
  Write(File(), R"([{"source":"/old.log","offset":100,"timestamp":"2024-01-01T00:00:00Z","ttl":-1,"type":"log",)"
                R"("meta":{},"FileStateOS":{"idxhi":0,"idxlo":5,"vol":9}},)"
                R"({"source":"/other.log","offset":7,"timestamp":"2024-01-01T00:00:00Z","ttl":-1,"type":"log",)"
                R"("meta":null,"FileStateOS":{"idxhi":0,"idxlo":6,"vol":9}},)"
                R"({"source":"/new.log","offset":200,"timestamp":"2024-01-02T00:00:00.5+01:00","ttl":5,"type":"x",)"
                R"("meta":null,"FileStateOS":{"idxhi":0,"idxlo":5,"vol":9},"unknown":1}])"
                "\n");
  auto r = Registrar::New(Config{}, "t1", nullptr, Opts());
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  const auto states = (*r)->GetStates();
  ASSERT_EQ(states.size(), 2u);
  // Finds the merged entry by path so that the test does not depend on the order of the table.
  const State& merged = states[0].Source == "/new.log" ? states[0] : states[1];
  EXPECT_EQ(merged.Offset, 200);
  // The type stays that of the first entry, because merging does not touch it.
  EXPECT_EQ(merged.Type, "log");
  EXPECT_EQ(input::file::FormatRFC3339Nano(merged.Timestamp), "2024-01-02T00:00:00.5+01:00");
  EXPECT_EQ(merged.Meta, nullptr);
  for (const State& s : states) {
    EXPECT_TRUE(s.Finished);
    // The stored values were -1 and 5; loading overrides both.
    EXPECT_EQ(s.TTL, -2ns);
  }
}

TEST_F(RegistrarTest, DamagedFilesFailTheStart) {
  fs::create_directories(dir_ / "registry" / "t1");
  // In turn: no JSON value at all, malformed text, an object where an array is expected, and a
  // field of the wrong type.
  for (std::string_view content : {"", "not json", "{\"source\":1}", "[{\"offset\":\"x\"}]"}) {
    Write(File(), content);
    auto r = Registrar::New(Config{}, "t1", nullptr, Opts());
    // New looks only at the kind of file, so the damage shows up in Start. No thread is left
    // behind, and the next round can rewrite the file undisturbed.
    ASSERT_TRUE(r);
    auto st = (*r)->Start();
    ASSERT_FALSE(st) << content;
    EXPECT_THAT(st.error().Text(), testing::StartsWith("Error loading state: Error decoding states: " + File() + ": "))
        << content;
  }
}

TEST_F(RegistrarTest, FlushZeroWritesEveryListAndReportsItsLength) {
  Recorder out;
  auto r = Registrar::New(Config{}, "t1", &out, Opts());
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  Send(**r, {Make(1, 10), Make(2, 20, "/b")});
  // Waiting for the first report keeps the two lists in separate writes with separate counts.
  Eventually([&] { return out.Calls().size() == 1; });
  Send(**r, {Make(1, 30)});
  Eventually([&] { return out.Calls().size() == 2; });
  EXPECT_THAT(out.Calls(), testing::ElementsAre(2, 1));
  auto j = nlohmann::json::parse(Read(File()));
  // The second list replaced the offset of the first file and left the other entry alone: the
  // whole table is stored, not just the latest list.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["offset"], 30);
  // The rotation keeps the former content under ".old" and uses up the temporary file.
  EXPECT_TRUE(fs::exists(File() + ".old"));
  EXPECT_FALSE(fs::exists(File() + ".new"));
  (*r)->Stop();
}

TEST_F(RegistrarTest, FlushTimeoutGathersListsIntoOneWrite) {
  ManualTimers timers;
  Recorder out;
  Config cfg;
  cfg.FlushTimeout = 5s;
  const std::uint64_t initial = Counter("registrar.writes.total");
  auto r = Registrar::New(cfg, "t1", &out, timers.Make(dir_.string()));
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  const std::uint64_t writes = Counter("registrar.writes.total");
  EXPECT_EQ(writes, initial + 1);  // the empty registry of a new task
  const std::uint64_t updates = Counter("registrar.states.update");
  Send(**r, {Make(1, 1)});
  Send(**r, {Make(1, 2), Make(2, 5, "/b")});
  Send(**r, {Make(1, 3)});
  // The three lists carry 1, 2 and 1 updates. Seeing all 4 counted proves the writer has taken
  // them in before the checks below.
  Eventually([&] { return Counter("registrar.states.update") == updates + 4; });
  // Only the first list armed a timer; the others joined its wait.
  EXPECT_EQ(timers.Count(), 1u);
  EXPECT_EQ(timers.durations[0], 5s);
  EXPECT_EQ(Counter("registrar.writes.total"), writes);
  timers.FireLast();
  Eventually([&] { return !out.Calls().empty(); });
  EXPECT_EQ(Counter("registrar.writes.total"), writes + 1);
  // One report for the single write, counting updates and not the two states in the table.
  EXPECT_THAT(out.Calls(), testing::ElementsAre(4));

  // Stop while the timer is armed: the final write stores the list, nobody
  // is told.
  Send(**r, {Make(1, 9)});
  // Run takes no more lists once it has chosen to end, so the list must be processed before Stop
  // is called.
  Eventually([&] { return Counter("registrar.states.update") == updates + 5; });
  (*r)->Stop();
  EXPECT_EQ(Counter("registrar.writes.total"), writes + 2);  // and the final write
  EXPECT_THAT(out.Calls(), testing::ElementsAre(4));
  EXPECT_EQ(nlohmann::json::parse(Read(File()))[0]["offset"], 9);
}

TEST_F(RegistrarTest, FailedWriteIsNotReportedDoneAndIsRetried) {
  keelson::logp::Capture logs;
  ManualTimers timers;
  Recorder out;
  auto r = Registrar::New(Config{}, "t1", &out, timers.Make(dir_.string()));
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  const std::uint64_t failed = Counter("registrar.writes.fail");
  // A directory with something in it cannot be unlinked, so WriteTempFile fails at its first step.
  fs::create_directories(File() + ".new/block");  // the temporary file cannot be made
  Send(**r, {Make(1, 10)});
  // The retry is armed after the failed write has been counted and logged, so this wait also
  // settles the checks that follow.
  Eventually([&] { return timers.Count() == 1; });
  // With a flush of 0 the retry uses the default retry_after.
  EXPECT_EQ(timers.durations[0], 1s);
  EXPECT_TRUE(out.Calls().empty());
  EXPECT_EQ(Counter("registrar.writes.fail"), failed + 1);
  EXPECT_THAT(logs.Messages(), testing::Contains(testing::StartsWith("Writing of registry returned error: ")));
  // The failure came before the rotation, so the registry still holds its first content.
  EXPECT_EQ(Read(File()), "[]\n");

  fs::remove_all(File() + ".new");
  timers.FireLast();
  Eventually([&] { return !out.Calls().empty(); });
  // The update from the failed attempt is reported now, once.
  EXPECT_THAT(out.Calls(), testing::ElementsAre(1));
  EXPECT_EQ(nlohmann::json::parse(Read(File()))[0]["offset"], 10);
  (*r)->Stop();
}

TEST_F(RegistrarTest, CleanupDropsFinishedStatesWithTTLZero) {
  Recorder out;
  auto r = Registrar::New(Config{}, "t1", &out, Opts());
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start());
  State gone = Make(1, 10);
  // TTL zero together with Finished both enables cleanup and makes the state removable. Cleanup
  // runs before the table is copied for writing, so the state never reaches the file.
  gone.TTL = 0ns;
  gone.Finished = true;
  Send(**r, {gone, Make(2, 20, "/kept")});
  Eventually([&] { return out.Calls().size() == 1; });
  auto j = nlohmann::json::parse(Read(File()));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["source"], "/kept");
  (*r)->Stop();
}

// A child process writes ever larger offsets and reports each one that a
// successful write covered; it is killed at random moments. The file must
// always parse, and never fall behind what was reported stored.
TEST_F(RegistrarTest, SurvivesKillDuringWrites) {
  // The fixed seed repeats the same series of delays, though scheduling still varies where each
  // kill lands.
  std::mt19937 rng(12345);
  // Highest offset known to be on disk. It carries over, because each child goes on from the file
  // its predecessor left.
  std::int64_t floor = 0;
  for (int iteration = 0; iteration < 50; ++iteration) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      struct Reporter : SuccessLogger {
        int fd;
        // The registrar needs the reporter when it is built, so this pointer can only be set
        // afterwards. It must be set before Start, whose thread uses it.
        std::atomic<Registrar*> reg{nullptr};
        // Runs on the writer thread right after a write: the table holds
        // exactly what was written.
        bool Published(int) override {
          std::int64_t v = 0;
          for (const State& s : reg.load()->GetStates()) {
            if (s.FileStateOS.IdxLo == 1) v = s.Offset;
          }
          // A write this small goes into a pipe whole, so the parent never sees half a value.
          return ::write(fd, &v, sizeof v) == sizeof v;
        }
      } rep;
      rep.fd = fds[1];
      auto r = Registrar::New(Config{}, "t1", &rep, Opts());
      // _exit skips the test framework's and fixture's teardown, which belongs to the parent.
      if (!r) ::_exit(2);
      rep.reg.store(r->get());
      if (!(*r)->Start()) ::_exit(2);
      auto loaded = (*r)->GetStates();
      // Every state in a list carries the same offset, so any loaded entry tells where to go on.
      // Starting again from 0 would make the file fall behind floor.
      std::int64_t offset = loaded.empty() ? 0 : loaded[0].Offset;
      for (;;) {
        offset += 1;
        StateList list{Make(1, offset)};
        // Adds 38 states to the first, making each write longer and a kill in the middle of one
        // more likely.
        for (std::uint64_t i = 2; i < 40; ++i) list.push_back(Make(i, offset, "/f" + std::to_string(i)));
        (*r)->Channel().Send(std::move(list));
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 30000)(rng)));
    ::kill(pid, SIGKILL);
    // What the child wrote to the pipe can still be read after its death. The loop ends at end of
    // file, because the parent has closed its own write end.
    std::int64_t reported = 0;
    std::int64_t v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) reported = std::max(reported, v);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // A child killed before its first write leaves no file; then nothing
    // may have been reported stored.
    if (!fs::exists(File())) {
      ASSERT_EQ(std::max(floor, reported), 0) << "iteration " << iteration;
      continue;
    }
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(Read(File()))) << "iteration " << iteration;
    std::int64_t on_disk = 0;
    for (const auto& s : j) {
      if (s["FileStateOS"]["idxlo"] == 1) on_disk = s["offset"].get<std::int64_t>();
    }
    // The file may be ahead of the reports: a child killed after storing 42 but before reporting
    // it leaves 42 on disk and 41 in the pipe.
    EXPECT_GE(on_disk, std::max(floor, reported)) << "iteration " << iteration;
    floor = on_disk;
  }
}

}  // namespace
}  // namespace marram::registrar
