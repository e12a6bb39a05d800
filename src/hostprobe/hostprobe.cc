#include "hostprobe/hostprobe.h"

namespace hostprobe {

HostResult Host(const internal::registry::Registry& r) {
  if (const auto* p = r.GetHostProvider()) return p->Host();
  return HostResult{nullptr, ErrNotImplemented()};
}

base::Result<std::shared_ptr<types::Process>> Process(std::int64_t pid, const internal::registry::Registry& r) {
  if (const auto* p = r.GetProcessProvider()) return p->Process(pid);
  return base::Unexpected(ErrNotImplemented());
}

base::Result<std::shared_ptr<types::Process>> Self(const internal::registry::Registry& r) {
  if (const auto* p = r.GetProcessProvider()) return p->Self();
  return base::Unexpected(ErrNotImplemented());
}

}  // namespace hostprobe
