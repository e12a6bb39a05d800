#pragma once

// The agent's directory layout. The start-up fills the process-wide Paths
// from path.home, path.config, path.data and path.logs before logging is
// configured; components place their files through Resolve.

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/record.h"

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

  // Takes the four directories of cfg, fills empty Config, Data and Logs
  // with the directories of those names under Home, and creates the data
  // directory (0750, with its parents).
  base::Status InitPaths(const Path& cfg);

  // "Home path: [..] Config path: [..] Data path: [..] Logs path: [..]"
  std::string String() const;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Home", &Path::Home).Config("home"),
        base::Field("Config", &Path::Config).Config("config"),
        base::Field("Data", &Path::Data).Config("data"),
        base::Field("Logs", &Path::Logs).Config("logs"),
    };
  }
};

// The process-wide layout.
extern Path Paths;

// InitPaths on Paths.
base::Status InitPaths(const Path& cfg);

// Sets Paths.Home to the absolute directory of the program path, as the
// process does when it starts.
base::Status SetHomeFromProgram(std::string_view program);

// Resolve on Paths.
std::string Resolve(std::string_view file_type, std::string_view path);

}  // namespace keelson::paths
