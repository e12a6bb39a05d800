/*
 * Turns module sections, command-line names and overrides, and the contents of the module
 * directory into a map from module to its enabled filesets. New finds the directory and reads the
 * flags, NewWithCLI converts the sections and adds the names from the flag, and NewAt resolves
 * renamed modules, applies overrides and reads each fileset. A missing module directory gives an
 * empty registry, but a fileset that cannot be read fails the whole build, so callers never get a
 * partly filled one. The listing methods walk the finished map in name order without changing it.
 */
#include "marram/fileset/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "keelson/common/flags.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/monitoring.h"
#include "keelson/paths/paths.h"
#include "vine/yaml/yaml.h"

namespace marram::fileset {

namespace common = keelson::common;
namespace monitoring = keelson::monitoring;

namespace {

// Adds a slash only when a is non-empty and does not end in one: "module" and "module/" joined
// with "nginx" both give "module/nginx". An empty a returns b alone, not a path under the root.
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

keelson::logp::Logger Log() { return keelson::logp::NewLogger("modules"); }

}  // namespace

std::vector<common::Config> ModuleOverrides::Get(std::string_view module, std::string_view fileset) const {
  std::vector<common::Config> out;
  auto add = [&](std::string_view m, std::string_view f) {
    auto mi = m_.find(std::string(m));
    if (mi == m_.end()) return;
    auto fi = mi->second.find(std::string(f));
    // An override without a tree is skipped like an absent one, so an empty result means that
    // there is nothing to merge.
    if (fi != mi->second.end() && fi->second) out.emplace_back(fi->second);
  };
  add("*", "*");
  add(module, "*");
  add(module, fileset);
  return out;
}

base::Result<ModulesCLIConfig> ParseModulesCLIConfig(std::string_view modules_flag, const common::Config& overrides) {
  ModulesCLIConfig out;
  if (!modules_flag.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = modules_flag.find(',', start);
      // The last name has no comma after it, and npos as the length takes the rest of the text.
      // Names are kept exactly as written: "nginx,,demo" gives three, the middle one empty, and
      // blanks are not trimmed.
      out.modules.emplace_back(modules_flag.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // A null or empty tree leaves overrides unset, which lets ApplyOverrides return a fileset's
  // settings without any merge.
  if (overrides && !overrides.GetFields().empty()) {
    std::map<std::string, std::map<std::string, vine::ConfigPtr>> m;
    if (auto st = overrides.Unpack(&m); !st) {
      return base::Unexpected(base::Errorf("-M flags must be prefixed by the module and fileset: %v", st.error()));
    }
    out.overrides = ModuleOverrides(std::move(m));
  }
  return out;
}

// A flag that is not defined counts as not given, so this also works in a process that never
// registered them. An "M" flag of another type is ignored by the cast.
base::Result<ModulesCLIConfig> GetModulesCLIConfig() {
  auto& fs = common::flagset::CommandLine();
  std::string modules;
  if (const auto* f = fs.Lookup("modules")) modules = f->value->String();
  common::Config overrides;
  if (const auto* f = fs.Lookup("M")) {
    if (const auto* s = dynamic_cast<const common::SettingsFlag*>(f->value.get())) overrides = s->Config();
  }
  return ParseModulesCLIConfig(modules, overrides);
}

// Unpacks the section twice: into the struct for the typed module settings, then into a dictionary
// whose remaining keys are fileset names. With "module: nginx", "access: {}" and "error: {enabled:
// false}", the loop over the field names adds access with defaults and the loop over the
// dictionary adds error with its setting.
base::Result<ModuleConfig> ModuleConfigFromConfig(const common::Config& section) {
  ModuleConfig mcfg;
  if (auto st = section.Unpack(&mcfg); !st) return base::Unexpected(st.error());
  std::map<std::string, base::Value> dict;
  if (auto st = section.Unpack(&dict); !st) {
    return base::Unexpected(base::Errorf("error unpacking module %s in a dict: %v", mcfg.Module, st.error()));
  }
  // Keys whose value is empty ("access: {}", "access:") name a fileset
  // too, with no settings.
  for (const std::string& key : section.GetFields()) {
    // Depends on Unpack leaving keys with empty values out of dict; the field names of the section
    // still list them.
    if (key != "module" && key != "enabled" && !dict.contains(key)) mcfg.Filesets[key] = FilesetConfig{};
  }
  for (const auto& [key, value] : dict) {
    if (key == "module" || key == "enabled") continue;
    auto cfg = common::NewConfigFrom(value);
    if (!cfg) {
      return base::Unexpected(base::Errorf("error creating config from fileset %s/%s: %v", mcfg.Module, key, cfg.error()));
    }
    auto fcfg = NewFilesetConfig(*cfg);
    if (!fcfg) {
      return base::Unexpected(base::Errorf("error creating config from fileset %s/%s: %v", mcfg.Module, key, fcfg.error()));
    }
    mcfg.Filesets[key] = std::move(*fcfg);
  }
  return mcfg;
}

base::Result<FilesetConfig> ApplyOverrides(const FilesetConfig& fcfg, std::string_view module,
                                           std::string_view fileset, const std::optional<ModuleOverrides>& overrides) {
  // Both early returns hand the settings back untouched. Otherwise they pass through a
  // configuration tree and are unpacked again.
  if (!overrides) return fcfg;
  std::vector<common::Config> list = overrides->Get(module, fileset);
  if (list.empty()) return fcfg;
  auto base_cfg = common::NewConfigFrom(fcfg);
  if (!base_cfg) return base::Unexpected(base::Errorf("Error creating vars config object: %v", base_cfg.error()));
  // The fileset's own settings go to the front, so that every override is merged over them and
  // wins.
  list.insert(list.begin(), *base_cfg);
  auto merged = common::MergeConfigs(list);
  if (!merged) return base::Unexpected(base::Errorf("Error merging configs: %v", merged.error()));
  auto out = NewFilesetConfig(*merged);
  if (!out) return base::Unexpected(base::Errorf("Error unpacking configs: %v", out.error()));
  return out;
}

// Problems are not reported here: a file that is missing, empty, unparsable or without a usable
// movedTo means that the module keeps its name. Only one step is followed; the new module's own
// module.yml is not consulted.
CurrentModuleName GetCurrentModuleName(const std::string& module_dir, const std::string& module) {
  const std::string path = JoinPath(JoinPath(module_dir, module), "module.yml");
  auto content = common::file::ReadRegularFile(path, 1 << 20);
  if (!content || !*content) return {module, false};
  auto doc = vine::yaml::Parse(**content);
  if (!doc || !doc->IsMap()) return {module, false};
  auto it = doc->AsMap().find("movedTo");
  if (it == doc->AsMap().end() || !it->second.IsString() || it->second.AsString().empty()) return {module, false};
  return {std::string(it->second.AsString()), true};
}

base::Result<std::vector<std::string>> GetModuleFilesets(const std::string& module_dir, const std::string& module) {
  // The rename is resolved here as well, so callers may pass the old or the current name.
  const CurrentModuleName current = GetCurrentModuleName(module_dir, module);
  const std::string dir = JoinPath(module_dir, current.name);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Unexpected(base::Sprintf("open %s: %s", dir, std::strerror(errno)));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes filesets load, and the first error appear, in the
  // same order on each run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    struct stat st{};
    const std::string sub = JoinPath(dir, name);
    // stat follows symbolic links, so a link to a directory counts as a fileset directory. Entries
    // that cannot be examined are skipped without an error.
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::stat(JoinPath(sub, "manifest.yml").c_str(), &st) != 0) continue;
    out.push_back(name);
  }
  return out;
}

std::string ModuleDirectory() { return keelson::paths::Resolve("home", "module"); }

base::Result<ModuleRegistry> ModuleRegistry::New(const std::vector<common::Config>& sections,
                                                 std::string_view drift_version, bool init) {
  const std::string dir = ModuleDirectory();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log().Errorf("Not loading modules. Module directory not found: %s", dir);
    return ModuleRegistry();
  }
  ModulesCLIConfig cli;
  // Without init the flags are not consulted, so only the sections decide what is loaded.
  if (init) {
    auto c = GetModulesCLIConfig();
    if (!c) return base::Unexpected(c.error());
    cli = std::move(*c);
  }
  return NewWithCLI(dir, sections, cli, drift_version);
}

