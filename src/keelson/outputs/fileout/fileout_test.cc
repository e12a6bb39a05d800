#include "keelson/outputs/fileout/fileout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "keelson/common/procs.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/outputs/testbatch.h"
#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"

namespace keelson::outputs::fileout {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

class FileOutput : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(Registered());
    dir_ = fs::temp_directory_path() / ("skerry-fileout-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<Group> Make(const std::string& yaml, std::shared_ptr<Observer> obs = nullptr) {
    auto cfg = common::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg) << yaml;
    if (!cfg) return base::Unexpected("bad yaml");
    section_ = *cfg;
    drift::Info info;
    info.drift = "skerry";
    return Load(nullptr, info, std::move(obs), "file", section_, "t1");
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  common::Config section_;
};

TEST_F(FileOutput, Defaults) {
  config cfg = defaultConfig();
  ASSERT_TRUE(common::NewConfig().Unpack(&cfg));
  EXPECT_EQ(cfg.RotateEveryKb, 10240u);
  EXPECT_EQ(cfg.NumberOfFiles, 7u);
  EXPECT_EQ(cfg.Permissions, 0600u);
  // No file is opened before the first event.
  auto g = Make("{}");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->BatchSize, -1);
  EXPECT_EQ(g->Retry, 0);
  EXPECT_EQ(g->Clients.at(0)->String(), "file(skerry)");
  EXPECT_EQ(section_.Int("bulk_max_size", -1), -1);
  auto named = Make("{path: " + dir_.string() + ", filename: out}");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Clients.at(0)->String(), "file(" + (dir_ / "out").string() + ")");
  EXPECT_EQ(SymbolicMode(0600), "-rw-------");
  EXPECT_EQ(SymbolicMode(0754), "-rwxr-xr--");
}

TEST_F(FileOutput, SettingsOutOfRange) {
  for (const char* n : {"1", "1025"}) {
    auto g = Make(std::string("{path: /tmp, number_of_files: ") + n + "}");
    ASSERT_FALSE(g) << n;
    EXPECT_THAT(g.error().Text(), HasSubstr("The number_of_files to keep should be between 2 and 1024")) << n;
  }
  EXPECT_TRUE(Make("{path: " + dir_.string() + ", number_of_files: 1024}"));
  EXPECT_FALSE(Make("{path: /tmp, rotate_every_kb: 0}"));
  EXPECT_FALSE(Make("{path: /tmp, permissions: 01777}"));
  auto codec = Make("{path: /tmp, codec.x: {}}");
  ASSERT_FALSE(codec);
  EXPECT_EQ(codec.error().Text(), "'x' output codec is not available");
}

TEST_F(FileOutput, RotatesAndKeepsTheBackupsItIsToldTo) {
  auto keelson = monitoring::NewRegistry();
  auto stats = NewStats("t1", "file", keelson);
  ASSERT_TRUE(stats);
  auto g = Make("{path: " + dir_.string() + ", filename: x, rotate_every_kb: 1, number_of_files: 2}", *stats);
  ASSERT_TRUE(g) << g.error().Text();
  auto& client = *g->Clients.at(0);
  // 5 KiB and more, in batches of ten events of about 100 bytes.
  int events = 0;
  for (int batch = 0; batch < 6; ++batch) {
    std::vector<publisher::Event> evs;
    for (int i = 0; i < 10; ++i, ++events) evs.push_back(testEvent({{"message", std::string(50, 'm')}, {"n", events}}));
    testBatch b(std::move(evs));
    ASSERT_TRUE(client.Publish(b));
    EXPECT_EQ(b.acks, 1);
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    names.insert(e.path().filename().string());
    struct stat sb {};
    ASSERT_EQ(::stat(e.path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << e.path();
    EXPECT_LE(sb.st_size, 1024) << e.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"x", "x.1", "x.2"}));
  // Oldest to newest, the files hold whole lines of consecutive events up to
  // the last one.
  const std::string kept = Read("x.2") + Read("x.1") + Read("x");
  std::vector<int> seen;
  for (std::size_t at = 0; (at = kept.find("\"n\":", at)) != std::string::npos;) seen.push_back(std::stoi(kept.substr(at += 4)));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), events - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), static_cast<long>(seen.size()));
  std::map<std::string, base::Value> m;
  keelson->Do(monitoring::Mode::Full, [&](const std::string& k, const base::Value& v) { m[k] = v; });
  EXPECT_EQ(m["output.t1.events.acked"], base::Value(events));
  EXPECT_EQ(m["output.t1.events.active"], base::Value(0));
  EXPECT_TRUE(client.Close());
  EXPECT_EQ(keelson->GetRegistry("output.t1"), nullptr);  // Close ends the observer
}

