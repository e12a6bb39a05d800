#pragma once

// The consumer of an autodiscover manager: it makes and checks the
// configuration of a start event, is handed every configuration after each
// change and tells which marked configurations it has finished with.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/config.h"

namespace keelson::autodiscover {

using ConfigMap = std::map<std::string, common::Config>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::Status CheckConfig(const common::Config& cfg) = 0;
  // Of the ids asked about, those whose configurations may go.
  virtual std::vector<std::string> CleanupConfig(const std::vector<std::string>& ids) = 0;
  virtual base::Result<common::Config> CreateConfig(const common::bus::Event& event) = 0;
  // The event keys the manager subscribes to.
  virtual std::vector<std::string> EventFilter() const = 0;
  // Runs on the manager's worker; the consumer takes what it needs before it
  // returns.
  virtual base::Status Reload(const ConfigMap& configs) = 0;
};

}  // namespace keelson::autodiscover
