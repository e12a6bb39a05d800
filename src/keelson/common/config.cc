#include "keelson/common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/jsontext.h"
#include "base/record.h"
#include "base/strconv.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/common/url.h"
#include "vine/cfgutil/cfgutil.h"
#include "vine/internal/parse/parse.h"

namespace keelson::common {

namespace {

vine::OptionList& Opts() {
  static vine::OptionList* opts = new vine::OptionList{vine::PathSep("."), vine::ResolveEnv, vine::VarExp};
  return *opts;
}

const std::shared_ptr<const bool> flagStrictPerms =
    flagset::CommandLine().Bool("strict.perms", true, "Strict permission checking on config files");

struct EnabledConfig {
  bool Enabled = true;
  static constexpr auto Fields() { return std::tuple{base::Field("Enabled", &EnabledConfig::Enabled).Config("enabled")}; }
};

base::Error NilConfig() { return vine::RaiseCritical(vine::ErrNilConfig, ""); }

template <class T>
std::string Render(const vine::ConfigPtr& tree) {
  T out{};
  if (auto st = tree->Unpack(&out, ConfigOpts()); !st) return base::Sprintf("<config error> %v", st.error());
  base::Value v(std::move(out));
  MaskSecrets(v);
  auto json = base::ToJSON(v, base::JSONOptions{.indent = true, .escape_html = true});
  if (!json) return base::Sprintf("<config error> %v", json.error());
  return std::move(*json);
}

}  // namespace

const vine::OptionList& ConfigOpts() { return Opts(); }
void OverwriteConfigOpts(vine::OptionList options) { Opts() = std::move(options); }

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool EqualsLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = IsUpper(word[i]) ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Calls f with each word of a name: the name split at "_", "-", "." and
// where the case changes ("apiKey" and "APIKey" are "api" and "Key").
template <class F>
void ForEachWord(std::string_view name, F f) {
  std::size_t begin = 0;
  auto emit = [&](std::size_t end) {
    if (end > begin) f(name.substr(begin, end - begin));
    begin = end;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.') {
      emit(i);
      begin = i + 1;
    } else if (IsUpper(c) && i > begin &&
               (IsLowerOrDigit(name[i - 1]) || (IsUpper(name[i - 1]) && i + 1 < name.size() &&
                                                 name[i + 1] >= 'a' && name[i + 1] <= 'z'))) {
      emit(i);
    }
  }
  emit(name.size());
}

// Whether any of the dotted path's names passes is.
template <class F>
bool AnyName(std::string_view dotted, F is) {
  for (;;) {
    const auto dot = dotted.find('.');
    if (is(dotted.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    dotted.remove_prefix(dot + 1);
  }
}

bool IsSecretKey(std::string_view key) { return AnyName(key, IsSecretName); }
bool IsAddressKey(std::string_view key) { return AnyName(key, IsAddressName); }

}  // namespace

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {"password", "passwd",  "pass",       "passphrase",
                                                             "secret",   "token",   "credential", "credentials"};
  bool secret = false;
  std::size_t words = 0;
  bool last_is_key = false;
  ForEachWord(name, [&](std::string_view w) {
    ++words;
    last_is_key = EqualsLower(w, "key");
    for (auto s : kWords) secret = secret || EqualsLower(w, s);
  });
  return secret || (last_is_key && words > 1);
}

bool IsAddressName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"url", "urls", "proxy_url", "host", "hosts"};
  for (auto n : kNames) {
    if (EqualsLower(name, n)) return true;
  }
  return false;
}

bool IsSecretPath(std::string_view dotted) {
  return AnyName(dotted, [](std::string_view n) { return IsSecretName(n) || IsAddressName(n); });
}

std::string MaskSettingArgument(std::string_view argument) {
  const auto eq = argument.find('=');
  const std::string_view key = argument.substr(0, eq);
  // As in a rendered tree, a boolean or a number is never a secret.
  if (eq != std::string_view::npos) {
    if (auto v = vine::internal::parse::Value(argument.substr(eq + 1));
        v && (v->IfBool() || v->IfInt() || v->IfUint() || v->IfFloat())) {
      return std::string(argument);
    }
  }
  if (IsSecretPath(key)) return std::string(argument.substr(0, eq)) + "=" + std::string(kMask);
  return std::string(argument);
}

