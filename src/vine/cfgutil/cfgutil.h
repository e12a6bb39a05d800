#pragma once

// Collector merges trees one after the other and keeps the first error;
// once it holds an error, every later Add is ignored.

#include <optional>

#include "vine/vine.h"

namespace vine::cfgutil {

class Collector {
 public:
  explicit Collector(ConfigPtr config = nullptr, OptionList opts = {})
      : config_(config ? std::move(config) : Config::New()), opts_(std::move(opts)) {}

  base::Status Add(const ConfigPtr& tree, const std::optional<base::Error>& err);
  std::pair<ConfigPtr, std::optional<base::Error>> Get() const { return {config_, err_}; }
  const ConfigPtr& Config() const { return config_; }
  const std::optional<base::Error>& Error() const { return err_; }
  const OptionList& GetOptions() const { return opts_; }

 private:
  ConfigPtr config_;
  std::optional<base::Error> err_;
  OptionList opts_;
};

}  // namespace vine::cfgutil
