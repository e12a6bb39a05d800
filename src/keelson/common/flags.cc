/*
 * Turns command-line texts into configuration data: a list of texts, key=value settings merged
 * into a tree, or one text written at a fixed tree path. The registering helpers wrap the target
 * in a flagset::Value and add it to the chosen flag set, which then calls the value's Set for each
 * occurrence. What the caller holds, such as the list, the Config or a text pointer, shows those
 * later changes. Registration mistakes panic, while a bad argument comes back as a Status.
 */
#include "keelson/common/flags.h"

#include <algorithm>

#include "base/format.h"
#include "vine/path.h"

namespace keelson::common {

namespace {

flagset::FlagSet& SetOf(flagset::FlagSet* fs) { return fs ? *fs : flagset::CommandLine(); }

vine::OptionList CommandLineOpts() {
  vine::OptionList opts{vine::MetaData(vine::Meta{std::string(kCommandLineSource)})};
  const auto& fw = ConfigOpts();
  opts.insert(opts.end(), fw.begin(), fw.end());
  return opts;
}

class OverwriteFlag final : public flagset::Value {
 public:
  OverwriteFlag(Config cfg, std::string path, std::string value)
      : cfg_(std::move(cfg)), path_(std::move(path)), value_(std::move(value)) {}

  base::Status Set(std::string_view value) override {
    vine::Options opts = vine::MakeOptions(CommandLineOpts());
    // A string leaf of its own: the text is not parsed for expansions.
    vine::NodePtr node = vine::NewString(std::string(value), {}, opts.meta);
    // A failed store returns before value_ changes, so String() and Current() keep the last
    // accepted text.
    if (auto st = cfg_.Tree()->SetField(path_, -1, std::move(node), opts); !st) return st;
    value_ = std::string(value);
    return {};
  }
  std::string String() const override { return value_; }
  std::string Type() const override { return "string"; }
  const std::string* Current() const { return &value_; }

 private:
  // Shares its tree with the caller's Config, so what Set stores can be read there.
  Config cfg_;
  std::string path_;
  std::string value_;
};

}  // namespace

void StringsFlag::Register(flagset::FlagSet* fs, std::string_view name, std::string_view usage) {
  if (flag_ != nullptr) base::Panic("StringsFlag is already registered");
  flagset::FlagSet& set = SetOf(fs);
  // shared_from_this() needs a shared_ptr that already owns this object; without one it throws
  // std::bad_weak_ptr.
  set.Var(shared_from_this(), name, usage);
  // Points into the set's map, whose nodes do not move when more flags are added, so it holds
  // while the set lives.
  flag_ = set.Lookup(name);
  if (flag_ == nullptr) base::Panic("Failed to lookup registered flag");
  // Var filled def_value from String(), which joins the whole list; a target holding a and b would
  // show "a, b", and this cuts it to "a".
  flag_->def_value = list_->empty() ? std::string() : list_->front();
}

void StringsFlag::SetDefault(std::string value) {
  // Copied, because the next statement moves value into the list. Before Register there is no
  // record to update, and Register reads the list itself.
  if (flag_ != nullptr) flag_->def_value = value;
  *list_ = {std::move(value)};
  is_default_ = true;
}

// From the default {x}, "a" gives {a}, "b" then gives {a, b}, and a second "a" changes nothing.
base::Status StringsFlag::Set(std::string_view value) {
  if (is_default_) {
    *list_ = {std::string(value)};
  } else if (std::find(list_->begin(), list_->end(), value) == list_->end()) {
    list_->emplace_back(value);
  }
  is_default_ = false;
  return {};
}

std::string StringsFlag::String() const {
  std::string out;
  for (const auto& s : *list_) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

base::Value StringsFlag::Get() const {
  base::ValueList l;
  l.reserve(list_->size());
  for (const auto& s : *list_) l.emplace_back(s);
  return base::Value(std::move(l));
}

std::shared_ptr<StringsFlag> NewStringsFlag(std::vector<std::string>* list) {
  // The caller owns the list; the flag only refers to it.
  return std::make_shared<StringsFlag>(std::shared_ptr<std::vector<std::string>>(list, [](auto*) {}));
}

std::shared_ptr<StringsFlag> StringArrVarFlag(flagset::FlagSet* fs, std::vector<std::string>* list,
                                              std::string_view name, std::string_view usage) {
  if (list == nullptr) base::Panic("No target array");
  auto f = NewStringsFlag(list);
  f->Register(fs, name, usage);
  return f;
}

std::shared_ptr<StringsFlag> StringArrFlag(flagset::FlagSet* fs, std::string_view name, std::string_view def,
                                           std::string_view usage) {
  auto list = std::make_shared<std::vector<std::string>>();
  if (!def.empty()) list->emplace_back(def);
  auto f = std::make_shared<StringsFlag>(std::move(list));
  f->Register(fs, name, usage);
  return f;
}

std::shared_ptr<SettingsFlag> NewSettingsFlag(Config cfg) {
  return std::make_shared<SettingsFlag>(vine::flag::NewFlagKeyValue(cfg.Tree(), true, CommandLineOpts()));
}

void SettingVarFlag(flagset::FlagSet* fs, Config cfg, std::string_view name, std::string_view usage) {
  SetOf(fs).Var(NewSettingsFlag(std::move(cfg)), name, usage);
}

Config SettingFlag(flagset::FlagSet* fs, std::string_view name, std::string_view usage) {
  Config cfg = NewConfig();
  SettingVarFlag(fs, cfg, name, usage);
  return cfg;
}

const std::string* ConfigOverwriteFlag(flagset::FlagSet* fs, Config cfg, std::string_view name,
                                       std::string_view path, std::string_view def, std::string_view usage) {
  if (cfg.IsNone()) base::Panic("Missing configuration");
  if (path.empty()) base::Panic("empty path");
  if (!def.empty()) {
    // Stored at registration, so the default can be read before any parsing; an empty def leaves
    // the path untouched.
    if (auto st = cfg.SetString(path, -1, std::string(def)); !st) base::Panic(st.error().Text());
  }
  auto f = std::make_shared<OverwriteFlag>(std::move(cfg), std::string(path), std::string(def));
  SetOf(fs).Var(f, name, usage);
  // The set's shared_ptr keeps the flag alive after f goes, and with it the text pointed at.
  return f->Current();
}

}  // namespace keelson::common
