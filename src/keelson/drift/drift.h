#pragma once

// The agent record the framework hands to the application's Creator and to
// the drifter's Run.

#include <memory>
#include <string>

#include "keelson/common/config.h"
#include "keelson/drift/drifter.h"
#include "keelson/drift/info.h"
#include "keelson/management/configmanager.h"

namespace keelson::drift {

struct Drift {
  Info info;
  bool in_setup_cmd = false;           // true only under the setup command
  // True only under test config: the application builds what each of its
  // tasks would build at its start, starts nothing, and reports every
  // failure.
  bool in_test_cmd = false;
  common::Config drift_config;         // the whole merged configuration
  std::string fields;                  // field definitions of the agent
  std::shared_ptr<management::ConfigManager> config_manager;

  virtual ~Drift() = default;
};

}  // namespace keelson::drift
