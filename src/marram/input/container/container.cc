/*
 * Turns a container input's config into a log input. NewInput unpacks stream and format, merges
 * the matching docker-json and symlinks settings into the same config, and builds the log input
 * from the result. Validate limits which stream and format values are accepted.
 */
#include "marram/input/container/container.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "marram/input/log/log.h"

namespace marram::input::container {

base::Status config::Validate() const {
  if (Stream != "all" && Stream != "stdout" && Stream != "stderr") {
    return base::Unexpected(
        base::Sprintf("invalid value for stream: %s, supported values are: all, stdout, stderr", Stream));
  }
  // Format is compared in lower case, so "Docker" passes, while Stream must match exactly. The
  // member keeps its spelling and is handed on as written.
  std::string lower = Format;
  // tolower is undefined for negative values, so the characters go through unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "auto" && lower != "docker" && lower != "cri") {
    return base::Unexpected(
        base::Sprintf("invalid value for format: %s, supported values are: auto, docker, cri", Format));
  }
  return {};
}

base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg, channel::Connector connector,
                                                     const Context& ctx) {
  auto logger = keelson::logp::NewLogger("container");
  logger.Debugf("start init container input..");
  config c;
  if (auto st = cfg.Unpack(&c); !st) {
    return base::Unexpected(base::Error("reading container input config", st.error()));
  }
  const base::ValueMap settings{
      {"docker-json", base::Value(base::ValueMap{
                          {"partial", base::Value(true)},
                          {"cri_flags", base::Value(true)},
                          {"stream", base::Value(c.Stream)},
                          {"format", base::Value(c.Format)},
                      })},
      {"symlinks", base::Value(true)},
  };
  // Must come before the log input is created, since that reads these settings from cfg.
  if (auto st = cfg.Merge(base::Value(settings)); !st) {
    return base::Unexpected(base::Error("update input config", st.error()));
  }
  // ctx is const, so the stream is added to a copy. With "stderr" Meta gets stream set to
  // "stderr"; with "all" no single value would fit, and Meta stays as it was.
  Context next = ctx;
  if (c.Stream != "all") {
    if (!next.Meta) next.Meta.emplace();
    (*next.Meta)["stream"] = c.Stream;
  }
  return log::Input::NewInput(cfg, std::move(connector), next);
}

base::Status RegisterInput() { return input::Register("container", &NewInput); }

}  // namespace marram::input::container
