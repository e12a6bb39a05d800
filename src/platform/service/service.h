#pragma once

// Control of the agent as an operating-system service. This platform has no
// service manager the agent can register with: every operation of the
// manager fails with ErrNoServiceControl, and the console harness always
// answers that the process is not a service.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform::service {

// "windows service control is not available on this platform"
const base::Error& ErrNoServiceControl();
// What the console harness answers when the process was not started as a
// service (the stand-in of the system's "could not connect" code).
const base::Error& ErrNotAService();

// The identity a service would be registered under.
struct Identity {
  std::string name;
  std::string display_name;
  std::string description;
};

// The status a query reports: 1 running, 2 stopped, anything else unknown.
enum class Status : std::uint32_t { kUnknown = 0, kRunning = 1, kStopped = 2 };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Status Install() = 0;
  virtual base::Status Uninstall() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status Restart() = 0;
  virtual base::Result<Status> Query() = 0;
};

// The manager of this platform, for the service with that identity.
base::Result<std::unique_ptr<ServiceManager>> NewServiceManager(const Identity& id);

// True unless the process runs under a service manager (systemd sets
// INVOCATION_ID for the processes it starts).
base::Result<bool> IsAnInteractiveSession();

// Runs a service control handler under the console harness named name;
// here it always fails with ErrNotAService.
base::Status RunConsoleHarness(const std::string& name);

}  // namespace platform::service
