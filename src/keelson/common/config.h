#pragma once

// The framework's view of a configuration tree. Every component reads its
// settings through common::Config, whose methods apply the process-wide
// option list (path separator ".", references resolved from the
// environment, variable expansion), so callers get dotted paths and ${...}
// references without passing options.
//
// A Config is a handle: copies share the tree, and a vine::ConfigPtr
// converts to it and back for free. A default-constructed Config is "none"
// (no tree).
//
// Whenever a configuration is printed (PrintInfo, PrintDebugf,
// VerboseString), values of secrets and addresses are replaced by "xxxxx"
// (MaskSecrets, the log rendering).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "keelson/logp/logp.h"
#include "vine/vine.h"

namespace keelson::common {

// The option list every method applies. OverwriteConfigOpts is called once by
// the start-up, before other threads use the wrapper.
const vine::OptionList& ConfigOpts();
void OverwriteConfigOpts(vine::OptionList options);

// The text that replaces masked values.
inline constexpr std::string_view kMask = "xxxxx";

// Whether a setting of this name holds a secret, the name compared by its
// words (split at "_", "-", "." and case changes, without regard to case):
// one of them is password, passwd, pass, passphrase, secret, token,
// credential or credentials, or the last is "key" after another word
// (api_key, apiKey, private_key). So "tokenizer" and a bare "key" (a Redis
// list, the "key" of "ssl.key") are none, and "password_file" is one.
bool IsSecretName(std::string_view name);

// Whether a setting of this name is an address (url, urls, proxy_url, host,
// hosts): hidden whole in log lines, written as given by an export but for
// the password of a URL.
bool IsAddressName(std::string_view name);

// Whether a dotted setting path is masked in a log line: any of its names is
// a secret or an address, as a rendered tree masks everything below such a
// key.
bool IsSecretPath(std::string_view dotted);

// A key=value setting argument (an -E value) as a log line or a debug page
// may show it: a text value becomes "xxxxx" when the key is a secret path.
std::string MaskSettingArgument(std::string_view argument);

// What a masked rendering is for. A log line also hides addresses whole; an
// export must read back as the same configuration, so it keeps them and
// masks only a URL's password.
enum class Rendering : std::uint8_t { kLog, kExport };

// Masks v in place: every text under a secret key (for a log line, also
// under an address) becomes "xxxxx", in a list element by element, in a map
// at any depth; booleans, numbers and nulls are never secrets and stay, so a
// masked rendering still reads back. A key holding dots is read as a path.
void MaskSecrets(base::Value& v, Rendering rendering = Rendering::kLog);
// A masked copy; v itself is left as it is.
base::Value Masked(const base::Value& v, Rendering rendering = Rendering::kLog);

class Config;

namespace detail {
template <class T>
concept SelfUnpacking = requires(T& t, const Config& c) {
  { t.Unpack(c) } -> std::same_as<base::Status>;
};
}  // namespace detail

class Config {
 public:
  Config() = default;
  Config(vine::ConfigPtr tree) : tree_(std::move(tree)) {}  // NOLINT: the same tree under another view

  const vine::ConfigPtr& Tree() const { return tree_; }
  operator const vine::ConfigPtr&() const { return tree_; }  // NOLINT
  bool IsNone() const { return tree_ == nullptr; }
  explicit operator bool() const { return tree_ != nullptr; }

  // Merges a value (map, record, list, base::Value, tree) into this tree.
  template <class T>
  base::Status Merge(const T& from) const {
    if (!tree_) return base::Unexpected(vine::RaiseCritical(vine::ErrNilConfig, ""));
    if constexpr (std::is_same_v<T, Config>) {
      return tree_->Merge(from.tree_, ConfigOpts());
    } else {
      return tree_->Merge(from, ConfigOpts());
    }
  }

  // Fills to from this tree over the values it holds.
  template <class T>
  base::Status Unpack(T* to) const {
    return UnpackWithOptions(to, ConfigOpts());
  }
  template <class T>
  base::Status UnpackWithOptions(T* to, const vine::OptionList& opts) const {
    if constexpr (detail::SelfUnpacking<T>) {
      if (to == nullptr) return base::Unexpected(vine::RaiseNil());
      return to->Unpack(*this);
    } else {
      return vine::Unpack(tree_, to, opts);
    }
  }

  // The tree's path from its root, and a child's, joined with ".".
  std::string Path() const;
  std::string PathOf(std::string_view field) const;

  base::Result<bool> Remove(std::string_view name, std::int64_t idx) const;
  base::Result<bool> Has(std::string_view name, std::int64_t idx) const;
  // The named entries hold exactly this name; no path parsing.
  bool HasField(std::string_view name) const;
  base::Result<std::int64_t> CountField(std::string_view name) const;

  base::Result<bool> Bool(std::string_view name, std::int64_t idx) const;
  base::Result<std::string> String(std::string_view name, std::int64_t idx) const;
  base::Result<std::int64_t> Int(std::string_view name, std::int64_t idx) const;
  base::Result<double> Float(std::string_view name, std::int64_t idx) const;
  base::Result<Config> Child(std::string_view name, std::int64_t idx) const;

