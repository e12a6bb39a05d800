#pragma once

// The system event log. On this platform it is stood in for by RFC 3164
// datagrams to a local Unix datagram socket: the source name is the tag,
// facility user, severities 6/4/3 for information, warning and error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

enum class EventType { kInformation, kWarning, kError };

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Reports one event; msg is sent as it is (no trailing line feed expected).
  virtual base::Status Report(EventType type, std::uint32_t event_id, std::string_view msg) = 0;
};

inline constexpr std::string_view kDefaultEventLogSocket = "/dev/log";

// Registers the source with the system. Nothing needs registering here; kept
// so that callers take the same steps on every platform.
base::Status RegisterEventSource(std::string_view source, std::uint32_t supported_types);

// Opens the source; socket_path names the datagram socket (empty: the default).
base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string source, std::string socket_path);

}  // namespace platform
