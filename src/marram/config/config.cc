#include "marram/config/config.h"

#include <algorithm>

namespace marram::config {

namespace {

base::Result<keelson::common::Config> Section(const keelson::common::Config& cfg, std::string_view name) {
  auto has = cfg.Has(name, -1);
  if (!has) return base::Unexpected(has.error());
  if (!*has) return keelson::common::Config();
  return cfg.Child(name, -1);
}

}  // namespace

base::Status Task::Unpack(const keelson::common::Config& cfg) {
  if (!cfg) return base::Unexpected("config is nil");
  Task t;
  if (auto has = cfg.Has("task_id", -1); has && *has) {
    auto id = cfg.String("task_id", -1);
    if (!id) return base::Unexpected(id.error());
    t.TaskID = *id;
  }
  auto in = Section(cfg, "input");
  if (!in) return base::Unexpected(in.error());
  t.Input = *in;
  auto out = Section(cfg, "output");
  if (!out) return base::Unexpected(out.error());
  t.Output = *out;
  auto enabled = cfg.Enabled();
  t.Enabled = enabled ? *enabled : true;
  *this = std::move(t);
  return {};
}

base::Status Config::Unpack(const keelson::common::Config& cfg) {
  if (!cfg) return base::Unexpected("config is nil");
  if (auto has = cfg.Has("tasks", -1); has && *has) {
    auto n = cfg.CountField("tasks");
    if (!n) return base::Unexpected(n.error());
    std::vector<Task> tasks;
    for (std::int64_t i = 0; i < *n; ++i) {
      auto c = cfg.Child("tasks", i);
      if (!c) return base::Unexpected(c.error());
      Task t;
      if (auto st = t.Unpack(*c); !st) return st;
      tasks.push_back(std::move(t));
    }
    Tasks = std::move(tasks);
  } else if (!has) {
    return base::Unexpected(has.error());
  }
  auto reg = Section(cfg, "registry");
  if (!reg) return base::Unexpected(reg.error());
  if (*reg) {
    if (auto st = reg->Unpack(&Registry); !st) return st;
  }
  return {};
}

std::vector<std::string> Config::ListEnabledInputs() const {
  std::vector<std::string> types;
  for (const Task& t : Tasks) {
    if (!t.Enabled) continue;
    std::string type;
    if (t.Input) {
      if (auto v = t.Input.String("type", -1)) type = *v;
    }
    types.push_back(std::move(type));
  }
  std::sort(types.begin(), types.end());
  return types;
}

Config DefaultConfig() { return Config{}; }

}  // namespace marram::config
