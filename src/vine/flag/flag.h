#pragma once

// A command-line flag value that turns repeated key=value arguments into one
// tree (the -E overrides).

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vine/cfgutil/cfgutil.h"
#include "vine/vine.h"

namespace vine::flag {

class FlagValue {
 public:
  // Turns one argument into a tree; no tree and no error means "ignored".
  using Loader = std::function<base::Result<ConfigPtr>(std::string_view arg)>;

  FlagValue(std::shared_ptr<cfgutil::Collector> collector, Loader loader)
      : collector_(std::move(collector)), loader_(std::move(loader)) {}

  // Called once per occurrence of the flag, in order. A merge failure is
  // recorded in the collector only.
  base::Status Set(std::string_view arg);

  const ConfigPtr& Config() const { return collector_->Config(); }
  const cfgutil::Collector& collector() const { return *collector_; }

 private:
  std::shared_ptr<cfgutil::Collector> collector_;
  Loader loader_;
};

// Collects into tree (a new one when null); with auto_bool a bare key means
// true; opts are passed to NewFrom for every argument.
std::shared_ptr<FlagValue> NewFlagKeyValue(ConfigPtr tree, bool auto_bool, OptionList opts);

}  // namespace vine::flag
