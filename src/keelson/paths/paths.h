#pragma once

// The agent's directory layout. The start-up fills the process-wide Paths
// from path.home, path.config, path.data and path.logs before logging is
// configured; components place their files through Resolve.

#include <string>
#include <string_view>

namespace keelson::paths {

struct Path {
  std::string Home;
  std::string Config;
  std::string Data;
  std::string Logs;

  // path unchanged when absolute, else joined under the directory that
  // file_type names ("home", "config", "data", "logs"). Any other kind is a
  // programming error.
  std::string Resolve(std::string_view file_type, std::string_view path) const;
};

// The process-wide layout.
extern Path Paths;

// Resolve on Paths.
std::string Resolve(std::string_view file_type, std::string_view path);

}  // namespace keelson::paths
