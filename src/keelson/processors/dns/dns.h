#pragma once

// dns: reverse look-ups of the addresses in named fields, the host names
// written beside (append) or over (replace) the targets. A failed look-up
// tags the event once and never drops it.

#include <string>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/dns/resolver.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::dns {

// Test seams: the clock of the caches and the resolver configuration file
// read when no name servers are set.
struct Options {
  Clock clock;
  std::string resolv_conf = "/etc/resolv.conf";
};

base::Result<ProcessorPtr> New(const common::Config& section);
base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, const Options& opts);

// The registry number of the latest processor built ("processor.dns.N").
int LastInstanceID();

// Files "dns"; only the first call registers.
void Register();

}  // namespace keelson::processors::dns
