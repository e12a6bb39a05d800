#pragma once

// The one application (Drifter) that the process runs, registered by its
// constructor and reached by the service's stop request and the signal
// handling.

#include <functional>
#include <memory>

#include "base/error.h"

namespace keelson::drift {

// The agent record handed to the application; defined with the agent
// identity.
struct Drift;

class Drifter {
 public:
  virtual ~Drifter() = default;
  virtual base::Status Run(Drift& d) = 0;
  virtual void Stop() = 0;
};

// Builds the application.
using Creator = std::function<base::Result<std::shared_ptr<Drifter>>(Drift& d)>;

// One slot, written while the program initialises on one thread; hence no
// lock.
class DrifterRegistry {
 public:
  // Fails for an absent drifter and for a second registration.
  base::Status Register(std::shared_ptr<Drifter> d);
  const std::shared_ptr<Drifter>& Get() const { return drifter_; }

 private:
  std::shared_ptr<Drifter> drifter_;
};

base::Status Register(std::shared_ptr<Drifter> d);
// The registered drifter; null before Register.
std::shared_ptr<Drifter> GetDrifter();

}  // namespace keelson::drift
