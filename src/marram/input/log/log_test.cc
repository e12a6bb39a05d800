/*
 * Tests of the log and stdin inputs, run on real files in a directory each fixture test gets for
 * itself. Make turns a YAML text into an input whose connector hands out a FakeOutlet, Run does
 * one scan, and the test then looks at the harvesters the factory recorded, at the input's States
 * and at what reached the outlet. By default the factory builds FakeHarvesters, which read nothing
 * and block until told to finish; tests that need real reading call SetHarvesterFactory(nullptr)
 * before Make. The factory, the runtime kind and the monitoring counters are shared by the
 * process, so SetUp and TearDown reset the first two and tests compare counters by difference.
 */
#include "marram/input/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/common/chan/chan.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/registry.h"
#include "platform/fileid.h"
#include "platform/testdisk/testdisk.h"

namespace marram::input::log {
namespace {

namespace fs = std::filesystem;
using keelson::common::Config;
using namespace std::chrono_literals;

// Keeps what is published in memory. An item holds either a line event or only a file state, so
// tests that count lines must ask HasEvent first.
class FakeOutlet : public channel::Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    // A closed outlet refuses the item with false and stores nothing, so Items shows only what was
    // taken before the close.
    if (done_.IsClosed()) return false;
    std::lock_guard lock(mu_);
    items_.push_back(std::move(data));
    return true;
  }
  // Returns a copy made under the lock, so a test can walk the items while harvester threads still
  // publish. Polling loops call it again on each pass to see newer items.
  std::vector<util::Data> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  std::mutex mu_;
  std::vector<util::Data> items_;
};

// A harvester that runs until it is told to finish or stop.
class FakeHarvester : public LogHarvester {
 public:
  // states may be null, as in the stdin test; Run and SendStateUpdate then leave the store alone.
  explicit FakeHarvester(file::State s, file::States* states) : state(std::move(s)), states_(states) {}
  keelson::common::UUID ID() const override { return id_; }
  // The state is stored as finished before the terminate callback runs, so whoever is told that
  // the harvester ended already finds the finished state. The lock is released first, because a
  // callback that came back into Stop or Finish would otherwise wait for itself.
  base::Status Run() override {
    std::unique_lock lock(mu_);
    // The predicate covers a Finish that came before Run started waiting: end_ is then already
    // true and Run goes straight on instead of missing the wake-up.
    cv_.wait(lock, [&] { return end_; });
    state.Finished = true;
    if (states_) states_->Update(state);
    lock.unlock();
    terminate_();
    return {};
  }
  void Stop() override { Finish(); }
  void Finish() {
    std::lock_guard lock(mu_);
    end_ = true;
    cv_.notify_all();
  }
  // The count goes up before the failure is decided, so it holds attempts, not successes: one
  // failed and one good Setup give 2.
  base::Status Setup() override {
    ++setups;
    if (fail_setup) return base::Unexpected(base::Error("cannot open"));
    return {};
  }
  // Stores the state as it stands. Finished is not touched here, so a state sent at the start
  // remains unfinished until Run ends.
  void SendStateUpdate() override {
    if (states_) states_->Update(state);
  }
  void SetTerminateCallback(std::function<void()> f) override { terminate_ = std::move(f); }
  void SetErrorCallback(std::function<void(const std::string&)>) override {}
  void SetMeta(keelson::common::MapStr m) override { meta = std::move(m); }

  file::State state;
  keelson::common::MapStr meta;
  std::atomic<int> setups = 0;
  bool fail_setup = false;

 private:
  keelson::common::UUID id_ = *keelson::common::UUID::NewV4();
  file::States* states_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool end_ = false;
  std::function<void()> terminate_ = [] {};
};

// The record of harvesters made for files. It shares their ownership, so a test can still read a
// harvester's state after the input is gone, and a test that builds a second input clears made to
// count afresh.
struct Harvesters {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeHarvester>> made;
  std::string fail_encoding;

  // A harvester counts as started once Setup was called on it, even if that failed or its thread
  // was refused later. The result keeps the order of creation, which is the order the scan handled
  // the files in.
  std::vector<std::shared_ptr<FakeHarvester>> Started() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<FakeHarvester>> out;
    for (auto& h : made) {
      if (h->setups > 0) out.push_back(h);
    }
    return out;
  }
};