base::Result<ModuleRegistry> ModuleRegistry::NewWithCLI(const std::string& dir,
                                                        const std::vector<common::Config>& sections,
                                                        const ModulesCLIConfig& cli, std::string_view drift_version) {
  std::vector<ModuleConfig> configs;
  for (const common::Config& section : sections) {
    auto mcfg = ModuleConfigFromConfig(section);
    if (!mcfg) return base::Unexpected(base::Errorf("Error unpacking module config: %v", mcfg.error()));
    configs.push_back(std::move(*mcfg));
  }
  if (!cli.modules.empty()) {
    std::vector<std::string> enabled;
    for (const ModuleConfig& m : configs) {
      // An absent enabled setting counts as enabled.
      if (!m.Enabled.has_value() || *m.Enabled) enabled.push_back(m.Module);
    }
    // Names without an enabled section get a bare configuration. If nginx has "enabled: false" but
    // is named in the flag, NewAt skips its section and loads the added entry, so nginx runs with
    // default settings and not with those of its section.
    for (const std::string& name : cli.modules) {
      if (std::find(enabled.begin(), enabled.end(), name) != enabled.end()) continue;
      ModuleConfig m;
      m.Module = name;
      configs.push_back(std::move(m));
    }
  }
  return NewAt(dir, std::move(configs), cli.overrides, drift_version);
}

