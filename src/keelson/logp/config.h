/*
 * Holds the logging settings as plain structs whose member initializers are the defaults, and ties
 * members to configuration keys through the tuple that Fields() returns. Unpacking a section
 * writes over the keys it names, so the rest keep their defaults, and the Validate rules reject
 * values out of range. Config nests FileConfig under the key files, which gives paths such as
 * files.keepfiles in errors.
 */
#pragma once

// The settings of the "logging" section.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "keelson/logp/level.h"

namespace keelson::logp {

struct FileConfig {
  std::string Path;  // directory; relative paths lie under the logs directory
  std::string Name;  // empty: the agent's name
  // In bytes: 10 * 1024 * 1024. The rule min=1 refuses 0.
  std::uint64_t MaxSize = 10485760;
  std::uint64_t MaxBackups = 7;
  std::uint32_t Permissions = 0644;
  std::chrono::nanoseconds Interval{0};
  bool RotateOnStartup = true;
  bool RedirectStderr = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Path", &FileConfig::Path).Config("path"),
        base::Field("Name", &FileConfig::Name).Config("name"),
        base::Field("MaxSize", &FileConfig::MaxSize).Config("rotateeverybytes").Validate("min=1"),
        base::Field("MaxBackups", &FileConfig::MaxBackups).Config("keepfiles").Validate("max=1024"),
        base::Field("Permissions", &FileConfig::Permissions).Config("permissions"),
        base::Field("Interval", &FileConfig::Interval).Config("interval"),
        base::Field("RotateOnStartup", &FileConfig::RotateOnStartup).Config("rotateonstartup"),
        base::Field("RedirectStderr", &FileConfig::RedirectStderr).Config("redirect_stderr"),
    };
  }
};

struct Config {
  std::string Drift;  // the agent's name; not read from configuration
  bool JSON = false;
  // The type is qualified because the member has the same name and hides it inside the struct.
  keelson::logp::Level Level = InfoLevel;
  // Configure looks at these only when Level is debug.
  std::vector<std::string> Selectors;
  bool ToStderr = false;
  bool ToSyslog = false;
  bool ToFiles = true;
  bool ToEventLog = false;
  FileConfig Files;

  // Internal settings, not configuration keys.
  bool addCaller = true;
  bool development = false;

  // addCaller and development have no entry, so a section cannot set them; a new setting has to be
  // listed here to become a key.
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Drift", &Config::Drift).Config("drift,ignore"),
        base::Field("JSON", &Config::JSON).Config("json"),
        base::Field("Level", &Config::Level).Config("level"),
        base::Field("Selectors", &Config::Selectors).Config("selectors"),
        base::Field("ToStderr", &Config::ToStderr).Config("to_stderr"),
        base::Field("ToSyslog", &Config::ToSyslog).Config("to_syslog"),
        base::Field("ToFiles", &Config::ToFiles).Config("to_files"),
        base::Field("ToEventLog", &Config::ToEventLog).Config("to_eventlog"),
        base::Field("Files", &Config::Files).Config("files"),
    };
  }
};

// The defaults of the "logging" section.
Config DefaultConfig();

}  // namespace keelson::logp
