#pragma once

#include <atomic>
#include <set>
#include <string>

#include "keelson/logp/logp.h"

namespace keelson::logp::detail {

// The installed logging state. States are never freed: loggers made from
// one keep pointing at it, and the package-level functions read the current
// one with a single atomic load instead of a reference-counted copy.
struct State {
  std::set<std::string, std::less<>> selectors;
  std::shared_ptr<Core> root;
  Clock clock;
  std::shared_ptr<Sink> error_sink;
  bool debug_enabled = false;
  bool add_caller = true;
  bool development = false;  // DPanic entries raise as Panic does
  Logger global;  // L(): no name

  // Installs st as the current state; the previous root is flushed first.
  static void Store(std::unique_ptr<State> st);
};

void SetStdLogDiscard(bool discard);

}  // namespace keelson::logp::detail
