/*
 * Makes named loggers and runs callbacks so that an exception they throw becomes an Errorw call
 * instead of reaching the caller.
 */
#include "agentkit/logp/logp.h"

#include <exception>

namespace agentkit::logp {

Logger NewLogger(std::string_view selector) { return Logger(std::string(selector)); }

void Logger::Recover(std::string_view message, const std::function<void()>& f) const {
  try {
    f();
  } catch (const std::exception& e) {
    Errorw(message, "panic", e.what());
  } catch (...) {
    Errorw(message, "panic", "unknown");
  }
}

}  // namespace agentkit::logp
