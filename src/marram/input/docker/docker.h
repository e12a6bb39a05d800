#pragma once

// The "docker" input: the log input over the JSON log files that the
// Docker engine writes per container. It only rewrites its settings into the
// log input's (paths, docker-json.*) and returns the log input.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "marram/channel/channel.h"
#include "marram/input/input.h"

namespace marram::input::docker {

struct containers {
  std::vector<std::string> IDs;
  std::string Path = "/var/lib/docker/containers";
  std::string Stream = "all";
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("IDs", &containers::IDs).Config("ids"),
        base::Field("Path", &containers::Path).Config("path"),
        base::Field("Stream", &containers::Stream).Config("stream"),
    };
  }
};

struct cri {
  bool ParseFlags = false;
  bool Force = false;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("ParseFlags", &cri::ParseFlags).Config("parse_flags"),
        base::Field("Force", &cri::Force).Config("force"),
    };
  }
};

struct config {
  containers Containers;
  bool CombinePartial = true;
  cri CRI;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Containers", &config::Containers).Config("containers"),
        base::Field("CombinePartial", &config::CombinePartial).Config("combine_partials"),
        base::Field("CRI", &config::CRI).Config("cri"),
    };
  }
};

// Rewrites cfg (in place) and returns the log input made from it.
base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg, channel::Connector connector,
                                                     const Context& ctx);

// Registers "docker" in the input registry.
base::Status RegisterInput();

}  // namespace marram::input::docker
