#include "keelson/drift/drifter.h"

namespace keelson::drift {

namespace {

DrifterRegistry& Slot() {
  static DrifterRegistry r;
  return r;
}

}  // namespace

// Logged at debug level under the selector "drifter" once logging exists:
// "Registering drifter" first, "Successfully registered drifter" on success.
base::Status DrifterRegistry::Register(std::shared_ptr<Drifter> d) {
  if (!d) return base::Unexpected("Error registering drifter cannot be empty");
  if (drifter_) return base::Unexpected("Error registering drifter already registered");
  drifter_ = std::move(d);
  return {};
}

base::Status Register(std::shared_ptr<Drifter> d) { return Slot().Register(std::move(d)); }

std::shared_ptr<Drifter> GetDrifter() { return Slot().Get(); }

}  // namespace keelson::drift
