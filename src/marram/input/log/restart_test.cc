// A task's log input through the runner factory, its registrar and a
// pipeline that acknowledges at once: a restart in the middle of a file
// neither repeats nor loses a line.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "keelson/factory/factory.h"
#include "marram/input/input.h"
#include "marram/input/log/log.h"
#include "marram/registrar/registrar.h"

namespace marram::input::log {
namespace {

namespace factory = keelson::factory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts how often each numbered line is published and acknowledges each event within Publish
// itself. Its clients hold a plain pointer to it, so it must outlive them, and the handler has to
// be set before the first event arrives.
class CountingPipeline : public factory::Pipeline {
 public:
  base::Status Close() override { return {}; }
  base::Status SetACKHandler(factory::PipelineACKHandler h) override {
    handler_ = std::move(h);
    return {};
  }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig) override {
    return std::make_unique<Client>(this);
  }
  std::vector<int> Seen() {
    // Returns a copy made under the lock, so the test can poll the counts while harvesters are
    // still publishing.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  class Client : public factory::Client {
   public:
    explicit Client(CountingPipeline* p) : p_(p) {}
    base::Status Close() override { return {}; }
    void Publish(keelson::drift::Event e) override {
      // Events without fields carry no line to count, but they are still acknowledged below with
      // their private data.
      if (!e.fields.IsNull()) {
        auto raw = e.fields.GetValue("@raw");
        if (raw && raw->IfString()) {
          std::lock_guard lock(p_->mu_);
          const int n = std::stoi(std::string(*raw->IfString()));
          if (static_cast<std::size_t>(n) >= p_->seen_.size()) p_->seen_.resize(n + 1);
          ++p_->seen_[n];
        }
      }
      // The line is counted before it is acknowledged, and the lock is already released, so the
      // handler does not run under mu_.
      p_->handler_.ACKEvents({e.private_data});
    }
    void PublishAll(std::vector<keelson::drift::Event> events) override {
      for (auto& e : events) Publish(std::move(e));
    }

   private:
    CountingPipeline* p_;
  };
  std::mutex mu_;
  std::vector<int> seen_;
  factory::PipelineACKHandler handler_;
};

TEST(LogInputRestartTest, NoLineTwiceAndNoneLostAcrossARestart) {
  // A function-local static is initialised once per process, so running the test again in the same
  // process does not register the inputs twice.
  static const bool registered = RegisterInputs().has_value();
  (void)registered;
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("loginput-restart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  constexpr int kLines = 100000;
  auto append = [&](int from, int to) {
    std::ofstream f(dir / "logs" / "a.log", std::ios::app);
    for (int i = from; i < to; ++i) f << i << '\n';
  };
  append(0, kLines / 2);

  registrar::Config rc;
  rc.FlushTimeout = 50ms;
  registrar::Options opts;
  opts.data_dir = (dir / "data").string();
  keelson::common::chan::Chan<bool> drift_done(0);
  // Both runs come from this factory with the same task name and settings, so the second can
  // continue from the positions recorded for the first.
  RunnerFactory runners(registrar::RegistrarFactory(rc, opts), drift_done, 2s);
  // The path's last element is a regular expression. Four backslashes here are two in the YAML
  // text and one after its double quotes are read, which gives a\.log with a literal dot.
  auto cfg = *keelson::common::NewConfigFrom("type: log\nscan_frequency: 20ms\nbackoff: 1ms\nmax_backoff: 5ms\n"
                                             "paths: [\"" + (dir / "logs").string() + "/a\\\\.log\"]\n");
  auto pipeline = std::make_shared<CountingPipeline>();
  // Counts distinct lines and not events, so a repeated line cannot make the waits below end
  // early.
  auto total = [&] {
    int n = 0;
    for (int c : pipeline->Seen()) n += c > 0 ? 1 : 0;
    return n;
  };

  auto first = runners.Create("restart", pipeline, cfg, {});
  ASSERT_TRUE(first) << first.error().Text();
  (*first)->Start();
  std::thread writer([&] { append(kLines / 2, kLines * 3 / 4); });
  // Waits until 25000 lines were seen, which is half of what was there at the start, so the stop
  // tends to fall in the middle of the file. The limit is 6000 sleeps of 5ms, about 30 seconds.
  for (int i = 0; i < 6000 && total() < kLines / 4; ++i) std::this_thread::sleep_for(5ms);
  (*first)->Stop();
  writer.join();
  // The first runner is destroyed before the second is created, so the two do not work on the file
  // at the same time.
  first->reset();
  // If the first run had published nothing, the second would simply read from the start and the
  // test would prove nothing about restarts.
  EXPECT_GT(total(), 0);

  append(kLines * 3 / 4, kLines);
  auto second = runners.Create("restart", pipeline, cfg, {});
  ASSERT_TRUE(second) << second.error().Text();
  (*second)->Start();
  for (int i = 0; i < 12000 && total() < kLines; ++i) std::this_thread::sleep_for(5ms);
  (*second)->Stop();

  const std::vector<int> seen = pipeline->Seen();
  // The size is the highest line number seen plus one, so this fails when the last line is absent
  // or when a number beyond the range was read.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  int missing = 0, twice = 0;
  for (int c : seen) {
    missing += c == 0 ? 1 : 0;
    twice += c > 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  fs::remove_all(dir);
}

// A writer appends numbered lines at a steady rate while logrotate rotates
// the file three times.
struct Rotation {
  fs::path dir;
  // Stored by the writer thread and polled by the rotating thread, hence atomic.
  std::atomic<int> written{0};
  std::vector<int> after_rotation;  // lines written when each rotation ended

  void Run(const std::string& mode, int lines) {
    {
      // The block closes the stream, so the configuration is on disk before logrotate reads it.
      // Keeping 9 old files is more than three rotations produce, so none is deleted during the
      // test.
      std::ofstream conf(dir / "lr.conf");
      conf << (dir / "logs" / "app.log").string() << " {\n  " << mode << "\n  rotate 9\n  missingok\n}\n";
    }
    std::thread writer([&] {
      for (int i = 0; i < lines;) {
        // The file is opened by name for each batch of five, so the batch after a rename goes to a
        // new app.log and not to the rotated one.
        std::ofstream f(dir / "logs" / "app.log", std::ios::app);
        for (int k = 0; k < 5 && i < lines; ++k, ++i) f << i << '\n';
        f.close();
        // Updated after the close, so the count covers only lines that have already reached the
        // file.
        written = i;
        std::this_thread::sleep_for(5ms);
      }
    });
    for (int r = 0; r < 3; ++r) {
      while (written < lines * (r + 1) / 4) std::this_thread::sleep_for(1ms);
      // -f rotates even if logrotate sees no need to, and -s keeps its state file in the test
      // directory. With 3000 lines the rotations start at 750, 1500 and 2250 written lines.
      const std::string cmd = "/usr/sbin/logrotate -f -s " + (dir / "lr.state").string() + " " +
                              (dir / "lr.conf").string() + " > /dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      after_rotation.push_back(written);
    }
    writer.join();
  }
};

class LogRotateTest : public testing::TestWithParam<std::string> {};

TEST_P(LogRotateTest, EveryLineOnceAcrossRotations) {
  // A missing logrotate fails the test instead of skipping it.
  ASSERT_EQ(::access("/usr/sbin/logrotate", X_OK), 0) << "logrotate is a dependency of this test";
  (void)RegisterInputs();
  const std::string mode = GetParam();
  Rotation rot;
  rot.dir = fs::temp_directory_path() / ("loginput-rotate-" + mode + "-" + std::to_string(::getpid()));
  fs::remove_all(rot.dir);
  fs::create_directories(rot.dir / "logs");
  { std::ofstream(rot.dir / "logs" / "app.log"); }

  registrar::Config rc;
  rc.FlushTimeout = 50ms;
  registrar::Options opts;
  opts.data_dir = (rot.dir / "data").string();
  keelson::common::chan::Chan<bool> drift_done(0);
  RunnerFactory runners(registrar::RegistrarFactory(rc, opts), drift_done, 2s);
  // The anchors matter: without the closing $ the expression would also match rotated names such
  // as app.log.1, and their lines could be picked up again under the new name.
  auto cfg = *keelson::common::NewConfigFrom(
      "type: log\nscan_frequency: 20ms\nbackoff: 1ms\nmax_backoff: 5ms\nclose_inactive: 300ms\n"
      "paths: [\"" + (rot.dir / "logs").string() + "/^app\\\\.log$\"]\n");
  auto pipeline = std::make_shared<CountingPipeline>();
  auto runner = runners.Create("rotate", pipeline, cfg, {});
  ASSERT_TRUE(runner) << runner.error().Text();
  (*runner)->Start();

  constexpr int kLines = 3000;
  rot.Run(mode, kLines);
  // Tells only that the newest line arrived. Earlier lines may still be on their way from a
  // rotated file, which is why a short sleep follows the wait.
  auto seen_last = [&] {
    auto seen = pipeline->Seen();
    return seen.size() == static_cast<std::size_t>(kLines) && seen.back() > 0;
  };
  for (int i = 0; i < 4000 && !seen_last(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  (*runner)->Stop();

  const std::vector<int> seen = pipeline->Seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  int missing = 0, twice = 0, missing_after_last = 0;
  for (int i = 0; i < kLines; ++i) {
    missing += seen[i] == 0 ? 1 : 0;
    twice += seen[i] > 1 ? 1 : 0;
    if (i >= rot.after_rotation.back()) missing_after_last += seen[i] == 0 ? 1 : 0;
  }
  std::string ranges;
  for (int i = 0; i < kLines; ++i) {
    if (seen[i] == 1) continue;
    int j = i;
    while (j + 1 < kLines && seen[j + 1] == seen[i]) ++j;
    // Keeps the message short: once it exceeds 200 characters, the next run of several missing
    // lines ends it.
    if (j > i && seen[i] == 0 && ranges.size() > 200) break;
    ranges += " " + std::to_string(i) + "-" + std::to_string(j) + "x" + std::to_string(seen[i]);
    i = j;
  }
  // Attaches the report to the failures of the checks below, up to the end of this scope.
  SCOPED_TRACE("rotations after lines " + std::to_string(rot.after_rotation[0]) + " " +
               std::to_string(rot.after_rotation[1]) + " " + std::to_string(rot.after_rotation[2]) +
               "; not once:" + ranges);
  EXPECT_EQ(twice, 0);
  // In this mode the old file is renamed with its contents intact, so no line may be missing at
  // all.
  if (mode == "create") {
    EXPECT_EQ(missing, 0);
  } else {
    // Lines written between the copy and the truncation are lost by the
    // nature of the mode; nothing after the last rotation is.
    EXPECT_EQ(missing_after_last, 0);
  }
  fs::remove_all(rot.dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, LogRotateTest, testing::Values("create", "copytruncate"));

}  // namespace
}  // namespace marram::input::log