class LogInputTest : public testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds the fixture's address, so it must not outlive the test: TearDown puts the
    // default factory back.
    SetHarvesterFactory([this](const std::string&, const config& cfg, file::State s, file::States* states,
                               PublishState, OutletFactory) -> base::Result<std::shared_ptr<LogHarvester>> {
      if (cfg.Encoding == "nope") return base::Unexpected(base::Error("unknown encoding('nope')"));
      auto h = std::make_shared<FakeHarvester>(std::move(s), states);
      // A harvester built without a source belongs to no file. It is returned, so that the caller
      // can go on, but not recorded, or it would disturb the counts of started files.
      if (h->state.Source.empty()) return h;
      std::lock_guard lock(harvesters.mu);
      harvesters.made.push_back(h);
      return h;
    });
    // The process ID and the test's name keep test processes that run side by side out of each
    // other's files. Leftovers under the same name are removed before use.
    dir = fs::temp_directory_path() / ("loginput-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetCriKind("");
  }
  void TearDown() override {
    // The input goes first: it may still use its harvesters and the files, which the next two
    // lines take away.
    input.reset();
    SetHarvesterFactory(nullptr);
    fs::remove_all(dir);
  }

  // Without append an existing file is emptied and written in place, so it keeps its inode; a test
  // that needs a new file must remove or rename the old one first. The stream closes on return, so
  // the content is visible to the next scan.
  void Write(const std::string& name, const std::string& content, bool append = false) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream f(dir / name, append ? std::ios::app : std::ios::trunc);
    f << content;
  }

  // Builds an input and makes it the fixture's. On failure the error is returned, input stays as
  // it was, and outlet is the new one, so a test can check what the failed construction did with
  // it. An earlier input lives until the new one is built, which is why tests that build several
  // reset input in between.
  base::Status Make(const std::string& yaml, std::vector<file::State> states = {},
                    std::optional<std::map<std::string, std::string>> meta = std::nullopt) {
    auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
    if (!cfg) return base::Unexpected(cfg.error());
    outlet = std::make_shared<FakeOutlet>();
    Context ctx;
    ctx.TaskID = "t1";
    ctx.States = std::move(states);
    // The input gets a copy of the channel, and the tests rely on copies sharing the closed state:
    // closing done in the fixture stops the input.
    ctx.Done = done;
    ctx.Meta = std::move(meta);
    auto connect = [this](const Config&,
                          keelson::common::MapStrPointer, channel::ACKCount) -> base::Result<std::shared_ptr<channel::Outleter>> {
      return outlet;
    };
    auto made = Input::NewInput(*cfg, connect, ctx);
    if (!made) return base::Unexpected(made.error());
    input.reset(static_cast<Input*>(made->release()));
    return {};
  }

  // The pattern lands in a double-quoted YAML string, where a backslash is an escape. A literal
  // dot therefore takes four backslashes in the C++ source: \\\\. reaches YAML as \\. and the
  // input as \. at the end.
  std::string Paths(const std::string& pattern) { return "paths: [\"" + dir.string() + "/" + pattern + "\"]\n"; }

  // Moves the test's directory to a filesystem that hands a freed inode to
  // the next new file: a disk of the test's own where root allows, else the
  // disk the build lives on. Tests beside this one create files there too
  // and may take the freed inode first, so a case may be run afresh; the
  // answer is how many times.
  int OnInodeReusingDisk() {
    fs::remove_all(dir);
    const std::string build(base::testpaths::PackageBuildDir());
    auto disk = platform::testdisk::Disk::Make(build);
    // With a disk of its own the test has no neighbours creating files, so one run must do. On the
    // shared disk the directory keeps its unique last part and up to 8 runs are allowed.
    if (disk) {
      own_disk = std::move(*disk);
      dir = fs::path(own_disk->Dir()) / "files";
    } else {
      std::cerr << "on the build's disk, shared: " << disk.error().Text() << "\n";
      dir = fs::path(build) / dir.filename();
    }
    ClearDir();
    return own_disk ? 1 : 8;
  }

  void ClearDir() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }

  // Deletes name and writes content to a new file of that name that has the
  // deleted file's inode. Files that get another free inode first are kept
  // aside, so that the freed one comes up.
  bool ReplaceReusingInode(const std::string& name, const std::string& content) {
    // The old identity has to be read before the removal, as the path leads nowhere afterwards.
    struct stat old {};
    if (::stat((dir / name).c_str(), &old) != 0) return false;
    fs::remove(dir / name);
    for (int i = 0; i < 64; ++i) {
      Write(name, content);
      struct stat now {};
      if (::stat((dir / name).c_str(), &now) != 0) return false;
      // Inode numbers are unique only within one filesystem, so the device is compared too.
      if (now.st_ino == old.st_ino && now.st_dev == old.st_dev) return true;
      // The rename keeps this file's inode in use, so the next Write must get a different one;
      // deleting the file would offer the same inode again. With 64 tries the directory may end up
      // holding held-0 to held-63, so the paths under test must not match those names.
      fs::rename(dir / name, dir / ("held-" + std::to_string(i)));
    }
    return false;
  }

  // Names without their directory, in the order the harvesters were made, so a comparison with a
  // vector also checks the scan's sorting.
  std::vector<std::string> StartedNames() {
    std::vector<std::string> out;
    for (auto& h : harvesters.Started()) out.push_back(fs::path(h->state.Source).filename());
    return out;
  }

  // Reads a metric of the process-wide registry, with 0 for one that is absent or no integer.
  // Values carry over from earlier tests, so take one before the action and compare the
  // difference. Within the fixture this name hides the header's Counter type.
  static std::int64_t Counter(const char* name) {
    auto v = std::dynamic_pointer_cast<keelson::monitoring::Int>(keelson::monitoring::Default().Get(name));
    return v ? v->Get() : 0;
  }

  // Polls for up to 1000 times 2 ms, about two seconds. Needed after Finish, since the harvester's
  // own thread stores the finished state some time later.
  bool WaitForFinished(file::State& probe) {
    for (int i = 0; i < 1000; ++i) {
      if (input->States().FindPrevious(probe).Finished) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Makes the state an earlier run would have left for a file that must exist now, because the
  // identity is taken from the file on disk. The offset is free and need not fit the file's size,
  // which is how grown and truncated files are staged.
  file::State StoredState(const std::string& name, std::int64_t offset, bool finished = true) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    file::State s = file::NewState(file::FileInfo{name, st}, (dir / name).string(), "log");
    s.Offset = offset;
    s.Finished = finished;
    return s;
  }

  // Declared before the other members, so it is destroyed after them.
  std::unique_ptr<platform::testdisk::Disk> own_disk;
  fs::path dir;
  Harvesters harvesters;
  std::shared_ptr<FakeOutlet> outlet;
  keelson::common::chan::Chan<bool> done{0};
  std::unique_ptr<Input> input;
};