TEST_F(FileOutput, FailedEventsAreDroppedAndTheBatchFinishedOnce) {
  auto obs = std::make_shared<countingObserver>();
  auto g = Make("{path: " + dir_.string() + ", filename: out.log, rotate_every_kb: 1}", obs);
  ASSERT_TRUE(g);
  auto& client = *g->Clients.at(0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  testBatch b({testEvent({{"a", 1}}), testEvent({{"b", nan}}), testEvent({{"c", 3}})});
  auto st = client.Publish(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(b.acks, 1);
  EXPECT_EQ(b.finished(), 1);
  EXPECT_EQ(obs->dropped, 1);
  EXPECT_EQ(obs->acked, 2);
  EXPECT_EQ(
      Read("out.log"),
      "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"a\":1}\n{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"c\":3}\n");

  // An event larger than the file may grow is refused by the rotator; the
  // output takes the next batch all the same.
  testBatch big({testEvent({{"m", std::string(2000, 'x')}}), testEvent({{"d", 4}})});
  auto oversize = client.Publish(big);
  ASSERT_FALSE(oversize);
  EXPECT_EQ(big.acks, 1);
  EXPECT_EQ(obs->writeErrors, 1);
  EXPECT_EQ(obs->dropped, 2);
  testBatch next({testEvent({{"e", 5}})});
  EXPECT_TRUE(client.Publish(next));
  EXPECT_THAT(Read("out.log"), HasSubstr("\"d\":4}\n"));
  EXPECT_THAT(Read("out.log"), ::testing::EndsWith("\"e\":5}\n"));
  EXPECT_TRUE(client.Close());
  EXPECT_EQ(obs->cleanups, 1);
}

// With max_procs above 1 a large batch is encoded in parts on the worker
// pool: the file must read exactly as when one thread encodes it, failed
// events and rotation points included.
TEST_F(FileOutput, ABatchEncodedInPartsReadsAsOneThreadWritesIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto batchOf = [&] {
    std::vector<publisher::Event> v;
    for (int i = 0; i < 3000; ++i) {
      if (i % 777 == 5) {
        v.push_back(testEvent({{"bad", nan}}));
      } else {
        v.push_back(testEvent({{"n", i}, {"m", std::string(static_cast<std::size_t>(i % 97), 'x')}}));
      }
    }
    return v;
  };
  std::map<int, std::map<std::string, std::string>> files;  // by max_procs
  for (int procs : {1, 4}) {
    common::SetMaxProcs(procs);
    const fs::path sub = dir_ / std::to_string(procs);
    fs::create_directories(sub);
    auto obs = std::make_shared<countingObserver>();
    auto g = Make("{path: " + sub.string() + ", filename: out.log, rotate_every_kb: 64, number_of_files: 9}", obs);
    ASSERT_TRUE(g);
    auto& client = *g->Clients.at(0);
    testBatch b(batchOf());
    ASSERT_FALSE(client.Publish(b));  // the unencodable events are the batch's failure
    EXPECT_EQ(b.acks, 1);
    EXPECT_EQ(obs->dropped, 4);
    EXPECT_EQ(obs->acked, 2996);
    EXPECT_TRUE(client.Close());
    for (const auto& entry : fs::directory_iterator(sub)) {
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      files[procs][entry.path().filename().string()] = ss.str();
    }
  }
  common::SetMaxProcs(1);
  EXPECT_GT(files[1].size(), 3u);  // the batch crossed rotation points
  EXPECT_EQ(files[4], files[1]);
}

TEST_F(FileOutput, FormatCodec) {
  auto g = Make("{path: " + dir_.string() + ", filename: z, codec.format.string: '%{[@raw]}'}");
  ASSERT_TRUE(g);
  testBatch b({testEvent({{"@raw", "line 1"}}), testEvent({{"other", 1}}), testEvent({{"@raw", "line 2"}})});
  EXPECT_FALSE(g->Clients.at(0)->Publish(b));
  EXPECT_EQ(Read("z"), "line 1\nline 2\n");
}

// Through the pipeline's plain worker: a batch whose event is too large for
// the file fails, and the output still takes the batches after it.
TEST_F(FileOutput, PipelineGoesOnAfterAFailedBatch) {
  using namespace std::chrono_literals;
  auto g = Make("{path: " + dir_.string() + ", filename: p, rotate_every_kb: 1}");
  ASSERT_TRUE(g);
  publisher::queue::memqueue::Settings s;
  s.Events = 64;
  s.FlushMinEvents = 1;
  s.FlushTimeout = 1ms;
  auto q = publisher::queue::memqueue::NewBroker(nullptr, s);
  std::atomic<int> acked{0};
  auto producer = q->Producer({[&](int n) { acked += n; }, nullptr, false});
  auto ctrl = std::make_unique<publisher::pipeline::outputController>(logp::Logger(),
                                                                      &publisher::pipeline::nilObserver(), q.get());
  ctrl->Set(*g, "t1");
  const auto wait = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (acked < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(acked, n);
  };
  EXPECT_TRUE(producer->Publish(testEvent({{"m", std::string(2000, 'x')}})));
  wait(1);
  EXPECT_TRUE(producer->Publish(testEvent({{"after", 1}})));
  wait(2);
  ctrl->Close();
  (void)q->Close();
  EXPECT_EQ(Read("p"), "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"after\":1}\n");
}

// Events whose lines are `line` bytes long, message "m" of x's.
std::vector<publisher::Event> Lines(int n, std::size_t line) {
  const std::size_t frame = std::string("{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"m\":\"\"}\n").size();
  std::vector<publisher::Event> v;
  for (int i = 0; i < n; ++i) v.push_back(testEvent({{"m", std::string(line - frame, 'x')}}));
  return v;
}

constexpr const char* kTracedDir = "SKERRY_FILEOUT_TRACED_DIR";

// Run by the test below under strace: three batches, each followed by a
// write to /dev/null that marks its end in the trace.
void PublishTracedBatches(FileOutput& t, const std::string& dir) {
  auto out = t.Make("{path: " + dir + ", filename: out}");
  auto rot = t.Make("{path: " + dir + ", filename: rot, rotate_every_kb: 64}");
  ASSERT_TRUE(out && rot);
  const int mark = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(mark, 0);
  const auto publish = [&](Client& c, std::vector<publisher::Event> events) {
    testBatch b(std::move(events));
    EXPECT_TRUE(c.Publish(b));
    ASSERT_EQ(::write(mark, "batch end\n", 10), 10);
  };
  publish(*out->Clients.at(0), Lines(2000, 100));
  publish(*out->Clients.at(0), Lines(3000, 1024));
  publish(*rot->Clients.at(0), Lines(2048, 100));
  ::close(mark);
  EXPECT_TRUE(out->Clients.at(0)->Close());
  EXPECT_TRUE(rot->Clients.at(0)->Close());
}

// write(2) calls per batch, counted by strace on a run of this test.
TEST_F(FileOutput, ABatchIsOneWriteUnlessTheBufferLimitOrARotationSplitsIt) {
  if (const char* dir = std::getenv(kTracedDir)) {
    PublishTracedBatches(*this, dir);
    return;
  }
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string trace = (dir_ / "trace").string();
  const std::string filter = std::string("--gtest_filter=") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir_ / "files");
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (v.starts_with(asan)) {
      asan = std::string(v) + ":";
    } else {
      env.emplace_back(v);
    }
  }
  env.push_back(std::string(kTracedDir) + "=" + (dir_ / "files").string());
  // The leak checker of a sanitizer build cannot run under a tracer.
  env.push_back(asan + "detect_leaks=0");
  std::vector<std::string> args = {"strace", "-f", "-qq", "-y", "-e", "trace=write", "-o", trace, exe, filter};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(::posix_spawnp(&pid, "strace", &quiet, nullptr, argv.data(), envp.data()), 0) << "strace is needed";
  ::posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the traced run failed: " << status;

  std::ifstream in(trace);
  std::vector<int> writes(1, 0);
  const std::regex call(R"(write\(\d+<([^>]*)>,)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    if (m[1] == "/dev/null" && line.find("\"batch end\\n\"") != std::string::npos) {
      writes.push_back(0);
    } else if (m[1].str().starts_with((dir_ / "files").string())) {
      ++writes.back();
    }
  }
  writes.pop_back();
  // 2000 lines of 100 bytes; 3000 lines of 1 KiB, 1024 to a full buffer;
  // 2048 lines of 100 bytes, 655 to a 64 KiB file.
  EXPECT_EQ(writes, (std::vector<int>{1, 3, 4}));
}

