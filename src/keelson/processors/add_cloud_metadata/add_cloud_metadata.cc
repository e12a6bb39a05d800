#include "keelson/processors/add_cloud_metadata/add_cloud_metadata.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/add_cloud_metadata/internal.h"
#include "platform/thread.h"

namespace keelson::processors::add_cloud_metadata {

namespace {

struct config {
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  bool overwrite = false;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timeout", &config::timeout).Config("timeout"),
                      base::Field("Overwrite", &config::overwrite).Config("overwrite")};
  }
};

class processor final : public Processor {
 public:
  processor(std::vector<internal::MetadataFetcher> fetchers, config cfg)
      : fetchers_(std::move(fetchers)), cfg_(cfg), log_(logp::NewLogger("filters")) {
    detection_ = std::jthread([this](std::stop_token st) {
      platform::SetThreadName("cloud-detect");
      detect(st);
    });
  }

  // Cancels a detection still running (its requests end at once) and joins
  // every thread it started.
  ~processor() override {
    detection_.request_stop();
    detection_.join();
  }

  RunResult Run(drift::Event* event) override {
    wait();
    if (metadata_.IsNull() || metadata_.Empty()) return RunResult::Ok(event);
    if (!cfg_.overwrite) {
      if (auto v = event->fields.Find("cloud"); v && !(*v)->IsNull()) return RunResult::Ok(event);
    }
    if (event->fields.IsNull()) event->fields = common::MapStr();
    auto put = event->fields.Put("cloud", metadata_.AsValue());
    if (!put) return RunResult::Fail(event, put.error());
    return RunResult::Ok(event);
  }

  std::string String() const override {
    wait();
    return "add_cloud_metadata=" + (metadata_.IsNull() ? std::string("null") : metadata_.String());
  }

 private:
  void detect(std::stop_token st) {
    auto winner = internal::FetchAll(fetchers_, cfg_.timeout, st);
    if (winner) {
      metadata_ = std::move(winner->metadata);
      // Shared by every event from now on (frozen: a write copies it).
      metadata_.Freeze();
      log_.Infof("add_cloud_metadata: hosting provider type detected as %v, metadata=%v", winner->provider,
                 metadata_.String());
    } else {
      log_.Infof("add_cloud_metadata: hosting provider type not detected.");
    }
    done_.store(true, std::memory_order_release);
    done_.notify_all();
  }

  void wait() const { done_.wait(false, std::memory_order_acquire); }

  const std::vector<internal::MetadataFetcher> fetchers_;
  const config cfg_;
  logp::Logger log_;
  // Written once by the detection before done_ is set; read only after.
  common::MapStr metadata_{nullptr};
  mutable std::atomic<bool> done_{false};
  std::jthread detection_;  // last: started once everything above exists
};

}  // namespace

base::Result<ProcessorPtr> New(const common::Config& section) {
  config cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Error("failed to unpack add_cloud_metadata config", st.error()));
    }
  }
  auto fetchers = internal::SetupFetchers(section);
  if (!fetchers) return base::Unexpected(fetchers.error());
  return std::make_shared<processor>(std::move(*fetchers), cfg);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("add_cloud_metadata", New); });
}

}  // namespace keelson::processors::add_cloud_metadata
