#pragma once

#include <string>

#include "keelson/management/system_type.h"

namespace keelson::management {

// The agent's identity as the configuration manager sees it.
struct AgentInfo {
  std::string id;
  std::string hostname;
  std::string ip;
  std::string version;
  SystemType system = SystemType::SystemLinux;
};

}  // namespace keelson::management
