#pragma once

// community_id: the Community ID of the flow an event describes, written
// into a target field. Events that already have the target, or lack what a
// flow needs, pass unchanged.

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::communityid {

base::Result<ProcessorPtr> New(const common::Config& section);

// Files "community_id"; only the first call registers.
void Register();

}  // namespace keelson::processors::communityid
