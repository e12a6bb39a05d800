/*
 * Keeps one process-wide hook beside an atomic flag, so a message without a hook costs only a flag
 * load.
 */
#include "base/logsink.h"

#include <atomic>

namespace base {
namespace {

LogHook& Hook() {
  static LogHook hook;
  return hook;
}
std::atomic<bool> g_enabled{false};

}  // namespace

LogHook SetLogHook(LogHook hook) {
  LogHook old = std::move(Hook());
  Hook() = std::move(hook);
  // Stored after the hook is assigned, so a thread that reads this true also sees that hook.
  g_enabled.store(static_cast<bool>(Hook()), std::memory_order_release);
  return old;
}

bool LogEnabled() { return g_enabled.load(std::memory_order_acquire); }

void LogMessage(LogLevel level, std::string_view selector, std::string_view message) {
  if (LogEnabled()) Hook()(level, selector, message);
}

}  // namespace base
