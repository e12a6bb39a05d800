#pragma once

// The launcher's parts, apart from the process so that they can be tested.

#include <functional>
#include <mutex>
#include <string>

#include "platform/service/service.h"

namespace main_entry {

// The launcher's plain logger: each line goes to standard error and then to
// the launcher log, until the agent's logging silences it. A fatal line
// ends the process with exit code 1.
class LauncherLog {
 public:
  LauncherLog();
  void Open(int fd) { fd_ = fd; }
  // Where lines go instead of standard error and the file (tests).
  void SetSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  // What ends the process (tests).
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  void Print(const std::string& msg);
  [[noreturn]] void Fatal(const std::string& msg);

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::function<void(const std::string&)> sink_;
  std::function<void(int)> exit_;
};

struct ServiceFlags {
  bool install = false, uninstall = false, start = false, stop = false, restart = false, status = false;
};

// Acts on the first flag set in the order status, install, uninstall,
// start, stop, restart and gives the exit code; -1 when none is set.
int RunServiceFlags(platform::service::ServiceManager& m, const ServiceFlags& f, LauncherLog& log);

// The service manager's stop request: stops the registered drifter.
void StopService(LauncherLog& log);

}  // namespace main_entry