base::Result<ModuleRegistry> ModuleRegistry::NewAt(const std::string& module_dir, std::vector<ModuleConfig> configs,
                                                   const std::optional<ModuleOverrides>& overrides,
                                                   std::string_view drift_version, platform::OSValues os) {
  ModuleRegistry reg;
  for (ModuleConfig& mcfg : configs) {
    if (mcfg.Enabled.has_value() && !*mcfg.Enabled) continue;
    // The rename comes before everything else, so overrides, error texts and the registry key all
    // use the current name.
    const CurrentModuleName current = GetCurrentModuleName(module_dir, mcfg.Module);
    if (current.moved) {
      Log().Warnf("Using old name '%s' for module '%s', please update your configuration", mcfg.Module, current.name);
      mcfg.Module = current.name;
    }
    // The entry is made before any fileset is accepted. A module whose filesets are all disabled
    // is therefore still listed by ModuleNames, and InfoString shows it as "nginx ()".
    FilesetMap& filesets = reg.registry_[mcfg.Module];
    // A later configuration of the same module replaces the filesets of the earlier one; the two
    // are not combined.
    filesets.clear();
    auto names = GetModuleFilesets(module_dir, mcfg.Module);
    if (!names) return base::Unexpected(base::Errorf("Error getting filesets for module %s: %v", mcfg.Module, names.error()));
    for (const std::string& name : *names) {
      // A fileset found on disk but not configured starts from default settings, so enabling a
      // module enables all its filesets except those switched off.
      FilesetConfig fcfg;
      if (auto it = mcfg.Filesets.find(name); it != mcfg.Filesets.end()) fcfg = it->second;
      auto applied = ApplyOverrides(fcfg, mcfg.Module, name, overrides);
      if (!applied) {
        return base::Unexpected(base::Errorf("Error applying overrides on fileset %s/%s: %v", mcfg.Module, name,
                                             applied.error()));
      }
      // Tested after the overrides are merged, so an override can switch a fileset on or off
      // against its section.
      if (applied->Enabled.has_value() && !*applied->Enabled) continue;
      auto fs = Fileset::New(module_dir, name, mcfg, std::move(*applied), os);
      if (!fs) return base::Unexpected(fs.error());
      if (auto st = (*fs)->Read(drift_version); !st) {
        return base::Unexpected(base::Errorf("Error reading fileset %s/%s: %v", mcfg.Module, name, st.error()));
      }
      filesets[name] = std::move(*fs);
    }
    // Catches misspelt fileset names, which the loop over the directory would never meet. The
    // names come from disk and include disabled filesets, and an entry that its section disables
    // may name one that does not exist.
    for (const auto& [name, fcfg] : mcfg.Filesets) {
      if (fcfg.Enabled.has_value() && !*fcfg.Enabled) continue;
      if (std::find(names->begin(), names->end(), name) == names->end()) {
        return base::Unexpected(base::Sprintf("Fileset %s/%s is configured but doesn't exist", mcfg.Module, name));
      }
    }
  }
  return reg;
}

