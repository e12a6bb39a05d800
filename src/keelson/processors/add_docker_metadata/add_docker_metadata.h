#pragma once

// add_docker_metadata: the container an event belongs to (found from the log
// file path, from a process ID through its control groups, or from fields
// that hold an ID) looked up in a live table of the host's containers, and
// its ID, name, image and selected labels added under `container`.
//
// The processor builds and starts its own Docker container watcher, whose
// threads it stops and joins when it is destroyed, together with the
// janitor of its control-group cache ("cache-janitor", made by the first
// PID look-up).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/docker/watcher.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::add_docker_metadata {

// Builds the watcher from (host, TLS files or null, clean-up time-out,
// short ids, label filter); the processor starts it.
using WatcherConstructor = std::function<base::Result<std::shared_ptr<common::docker::Watcher>>(
    std::string_view host, const common::docker::TLSConfig* tls, std::chrono::milliseconds cleanup_timeout,
    bool short_id, std::vector<std::string> label_filter)>;

// The Docker Engine watcher of the container watchers.
WatcherConstructor DefaultWatcher();

struct Options {
  WatcherConstructor watcher;         // empty: DefaultWatcher()
  std::string source_separator = "/";  // of the log path's elements
};

base::Result<ProcessorPtr> New(const common::Config& section);
base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, Options opts);

// The container ID of a process's control groups: the last element of the
// first path under "/docker"; empty when there is none.
std::string ContainerIDFromCgroups(const std::map<std::string, std::string>& paths);

// Files "add_docker_metadata"; only the first call registers.
void Register();

}  // namespace keelson::processors::add_docker_metadata