// Many files grow in random order while their harvesters wait at the end of
// them: every line arrives once and in its file's order, and the harvesters
// share the reading threads instead of taking one each.
TEST_F(LogInputTest, ManyGrowingFilesShareTheReadingThreads) {
  SetHarvesterFactory(nullptr);
  constexpr int kFiles = 500;
  constexpr int kRounds = 8;
  auto name = [](int f) { return "f" + std::to_string(f) + ".log"; };
  for (int f = 0; f < kFiles; ++f) Write(name(f), std::to_string(f) + " 0\n");
  // Linux lists each thread of the process as one entry of this directory, so the distance is the
  // thread count, taken before the input exists.
  const auto threadsBefore = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  // The limit is set to 0 because the default of 10 would hold back most of the 500 files. The
  // short backoffs make a harvester waiting at the end of its file notice an append soon.
  ASSERT_TRUE(Make(Paths("f[0-9]+\\\\.log") + "harvester_limit: 0\nbackoff: 1ms\nmax_backoff: 20ms\n"));
  input->Run();

  std::vector<int> order;
  for (int r = 1; r <= kRounds; ++r) {
    for (int f = 0; f < kFiles; ++f) order.push_back(f);
  }
  // A fixed seed repeats the same shuffle in each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  // Rounds stay in order per file: the n-th append to a file is its line n.
  std::vector<int> next(kFiles, 1);
  long most = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const int f = order[i];
    Write(name(f), std::to_string(f) + " " + std::to_string(next[f]++) + "\n", true);
    // Samples the thread count at i = 0, 500, up to 3500, so 8 times over the 4000 appends, while
    // the files are still growing; the highest sample is kept.
    if (i % 500 == 0) {
      most = std::max<long>(most, std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
    }
  }
  // 500 files with one line from the start and 8 appended give 4500 events. The loop below waits
  // for them for about ten seconds at most and goes on either way, leaving a shortage to the
  // checks by file.
  const std::size_t want = static_cast<std::size_t>(kFiles) * (kRounds + 1);
  std::vector<util::Data> items;
  for (int i = 0; i < 2000; ++i) {
    items = outlet->Items();
    std::size_t events = 0;
    for (auto& d : items) events += d.HasEvent() ? 1 : 0;
    if (events >= want) break;
    std::this_thread::sleep_for(5ms);
  }
  std::map<int, std::vector<int>> seen;
  for (auto& d : items) {
    if (!d.HasEvent()) continue;
    auto raw = d.Event.fields.GetValue("@raw");
    ASSERT_TRUE(raw);
    int f = -1, n = -1;
    ASSERT_EQ(std::sscanf(std::string(raw->AsString()).c_str(), "%d %d", &f, &n), 2) << raw->AsString();
    seen[f].push_back(n);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  for (auto& [f, lines] : seen) {
    std::vector<int> expected(kRounds + 1);
    // Each file must show exactly 0, 1, up to 8. Comparing whole vectors catches a lost line, a
    // doubled one and a swapped pair alike.
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(lines, expected) << "file " << f;
  }
  // A thread per harvester would be 500 more.
  EXPECT_LT(most - threadsBefore, 32) << most << " threads, " << threadsBefore << " before";
  done.Close();
  input.reset();
}

// A path whose file-name expression does not compile could never match:
// the start-up check refuses it, and says so when it looks like a glob.
TEST(LogInputCheck, PathsThatCannotCompile) {
  struct Case {
    const char* yaml;
    const char* error;  // empty: passes
    bool hint;
  };
  const Case cases[] = {
      {"paths: ['/var/log/*.log']\n", "regexp(/var/log/*.log) failed: error parsing regexp: repetition operator has "
                                        "nothing to repeat: `*`", true},
      {"paths: ['/var/log/app-(?.log']\n", "regexp(/var/log/app-(?.log) failed", true},
      {"paths: ['/var/log/(app.log']\n", "regexp(/var/log/(app.log) failed: error parsing regexp: group is not "
                                          "closed", false},
      {"paths: ['/var/log/.*\\.log', '/var/*/a\\.log']\n", "", false},  // a glob in a directory is expanded
      {"regexp: false\npaths: ['/var/log/*.log']\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    keelson::logp::Capture logs;
    auto st = log::CheckSettings(*keelson::common::NewConfigWithYAML(c.yaml, "test"), input::CheckDepth::kBuild);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this is a prefix test; a case may
    // leave out the rest of the message.
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    const std::string hint = "looks like a glob, but paths are regular expressions (regexp: true); set regexp: "
                             "false to give glob patterns";
    EXPECT_EQ(st.error().Text().find(hint) != std::string::npos, c.hint);
    const std::vector<std::string> lines = logs.Messages();
    // The hint must be in the error and also be logged, exactly once, or in neither place.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& m) { return m.find(hint) != std::string::npos; }),
              c.hint ? 1 : 0);
  }
}

TEST_F(LogInputTest, ValidationOrderAndMessages) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: builds
  };
  const std::string p = Paths(".*\\\\.log");
  // Each text is the first complaint, so the order of the checks is tested too: with sort and
  // order both wrong the sort is reported, and with an empty sort a wrong order passes. For
  // clean_inactive, 30s fails and 31s passes beside an ignore_older of 20s, since the sum with a
  // scan_frequency of 10s is 30s and the comparison is strict.
  const Case cases[] = {
      {"type: log\n", "No paths were defined for input"},
      {p + "clean_inactive: 30s\n", "ignore_older must be enabled when clean_inactive is used"},
      {p + "clean_inactive: 30s\nignore_older: 20s\n",
       "clean_inactive must be > ignore_older + scan_frequency to make sure only files which are not monitored "
       "anymore are removed"},
      {p + "clean_inactive: 31s\nignore_older: 20s\n", ""},
      {p + "scan.sort: x\nscan.order: up\n", "Invalid scan sort: x"},
      {p + "scan.sort: filename\nscan.order: up\n", "Invalid scan order: up"},
      {p + "scan.sort: ''\nscan.order: up\n", ""},
      {p + "encoding: nope\n", "unknown encoding('nope')"},
      {"recursive_glob.enabled: true\npaths: [/a/**/b/**/c]\n",
       "Failed to resolve recursive globs in config: multiple ** in \"/a/**/b/**/c\""},
      // Settings every harvester would fail on.
      {p + "harvester_buffer_size: 0\n", "harvester_buffer_size must be at least 1: 0"},
      {p + "harvester_buffer_size: -4\n", "harvester_buffer_size must be at least 1: -4"},
      {p + "harvester_buffer_size: 1\n", ""},
      {p + "filter: {expr: '$a = $b'}\n",
       "init filter reader error while validate postfix exp: only one of operands ($b, $a) may be a key of json "
       "has prefix $"},
      {p + "filter: {expr: '1 > 2'}\n",
       "init filter reader error while validate postfix exp: one of operands (2, 1) must be a key of json has "
       "prefix $"},
      {p + "filter: {expr: '$a > 2'}\n", ""},
      {p + "json: {parse_type: bogus}\n", "unknown parse_type: bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto st = Make(c.yaml);
    // The start-up check refuses what building refuses, with the same text.
    auto checked = log::CheckSettings(*keelson::common::NewConfigWithYAML(c.yaml, "test"), input::CheckDepth::kBuild);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << (st ? "" : st.error().Text());
      EXPECT_TRUE(checked) << (checked ? "" : checked.error().Text());
    } else {
      ASSERT_FALSE(st);
      // The table may give just a part of the message, but the two ways of checking must agree on
      // the whole text.
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Text(), st.error().Text());
      // A failed construction leaves no open outlet behind.
      EXPECT_TRUE(outlet->Done().IsClosed());
    }
    input.reset();
  }
}

TEST_F(LogInputTest, DefaultsOfTheRecord) {
  ASSERT_TRUE(Make(Paths(".*")));
  const config& c = input->Config();
  EXPECT_EQ(c.Forwarder.Type, "log");
  EXPECT_EQ(c.HarvesterLimit, 10u);
  EXPECT_TRUE(c.Regexp);
  EXPECT_TRUE(c.Multiline.Negate);
  EXPECT_EQ(c.Scan.Sort, "modtime");
  // 10485760 is 10 * 1024 * 1024, so 10 MiB.
  EXPECT_EQ(c.MaxBytes, 10485760);
  EXPECT_FALSE(c.JSON.has_value());
}

