#pragma once

// add_cloud_metadata: finds out once, when it is built, which cloud the host
// runs on by asking the instance-metadata services of seven providers at the
// same time, and adds the winner's description under `cloud` of every event.
//
// Detection runs on a thread of the processor's own ("cloud-detect"), with
// one thread per provider ("cloud-fetch"), all bound by `timeout`; Run and
// String wait for it. The destructor cancels a detection still running and
// joins its threads.

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::add_cloud_metadata {

base::Result<ProcessorPtr> New(const common::Config& section);

// Files "add_cloud_metadata"; only the first call registers.
void Register();

}  // namespace keelson::processors::add_cloud_metadata
