#include "keelson/paths/paths.h"

#include <filesystem>

#include "base/format.h"

namespace keelson::paths {

Path Paths;

namespace {

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string joined = std::filesystem::path(dir).append(name).lexically_normal().string();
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
  if (!path.empty() && path.front() == '/') return std::string(path);
  return Join(*dir, path);
}

std::string Resolve(std::string_view file_type, std::string_view path) {
  return Paths.Resolve(file_type, path);
}

}  // namespace keelson::paths
