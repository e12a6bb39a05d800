#pragma once

#include <string>

#include "keelson/common/util.h"
#include "keelson/management/system_type.h"

namespace keelson::drift {

// The identity of the running agent, filled once at start-up.
struct Info {
  struct MonitoringInfo {
    std::string default_username;
    friend bool operator==(const MonitoringInfo&, const MonitoringInfo&) = default;
  };

  std::string drift;  // name of the agent application
  std::string index_prefix;
  std::string version;
  std::string name;  // instance name
  std::string hostname;
  std::string ip;
  std::string id;             // agent identifier
  common::UUID ephemeral_id;  // made anew at each process start
  management::SystemType system = management::SystemType::SystemLinux;
  MonitoringInfo monitoring;
  // The application its field definitions are registered under; empty:
  // the agent's own name.
  std::string fields_application;

  const std::string& FieldsApplication() const { return fields_application.empty() ? drift : fields_application; }

  friend bool operator==(const Info&, const Info&) = default;
};

}  // namespace keelson::drift
