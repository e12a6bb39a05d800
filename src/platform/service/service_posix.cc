#include <cstdlib>

#include "platform/service/service.h"

namespace platform::service {

const base::Error& ErrNoServiceControl() {
  static const base::Error e("windows service control is not available on this platform");
  return e;
}

const base::Error& ErrNotAService() {
  static const base::Error e("the process is not a service");
  return e;
}

namespace {

class PosixManager final : public ServiceManager {
 public:
  base::Status Install() override { return base::Unexpected(ErrNoServiceControl()); }
  base::Status Uninstall() override { return base::Unexpected(ErrNoServiceControl()); }
  base::Status Start() override { return base::Unexpected(ErrNoServiceControl()); }
  base::Status Stop() override { return base::Unexpected(ErrNoServiceControl()); }
  base::Status Restart() override { return base::Unexpected(ErrNoServiceControl()); }
  base::Result<Status> Query() override { return base::Unexpected(ErrNoServiceControl()); }
};

}  // namespace

base::Result<std::unique_ptr<ServiceManager>> NewServiceManager(const Identity&) {
  return std::make_unique<PosixManager>();
}

base::Result<bool> IsAnInteractiveSession() {
  const char* id = std::getenv("INVOCATION_ID");
  return id == nullptr || *id == '\0';
}

base::Status RunConsoleHarness(const std::string&) { return base::Unexpected(ErrNotAService()); }

}  // namespace platform::service