TEST_F(LogInputTest, ScanSelectsSortsAndExcludes) {
  Write("a.log", "1\n");
  Write("b.log", "1\n");
  Write("skip.log", "1\n");
  Write("c.txt", "1\n");
  Write("sub/d.log", "1\n");
  // Each other file fails for its own reason: c.txt does not match the pattern, sub/d.log lies in
  // a directory the plain pattern does not enter, and skip.log is excluded. An expression anchored
  // with ^skip can match only the bare name, as a full path begins with a slash.
  ASSERT_TRUE(Make(Paths(".*\\\\.log") + "exclude_files: ['^skip']\nscan.sort: filename\nscan.order: desc\n"));
  input->Run();
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"b.log", "a.log"}));
  // A second scan starts nothing for files in progress.
  input->Run();
  // The fakes are still blocked in Run, so both states are unfinished and the second scan has to
  // leave them alone.
  EXPECT_EQ(harvesters.Started().size(), 2u);
}

TEST_F(LogInputTest, GlobModeAndIgnoreOlder) {
  Write("new.log", "1\n");
  Write("old.log", "1\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Two hours exceeds the ignore_older of 1h below, so old.log is passed over though it matches
  // the glob and has no state.
  fs::last_write_time(dir / "old.log", old);
  ASSERT_TRUE(Make(Paths("*.log") + "regexp: false\nignore_older: 1h\n"));
  input->Run();
  EXPECT_EQ(StartedNames(), std::vector<std::string>{"new.log"});
}

// A task from the management server is not checked at start: the scan logs
// the failed expression and, as it looks like a glob, the hint once per
// failure, with the task's ID.
TEST_F(LogInputTest, AGlobInARegularExpressionPathIsExplainedAtTheScan) {
  Write("a.log", "1\n");
  // Capturing starts before Make, so a hint logged during construction would count as well and
  // break the expected single line.
  keelson::logp::Capture logs;
  ASSERT_TRUE(Make("paths: [\"" + dir.string() + "/*.log\", \"" + dir.string() + "/.*\\\\.log\"]\n"));
  input->Run();
  EXPECT_EQ(StartedNames(), std::vector<std::string>{"a.log"});  // the paths that compile still serve
  const std::vector<std::string> lines = logs.Lines();
  const std::string hint = "path " + (dir / "*.log").string() +
                           " looks like a glob, but paths are regular expressions (regexp: true); set regexp: false "
                           "to give glob patterns";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            // Lines carries the level and the fields of an entry besides its
                            // message, which the checks for WARN and the task's ID need.
                            return l.find("WARN") != std::string::npos && l.find(hint) != std::string::npos &&
                                   l.find("\"task_id\": \"t1\"") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST_F(LogInputTest, RecursiveRegexpAndLinkCycle) {
  Write("top.log", "1\n");
  Write("x/deep.log", "1\n");
  // x/loop leads back to the top directory, so a walk that followed links without remembering
  // where it had been would find x/loop/x/loop and so on.
  fs::create_directory_symlink(dir, dir / "x" / "loop");
  ::mkfifo((dir / "pipe.log").c_str(), 0600);

  // Calls getFiles directly, without an input. The expression is not passed through YAML here, so
  // one escaped backslash is enough. The settings are returned too, for asking matchesFile with
  // the same ones; the names come sorted because FileList is a map.
  auto list = [&](bool recursive) {
    config c = defaultConfig();
    c.Paths = {dir.string() + "/.*\\.log"};
    c.RecursiveRegexp.Enabled = recursive;
    std::vector<std::string> names;
    for (auto& [p, _] : getFiles(c, keelson::logp::L(), [](const std::string&) {})) names.push_back(p);
    return std::pair(names, c);
  };
  auto [flat, flat_cfg] = list(false);
  // pipe.log matches the expression but is a FIFO and must be missing. The next check asks that
  // matchesFile agrees with the scan: what a flat scan would not list must not match either.
  EXPECT_EQ(flat, std::vector<std::string>{(dir / "top.log").string()});
  EXPECT_FALSE(matchesFile(flat_cfg, (dir / "x/deep.log").string()));

  // The link back to the top is listed once, and the walk ends.
  auto [deep, deep_cfg] = list(true);
  // top.log appears under its direct path only, not a second time as x/loop/top.log.
  EXPECT_EQ(deep, (std::vector<std::string>{(dir / "top.log").string(), (dir / "x/deep.log").string()}));
  EXPECT_TRUE(matchesFile(deep_cfg, (dir / "x/deep.log").string()));
}

// Only regular files are harvested: a FIFO matched by a glob, a link to a
// FIFO and a link to a device are skipped, each with one warning while it
// stays, whatever the number of scans.
TEST_F(LogInputTest, OnlyRegularFilesAreHarvested) {
  Write("a.log", "1\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "direct.log").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "p.log");
  // Reading this device never ends, so a harvester started on it would never reach an end of file.
  fs::create_symlink("/dev/zero", dir / "zero.log");
  keelson::logp::Capture logs;
  for (const bool regexp : {true, false}) {
    harvesters.made.clear();
    const std::string pattern = regexp ? ".*\\\\.log" : "*.log";
    ASSERT_TRUE(Make(Paths(pattern) + "symlinks: true\nregexp: " + (regexp ? "true" : "false") + "\n"));
    input->Run();
    // The second scan finds the same three special files. It must stay silent, since the input
    // remembers what its last scan skipped.
    input->Run();
    EXPECT_EQ(StartedNames(), std::vector<std::string>{"a.log"}) << pattern;
    input.reset();
  }
  auto warned = [&](const std::string& name, const char* kind) {
    const std::string text = "File " + (dir / name).string() + " is a " + kind + ", not a regular file";
    const auto lines = logs.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("WARN") != std::string::npos && l.find(text) != std::string::npos;
    });
  };
  // The walk of a regular expression drops the FIFO itself before.
  EXPECT_EQ(warned("direct.log", "named pipe"), 1);
  // The links warn once for each of the two inputs, as the memory of skipped paths belongs to the
  // input: 4 scans, 2 warnings. direct.log warns only in glob mode.
  EXPECT_EQ(warned("p.log", "named pipe"), 2);
  EXPECT_EQ(warned("zero.log", "character device"), 2);
}

TEST_F(LogInputTest, RecursiveGlobAndGzipFiles) {
  Write("top.log", "1\n");
  Write("a/b/deep.log", "1\n");
  // Only the first bytes of a gzip file, which is enough for the file to be taken for one; it is
  // never unpacked here.
  const std::string gz = "\x1f\x8b\x08";
  Write("a/packed.log", gz);
  ASSERT_TRUE(Make(Paths("**/.*\\\\.log") + "recursive_glob.enabled: true\nscan.sort: filename\n"));
  input->Run();
  // The ** stands for no directory at all (top.log), for one (a) and for two (a/b). Sorting goes
  // by file name and not by path, or top.log would not come after the files below a.
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"deep.log", "packed.log", "top.log"}));
  input.reset();
  harvesters.made.clear();

  // Compressed files are passed over only beside a container runtime.
  SetCriKind("containerd");
  // The directory a holds just packed.log itself, so an empty result means that this file was
  // passed over.
  ASSERT_TRUE(Make(Paths("a/.*\\\\.log")));
  input->Run();
  EXPECT_TRUE(harvesters.Started().empty());
  SetCriKind("");
}

