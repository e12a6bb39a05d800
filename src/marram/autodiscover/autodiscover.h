#pragma once

// The collector's side of autodiscover: the adapter that hands a log input's
// two callbacks to the framework's manager, and the factory the log input
// builds its manager with.

#include <memory>
#include <string>
#include <vector>

#include "keelson/autodiscover/adapter.h"
#include "keelson/autodiscover/autodiscover.h"
#include "marram/input/log/seams.h"

namespace marram::autodiscover {

class Adapter final : public keelson::autodiscover::Adapter {
 public:
  explicit Adapter(input::log::Adapter callbacks) : cb_(std::move(callbacks)) {}

  // The event's "config" with its "meta" merged in under "meta" (the tree
  // is changed in place); event values are taken literally.
  base::Result<keelson::common::Config> CreateConfig(const keelson::common::bus::Event& event) override;
  // Success when the top level holds "paths".
  base::Status CheckConfig(const keelson::common::Config& cfg) override;
  // "start", "stop", "cleanup".
  std::vector<std::string> EventFilter() const override;
  base::Status Reload(const keelson::autodiscover::ConfigMap& configs) override;
  std::vector<std::string> CleanupConfig(const std::vector<std::string>& ids) override;

 private:
  input::log::Adapter cb_;
};

// The log input's manager for a task.
base::Result<std::unique_ptr<input::log::Autodiscover>> NewAutodiscover(
    const std::string& task_id, input::log::Adapter adapter, const keelson::common::Config& settings,
    std::function<void(const std::string&)> error_callback, keelson::autodiscover::Options opts = {});

// Installs the factory in the log input, the runtime kind in the mapper
// and the builder plug-in loader.
void Register();

}  // namespace marram::autodiscover
