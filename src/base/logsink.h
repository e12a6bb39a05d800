#pragma once

// A minimal logging seam for low-level packages, until they log through the
// logging facility: one process-wide hook that receives (level, debug
// selector, message). Nothing is formatted while no hook is installed.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace base {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

using LogHook = std::function<void(LogLevel, std::string_view selector, std::string_view message)>;

// Installs the hook (an empty one removes it); returns the previous one.
// Install before the components that log start.
LogHook SetLogHook(LogHook hook);
bool LogEnabled();
void LogMessage(LogLevel level, std::string_view selector, std::string_view message);

template <class... Args>
void Logf(LogLevel level, std::string_view selector, std::string_view format, const Args&... args) {
  if (!LogEnabled()) return;
  LogMessage(level, selector, Sprintf(format, args...));
}

}  // namespace base