TEST_F(LogInputTest, SymlinkDeduplication) {
  Write("real/a.log", "1\n");
  fs::create_directories(dir / "links");
  fs::create_symlink(dir / "real/a.log", dir / "links/b.log");
  const std::string yaml = "paths: [\"" + dir.string() + "/real/.*\", \"" + dir.string() + "/links/.*\"]\n";
  ASSERT_TRUE(Make(yaml));
  input->Run();
  // Both paths lead to the same file, so one harvester may start. Which of the two paths it gets
  // is left open; only the count is checked.
  EXPECT_EQ(harvesters.Started().size(), 1u);
  input.reset();
  harvesters.made.clear();
  ASSERT_TRUE(Make(yaml + "symlinks: false\n"));
  input->Run();
  EXPECT_EQ(StartedNames(), std::vector<std::string>{"a.log"});
}

TEST_F(LogInputTest, HarvesterLimitStartsTheNextOnceOneEnds) {
  Write("a.log", "1\n");
  Write("b.log", "1\n");
  Write("c.log", "1\n");
  ASSERT_TRUE(Make(Paths(".*\\\\.log") + "harvester_limit: 2\n"));
  // Taken before the scan: with three files and room for two, exactly one start must be counted as
  // skipped.
  const auto skipped = Counter("marram.harvester.skipped");
  input->Run();
  auto started = harvesters.Started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(Counter("marram.harvester.skipped"), skipped + 1);
  started[0]->Finish();
  // The registry joins the finished thread; give the terminate callback a moment.
  for (int i = 0; i < 200 && harvesters.Started().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A scan before the terminate callback has lowered the count still finds the limit reached, so
    // scanning is repeated, for about a second at most. The test counts starts and does not ask
    // which file got the third one.
    input->Run();
  }
  EXPECT_EQ(harvesters.Started().size(), 3u);
}

TEST_F(LogInputTest, ExistingStatesResumeTruncateRename) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t stored;
    bool finished;
    bool renamed;
    std::optional<std::int64_t> start_at;  // none: nothing started
  };
  // Each row gives file size, stored offset, finished and renamed. A finished state resumes at its
  // offset when the file has grown (150 over 100) and at 0 when it has shrunk (50 under 100). An
  // equal size or a running harvester starts nothing.
  const Case cases[] = {
      {"grown", 150, 100, true, false, 100}, {"shrunk", 50, 100, true, false, 0},
      {"same", 100, 100, true, false, {}},   {"running", 150, 100, false, false, {}},
      {"renamed", 100, 100, true, true, {}}, {"renamed_grown", 150, 100, true, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f.log", std::string(c.size, 'x'));
    file::State stored = StoredState("f.log", c.stored, c.finished);
    // The identity remains that of f.log while the path is another, which is what a rename looks
    // like to the scan. old.log matches the pattern too, so the state is loaded and not passed
    // over as foreign.
    if (c.renamed) stored.Source = (dir / "old.log").string();
    harvesters.made.clear();
    const auto truncated = Counter("marram.input.log.files.truncated");
    const auto renamed = Counter("marram.input.log.files.renamed");
    // An unfinished state cannot be loaded; put it into the store directly.
    ASSERT_TRUE(Make(Paths(".*\\\\.log"), c.finished ? std::vector<file::State>{stored} : std::vector<file::State>{}));
    if (!c.finished) input->States().Update(stored);
    input->Run();
    auto started = harvesters.Started();
    if (c.start_at) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0]->state.Offset, *c.start_at);
    } else {
      EXPECT_TRUE(started.empty());
    }
    EXPECT_EQ(Counter("marram.input.log.files.truncated"), truncated + (c.size < c.stored ? 1 : 0));
    // Only a rename without growth is counted here. With growth the file is resumed at the stored
    // offset instead, and the counter stays as it was.
    const bool counts_rename = c.renamed && !c.start_at;
    EXPECT_EQ(Counter("marram.input.log.files.renamed"), renamed + (counts_rename ? 1 : 0));
    if (counts_rename) {
      // The probe carries the file's identity, so it finds the moved state, whose Source must now
      // be the new path.
      file::State probe = StoredState("f.log", 0);
      EXPECT_EQ(input->States().FindPrevious(probe).Source, (dir / "f.log").string());
    }
    input.reset();
  }
}

TEST_F(LogInputTest, TailFilesStartsAtTheEndOfPresentFiles) {
  // A line still being written is taken up whole: the tail starts after the
  // last complete line.
  Write("a.log", "old line\n");
  Write("m.log", "done\npar");
  Write("n.log", "no line end yet");
  ASSERT_TRUE(Make(Paths(".*\\\\.log") + "tail_files: true\n"));
  input->Run();
  EXPECT_TRUE(harvesters.Started().empty());
  std::map<std::string, std::int64_t> tails;
  for (const char* name : {"a.log", "m.log", "n.log"}) {
    file::State probe = StoredState(name, 0);
    const file::State stored = input->States().FindPrevious(probe);
    EXPECT_TRUE(stored.Finished) << name;
    tails[name] = stored.Offset;
  }
  // "old line\n" has 9 bytes and ends in a line end, so its tail is 9. In "done\npar" the last
  // complete line ends at byte 5. Without a line end the tail is 0. The files count as finished at
  // these offsets, which is why no harvester has started yet.
  EXPECT_EQ(tails, (std::map<std::string, std::int64_t>{{"a.log", 9}, {"m.log", 5}, {"n.log", 0}}));
  // What is appended later is read; a file created later is read from 0.
  Write("a.log", "new\n", true);
  Write("m.log", "tial\n", true);
  Write("b.log", "b\n");
  input->Run();
  std::map<std::string, std::int64_t> offsets;
  // n.log has not changed since, yet it is started: its 15 bytes lie beyond the stored offset 0.
  // b.log appeared after the first scan, so tailing does not apply to it.
  for (auto& h : harvesters.Started()) offsets[fs::path(h->state.Source).filename()] = h->state.Offset;
  // n.log's first line, not yet ended at the start, is read whole.
  EXPECT_EQ(offsets, (std::map<std::string, std::int64_t>{{"a.log", 9}, {"b.log", 0}, {"m.log", 5}, {"n.log", 0}}));
}