  // New leaves hold the value unchanged (a string is not parsed for
  // expansions) and carry no source.
  base::Status SetBool(std::string_view name, std::int64_t idx, bool v) const;
  base::Status SetInt(std::string_view name, std::int64_t idx, std::int64_t v) const;
  base::Status SetFloat(std::string_view name, std::int64_t idx, double v) const;
  base::Status SetString(std::string_view name, std::int64_t idx, std::string v) const;
  // Stores the tree itself, not a copy.
  base::Status SetChild(std::string_view name, std::int64_t idx, const Config& child) const;

  bool IsDict() const;
  bool IsArray() const;
  // Names of the named entries, in no defined order.
  std::vector<std::string> GetFields() const;

  // Whether the section is on: none is off, a missing "enabled" is on.
  // A value that cannot be read as a boolean is an error, not "on".
  base::Result<bool> Enabled() const;

  // Logs the masked rendering at info level under msg.
  template <class... A>
  void PrintInfo(logp::Loc msg, const A&... a) const {
    logp::Info(logp::Loc("%s\n%s", msg.where), base::Sprintf(msg.text, a...), VerboseString());
  }

  // Logs the masked rendering at debug level under the selector
  // "config-with-passwords" or "config", whichever is enabled first; renders
  // nothing when neither is.
  template <class... A>
  void PrintDebugf(logp::Loc msg, const A&... a) const {
    const std::string_view selector = DebugSelector();
    if (selector.empty()) return;
    const std::string rendering = VerboseString();
    if (rendering.empty()) return;
    logp::Debug(selector, logp::Loc("%s\n%s", msg.where), base::Sprintf(msg.text, a...), rendering);
  }

  // The masked rendering: named entries as indented JSON with sorted keys,
  // then positional entries; "<config error> %v" when it cannot be read.
  std::string VerboseString() const;

 private:
  static std::string_view DebugSelector();

  vine::ConfigPtr tree_;
};

// The one-of-many section: of the sub-sections of a tree, the single one
// that is enabled.
class ConfigNamespace {
 public:
  // Chooses the enabled section; fails with "more than one namespace
  // configured" when two are, and with the error of any entry whose
  // "enabled" cannot be read.
  base::Status Unpack(const vine::ConfigPtr& tree);
  base::Status Unpack(const common::Config& cfg) { return Unpack(cfg.Tree()); }

  const std::string& Name() const { return name_; }
  bool IsSet() const { return config_.Tree() != nullptr; }
  const common::Config& Config() const { return config_; }

 private:
  std::string name_;
  common::Config config_;
};

// Construction.
Config NewConfig();
// A text is read as YAML; anything else is normalized into a new tree.
template <class T>
base::Result<Config> NewConfigFrom(const T& from);
template <class T>
Config MustNewConfigFrom(const T& from);
// A copy to change without touching from, in from's place in its tree:
// paths and errors name its settings as the whole configuration does.
base::Result<Config> CopyInPlace(const Config& from);
// A new tree with each of configs merged in order.
base::Result<Config> MergeConfigs(std::span<const Config> configs);
// YAML text whose nodes name source in errors.
base::Result<Config> NewConfigWithYAML(std::string_view yaml, std::string_view source);
// The most bytes a configuration file may hold: its tree takes several
// times that in memory.
inline constexpr std::int64_t kMaxConfigFileSize = 64 * 1024 * 1024;

// One YAML file; refused when strict permission checking is on and the file
// is not owned by the user or root, or is writable by group or others, and
// when it is larger than kMaxConfigFileSize.
base::Result<Config> LoadFile(const std::string& path);
// Several files merged in order, later settings over earlier ones.
base::Result<Config> LoadFiles(std::span<const std::string> paths);

// Whether LoadFile checks ownership and modes: the flag "strict.perms" and
// the environment variable DRIFT_STRICT_PERMS, either of which turns it off.
bool StrictPerms();

namespace detail {
base::Result<Config> ConfigFromYAML(std::string_view text);
}

template <class T>
base::Result<Config> NewConfigFrom(const T& from) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return detail::ConfigFromYAML(std::string_view(from));
  } else if constexpr (std::is_same_v<T, Config>) {
    auto t = vine::Config::NewFrom(from.Tree(), ConfigOpts());
    if (!t) return base::Unexpected(t.error());
    return Config(*t);
  } else {
    auto t = vine::Config::NewFrom(from, ConfigOpts());
    if (!t) return base::Unexpected(t.error());
    return Config(*t);
  }
}

template <class T>
Config MustNewConfigFrom(const T& from) {
  auto c = NewConfigFrom(from);
  if (!c) base::Panic(c.error().Text());
  return *c;
}

}  // namespace keelson::common

// A configuration formatted with %v reads as its masked rendering, so no
// rendering path shows secrets.
template <>
struct base::Formatter<keelson::common::Config> {
  static void Format(std::string& out, const FormatSpec& s, const keelson::common::Config& c) {
    detail::FormatText(out, s, c.VerboseString());
  }
  static std::string TypeName(const keelson::common::Config&) { return "*common.Config"; }
};
