#include "marram/input/docker/docker.h"

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "marram/input/log/log.h"

namespace marram::input::docker {

base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg, channel::Connector connector,
                                                     const Context& ctx) {
  auto logger = keelson::logp::NewLogger("docker");
  logger.Debugf("start init docker input..");
  config c;
  if (auto st = cfg.Unpack(&c); !st) return base::Unexpected(base::Error("reading docker input config", st.error()));

  std::int64_t kept = 0;
  for (const std::string& id : c.Containers.IDs) {
    if (id.empty()) {
      logger.Errorf("Docker container ID can't be empty for Docker input config");
      logger.Debugw("Empty docker container ID was received", "stacktrace", keelson::logp::StackTrace());
      continue;
    }
    const std::string path = c.Containers.Path + "/" + id + "/*.log";
    (void)cfg.SetString("paths", kept, path);
    logger.Debugf("conf files paths: %v", path);
    ++kept;
  }
  if (kept == 0) {
    return base::Unexpected(base::Error("Docker input requires at least one entry under 'containers.ids' or 'containers.paths'"));
  }
  const std::string& stream = c.Containers.Stream;
  if (stream != "all" && stream != "stdout" && stream != "stderr") {
    return base::Unexpected(base::Sprintf(
        "Invalid value for containers.stream: %s, supported values are: all, stdout, stderr", stream));
  }
  auto update = [](const base::Status& st) { return base::Unexpected(base::Error("update input config", st.error())); };
  if (auto st = cfg.SetString("docker-json.stream", -1, stream); !st) return update(st);
  if (auto st = cfg.SetBool("docker-json.partial", -1, c.CombinePartial); !st) return update(st);
  if (auto st = cfg.SetBool("docker-json.cri_flags", -1, c.CRI.ParseFlags); !st) return update(st);
  if (c.CRI.Force) {
    if (auto st = cfg.SetString("docker-json.format", -1, "cri"); !st) return update(st);
  }
  Context next = ctx;
  if (stream != "all") {
    if (!next.Meta) next.Meta.emplace();
    (*next.Meta)["stream"] = stream;
  }
  return log::Input::NewInput(cfg, std::move(connector), next);
}

base::Status RegisterInput() { return input::Register("docker", &NewInput); }

}  // namespace marram::input::docker
