/*
 * Register casts a value to each provider interface and fills the matching slots, panicking if one
 * is taken; Default builds its registry on first use and never destroys it, so it stays usable
 * during exit.
 */
#include "hostprobe/internal/registry/registry.h"

#include "base/format.h"

namespace hostprobe::internal::registry {

void Registry::Register(std::shared_ptr<Provider> provider) {
  if (auto h = std::dynamic_pointer_cast<HostProvider>(provider)) {
    if (host_) base::Panic(base::Sprintf("HostProvider already registered: %v", host_->String()));
    host_ = std::move(h);
  }
  if (auto p = std::dynamic_pointer_cast<ProcessProvider>(provider)) {
    if (process_) base::Panic(base::Sprintf("ProcessProvider already registered: %v", process_->String()));
    process_ = std::move(p);
  }
}

Registry& Default() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace hostprobe::internal::registry
