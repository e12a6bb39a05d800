#pragma once

// agentkit's directory record. The agent's own paths live in keelson::paths;
// this record starts empty and nothing in the agent fills or reads it.

#include <string>

namespace agentkit::paths {

struct Path {
  std::string Home;
  std::string Config;
  std::string Data;
  std::string Logs;
};

// The process-wide record.
inline Path& Paths() {
  static Path p;
  return p;
}

}  // namespace agentkit::paths
