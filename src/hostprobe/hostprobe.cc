/*
 * Each call goes to whichever provider the given registry holds, or answers ErrNotImplemented when
 * that slot is empty, while ProcessReport condenses one process into a map and drops a part it
 * cannot read instead of failing.
 */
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

base::Value ProcessReport(const types::Process& p) {
  base::ValueMap m;
  if (auto info = p.Info()) {
    base::ValueMap all = std::move(info->ToValue().AsMap());
    // Picking by name means that a field later added to ToValue stays out of the report until it
    // is listed here. A listed key that is absent is skipped.
    for (const char* key : {"name", "pid", "ppid", "cwd", "exe", "start_time"}) {
      if (auto it = all.find(key); it != all.end()) m.emplace(key, std::move(it->second));
    }
  }
  if (const auto* s = dynamic_cast<const types::Seccomp*>(&p)) {
    if (auto v = s->GetSeccomp()) m.emplace("seccomp", v->ToValue());
  }
  if (const auto* c = dynamic_cast<const types::Capabilities*>(&p)) {
    if (auto v = c->GetCapabilities()) m.emplace("capabilities", v->ToValue());
  }
  return base::Value(std::move(m));
}

}  // namespace hostprobe
