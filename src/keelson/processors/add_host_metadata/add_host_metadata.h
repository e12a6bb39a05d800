#pragma once

// add_host_metadata: the machine's description (host facts, optionally its
// addresses, a configured name and geo group) merged into every event's
// `host` group, rebuilt at most once per `cache.ttl`.

#include "base/error.h"
#include "hostprobe/internal/registry/registry.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"
#include "keelson/processors/util/util.h"

namespace keelson::processors::add_host_metadata {

// What tests replace: where host facts come from and the clock of the cache.
struct Options {
  const hostprobe::internal::registry::Registry* registry = nullptr;  // null: the process's providers
  util::Clock clock;                                                   // empty: the steady clock
};

base::Result<ProcessorPtr> New(const common::Config& section);
base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, Options opts);

// Files "add_host_metadata"; only the first call registers.
void Register();

}  // namespace keelson::processors::add_host_metadata
