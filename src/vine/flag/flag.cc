/*
 * Turns each flag argument into a small tree through the loader and merges it into the shared
 * collector, so that repeated arguments build up one tree and a later one wins.
 */
#include "vine/flag/flag.h"

#include "base/format.h"
#include "vine/internal/parse/parse.h"

namespace vine::flag {

base::Status FlagValue::Set(std::string_view arg) {
  auto tree = loader_(arg);
  if (!tree) {
    (void)collector_->Add(nullptr, tree.error());
    return base::Unexpected(tree.error());
  }
  (void)collector_->Add(*tree, std::nullopt);
  return {};
}

std::shared_ptr<FlagValue> NewFlagKeyValue(ConfigPtr tree, bool auto_bool, OptionList opts) {
  auto collector = std::make_shared<cfgutil::Collector>(std::move(tree));
  auto loader = [auto_bool, opts = std::move(opts)](std::string_view arg) -> base::Result<ConfigPtr> {
    base::ValueMap pair;
    const auto eq = arg.find('=');
    // Splitting at the first = leaves later ones in the value: eq=a=b gives key eq and text a=b.
    if (eq != std::string_view::npos) {
      const std::string_view key = arg.substr(0, eq);
      const std::string_view text = arg.substr(eq + 1);
      // An argument like key= adds nothing, while a text of blanks is parsed and sets the key to
      // null.
      if (text.empty()) return ConfigPtr();
      auto v = internal::parse::Value(text);
      if (!v) return base::Unexpected(v.error());
      pair.emplace(std::string(key), std::move(*v));
    } else {
      if (!auto_bool) return base::Unexpected(base::Errorf("argument '%v' is empty ", arg));
      pair.emplace(std::string(arg), base::Value(true));
    }
    return Config::NewFrom(base::Value(std::move(pair)), opts);
  };
  return std::make_shared<FlagValue>(std::move(collector), std::move(loader));
}

}  // namespace vine::flag
