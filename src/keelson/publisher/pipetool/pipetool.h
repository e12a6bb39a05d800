#pragma once

// Wrappers that make a second-generation pipeline out of another pipeline:
// translation of a first-generation pipeline, an editor of each client
// configuration, and a wrapper of each connected client.

#include <functional>
#include <memory>

#include "base/error.h"
#include "keelson/factory/factory.h"
#include "keelson/factory/v2/v2.h"

namespace keelson::publisher::pipetool {

using ConfigEditor = std::function<base::Result<factory::v2::ClientConfig>(factory::v2::ClientConfig)>;
using ClientWrapper = std::function<std::unique_ptr<factory::Client>(std::unique_ptr<factory::Client>)>;

// The second-generation view of pipeline. ConnectWith installs the
// configuration's ACKHandler as the pipeline-wide handler, so one translated
// pipeline serves one client; a configuration without ACKHandler connects
// without installing one.
std::shared_ptr<factory::v2::Pipeline> WrapPipelineV1(std::shared_ptr<factory::Pipeline> pipeline);

// Runs edit on every client configuration before connecting through parent.
std::shared_ptr<factory::v2::Pipeline> WithClientConfigEdit(std::shared_ptr<factory::v2::Pipeline> parent,
                                                            ConfigEditor edit);

// Applies wrapper to every client connected through parent.
std::shared_ptr<factory::v2::Pipeline> WithClientWrapper(std::shared_ptr<factory::v2::Pipeline> parent,
                                                         ClientWrapper wrapper);

}  // namespace keelson::publisher::pipetool
