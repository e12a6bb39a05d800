#pragma once

// Settings of the "mem" queue.

#include <chrono>
#include <tuple>

#include "base/error.h"
#include "base/record.h"

namespace keelson::publisher::queue::memqueue {

struct Config {
  int Events = 4096;
  int FlushMinEvents = 2048;
  std::chrono::nanoseconds FlushTimeout = std::chrono::seconds(1);
  int PushRequestSize = 20;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Events", &Config::Events).Config("events").Validate("min=32"),
        base::Field("FlushMinEvents", &Config::FlushMinEvents).Config("flush.min_events").Validate("min=0"),
        base::Field("FlushTimeout", &Config::FlushTimeout).Config("flush.timeout"),
        base::Field("PushRequestSize", &Config::PushRequestSize).Config("push_request_size").Validate("min=0"),
    };
  }

  // The check across fields, run by the unpacker after the field rules:
  // "flush.min_events must be less events".
  base::Status Validate() const;
};

inline Config DefaultConfig() { return Config{}; }

// The field rules and Validate together, for settings that did not come
// through the unpacker.
base::Status CheckConfig(const Config& c);

}  // namespace keelson::publisher::queue::memqueue
