#pragma once

// The collector application: it equips the task runner list with the input
// factory, hands it the tasks of the configuration file once, starts the
// management client and blocks until it is stopped. Tasks themselves are
// started, restarted and stopped by the task runner list.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/reload/reload.h"
#include "keelson/drift/drift.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "marram/config/config.h"
#include "marram/input/v2/v2.h"

namespace marram::drifter {

// The program's second-generation input plug-ins.
using PluginFactory =
    std::function<std::vector<input::v2::Plugin>(const keelson::logp::Logger& log, input::v2::StateStoreFactory& stores)>;

// Sends a task to the first-generation factory for no type, an empty type,
// "log" and "syslog", and to the second-generation factory otherwise.
class ComposeFactory final : public keelson::factory::InputFactory {
 public:
  ComposeFactory(std::shared_ptr<keelson::factory::InputFactory> v1, std::shared_ptr<keelson::factory::InputFactory> v2)
      : v1_(std::move(v1)), v2_(std::move(v2)) {}

  base::Result<std::unique_ptr<keelson::factory::InputRunner>> Create(
      std::string_view task_id, std::shared_ptr<keelson::factory::Pipeline> pipeline,
      const keelson::common::Config& cfg, keelson::common::MapStrPointer dynamic_fields) override;

 private:
  std::shared_ptr<keelson::factory::InputFactory> v1_;
  std::shared_ptr<keelson::factory::InputFactory> v2_;
};

// Hands the enabled tasks of the settings to the task list.
class Crawler {
 public:
  explicit Crawler(std::vector<config::Task> tasks) : tasks_(std::move(tasks)) {}
  // Always succeeds: a task that fails to start does not stop the collector.
  base::Status Start(keelson::common::reload::ReloadableList& list);
  // Stops every registered input runner in parallel.
  void Stop();

 private:
  std::vector<config::Task> tasks_;
};

// The state stores of second-generation inputs; no built-in input uses one.
class StateStoreFactory final : public input::v2::StateStoreFactory {
 public:
  explicit StateStoreFactory(registrar::Config cfg) : cfg_(std::move(cfg)) {}
  std::chrono::nanoseconds CleanupInterval() const override { return cfg_.CleanInterval; }
  base::Result<std::shared_ptr<input::v2::StateStore>> Create(std::string_view task_id) override;

 private:
  registrar::Config cfg_;
};

class Marram final : public keelson::drift::Drifter {
 public:
  // Unpacks the collector settings from the agent's configuration, refuses
  // to run with no enabled task while management is off (outside the setup
  // command), and registers the collector as the process's drifter.
  static base::Result<std::shared_ptr<Marram>> New(keelson::drift::Drift& d, PluginFactory plugins);

  // Blocks until Stop; stops the management client, then the task list.
  base::Status Run(keelson::drift::Drift& d) override;
  // Returns once Run has returned; later calls too.
  void Stop() override;

  const config::Config& Settings() const { return config_; }

 private:
  Marram(config::Config cfg, PluginFactory plugins) : config_(std::move(cfg)), plugins_(std::move(plugins)) {}

  config::Config config_;
  PluginFactory plugins_;
  // Closed by Stop; also the agent-done signal of every input.
  keelson::common::chan::Chan<bool> done_{0};
  // Closed when Run returns.
  keelson::common::chan::Chan<bool> wait_finished_{0};
  std::once_flag stop_once_;
};

// The creator the command tree runs.
keelson::drift::Creator NewWithPlugin(PluginFactory plugins);

}  // namespace marram::drifter
