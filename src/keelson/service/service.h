#pragma once

// How the running agent learns that it must stop: the signals interrupt,
// terminate and hang-up, and, in an interactive session, a stop request of
// the console harness. Every path runs the stop callback through one guard,
// so it runs at most once whatever arrives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace keelson::service {

// Owns the stop paths' threads; destroying it ends and joins them. The
// signal handlers stay installed for the rest of the process, so signals
// that come after the first are absorbed.
class StopPaths {
 public:
  StopPaths(const StopPaths&) = delete;
  StopPaths& operator=(const StopPaths&) = delete;
  ~StopPaths();

 private:
  friend std::unique_ptr<StopPaths> HandleSignals(std::function<void()> stop, const std::string& program);
  StopPaths() = default;

  std::jthread signal_thread_;
  std::jthread console_thread_;
};

// Installs both stop paths around one once-guard and returns at once.
std::unique_ptr<StopPaths> HandleSignals(std::function<void()> stop, const std::string& program);

// The console control path: when the session is interactive, runs the
// service control handler under the platform's console harness and calls
// callback when the harness returns without error.
void ProcessWindowsControlEvents(const std::function<void()>& callback, const std::string& program);

// The service control handler's protocol, kept free of any platform so it
// can be driven by a test.
enum class State : std::uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum class Cmd : std::uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5 };
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

struct StatusReport {
  State state = State::kStopped;
  std::uint32_t accepts = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

struct ChangeRequest {
  std::uint32_t cmd = 0;
  StatusReport current;
};

// Requests arrive through next (nullopt once the queue closes); reports
// leave through report; sleep waits between the two interrogate answers.
struct ControlChannel {
  std::function<std::optional<ChangeRequest>()> next;
  std::function<void(const StatusReport&)> report;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Returns (service-specific exit code, exit code): always (false, 0).
std::pair<bool, std::uint32_t> Execute(ControlChannel& ch);

}  // namespace keelson::service