// The line end is looked for in the file's encoding and terminator, at whole
// code units only.
TEST_F(LogInputTest, TailFilesFindsTheLineEndInTheFilesEncoding) {
  struct Case {
    const char* settings;
    std::string content;
    std::int64_t tail;
  };
  // "a\n", then U+6100 U+0A62: its bytes hold 00 0A across two code units.
  const std::string utf16 = std::string("\xFE\xFF\x00" "a\x00\n" "a\x00\x0A" "b", 10);
  // In the first row the lone \n after b is no terminator, so the tail is 3; the second has no
  // terminator at all. The UTF-16 text is FE FF, 00 61, 00 0A, 61 00, 0A 62. Its line end fills
  // bytes 4 and 5, giving 6, whereas a search by single bytes would find 00 0A at byte 7 and give
  // 9. The literal is split so that a hex escape does not swallow the letter after it, and its
  // length is given because it contains zero bytes.
  const Case cases[] = {
      {"line_terminator: carriage_return_line_feed\n", "a\r\nb\nc", 3},
      {"line_terminator: vertical_tab\n", "a\nb\nc", 0},
      {"encoding: utf-16be-bom\n", utf16, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Rewrites the same file, but the new input has no states, so its first scan works out the
    // tail again.
    Write("a.log", c.content);
    ASSERT_TRUE(Make(Paths("a\\\\.log") + "tail_files: true\n" + c.settings));
    input->Run();
    file::State probe = StoredState("a.log", 0);
    EXPECT_EQ(input->States().FindPrevious(probe).Offset, c.tail);
    input.reset();
  }
}

// A file read to its end is deleted and a new one written that gets its
// inode: the stored offset belongs to the deleted file, and the new one is
// read from its start, whether it is larger than that offset or as large.
TEST_F(LogInputTest, AFileRebornUnderAReusedInodeIsReadFromTheStart) {
  const int runs = OnInodeReusingDisk();
  const std::string old_content(1000, 'o');
  // Neither size gives the replacement away: 2000 bytes look like the old file grown past its
  // offset, and 1000 look like the old file unchanged. Only the birth time differs.
  for (const std::size_t size : {std::size_t{2000}, old_content.size()}) {
    SCOPED_TRACE(size);
    for (int run = 1;; ++run) {
      Write("f.log", old_content);
      harvesters.made.clear();
      ASSERT_TRUE(Make(Paths("f\\\\.log")));
      input->Run();
      auto first = harvesters.Started();
      ASSERT_EQ(first.size(), 1u);
      // The fake reads nothing, so the test sets the position reading would have reached. It must
      // be set before Finish, because Run stores the state as soon as it wakes.
      first[0]->state.Offset = static_cast<std::int64_t>(old_content.size());
      first[0]->Finish();
      file::State probe = StoredState("f.log", 0);
      // Without this wait the next scan could still see a running harvester and start nothing.
      ASSERT_TRUE(WaitForFinished(probe));

      // Birth times come from the filesystem's clock tick; a file read to
      // its end and replaced within one tick looks the same.
      std::this_thread::sleep_for(20ms);
      if (ReplaceReusingInode("f.log", std::string(size, 'n'))) break;
      ASSERT_LT(run, runs) << "the filesystem under " << dir << " did not hand the freed inode to the new file";
      // The freed inode went elsewhere, so the old state describes no file of this run. Input and
      // directory are dropped together and the attempt begins anew.
      input.reset();
      ClearDir();
    }
    input->Run();
    auto started = harvesters.Started();
    // The record still holds the first harvester, so the new one is the second.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1]->state.Offset, 0);
    started[1]->Finish();
    input.reset();
  }
}

// A state from the registry carries no birth time of its file; its time
// stamp tells: a file born after the state last changed is a new file.
TEST_F(LogInputTest, ALoadedStateOlderThanItsFilesBirthIsReadFromTheStart) {
  struct Case {
    const char* name;
    std::chrono::seconds stamp_after_birth;
    std::size_t size;
    std::optional<std::int64_t> start_at;
  };
  // The stored offset is 50. A stamp 60 seconds before the birth means another file, read from 0
  // even when its size is also 50. A stamp 60 seconds after it means the same file: 100 bytes
  // resume at 50, and 50 bytes need nothing.
  const Case cases[] = {
      {"born after the state", -60s, 100, 0},
      {"born after the state, as large", -60s, 50, 0},
      {"the state's own file, grown", 60s, 100, 50},
      {"the state's own file, unchanged", 60s, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f.log", std::string(c.size, 'x'));
    struct stat st {};
    std::optional<std::int64_t> birth;
    // Birth is read in each case because the stamp is relative to it. Write reuses f.log in place,
    // so only the first case creates the file.
    ASSERT_EQ(platform::StatWithBirth((dir / "f.log").c_str(), &st, &birth), 0);
    ASSERT_TRUE(birth) << "the filesystem under " << dir << " records no birth times";
    file::State stored = StoredState("f.log", 50);
    stored.FileInfo = nullptr;  // as read from the registry
    // Both parts are nanoseconds: the birth time plus -60 or +60 seconds converted to them.
    stored.Timestamp = base::Timestamp{*birth + std::chrono::nanoseconds(c.stamp_after_birth).count(), 0};
    harvesters.made.clear();
    ASSERT_TRUE(Make(Paths("f\\\\.log"), {stored}));
    input->Run();
    auto started = harvesters.Started();
    if (c.start_at) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0]->state.Offset, *c.start_at);
      started[0]->Finish();
    } else {
      EXPECT_TRUE(started.empty());
    }
    input.reset();
  }
}

