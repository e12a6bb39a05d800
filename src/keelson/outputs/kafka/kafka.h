#pragma once

// The "kafka" output: its factory, the managed certificate paths of a task,
// the decryption of the configured password, and the registration.

#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/info.h"
#include "keelson/outputs/kafka/client.h"
#include "keelson/outputs/registry.h"

namespace keelson::outputs::kafka {

struct certPaths {
  std::string ca, cert, key;
};

// <config root>/<task>/certs/{ca.pem,client.pem,client.key}; the task ID
// must pass the task ID check, and the paths stay inside the root.
base::Result<certPaths> GetKafkaCertPath(std::string_view taskID, std::string_view configRoot);

// The configured password, decrypted with the task's key and written back
// into the section.
base::Result<std::string> convertPassword(const common::Config& section, std::string_view taskID);

// The factory, with the client's clock, pauses and report seam replaceable
// and the configuration root given (the agent's Config path by default).
base::Result<Group> makeKafkaWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                  const common::Config& section, const std::string& taskID,
                                  clientOptions options, std::string configRoot);

// True once "kafka" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::kafka
