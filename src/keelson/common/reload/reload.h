#pragma once

// How collection tasks travel to the components that run them: the task
// record, the interfaces of things that take new task configurations, and
// the process-wide registry in which such things are filed by name.

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"

namespace keelson::common::reload {

// One collection task.
struct ConfigWithMeta {
  // The task's input section (its type and the input's keys); may be none.
  Config InputConfig;
  // The task's output section (one output type and its settings); may be none.
  Config OutputConfig;
  std::string TaskID;
  // Dynamic fields of every event of the task; may be absent.
  MapStrPointer Meta;
};

// A single component that takes one new configuration.
class Reloadable {
 public:
  virtual ~Reloadable() = default;
  virtual base::Status Reload(const ConfigWithMeta& config) = 0;
};

// A component that takes the complete list of tasks that shall run.
class ReloadableList {
 public:
  virtual ~ReloadableList() = default;
  virtual base::Status Reload(const std::vector<ConfigWithMeta>& configs) = 0;
  // The value must be the input factory the list expects.
  virtual void SetInputFactory(std::any factory) = 0;
  virtual void Stop() = 0;
};

class Registry {
 public:
  // Fails with "got a nil object" for an absent list and with "%s
  // configuration is already registered" for a taken name.
  base::Status RegisterList(std::string_view name, std::shared_ptr<ReloadableList> list);
  // The list filed under name, or null.
  std::shared_ptr<ReloadableList> GetReloadableList(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ReloadableList>, std::less<>> confs_lists_;
  // Never filled by this program; it only takes part in the name check.
  std::map<std::string, std::shared_ptr<Reloadable>, std::less<>> confs_;
};

// The process-wide registry.
Registry& Register();

}  // namespace keelson::common::reload