namespace {

// Every text below v becomes what mask makes of it, however deep; booleans,
// numbers and nulls stay, so that a masked rendering still reads back.
// Containers are made afresh: the masked copy must not write through a
// shared handle.
template <class F>
void MaskTexts(base::Value& v, const F& mask) {
  if (const base::TextRef s = v.IfString()) {
    v = base::Value(mask(*s));
  } else if (const base::ValueMap* m = v.IfMap()) {
    base::ValueMap fresh;
    for (const auto& [key, val] : *m) {
      base::Value e = val;
      MaskTexts(e, mask);
      fresh.emplace(key, std::move(e));
    }
    v = base::Value(std::move(fresh));
  } else if (const base::ValueList* l = v.IfList()) {
    base::ValueList fresh;
    fresh.reserve(l->size());
    for (const base::Value& val : *l) {
      base::Value e = val;
      MaskTexts(e, mask);
      fresh.push_back(std::move(e));
    }
    v = base::Value(std::move(fresh));
  }
}

void MaskAll(base::Value& v) {
  MaskTexts(v, [](std::string_view) { return std::string(kMask); });
}

}  // namespace

void MaskSecrets(base::Value& v, Rendering rendering) {
  if (base::ValueMap* m = v.IfMap()) {
    for (auto& [key, val] : *m) {
      if (IsSecretKey(key)) {
        MaskAll(val);
      } else if (!IsAddressKey(key)) {
        MaskSecrets(val, rendering);
      } else if (rendering == Rendering::kLog) {
        MaskAll(val);
      } else {
        // An address may carry a password in its user information; a map
        // below it may still hold secrets of its own.
        MaskSecrets(val, rendering);
        MaskTexts(val, [](std::string_view s) { return MaskURLPassword(s); });
      }
    }
  } else if (base::ValueList* l = v.IfList()) {
    for (auto& e : *l) MaskSecrets(e, rendering);
  }
}

base::Result<Config> CopyInPlace(const Config& from) {
  auto copy = NewConfigFrom(from);
  if (!copy) return copy;
  if (from.Tree()) copy->Tree()->ctx = from.Tree()->ctx;
  return copy;
}

base::Value Masked(const base::Value& v, Rendering rendering) {
  base::Value copy = v.Clone();
  MaskSecrets(copy, rendering);
  return copy;
}

std::string Config::Path() const { return tree_ ? tree_->Path(".") : std::string(); }
std::string Config::PathOf(std::string_view field) const {
  return tree_ ? tree_->PathOf(field, ".") : std::string(field);
}

base::Result<bool> Config::Remove(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->Remove(name, idx, ConfigOpts());
}
base::Result<bool> Config::Has(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->Has(name, idx, ConfigOpts());
}
bool Config::HasField(std::string_view name) const { return tree_ && tree_->HasField(name); }
base::Result<std::int64_t> Config::CountField(std::string_view name) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->CountField(name);
}

base::Result<bool> Config::Bool(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->Bool(name, idx, ConfigOpts());
}
base::Result<std::string> Config::String(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->String(name, idx, ConfigOpts());
}
base::Result<std::int64_t> Config::Int(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->Int(name, idx, ConfigOpts());
}
base::Result<double> Config::Float(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->Float(name, idx, ConfigOpts());
}
base::Result<Config> Config::Child(std::string_view name, std::int64_t idx) const {
  if (!tree_) return base::Unexpected(NilConfig());
  auto c = tree_->Child(name, idx, ConfigOpts());
  if (!c) return base::Unexpected(c.error());
  return Config(*c);
}

base::Status Config::SetBool(std::string_view name, std::int64_t idx, bool v) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->SetBool(name, idx, v, ConfigOpts());
}
base::Status Config::SetInt(std::string_view name, std::int64_t idx, std::int64_t v) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->SetInt(name, idx, v, ConfigOpts());
}
base::Status Config::SetFloat(std::string_view name, std::int64_t idx, double v) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->SetFloat(name, idx, v, ConfigOpts());
}
base::Status Config::SetString(std::string_view name, std::int64_t idx, std::string v) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->SetString(name, idx, std::move(v), ConfigOpts());
}
base::Status Config::SetChild(std::string_view name, std::int64_t idx, const Config& child) const {
  if (!tree_) return base::Unexpected(NilConfig());
  return tree_->SetChild(name, idx, child.tree_, ConfigOpts());
}

bool Config::IsDict() const { return tree_ && tree_->IsDict(); }
bool Config::IsArray() const { return tree_ && tree_->IsArray(); }
std::vector<std::string> Config::GetFields() const { return tree_ ? tree_->GetFields() : std::vector<std::string>{}; }

