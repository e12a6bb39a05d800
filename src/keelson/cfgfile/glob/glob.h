#pragma once

// Module configuration files: one file per module under a glob ending in
// ".yml", enabled as "<name>.yml" and disabled as "<name>.yml.disabled".
// GlobManager lists and switches them; GlobWatcher tells whether the set of
// files matched by a glob changed since its last scan.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace keelson::cfgfile::glob {

struct CfgFile {
  std::string Name;  // base name without the extension(s)
  std::string Path;  // as matched
  bool Enabled = false;
};

// Names ascending by bytes; a name sorts before the longer ones it begins.
void SortByDisplayName(std::vector<CfgFile>& files);

// What the modules command works through.
class ModulesManager {
 public:
  virtual ~ModulesManager() = default;
  virtual base::Status Disable(std::string_view name) = 0;
  virtual base::Status Enable(std::string_view name) = 0;
  virtual bool Enabled(std::string_view name) const = 0;
  virtual bool Exists(std::string_view name) const = 0;
  virtual std::vector<CfgFile> ListDisabled() const = 0;
  virtual std::vector<CfgFile> ListEnabled() const = 0;
};

class GlobWatcher {
 public:
  using Clock = std::chrono::system_clock;

  explicit GlobWatcher(std::string glob) : glob_(std::move(glob)) {}

  // The regular files matched, in expansion order, and whether the set or
  // any of its files changed since the previous scan.
  base::Result<std::pair<std::vector<std::string>, bool>> Scan();

 private:
  std::string glob_;
  Clock::time_point last_scan_{};
  std::uint64_t last_hash_ = 0;
};

// The matches of pattern in ascending byte order per directory;
// "syntax error in pattern" for an unclosed bracket expression.
base::Result<std::vector<std::string>> Expand(const std::string& pattern);

// FNV-1 64 over the texts in order, each ended by a zero byte.
std::uint64_t HashTexts(std::span<const std::string> texts);

class GlobManager final : public ModulesManager {
 public:
  // The glob must end in enabled_ext: "Glob should have the enabledExtension
  // as suffix".
  static base::Result<GlobManager> New(std::string glob, std::string enabled_ext, std::string disabled_ext);

  // Renames never replace an existing file: a module present both enabled
  // and disabled fails to switch and keeps both files.
  base::Status Disable(std::string_view name) override;
  base::Status Enable(std::string_view name) override;
  bool Enabled(std::string_view name) const override;
  bool Exists(std::string_view name) const override;
  std::vector<CfgFile> ListDisabled() const override;
  std::vector<CfgFile> ListEnabled() const override;

 private:
  GlobManager(std::string glob, std::string enabled_ext, std::string disabled_ext)
      : glob_(std::move(glob)), enabled_ext_(std::move(enabled_ext)), disabled_ext_(std::move(disabled_ext)) {}
  base::Status Load();
  CfgFile* Find(std::string_view name);
  const CfgFile* Find(std::string_view name) const;

  std::string glob_;
  std::string enabled_ext_;
  std::string disabled_ext_;
  std::vector<CfgFile> files_;
};

// The three sub-commands of `modules` over a manager; each gives the exit
// status.
int ListModules(const ModulesManager& m, std::ostream& out);
int EnableModules(ModulesManager& m, std::span<const std::string> names, std::ostream& out, std::ostream& err);
int DisableModules(ModulesManager& m, std::span<const std::string> names, std::ostream& out, std::ostream& err);

}  // namespace keelson::cfgfile::glob
