#pragma once

// The collector's own settings: the tasks of the configuration file and the
// settings of the per-task registry of read positions, read from the top
// level of the agent's configuration.

#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "marram/registrar/registrar.h"

namespace marram::config {

// One collection task.
struct Task {
  std::string TaskID;
  keelson::common::Config Input;
  keelson::common::Config Output;
  // The section's "enabled" key; true when absent or unreadable.
  bool Enabled = true;

  // Reads task_id, input and output of one task section.
  base::Status Unpack(const keelson::common::Config& cfg);
};

struct Config {
  std::vector<Task> Tasks;
  registrar::Config Registry;

  // Reads "tasks" (a list of task sections) and "registry" over the values
  // held.
  base::Status Unpack(const keelson::common::Config& cfg);

  // The input type of each enabled task, sorted.
  std::vector<std::string> ListEnabledInputs() const;
};

// No tasks; registry "registry", 0644, flush 0, clean-up every 5 minutes.
Config DefaultConfig();

}  // namespace marram::config