base::Result<bool> Config::Enabled() const {
  if (!tree_) return false;
  EnabledConfig e;
  if (auto st = tree_->Unpack(&e, ConfigOpts()); !st) return base::Unexpected(st.error());
  return e.Enabled;
}

std::string Config::VerboseString() const {
  if (!tree_) return {};
  std::string out;
  if (tree_->IsDict()) out = Render<base::ValueMap>(tree_);
  if (tree_->IsArray()) {
    if (!out.empty()) out += '\n';
    out += Render<base::ValueList>(tree_);
  }
  return out;
}

std::string_view Config::DebugSelector() {
  if (logp::HasSelector("config-with-passwords")) return "config-with-passwords";
  if (logp::HasSelector("config")) return "config";
  return {};
}

base::Status ConfigNamespace::Unpack(const vine::ConfigPtr& tree) {
  if (!tree) return {};
  const common::Config cfg(tree);
  std::optional<base::Error> last_err;
  for (const std::string& name : cfg.GetFields()) {
    auto sub = cfg.Child(name, -1);
    if (!sub) {
      // Entries that are not sections may sit beside the namespace.
      last_err = sub.error();
      continue;
    }
    last_err.reset();
    auto enabled = sub->Enabled();
    if (!enabled) return base::Unexpected(enabled.error());
    if (!*enabled) continue;
    if (!name_.empty()) return base::Unexpected(base::Error("more than one namespace configured"));
    name_ = name;
    config_ = *sub;
  }
  if (name_.empty() && last_err) return base::Unexpected(*last_err);
  return {};
}

Config NewConfig() { return Config(vine::Config::New()); }

base::Result<Config> MergeConfigs(std::span<const Config> configs) {
  Config out = NewConfig();
  for (const Config& c : configs) {
    if (auto st = out.Merge(c); !st) return base::Unexpected(st.error());
  }
  return out;
}

bool StrictPerms() {
  if (!*flagStrictPerms) return false;
  if (const char* env = std::getenv("DRIFT_STRICT_PERMS")) {
    auto b = base::ParseBool(env);
    if (b && !*b) return false;
  }
  return true;
}

namespace {

base::Status CheckPerms(const std::string& path, const struct stat& st) {
  const uid_t euid = geteuid();
  if (st.st_uid != euid && st.st_uid != 0) {
    return base::Unexpected(base::Errorf(
        "config file '%s' is owned by uid %d, but must be owned by the current user (uid %d) or root "
        "(change its owner, or start with --strict.perms=false to skip this check)",
        path, static_cast<std::int64_t>(st.st_uid), static_cast<std::int64_t>(euid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Unexpected(base::Errorf(
        "config file '%s' has mode %04o and is writable by group or others "
        "(fix it with 'chmod go-w %s', or start with --strict.perms=false to skip this check)",
        path, static_cast<unsigned>(st.st_mode & 07777), path));
  }
  return {};
}

base::Result<std::string> ReadConfigFile(const std::string& path, bool check_perms) {
  // One descriptor for the check and the read, so the file checked is the
  // file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return base::Unexpected(base::Errorf("open %s: %s", path, std::strerror(e)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return base::Unexpected(base::Errorf("stat %s: %s", path, std::strerror(e)));
  }
  if (check_perms) {
    if (auto ok = CheckPerms(path, st); !ok) return base::Unexpected(ok.error());
  }
  const auto too_large = [&] {
    return base::Unexpected(base::Errorf("config file '%s' is larger than %d bytes (64 MiB), the most a "
                                         "configuration file may hold",
                                         path, kMaxConfigFileSize));
  };
  if (st.st_size > kMaxConfigFileSize) return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return base::Unexpected(base::Errorf("read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    // The file may grow while it is read, or not tell its size.
    if (data.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxConfigFileSize)) return too_large();
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

base::Result<Config> LoadFile(const std::string& path) {
  auto data = ReadConfigFile(path, StrictPerms());
  if (!data) return base::Unexpected(data.error());
  auto c = NewConfigWithYAML(*data, path);
  if (!c) return base::Unexpected(c.error());
  c->PrintDebugf("load config file '%v' =>", path);
  return c;
}

base::Result<Config> LoadFiles(std::span<const std::string> paths) {
  vine::cfgutil::Collector collector(vine::Config::New(), {});
  for (const std::string& p : paths) {
    auto c = LoadFile(p);
    std::optional<base::Error> err;
    if (!c) err = c.error();
    if (auto st = collector.Add(c ? c->Tree() : nullptr, err); !st) return base::Unexpected(st.error());
  }
  return Config(collector.Config());
}

}  // namespace keelson::common
