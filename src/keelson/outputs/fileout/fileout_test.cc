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
#include <functional>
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
  // Events are kept until the file takes them.
  EXPECT_EQ(g->Retry, -1);
  EXPECT_NE(dynamic_cast<NetworkClient*>(g->Clients.at(0).get()), nullptr);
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

  EXPECT_TRUE(client.Close());
  EXPECT_EQ(obs->cleanups, 1);
}

// An event larger than the rotation size is written to a file of its own:
// the file before it is rotated away, and so is the file that holds it.
TEST_F(FileOutput, AnEventLargerThanAFileGetsAFileOfItsOwn) {
  auto obs = std::make_shared<countingObserver>();
  auto g = Make("{path: " + dir_.string() + ", filename: out.log, rotate_every_kb: 1}", obs);
  ASSERT_TRUE(g);
  auto& client = *g->Clients.at(0);
  testBatch small({testEvent({{"a", 1}})});
  ASSERT_TRUE(client.Publish(small));
  testBatch big({testEvent({{"m", std::string(2000, 'x')}}), testEvent({{"d", 4}})});
  ASSERT_TRUE(client.Publish(big));
  EXPECT_EQ(big.acks, 1);
  testBatch alone({testEvent({{"m", std::string(3000, 'y')}})});  // first in its batch, after a flushed file
  ASSERT_TRUE(client.Publish(alone));
  testBatch next({testEvent({{"e", 5}})});
  ASSERT_TRUE(client.Publish(next));
  EXPECT_EQ(obs->writeErrors, 0);
  EXPECT_EQ(obs->dropped, 0);
  EXPECT_EQ(obs->acked, 5);
  const std::string stamp = "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",";
  EXPECT_EQ(Read("out.log.4"), stamp + "\"a\":1}\n");
  EXPECT_EQ(Read("out.log.3"), stamp + "\"m\":\"" + std::string(2000, 'x') + "\"}\n");
  EXPECT_EQ(Read("out.log.2"), stamp + "\"d\":4}\n");
  EXPECT_EQ(Read("out.log.1"), stamp + "\"m\":\"" + std::string(3000, 'y') + "\"}\n");
  EXPECT_EQ(Read("out.log"), stamp + "\"e\":5}\n");
  EXPECT_TRUE(client.Close());
}

