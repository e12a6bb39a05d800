// A task's log input through the runner factory, its registrar and a
// pipeline that acknowledges at once: a restart in the middle of a file
// neither repeats nor loses a line.

#include <unistd.h>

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
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  class Client : public factory::Client {
   public:
    explicit Client(CountingPipeline* p) : p_(p) {}
    base::Status Close() override { return {}; }
    void Publish(keelson::drift::Event e) override {
      if (!e.fields.IsNull()) {
        auto raw = e.fields.GetValue("@raw");
        if (raw && raw->IfString()) {
          std::lock_guard lock(p_->mu_);
          const int n = std::stoi(*raw->IfString());
          if (static_cast<std::size_t>(n) >= p_->seen_.size()) p_->seen_.resize(n + 1);
          ++p_->seen_[n];
        }
      }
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
  ASSERT_TRUE(RegisterInputs());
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
  RunnerFactory runners(registrar::RegistrarFactory(rc, opts), drift_done, 2s);
  auto cfg = *keelson::common::NewConfigFrom("type: log\nscan_frequency: 20ms\nbackoff: 1ms\nmax_backoff: 5ms\n"
                                             "paths: [\"" + (dir / "logs").string() + "/a\\\\.log\"]\n");
  auto pipeline = std::make_shared<CountingPipeline>();
  auto total = [&] {
    int n = 0;
    for (int c : pipeline->Seen()) n += c > 0 ? 1 : 0;
    return n;
  };

  auto first = runners.Create("restart", pipeline, cfg, {});
  ASSERT_TRUE(first) << first.error().Text();
  (*first)->Start();
  std::thread writer([&] { append(kLines / 2, kLines * 3 / 4); });
  for (int i = 0; i < 6000 && total() < kLines / 4; ++i) std::this_thread::sleep_for(5ms);
  (*first)->Stop();
  writer.join();
  first->reset();
  EXPECT_GT(total(), 0);

  append(kLines * 3 / 4, kLines);
  auto second = runners.Create("restart", pipeline, cfg, {});
  ASSERT_TRUE(second) << second.error().Text();
  (*second)->Start();
  for (int i = 0; i < 12000 && total() < kLines; ++i) std::this_thread::sleep_for(5ms);
  (*second)->Stop();

  const std::vector<int> seen = pipeline->Seen();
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

}  // namespace
}  // namespace marram::input::log
