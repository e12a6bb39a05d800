#pragma once

// Command-line flags that feed the configuration: repeatable string lists
// (the configuration files, the debug selectors), the -E settings flag that
// collects key=value overrides into one tree, and flags bound to one
// configuration path (path.home, path.config, ...). They register on a flag
// set, by default the process-wide one, while the program starts;
// registration mistakes are programming errors.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "keelson/common/config.h"
#include "keelson/common/flagset/flagset.h"
#include "vine/flag/flag.h"

namespace keelson::common {

// A repeatable flag collecting texts into a list. The first occurrence
// replaces the default; later ones append unless the text is already there.
// Values are never split.
class StringsFlag final : public flagset::Value, public std::enable_shared_from_this<StringsFlag> {
 public:
  explicit StringsFlag(std::shared_ptr<std::vector<std::string>> list) : list_(std::move(list)) {}

  // Registers on fs (the process-wide set when null); the list's first
  // element becomes the default text shown in help.
  void Register(flagset::FlagSet* fs, std::string_view name, std::string_view usage);
  // Makes value the only element and the default again, discarding values
  // set so far; meant for before the command line is read.
  void SetDefault(std::string value);

  base::Status Set(std::string_view value) override;
  std::string String() const override;  // elements joined with ", "
  std::string Type() const override { return "string"; }

  base::Value Get() const;
  const std::vector<std::string>& List() const { return *list_; }

 private:
  std::shared_ptr<std::vector<std::string>> list_;
  bool is_default_ = true;
  flagset::Flag* flag_ = nullptr;
};

// A flag over list, which the caller owns and keeps alive; not registered.
std::shared_ptr<StringsFlag> NewStringsFlag(std::vector<std::string>* list);
// NewStringsFlag, then Register. A null list is a programming error.
std::shared_ptr<StringsFlag> StringArrVarFlag(flagset::FlagSet* fs, std::vector<std::string>* list,
                                              std::string_view name, std::string_view usage);
// A flag over a list of its own, holding def unless def is empty.
std::shared_ptr<StringsFlag> StringArrFlag(flagset::FlagSet* fs, std::string_view name, std::string_view def,
                                           std::string_view usage);

// The -E flag: each key=value argument is parsed by the setting-value
// grammar and merged into one tree, later over earlier; a bare key means
// true. Every node it makes names "command line flag" as its source.
class SettingsFlag final : public flagset::Value {
 public:
  explicit SettingsFlag(std::shared_ptr<vine::flag::FlagValue> value) : value_(std::move(value)) {}

  base::Status Set(std::string_view argument) override { return value_->Set(argument); }
  std::string String() const override { return {}; }
  std::string Type() const override { return "setting=value"; }

  common::Config Config() const { return common::Config(value_->Config()); }
  common::Config Get() const { return Config(); }

 private:
  std::shared_ptr<vine::flag::FlagValue> value_;
};

// A settings flag collecting into cfg (a new tree when none).
std::shared_ptr<SettingsFlag> NewSettingsFlag(Config cfg);
void SettingVarFlag(flagset::FlagSet* fs, Config cfg, std::string_view name, std::string_view usage);
// A new empty tree that fills as the command line is read.
Config SettingFlag(flagset::FlagSet* fs, std::string_view name, std::string_view usage);

// A flag that stores its text, literally, at one dotted path of cfg. The
// result points at the flag's current text, which stays valid for the
// flag set's lifetime. A missing tree or an empty path, or a default that
// cannot be stored, is a programming error.
const std::string* ConfigOverwriteFlag(flagset::FlagSet* fs, Config cfg, std::string_view name,
                                       std::string_view path, std::string_view def, std::string_view usage);

// The source named by nodes that come from the command line.
inline constexpr std::string_view kCommandLineSource = "command line flag";

}  // namespace keelson::common
