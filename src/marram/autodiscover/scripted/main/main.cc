// The agent with the scripted autodiscover provider filed, for the tests
// that run autodiscover end to end. SKERRY_TEST_CLEANUP_MS shortens the
// clean-up pass.

#include <chrono>
#include <cstdlib>

#include "keelson/autodiscover/autodiscover.h"
#include "main/launcher.h"
#include "marram/autodiscover/scripted/scripted.h"

int main(int argc, char** argv) {
  marram::autodiscover::scripted::Register();
  if (const char* ms = std::getenv("SKERRY_TEST_CLEANUP_MS")) {
    keelson::autodiscover::SetDefaultCleanupPeriod(std::chrono::milliseconds(std::atol(ms)));
  }
  return main_entry::Main(argc, argv);
}
