#pragma once

#include <cstdint>

namespace keelson::management {

// The deployment kind of the running agent. The start-up sets
// SystemDaemonSet or SystemSidecar from the container tag and the kind of
// the host otherwise.
enum class SystemType : std::uint8_t {
  SystemLinux = 0,
  SystemWindows = 1,
  SystemDaemonSet = 2,
  SystemSidecar = 3,
  SystemOthers = 4,
};

}  // namespace keelson::management
