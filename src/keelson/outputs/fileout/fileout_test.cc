#include "keelson/outputs/fileout/fileout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "keelson/monitoring/snapshot.h"
#include "keelson/outputs/testbatch.h"
#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"

namespace keelson::outputs::fileout {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

class FileOutput : public ::testing::Test {
 protected:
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

}  // namespace
}  // namespace keelson::outputs::fileout
