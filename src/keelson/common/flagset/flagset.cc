/*
 * Keeps named flags in an ordered map and passes command-line texts to the value behind each name.
 * Parse cuts arguments into name and text and hands both to FlagSet::Set, which calls the flag's
 * Value and adds the flag name to an error. Parsing stops at the first failure, with the flags
 * before it already applied. There is no locking, so registering and parsing must not run at once
 * on several threads.
 */
#include "keelson/common/flagset/flagset.h"

#include "base/format.h"
#include "base/strconv.h"

namespace keelson::common::flagset {

namespace {

// The bool is shared with the pointer that FlagSet::Bool returns, so its holder sees later changes
// and may outlive the set.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool def) : v_(std::make_shared<bool>(def)) {}
  base::Status Set(std::string_view text) override {
    auto b = base::ParseBool(text);
    if (!b) return base::Unexpected(base::Errorf("invalid boolean value %s", base::Quote(text)));
    *v_ = *b;
    return {};
  }
  std::string String() const override { return *v_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool IsBool() const override { return true; }
  const std::shared_ptr<bool>& target() const { return v_; }

 private:
  std::shared_ptr<bool> v_;
};

}  // namespace

Flag& FlagSet::Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (!value) base::Panic(base::Sprintf("flag %s has no value", name));
  if (flags_.contains(name)) base::Panic(base::Sprintf("flag redefined: %s", name));
  // Read before value is moved into the map below; the text held at this moment becomes the
  // default.
  std::string def = value->String();
  auto [it, _] = flags_.emplace(std::string(name), Flag{std::string(name), std::string(usage), std::move(value), def});
  return it->second;
}

std::shared_ptr<const bool> FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_shared<BoolValue>(def);
  Var(v, name, usage);
  return v->target();
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

base::Status FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (!f) return base::Unexpected(base::Errorf("flag provided but not defined: -%s", name));
  if (auto st = f->value->Set(text); !st) {
    return base::Unexpected(base::Error(base::Sprintf("invalid argument %s for -%s flag", base::Quote(text), name),
                                        st.error()));
  }
  return {};
}

base::Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" is too short to be a flag and ends the flags like any other
    // plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // -name and --name give the same body. "---x" leaves "-x" and "-=v" leaves "=v", both refused
    // below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Unexpected(base::Errorf("bad flag syntax: %s", arg));
    }
    ++i;
    const auto eq = body.find('=');
    // Without '=', eq is npos and substr takes the whole body.
    std::string_view name = body.substr(0, eq);
    Flag* f = Lookup(name);
    if (!f) return base::Unexpected(base::Errorf("flag provided but not defined: -%s", name));
    std::string_view text;
    if (eq != std::string_view::npos) {
      text = body.substr(eq + 1);
    } else if (f->value->IsBool()) {
      // A boolean does not take the next argument: "-e false" sets e to true and leaves "false"
      // among the remaining ones.
      text = "true";
    } else if (i < args.size()) {
      // Taken as it stands, even with a leading dash: "-d -x" gives d the text "-x".
      text = args[i++];
    } else {
      return base::Unexpected(base::Errorf("flag needs an argument: -%s", name));
    }
    if (auto st = Set(name, text); !st) return base::Unexpected(st.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : flags_) fn(f);
}

// Built on the first call, so static initialisers may register flags in whatever order they run.
FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet();  // never destroyed: flags are read until exit
  return *set;
}

}  // namespace keelson::common::flagset
