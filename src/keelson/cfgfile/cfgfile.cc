/*
 * Holds the process-wide state behind the configuration flags and merges the configuration sources
 * into one tree. RegisterFlags binds the flags to that state, and the functions that need the flag
 * pointers or the defaults call it first. HandleFlags writes the home directory into the defaults,
 * which Load merges lowest. Load also notes the files it tried, so that LogLoaded can name them
 * later. Only the registration is guarded against concurrent calls.
 */
#include "keelson/cfgfile/cfgfile.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "keelson/common/flags.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/logp/logp.h"
#include "keelson/paths/paths.h"

namespace keelson::cfgfile {

namespace {

struct State {
  std::vector<std::string> files{"drift.yml"};
  std::shared_ptr<common::StringsFlag> files_flag;
  common::Config overwrites;
  common::Config defaults;
  // Both pointers are null until RegisterFlags has run, and HandleFlags and Load dereference them
  // unchecked.
  const std::string* home_path = nullptr;
  const std::string* config_path = nullptr;
  std::vector<std::string> loaded;  // the files of the last Load
};

// The flag set is given the address of files, so the state needs an address that stays valid; it
// is never freed.
State& S() {
  static State* s = new State();  // read until exit
  return *s;
}

// The text is fixed, so a parse failure is a programming error and panics instead of returning a
// status.
common::Config MakeDefaults() {
  auto c = common::NewConfigWithYAML(
      "path:\n"
      "  home: \".\"\n"
      "  config: \"${path.home}/config\"\n"
      "  data: \"${path.home}/data\"\n"
      "  logs: \"${path.home}/logs\"\n",
      "defaults");
  if (!c) base::Panic(c.error().Text());
  return *c;
}

// An absolute name is returned untouched. Otherwise the result is normalised: "/etc/agent" and
// "../x.yml" give "/etc/x.yml".
std::string JoinUnder(const std::string& base, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return (std::filesystem::path(base) / name).lexically_normal().string();
}

}  // namespace

void RegisterFlags() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = S();
    auto& fs = common::flagset::CommandLine();
    s.files_flag = common::StringArrVarFlag(&fs, &s.files, "c", "Configuration file, relative to path.config");
    // Must be assigned before the path flags below, which are handed this same tree.
    s.overwrites = common::SettingFlag(&fs, "E", "Configuration overwrite");
    s.home_path = common::ConfigOverwriteFlag(&fs, s.overwrites, "path.home", "path.home", "", "Home path");
    s.config_path =
        common::ConfigOverwriteFlag(&fs, s.overwrites, "path.config", "path.config", "", "Configuration path");
    common::ConfigOverwriteFlag(&fs, s.overwrites, "path.data", "path.data", "", "Data path");
    common::ConfigOverwriteFlag(&fs, s.overwrites, "path.logs", "path.logs", "", "Logs path");
    s.defaults = MakeDefaults();
  });
}

void ChangeDefaultCfgfileFlag(std::string_view name) {
  RegisterFlags();
  S().files_flag->SetDefault(std::string(name) + ".yml");
}

// Does not register the flags itself; before any flag or default change it gives the built-in
// drift.yml.
const std::vector<std::string>& ConfigFiles() { return S().files; }

common::Config Overwrites() {
  RegisterFlags();
  return S().overwrites;
}

base::Status HandleFlags(std::string_view program) {
  RegisterFlags();
  State& s = S();
  std::error_code ec;
  // A bare program name lies in the working directory.
  std::filesystem::path dir = std::filesystem::path(program).parent_path();
  // "/opt/agent/run" gives "/opt/agent", while "run" has no parent and would give an empty path.
  if (dir.empty()) dir = ".";
  auto abs = std::filesystem::absolute(dir, ec);
  std::string home;
  if (ec) {
    // Without an absolute path the home flag is the only source left, so the call fails only when
    // that is empty too.
    if (s.home_path->empty()) {
      return base::Unexpected(
          base::Sprintf("The absolute path to %s could not be obtained. %v", program, ec.message()));
    }
    home = *s.home_path;
  } else {
    home = abs.lexically_normal().string();
    // Normalising "/work/." leaves "/work/"; the slash is cut, except when the whole path is "/".
    if (home.size() > 1 && home.back() == '/') home.pop_back();
  }
  return s.defaults.SetString("path.home", -1, home);
}

base::Result<common::Config> Load(std::string_view path, const common::Config& overrides) {
  RegisterFlags();
  State& s = S();
  std::string base_dir;
  // The flags are read directly because no tree is merged yet. A path.config set inside a
  // configuration file therefore has no say in where the files are looked for.
  if (!s.config_path->empty()) {
    base_dir = *s.config_path;
  } else if (!s.home_path->empty()) {
    base_dir = *s.home_path;
  } else {
    base_dir = paths::Paths.Home;
  }

  base::Result<common::Config> loaded;
  std::vector<std::string> files;
  if (!path.empty()) {
    files.push_back(JoinUnder(base_dir, std::string(path)));
    loaded = common::LoadFile(files.front());
  } else {
    files.reserve(s.files.size());
    for (const std::string& f : s.files) files.push_back(JoinUnder(base_dir, f));
    loaded = common::LoadFiles(files);
  }
  // Filled before the load error is checked, so a failed load also leaves the names of the files
  // it tried.
  s.loaded.clear();
  for (const std::string& f : files) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(f, ec);
    s.loaded.push_back(ec ? f : abs.lexically_normal().string());
  }
  if (!loaded) return base::Unexpected(loaded.error());

  std::vector<common::Config> sources{s.defaults};
  if (overrides) sources.push_back(overrides);
  sources.push_back(*loaded);
  sources.push_back(s.overwrites);
  auto merged = common::MergeConfigs(sources);
  return merged;
}

void LogLoaded(const common::Config& merged) {
  RegisterFlags();
  const State& s = S();
  if (!s.overwrites.GetFields().empty()) s.overwrites.PrintDebugf("CLI setting overwrites (-E flag):");
  for (const std::string& f : s.loaded) logp::Info("Configuration file: %s", f);
  merged.PrintInfo("Complete configuration loaded:");
}

}  // namespace keelson::cfgfile
