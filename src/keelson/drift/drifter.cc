/*
 * Keeps the process's single application object in one registry, which the free functions Register
 * and GetDrifter share.
 */
#include "keelson/drift/drifter.h"
#include "keelson/logp/logp.h"

namespace keelson::drift {

namespace {

DrifterRegistry& Slot() {
  // Built on first use, so registration from another file's static initializer does not depend on
  // initialization order.
  static DrifterRegistry r;
  return r;
}

}  // namespace

base::Status DrifterRegistry::Register(std::shared_ptr<Drifter> d) {
  logp::Debug("drifter", "Registering drifter");
  if (!d) return base::Unexpected("Error registering drifter cannot be empty");
  // The first registration stays in place; a refused one changes nothing.
  if (drifter_) return base::Unexpected("Error registering drifter already registered");
  drifter_ = std::move(d);
  logp::Debug("drifter", "Successfully registered drifter");
  return {};
}

base::Status Register(std::shared_ptr<Drifter> d) { return Slot().Register(std::move(d)); }

std::shared_ptr<Drifter> GetDrifter() { return Slot().Get(); }

}  // namespace keelson::drift