TEST_F(LogInputTest, LoadStatesTakesOnlyMatchingFinishedStates) {
  Write("a.log", "1\n");
  Write("b.txt", "1\n");
  file::State unfinished = StoredState("a.log", 1, false);
  auto st = Make(Paths(".*\\\\.log"), {unfinished});
  ASSERT_FALSE(st);
  // The message goes on with the state itself, so only its beginning is compared.
  EXPECT_EQ(st.error().Text().rfind("Can only start an input when all related states are finished: {", 0), 0u)
      << st.error().Text();

  file::State other = StoredState("b.txt", 1, false);  // does not match: ignored
  file::State mine = StoredState("a.log", 2);
  mine.TTL = std::chrono::seconds(5);
  // Loading gives the states the lifetime of the present settings, so the 5 seconds stored with
  // mine become the 10 minutes of clean_inactive. The state in other is unfinished as well, but
  // since it does not match it must not make the construction fail.
  ASSERT_TRUE(Make(Paths(".*\\\\.log") + "clean_inactive: 10m\nignore_older: 5m\n", {other, mine}));
  EXPECT_EQ(input->States().Count(), 1);
  EXPECT_EQ(input->States().GetStates()[0].TTL, std::chrono::minutes(10));
  // The loaded state is passed on through the outlet as an item without an event, so what listens
  // for states learns of the new lifetime.
  ASSERT_EQ(outlet->Items().size(), 1u);
  EXPECT_FALSE(outlet->Items()[0].HasEvent());
  input.reset();

  // A state whose meta differs from the input's is not taken over.
  ASSERT_TRUE(Make(Paths(".*\\\\.log"), {mine}, std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(input->States().Count(), 0);
}

TEST_F(LogInputTest, CleanRemovedDropsStatesOfDeletedOrReplacedFiles) {
  Write("gone.log", "1\n");
  Write("swap.log", "1\n");
  Write("keep.log", "1\n");
  const file::State keep = StoredState("keep.log", 2);
  ASSERT_TRUE(Make(Paths(".*\\\\.log") + "ignore_older: 1h\n",
                   {StoredState("gone.log", 2), StoredState("swap.log", 2), keep}));
  ASSERT_EQ(input->States().Count(), 3);
  const fs::path held = dir / "held";
  fs::rename(dir / "swap.log", held);  // keeps the inode taken while swap.log is replaced
  fs::remove(dir / "gone.log");
  Write("swap.log", "new\n");
  // An age of two hours is beyond ignore_older, so the replacement gets no harvester and no state
  // of its own. Otherwise the count below would not show whether the old state was dropped.
  fs::last_write_time(dir / "swap.log", fs::file_time_type::clock::now() - std::chrono::hours(2));
  input->Run();  // marks both for removal
  input->Run();  // and drops them
  const auto left = input->States().GetStates();
  ASSERT_EQ(left.size(), 1u);
  // Compares the file identity and not the path. keep.log has 2 bytes and a stored offset of 2, so
  // it is not started either.
  EXPECT_EQ(left[0].FileStateOS, keep.FileStateOS);
  EXPECT_TRUE(harvesters.Started().empty());
}

TEST_F(LogInputTest, ErrorReportDrainsOnlyOnReportedReads) {
  ASSERT_TRUE(Make(Paths(".*")));
  // The report arrives as one string, so the other callbacks only satisfy the interface.
  struct Visitor : keelson::monitoring::Visitor {
    std::string text;
    void OnBool(bool) override {}
    void OnFloat(double) override {}
    void OnInt(std::int64_t) override {}
    void OnUint(std::uint64_t) override {}
    void OnKey(std::string_view) override {}
    void OnRegistryFinished() override {}
    void OnRegistryStart() override {}
    void OnString(std::string_view s) override { text = s; }
    void OnStringSlice(std::span<const std::string>) override {}
  };
  // Each read gets a new visitor, so an empty text means nothing was reported and is not left from
  // the read before.
  auto read = [&](keelson::monitoring::Mode mode) {
    Visitor v;
    input->reportInputErrs(mode, v);
    return v.text;
  };
  input->callbackErr("boom");
  input->callbackErr("boom");
  // The same text twice is reported once. A Full read leaves it in place, the first Reported read
  // returns and clears it, and the second finds nothing.
  EXPECT_EQ(read(keelson::monitoring::Mode::Full), "boom;");
  EXPECT_EQ(read(keelson::monitoring::Mode::Reported), "boom;");
  EXPECT_EQ(read(keelson::monitoring::Mode::Reported), "");
}

TEST_F(LogInputTest, AutodiscoverReloadKeepsCountersAndMeta) {
  Write("a/x.log", "1\n");
  Write("b/y.log", "1\n");
  struct NoAutodiscover : Autodiscover {
    void Start() override {}
    void Stop() override {}
  };
  SetAutodiscoverFactory([](const std::string&, Adapter, const Config&, std::function<void(const std::string&)>)
                             -> base::Result<std::unique_ptr<Autodiscover>> {
    return std::unique_ptr<Autodiscover>(std::make_unique<NoAutodiscover>());
  });
  // With autodiscover set the input may be built without paths; the configurations bring theirs
  // later through reloadConfig.
  ASSERT_TRUE(Make("autodiscover: {providers: []}\nharvester_limit: 1\nmeta_env: [SKERRY_TEST_NO_SUCH_ENV, k]\n"));
  input->Run();
  EXPECT_TRUE(harvesters.Started().empty());
  auto tree = [&](const std::string& sub, const std::string& meta) {
    return *keelson::common::NewConfigWithYAML(
        "paths: [\"" + dir.string() + "/" + sub + "/.*\"]\nmeta: {k: " + meta + "}\n", "t");
  };
  input->reloadConfig({{"a", tree("a", "va")}, {"b", tree("b", "vb")}});
  input->Run();
  auto started = harvesters.Started();
  // The limit is 1, but both start, since each configuration counts its own harvesters. One shared
  // counter would let only one through.
  ASSERT_EQ(started.size(), 2u);  // one per configuration's own limit
  std::set<std::string> metas;
  // Each harvester must carry the meta value of the configuration that found its file.
  for (auto& h : started) metas.emplace(*h->meta.GetValue("k")->IfString());
  EXPECT_EQ(metas, (std::set<std::string>{"va", "vb"}));
  // Files in progress are not done; an unknown id is removable.
  EXPECT_EQ(input->cleanupConfig({"a", "zz"}), std::vector<std::string>{"zz"});
}

TEST_F(LogInputTest, StdinRunsOneHarvesterAndRetriesSetup) {
  std::shared_ptr<FakeHarvester> h;
  SetHarvesterFactory([&](const std::string&, const config&, file::State s, file::States*, PublishState,
                          OutletFactory) -> base::Result<std::shared_ptr<LogHarvester>> {
    EXPECT_EQ(s.Source, "-");
    // No store is passed, so this harvester's end updates no state.
    h = std::make_shared<FakeHarvester>(std::move(s), nullptr);
    h->fail_setup = true;
    return h;
  });
  auto cfg = keelson::common::NewConfigWithYAML("type: stdin\n", "t");
  auto out = std::make_shared<FakeOutlet>();
  auto in = InputStdin::NewInputStdin(
      *cfg, [&](const Config&, keelson::common::MapStrPointer, channel::ACKCount) -> base::Result<std::shared_ptr<channel::Outleter>> {
        return out;
      },
      Context{});
  ASSERT_TRUE(in) << in.error().Text();
  auto* stdin_input = static_cast<InputStdin*>(in->get());
  stdin_input->Run();
  EXPECT_FALSE(stdin_input->Started());
  h->fail_setup = false;
  // The first of these two runs tries Setup again and starts the harvester; the second must find
  // it started and do nothing. The count of 2 below also shows that the failed harvester was
  // reused, because a new one would begin again at 0.
  stdin_input->Run();
  stdin_input->Run();
  EXPECT_TRUE(stdin_input->Started());
  EXPECT_EQ(h->setups, 2);
  // Ends the harvester's Run, which would otherwise still be blocked when the input is destroyed.
  h->Finish();
}

// With the real harvester: lines reach the outlet, a closed done signal
// stops the input, and a start the stopped registry refuses leaves the
// file's state finished.
TEST_F(LogInputTest, RealHarvesterEndToEnd) {
  SetHarvesterFactory(nullptr);
  Write("a.log", "one\ntwo\nthree\n");
  // close_eof ends the harvester at the end of the file, which lets the test wait for a finished
  // state.
  ASSERT_TRUE(Make(Paths("a\\\\.log") + "close_eof: true\nbackoff: 1ms\n"));
  input->Run();
  auto lines = [&] {
    int n = 0;
    for (auto& d : outlet->Items()) n += d.HasEvent() ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 400 && lines() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(lines(), 3);
  file::State probe = StoredState("a.log", 0);
  for (int i = 0; i < 400 && !input->States().FindPrevious(probe).Finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The lines take 4, 4 and 6 bytes with their line ends, so the offset after the last is 14.
  EXPECT_EQ(input->States().FindPrevious(probe).Offset, 14);

  done.Close();
  for (int i = 0; i < 400 && !outlet->Done().IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(outlet->Done().IsClosed());
  input.reset();

  // Stopped, then asked to scan: the harvester is set up but refused.
  done = keelson::common::chan::Chan<bool>(0);
  Write("b.log", "x\n");
  ASSERT_TRUE(Make(Paths("b\\\\.log")));
  input->Stop();
  input->Run();
  file::State b = StoredState("b.log", 0);
  const file::State stored = input->States().FindPrevious(b);
  // The state must have been stored and set back to finished. Left unfinished, it would look like
  // a running harvester to later scans and would make loading it fail.
  EXPECT_FALSE(stored.IsEmpty());
  EXPECT_TRUE(stored.Finished);
}

// The exact fields and metadata of line events: a plain line, and lines
// decoded by the JSON reader.
TEST_F(LogInputTest, LineEventsAsExactJSON) {
  SetHarvesterFactory(nullptr);
  struct Case {
    std::string name;
    std::string settings;
    std::string line;
    std::string fields;
  };
  // Decoded fields are expected with their keys sorted, so b, a, z in the line come out as a, b,
  // z. The JSON reader adds no @raw of its own here, and one the line brings is kept as an
  // ordinary field.
  const Case cases[] = {
      {"plain", "", "GET /index.html 200", R"({"@raw":"GET /index.html 200"})"},
      {"json", "json: {}\n", R"({"b":{"c":[1,"x",true]},"a":2.5,"z":null})",
       R"({"a":2.5,"b":{"c":[1,"x",true]},"z":null})"},
      {"json with its own raw text", "json: {keys_under_root: true}\n", R"({"@raw":"r","a":{"b":"c"}})",
       R"({"@raw":"r","a":{"b":"c"}})"},
  };
  for (const Case& c : cases) {
    Write("g.log", c.line + "\n");
    ASSERT_TRUE(Make(Paths("g\\\\.log") + "close_eof: true\nbackoff: 1ms\n" + c.settings)) << c.name;
    input->Run();
    auto events = [&] {
      std::vector<keelson::drift::Event> out;
      for (auto& d : outlet->Items()) {
        if (d.HasEvent()) out.push_back(d.Event);
      }
      return out;
    };
    for (int i = 0; i < 400 && events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto got = events();
    // The wait ends with the first event; close_eof and the single line in the file leave no
    // second one to come.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].fields.String(), c.fields) << c.name;
    // The line's path travels in the metadata, not in the fields, and is the same for plain and
    // JSON lines.
    EXPECT_EQ(got[0].meta.String(), R"({"meta_tags":{"file_path":")" + (dir / "g.log").string() + R"("}})")
        << c.name;
    input.reset();
    fs::remove(dir / "g.log");
  }
}

// "inf" and "nan" in a float column are that field's failed conversion:
// every line is an event, those two without the field, with a warning.
TEST_F(LogInputTest, NonFiniteTextsInAFloatColumnLeaveTheFieldOut) {
  SetHarvesterFactory(nullptr);
  keelson::logp::Capture logs;
  Write("n.log", "1,2\ninf,3\nnan,4\n6,7\n");
  // The separator splits each line into the columns f (float) and g (int), so "inf,3" loses only f
  // and becomes {"g":3}.
  ASSERT_TRUE(Make(Paths("n\\\\.log") + "close_eof: true\nbackoff: 1ms\n" +
                   "json: {parse_type: separator, separator: ',', inner_keys: 'f,g', inner_data_type: 'float,int'}\n"));
  input->Run();
  auto events = [&] {
    std::vector<std::string> out;
    for (auto& d : outlet->Items()) {
      if (d.HasEvent()) out.push_back(d.Event.fields.String());
    }
    return out;
  };
  for (int i = 0; i < 400 && events().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The order matters too: the two lines with a failed column must keep their places between the
  // good ones.
  EXPECT_THAT(events(), ::testing::ElementsAre(R"({"f":1,"g":2})", R"({"g":3})", R"({"g":4})", R"({"f":6,"g":7})"));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Separator convert field failed: inf, type-float"));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Separator convert field failed: nan, type-float"));
}

}  // namespace
}  // namespace marram::input::log
