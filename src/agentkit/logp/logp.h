#pragma once

// agentkit's logging facade. Its process-wide core discards every entry and
// nothing installs another, so agentkit callers may log freely and no line
// is ever written, whatever the agent's own logging settings say. Arguments
// are not even formatted.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agentkit::logp {

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string name) : name_(std::move(name)) {}

  // A child named "<name>.<child>" (or child when this one has no name).
  Logger Named(std::string_view child) const {
    return Logger(name_.empty() ? std::string(child) : name_ + "." + std::string(child));
  }
  template <class... A>
  Logger With(const A&...) const {
    return *this;
  }
  const std::string& Name() const { return name_; }

#define AGENTKIT_LOGP_LEVEL(Name)         \
  template <class... A>                   \
  void Name(const A&...) const {}         \
  template <class... A>                   \
  void Name##f(std::string_view, const A&...) const {} \
  template <class... A>                   \
  void Name##w(std::string_view, const A&...) const {}

  AGENTKIT_LOGP_LEVEL(Debug)
  AGENTKIT_LOGP_LEVEL(Info)
  AGENTKIT_LOGP_LEVEL(Warn)
  AGENTKIT_LOGP_LEVEL(Error)
  AGENTKIT_LOGP_LEVEL(DPanic)
  AGENTKIT_LOGP_LEVEL(Panic)
  AGENTKIT_LOGP_LEVEL(Fatal)
#undef AGENTKIT_LOGP_LEVEL

  bool IsDebug() const { return false; }
  base::Status Sync() const { return {}; }

  // Runs f; an exception escaping it stops there and would be logged as
  // "<message>. Recovering, but please report this." (and so dropped).
  void Recover(std::string_view message, const std::function<void()>& f) const;

 private:
  std::string name_;
};

Logger NewLogger(std::string_view selector);

}  // namespace agentkit::logp