// With max_procs above 1 a large batch is encoded in parts on the worker
// pool: the file must read exactly as when one thread encodes it, failed
// events and rotation points included; a written batch's events are freed
// by the next batch's encoding, or before a small batch, never sooner.
TEST_F(FileOutput, ABatchEncodedInPartsReadsAsOneThreadWritesIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto token = std::make_shared<int>(0);  // held by the large batches' events
  auto batchOf = [&](int first, int n) {
    std::vector<publisher::Event> v;
    for (int i = first; i < first + n; ++i) {
      if (i % 777 == 5) {
        v.push_back(testEvent({{"bad", nan}}));
      } else {
        v.push_back(testEvent({{"n", i}, {"m", std::string(static_cast<std::size_t>(i % 97), 'x')}}));
      }
      if (n > 100) v.back().content.private_data = token;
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
    testBatch b(batchOf(0, 3000));
    ASSERT_FALSE(client.Publish(b));  // the unencodable events are the batch's failure
    EXPECT_EQ(b.acks, 1);
    EXPECT_EQ(obs->dropped, 4);
    EXPECT_EQ(obs->acked, 2996);
    testBatch second(batchOf(3000, 2000));
    ASSERT_FALSE(client.Publish(second));
    testBatch small(batchOf(5000, 10));
    ASSERT_TRUE(client.Publish(small));
    EXPECT_EQ(obs->acked, 2996 + 1997 + 10);
    if (procs > 1) {
      EXPECT_EQ(token.use_count(), 1) << "events of written batches still held";
    }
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

// Through the pipeline's worker: a batch with an event that cannot be
// encoded fails, the output still takes the batches after it, and no pause
// follows an encoding failure.
TEST_F(FileOutput, PipelineGoesOnAfterAFailedBatch) {
  using namespace std::chrono_literals;
  auto g = Make("{path: " + dir_.string() + ", filename: p, backoff: {init: 10s, max: 10s}}");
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
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (acked < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(acked, n);
  };
  EXPECT_TRUE(producer->Publish(testEvent({{"bad", std::numeric_limits<double>::quiet_NaN()}})));
  wait(1);
  EXPECT_TRUE(producer->Publish(testEvent({{"after", 1}})));
  wait(2);
  ctrl->Close();
  (void)q->Close();
  EXPECT_EQ(Read("p"), "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"after\":1}\n");
}

// Through the pipeline's worker: while the directory cannot be made (a
// regular file stands in its place) the events wait, and once it can every
// one of them is written exactly once.
TEST_F(FileOutput, EventsWaitForAFileThatCannotBeOpenedYet) {
  using namespace std::chrono_literals;
  const fs::path blocked = dir_ / "sub";
  { std::ofstream(blocked) << "not a directory"; }
  auto g = Make("{path: " + blocked.string() + ", filename: p, backoff: {init: 1ms, max: 5ms}}");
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
  logp::Capture logs;
  ctrl->Set(*g, "t1");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(producer->Publish(testEvent({{"n", i}})));
  const auto until = std::chrono::steady_clock::now() + 5s;
  const std::string refused = "failed to make directories for new file";
  auto seen = [&] {
    for (const auto& m : logs.Messages()) {
      if (m.find(refused) != std::string::npos) return true;
    }
    return false;
  };
  while (!seen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(seen());
  EXPECT_EQ(acked, 0);
  fs::remove(blocked);
  while (acked < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(acked, 5);
  EXPECT_TRUE(producer->Publish(testEvent({{"n", 5}})));
  while (acked < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ctrl->Close();
  (void)q->Close();
  // The retryer may hand the waiting batches back in another order.
  std::vector<std::string> want, got;
  for (int i = 0; i < 6; ++i) want.push_back("{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"n\":" + std::to_string(i) + "}");
  std::istringstream in(Read("sub/p"));
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Events whose lines are `line` bytes long, message "m" of x's.
std::vector<publisher::Event> Lines(int n, std::size_t line) {
  const std::size_t frame = std::string("{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"m\":\"\"}\n").size();
  std::vector<publisher::Event> v;
  for (int i = 0; i < n; ++i) v.push_back(testEvent({{"m", std::string(line - frame, 'x')}}));
  return v;
}

// Like Lines, with each message starting with the event's number in six
// digits.
std::vector<publisher::Event> NumberedLines(int n, std::size_t line) {
  std::vector<publisher::Event> v = Lines(n, line);
  for (int i = 0; i < n; ++i) {
    auto& fields = v[static_cast<std::size_t>(i)].content.fields;
    std::string m(*fields.GetValue("m")->IfString());
    const std::string num = std::to_string(i);
    m.replace(0, 6, std::string(6 - num.size(), '0') + num);
    fields.Put("m", m);
  }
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

TEST_F(FileOutput, AFailedWriteHandsBackTheEventsThatDidNotReachTheFile) {
  struct Case {
    const char* name;
    const char* settings;
    rlim_t limit;
    int reached;
  };
  // A first batch writes 3 lines of 100 bytes; the next one fails. A write
  // cut off is taken back, so the file never holds part of a line.
  const Case cases[] = {
      // The batch goes out at the end, in one write that the limit cuts off.
      {"at the end of the batch", "rotate_every_kb: 1024", 2850, 0},
      // The batch's 8th line rotates; the seven before it go out first in one
      // write that the limit cuts off.
      {"before a rotation", "rotate_every_kb: 1, number_of_files: 1024", 550, 0},
      // A full buffer of the batch goes out whole before the write that fails.
      {"after a full buffer", "rotate_every_kb: 4096", 300 + 1024 * 1024 + 50, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logp::Capture logs;
    auto obs = std::make_shared<countingObserver>();
    auto g = Make("{path: " + dir_.string() + ", filename: x, backoff: {init: 1ms, max: 1ms}, " + c.settings + "}",
                  obs);
    ASSERT_TRUE(g);
    auto& client = *g->Clients.at(0);
    testBatch first(NumberedLines(3, 100));
    ASSERT_TRUE(client.Publish(first));
    const int n = c.reached > 0 ? 1500 : 100;
    const std::size_t len = c.reached > 0 ? 1024 : 100;
    testBatch b(NumberedLines(n, len));
    base::Status st;
    {
      fileSizeLimit limit(c.limit);
      st = client.Publish(b);
    }
    ASSERT_FALSE(st);
    const std::string text = "failed to write to file: write " + (dir_ / "x").string() + ": File too large";
    EXPECT_EQ(st.error().Text(), text);
    EXPECT_EQ(b.acks, 0);
    EXPECT_EQ(b.retries, 1);
    ASSERT_EQ(b.retried.size(), static_cast<std::size_t>(n - c.reached));
    EXPECT_EQ(b.retried.front().content.fields.GetValue("m")->IfString()->substr(0, 6),
              base::Sprintf("%06d", c.reached));
    EXPECT_EQ(obs->acked, 3 + c.reached);
    EXPECT_EQ(obs->dropped, 0);
    EXPECT_GE(obs->writeErrors, 1);
    EXPECT_THAT(logs.Messages(), ::testing::Contains(::testing::HasSubstr(text)));
    std::string lines;
    for (const auto& e : fs::directory_iterator(dir_)) lines += Read(e.path().filename().string());
    EXPECT_EQ(lines.size(), 300 + len * static_cast<std::size_t>(c.reached));

    // With room again, the events handed back are written after the others.
    testBatch again(std::move(b.retried));
    EXPECT_TRUE(client.Publish(again));
    EXPECT_EQ(again.acks, 1);
    EXPECT_EQ(obs->acked, 3 + n);
    EXPECT_TRUE(client.Close());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    const auto age = [](const std::string& name) { return name == "x" ? 0 : std::stoi(name.substr(2)); };
    std::sort(names.begin(), names.end(), [&](auto& a, auto& b) { return age(a) > age(b); });  // oldest first
    std::string all;
    for (const auto& name : names) all += Read(name);
    EXPECT_EQ(all.size(), 300 + len * static_cast<std::size_t>(n));
    std::vector<int> seen;
    for (std::size_t at = 0; (at = all.find("\"m\":\"", at)) != std::string::npos;) {
      seen.push_back(std::stoi(all.substr(at += 5, 6)));
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(3 + n));
    seen.erase(seen.begin(), seen.begin() + 3);  // the first batch's
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  }
}

// The file (or its directory) removed while the output holds it open: the
// next batch would go into the unlinked file. It is noticed before the batch
// is acknowledged, the file made anew and the batch written to it.
TEST_F(FileOutput, ABatchWrittenToARemovedFileIsWrittenAgainToANewOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& sub)> remove;
  };
  const Case cases[] = {
      {"the file", [](const fs::path& sub) { fs::remove(sub / "x"); }},
      {"its directory", [](const fs::path& sub) { fs::remove_all(sub); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sub = dir_ / "sub";
    fs::remove_all(sub);
    logp::Capture logs;
    auto obs = std::make_shared<countingObserver>();
    auto g = Make("{path: " + sub.string() + ", filename: x}", obs);
    ASSERT_TRUE(g);
    auto& client = *g->Clients.at(0);
    testBatch first(NumberedLines(3, 100));
    ASSERT_TRUE(client.Publish(first));
    c.remove(sub);
    testBatch second(NumberedLines(5, 100));
    EXPECT_TRUE(client.Publish(second));
    EXPECT_EQ(second.acks, 1);
    EXPECT_EQ(second.retries, 0);
    EXPECT_EQ(obs->acked, 8);
    std::string want;
    for (const auto& e : NumberedLines(5, 100)) {
      want += "{\"@timestamp\":\"1970-01-01T00:00:00.000Z\",\"m\":\"" + std::string(*e.content.fields.GetValue("m")->IfString()) + "\"}\n";
    }
    EXPECT_EQ(Read("sub/x"), want);
    EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr(
                                     "The file " + (sub / "x").string() + " was removed while it was written to")));
    // The new file is the one written from now on.
    testBatch third(NumberedLines(1, 100));
    EXPECT_TRUE(client.Publish(third));
    EXPECT_EQ(Read("sub/x").size(), 600u);
    EXPECT_TRUE(client.Close());
  }
}

}  // namespace
}  // namespace keelson::outputs::fileout
