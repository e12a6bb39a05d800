#pragma once

// The "container" input: the log input over container log files in the
// Docker JSON or CRI format (or either, found per line). It rewrites its
// settings into the log input's and returns the log input.

#include <memory>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "marram/channel/channel.h"
#include "marram/input/input.h"

namespace marram::input::container {

struct config {
  std::string Stream = "all";
  std::string Format = "auto";

  // stream: "all", "stdout" or "stderr" (exact); format: "auto", "docker"
  // or "cri" in any case.
  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Stream", &config::Stream).Config("stream"),
        base::Field("Format", &config::Format).Config("format"),
    };
  }
};

// Rewrites cfg (in place) and returns the log input made from it.
base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg, channel::Connector connector,
                                                     const Context& ctx);

// Registers "container" in the input registry.
base::Status RegisterInput();

}  // namespace marram::input::container
