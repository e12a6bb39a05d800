#pragma once

// The least of agentkit's logging facade: named loggers whose core discards
// every entry. Nothing in the system installs another core, so callers may
// log freely and never rely on a line being written.

#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace agentkit::logp {

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string name) : name_(std::move(name)) {}

  Logger Named(std::string_view child) const {
    return Logger(name_.empty() ? std::string(child) : name_ + "." + std::string(child));
  }
  const std::string& Name() const { return name_; }
  bool IsDebug() const { return false; }

  template <class... A>
  void Debugf(std::string_view, const A&...) const {}
  template <class... A>
  void Infof(std::string_view, const A&...) const {}
  template <class... A>
  void Warnf(std::string_view, const A&...) const {}
  template <class... A>
  void Errorf(std::string_view, const A&...) const {}

 private:
  std::string name_;
};

inline Logger NewLogger(std::string_view selector) { return Logger(std::string(selector)); }

// "DEPRECATED: <format> Will be removed in version: <version>" at warning
// level on the "cfgwarn" logger (discarded, as every agentkit line).
template <class... A>
void Deprecate(std::string_view version, std::string_view format, const A&... args) {
  std::string f = "DEPRECATED: " + std::string(format);
  if (!version.empty()) f += " Will be removed in version: " + std::string(version);
  NewLogger("cfgwarn").Warnf(f, args...);
}

}  // namespace agentkit::logp
