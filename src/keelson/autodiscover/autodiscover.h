#pragma once

// The autodiscover manager of one log input: providers publish start and
// stop events on its private bus; the worker turns each start into an
// additional input configuration, hands the whole set to the consumer after
// every change and keeps it in the checkpoint; a configuration goes only
// after a stop and once the consumer, asked by the clean-up pass, lets it go.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "keelson/autodiscover/adapter.h"
#include "keelson/autodiscover/checkpoint.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/autodiscover/volumes.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/logline.h"

namespace keelson::autodiscover {

// The log input's "autodiscover" section.
struct Config {
  std::vector<vine::ConfigPtr> Providers;
  bool ContainerCPEnabled = false;
  PVManagerConfig PVManager;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Providers", &Config::Providers).Config("providers"),
                      base::Field("ContainerCPEnabled", &Config::ContainerCPEnabled).Config("container_cp_enabled"),
                      base::Field("PVManager", &Config::PVManager).Config("pv_manager")};
  }
};

inline constexpr std::chrono::seconds kCleanupPeriod{30};

// The clean-up pass's clock: Wait returns at the next tick, false once st
// asks to stop.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(std::stop_token st) = 0;
};
// Ticks every period, the first one period after it is made.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

// The clean-up period of managers made without a ticker (kCleanupPeriod
// unless a test program changes it before any is made).
void SetDefaultCleanupPeriod(std::chrono::nanoseconds period);

struct Options {
  // Makes the clean-up pass's ticker; by default one of the default period.
  std::function<std::unique_ptr<Ticker>()> ticker;
  // The checkpoint file; by default <data>/registry/<task>/container_cp.
  std::string checkpoint_path;
};

// The switch value that turns a feature on: "true" in any letter case.
bool SwitchOn(const char* value);

class Autodiscover {
 public:
  ~Autodiscover();
  Autodiscover(const Autodiscover&) = delete;
  Autodiscover& operator=(const Autodiscover&) = delete;

  // Subscribes, starts the worker, the clean-up pass and every provider.
  void Start();
  // Ends both threads (the worker after the events already queued) and
  // stops every provider. Called once, after Start.
  void Stop();

  // For tests and benchmarks.
  const std::shared_ptr<common::bus::Bus>& Bus() const { return bus_; }
  std::uint64_t CheckpointBytes() const { return checkpoint_->BytesWritten(); }
  bool CheckpointOn() const { return checkpoint_on_; }
  std::size_t ProviderCount() const { return providers_.size(); }

 private:
  friend base::Result<std::unique_ptr<Autodiscover>> NewAutodiscover(const std::string&, std::shared_ptr<Adapter>,
                                                                     const common::Config&,
                                                                     std::function<void(const std::string&)>,
                                                                     Options);
  Autodiscover() = default;

  void worker();
  void cleanupLoop(std::stop_token st);
  bool handleStart(const common::bus::Event& e);
  void handleStop(const common::bus::Event& e);
  bool handleCleanup(const common::bus::Event& e);

  // The ids marked for deletion, shared by the worker and the clean-up pass.
  class MarkSet {
   public:
    void Add(const std::string& id);
    void Remove(const std::string& id);
    // Removes id; whether it was there.
    bool Take(const std::string& id);
    std::vector<std::string> List() const;

   private:
    mutable std::mutex mu_;
    std::set<std::string> ids_;
  };

  std::string taskID_;
  std::shared_ptr<common::bus::Bus> bus_;
  std::shared_ptr<Adapter> adapter_;
  std::vector<std::shared_ptr<Provider>> providers_;
  // Read and written by the worker alone once it runs.
  ConfigMap configs_;
  MarkSet toDelete_;
  std::unique_ptr<CheckpointStore> checkpoint_;
  bool checkpoint_on_ = false;
  std::unique_ptr<VolumeCleaner> pv_;
  std::shared_ptr<common::bus::Listener> listener_;
  std::function<void(const std::string&)> cbErr_;
  std::function<std::unique_ptr<Ticker>()> ticker_;
  logp::Logger logger_;
  // Lines about refused events: any number of containers or agents may
  // send them.
  reader::LogThrottle event_log_;
  std::jthread worker_;
  std::jthread cleanup_;
  bool started_ = false;
  bool stopped_ = false;
};

// Builds the providers, the checkpoint store and the volume clean-up;
// starts nothing. A provider section that cannot be built fails with "error
// in autodiscover provider settings" and the cause.
base::Result<std::unique_ptr<Autodiscover>> NewAutodiscover(const std::string& task_id,
                                                            std::shared_ptr<Adapter> adapter,
                                                            const common::Config& cfg,
                                                            std::function<void(const std::string&)> error_callback,
                                                            Options opts = {});

// What NewAutodiscover would refuse of the settings, with its texts, found
// without building a provider or reading the checkpoint.
base::Status CheckSettings(const common::Config& cfg);

// <data>/registry/<task>/container_cp.
std::string CheckpointPath(const std::string& task_id);

}  // namespace keelson::autodiscover