bool ModuleRegistry::Empty() const {
  // Looks inside each module, since a module can be present with no filesets.
  for (const auto& [m, filesets] : registry_) {
    if (!filesets.empty()) return false;
  }
  return true;
}

base::Result<std::vector<common::Config>> ModuleRegistry::GetInputConfigs(std::vector<common::Config>* made) const {
  std::vector<common::Config> out;
  for (const auto& [module, filesets] : registry_) {
    for (const auto& [name, fs] : filesets) {
      auto cfg = fs->GetInputConfig();
      if (!cfg) {
        // The finished configurations are copied out before the error is returned, because the
        // result holds either a value or an error.
        if (made != nullptr) *made = out;
        return base::Unexpected(base::Errorf("Error getting config for fileset %s/%s: %v", module, name, cfg.error()));
      }
      out.push_back(std::move(*cfg));
    }
  }
  if (made != nullptr) *made = out;
  return out;
}

std::string ModuleRegistry::InfoString() const {
  std::string out;
  for (const auto& [module, filesets] : registry_) {
    if (!out.empty()) out += ", ";
    std::string names;
    for (const auto& [name, fs] : filesets) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    out += base::Sprintf("%s (%s)", module, names);
  }
  return out;
}

std::vector<std::string> ModuleRegistry::ModuleNames() const {
  std::vector<std::string> out;
  for (const auto& [module, filesets] : registry_) out.push_back(module);
  return out;
}

base::Result<std::vector<std::string>> ModuleRegistry::ModuleFilesets(const std::string& module) const {
  return GetModuleFilesets(ModuleDirectory(), module);
}

base::Result<ModuleRegistry> NewModuleRegistry(const std::vector<common::Config>& sections,
                                               std::string_view drift_version, bool init) {
  return ModuleRegistry::New(sections, drift_version, init);
}

monitoring::UniqueList& ModuleList() {
  // Initialisation of a local static runs once even when threads race, so the "module" entry is
  // registered a single time. The callback holds its own reference to the list, which therefore
  // lives as long as the registration.
  static const std::shared_ptr<monitoring::UniqueList> list = [] {
    auto l = monitoring::NewUniqueList();
    monitoring::NewFunc(
        monitoring::GetNamespace("state").GetRegistry().get(), "module",
        [l](monitoring::Mode mode, monitoring::Visitor& v) { l->Report(mode, v); }, {monitoring::Report});
    return l;
  }();
  return *list;
}

// Called for its side effect: the first use of ModuleList does the registration, and further calls
// change nothing.
void Register() { (void)ModuleList(); }

const std::map<std::string, std::string, std::less<>>& AvailableMLModules() {
  // Allocated and never freed, so references to it stay valid while other statics are destroyed at
  // exit. The transparent comparator allows a lookup by string_view without building a string.
  static const auto* m = new std::map<std::string, std::string, std::less<>>{{"apache", "access"}, {"nginx", "access"}};
  return *m;
}

}  // namespace marram::fileset
