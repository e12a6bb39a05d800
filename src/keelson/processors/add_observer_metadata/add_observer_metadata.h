#pragma once

// add_observer_metadata: the observing machine (its host name, optionally its
// addresses and a configured geo group) as every event's `observer`
// group unless the event has one (or `overwrite`); rebuilt at most once per
// `cache.ttl`.

#include "base/error.h"
#include "hostprobe/internal/registry/registry.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"
#include "keelson/processors/util/util.h"

namespace keelson::processors::add_observer_metadata {

// What tests replace: where host facts come from and the clock of the cache.
struct Options {
  const hostprobe::internal::registry::Registry* registry = nullptr;  // null: the process's providers
  util::Clock clock;                                                   // empty: the steady clock
};

base::Result<ProcessorPtr> New(const common::Config& section);
base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, Options opts);

// Files "add_observer_metadata"; only the first call registers.
void Register();

}  // namespace keelson::processors::add_observer_metadata
