#pragma once

// One slot for a host provider and one for a process provider. The slots
// are filled once during single-threaded start-up and only read afterwards.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hostprobe/types/types.h"

namespace hostprobe::internal::registry {

class Provider {
 public:
  virtual ~Provider() = default;
  // What "already registered: %v" shows.
  virtual std::string String() const = 0;
};

// A host, possibly together with the combined error of the facts that could
// not be read; a caller uses the host only when there is no error.
struct HostResult {
  std::shared_ptr<types::Host> host;
  std::optional<base::Error> error;
};

class HostProvider : public virtual Provider {
 public:
  virtual HostResult Host() const = 0;
};

class ProcessProvider : public virtual Provider {
 public:
  virtual base::Result<std::shared_ptr<types::Process>> Process(std::int64_t pid) const = 0;
  virtual base::Result<std::vector<std::shared_ptr<types::Process>>> Processes() const = 0;
  virtual base::Result<std::shared_ptr<types::Process>> Self() const = 0;
};

class Registry {
 public:
  // Fills the slot of each provider interface the value offers; a second
  // provider of one kind is a programming error (base::ProgrammingError).
  void Register(std::shared_ptr<Provider> provider);

  const HostProvider* GetHostProvider() const { return host_.get(); }
  const ProcessProvider* GetProcessProvider() const { return process_.get(); }

 private:
  std::shared_ptr<HostProvider> host_;
  std::shared_ptr<ProcessProvider> process_;
};

// The process-wide slots.
Registry& Default();
inline void Register(std::shared_ptr<Provider> provider) { Default().Register(std::move(provider)); }

}  // namespace hostprobe::internal::registry