// Lowers the largest file size the process may write, so writes past it fail
// with EFBIG (and no signal), as on a full disk.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~fileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(FileOutput, AFailedFlushDropsTheEventsThatDidNotReachTheFile) {
  struct Case {
    const char* name;
    const char* settings;
    rlim_t limit;
    int reached;
  };
  // A first batch writes 3 lines of 100 bytes; the next one fails.
  const Case cases[] = {
      // The batch goes out at the end and stops inside its 26th line.
      {"at the end of the batch", "rotate_every_kb: 1024", 2850, 25},
      // The batch's 8th line rotates; the seven before it go out first and
      // stop in the 3rd. The lines after the failure are refused as they come.
      {"before a rotation", "rotate_every_kb: 1", 550, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logp::Capture logs;
    auto obs = std::make_shared<countingObserver>();
    auto g = Make("{path: " + dir_.string() + ", filename: x, " + c.settings + "}", obs);
    ASSERT_TRUE(g);
    auto& client = *g->Clients.at(0);
    testBatch first(Lines(3, 100));
    ASSERT_TRUE(client.Publish(first));
    testBatch b(Lines(100, 100));
    base::Status st;
    {
      fileSizeLimit limit(c.limit);
      st = client.Publish(b);
    }
    ASSERT_FALSE(st);
    const std::string text = "failed to write to file: write " + (dir_ / "x").string() + ": File too large";
    EXPECT_EQ(st.error().Text(), text);
    EXPECT_EQ(b.acks, 1);
    EXPECT_EQ(obs->acked, 3 + c.reached);
    EXPECT_EQ(obs->dropped, 100 - c.reached);
    EXPECT_GE(obs->writeErrors, 1);
    EXPECT_EQ(obs->bytes, static_cast<std::uint64_t>(c.limit));
    EXPECT_THAT(logs.Messages(), ::testing::Contains("Writing events to file failed with: " + text));
    const std::string lines = Read("x");
    EXPECT_EQ(lines.size(), c.limit);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3 + c.reached);

    // With room again, the next batch is written.
    testBatch next(Lines(2, 100));
    EXPECT_TRUE(client.Publish(next));
    EXPECT_EQ(obs->acked, 3 + c.reached + 2);
    EXPECT_EQ(Read("x").size(), c.limit + 200);
    EXPECT_TRUE(client.Close());
  }
}

}  // namespace
}  // namespace keelson::outputs::fileout
