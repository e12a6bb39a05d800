/*
 * Runs the asset registration once per process; concurrent first callers wait for it.
 */
#include "marram/include/include.h"

#include <mutex>

namespace marram::include {

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterAssets(); });
}

}  // namespace marram::include
