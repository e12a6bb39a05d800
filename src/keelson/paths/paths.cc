/*
 * Keeps the agent's directory layout and turns a file kind and a name into a path. At start-up
 * SetHomeFromProgram can derive the home directory and InitPaths completes the layout; the free
 * functions act on the shared Paths, which has no lock, so it should be filled before other
 * threads resolve.
 */
#include "keelson/paths/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace keelson::paths {

Path Paths;

namespace {

std::string Join(std::string_view dir, std::string_view name) {
  // Without a directory the name is returned as it is, not normalised.
  if (dir.empty()) return std::string(name);
  std::string joined = std::filesystem::path(dir).append(name).lexically_normal().string();
  // Joining an empty name leaves a trailing slash, "/a/data/", which is cut; the root "/" stays.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

std::string Path::Resolve(std::string_view file_type, std::string_view path) const {
  const std::string* dir = nullptr;
  if (file_type == "home") {
    dir = &Home;
  } else if (file_type == "config") {
    dir = &Config;
  } else if (file_type == "data") {
    dir = &Data;
  } else if (file_type == "logs") {
    dir = &Logs;
  } else {
    base::Panic(base::Sprintf("Unknown file type: %s", file_type));
  }
  // Checked after the kind, so an unknown kind panics even with an absolute path.
  if (!path.empty() && path.front() == '/') return std::string(path);
  return Join(*dir, path);
}

base::Status Path::InitPaths(const Path& cfg) {
  *this = cfg;
  // Replaces the whole layout first, so a Home set earlier survives only if cfg carries it.
  if (Config.empty()) Config = Join(Home, "config");
  if (Data.empty()) Data = Join(Home, "data");
  if (Logs.empty()) Logs = Join(Home, "logs");
  // The data directory and the parents made for it are 0750 whatever the
  // umask; existing ones are left as they are.
  if (auto made = platform::MakeDirs(Data, 0750); !made) {
    return base::Unexpected(
        base::Sprintf("Failed to create data path %s: %v", Data, platform::ErrnoText(platform::ErrnoOf(made.error()))));
  }
  return {};
}

std::string Path::String() const {
  return base::Sprintf("Home path: [%s] Config path: [%s] Data path: [%s] Logs path: [%s]", Home, Config, Data, Logs);
}

base::Status InitPaths(const Path& cfg) { return Paths.InitPaths(cfg); }

base::Status SetHomeFromProgram(std::string_view program) {
  std::error_code ec;
  // A bare program name lies in the working directory.
  std::filesystem::path dir = std::filesystem::path(program).parent_path();
  // For "skerry" started in /work this gives "/work/.", normalised to "/work/" and trimmed to
  // "/work".
  if (dir.empty()) dir = ".";
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return base::Unexpected(base::Sprintf("%s: %v", program, ec.message()));
  std::string home = abs.lexically_normal().string();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  Paths.Home = std::move(home);
  return {};
}

std::string Resolve(std::string_view file_type, std::string_view path) {
  return Paths.Resolve(file_type, path);
}

}  // namespace keelson::paths
