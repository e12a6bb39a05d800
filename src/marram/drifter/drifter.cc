#include "marram/drifter/drifter.h"

#include <thread>

#include "base/format.h"
#include "keelson/common/reload/reload.h"
#include "keelson/common/taskid.h"
#include "keelson/paths/paths.h"
#include "keelson/statestore/backend/memlog/memlog.h"
#include "keelson/outputs/registry.h"
#include "keelson/publisher/pipeline/pipeline.h"
#include "keelson/publisher/pipeline/tasks.h"
#include "marram/input/input.h"
#include "marram/input/v2/compat/compat.h"
#include "marram/registrar/registrar.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace marram::drifter {

namespace factory = keelson::factory;
namespace reload = keelson::common::reload;
namespace logp = keelson::logp;
using keelson::publisher::pipeline::CopyInputRunnerList;
using keelson::publisher::pipeline::LenInputRunner;

// The reload-list name of the task runner list.
constexpr std::string_view kTaskRunnerList = "tasks";

base::Result<std::unique_ptr<factory::InputRunner>> ComposeFactory::Create(
    std::string_view task_id, std::shared_ptr<factory::Pipeline> pipeline, const keelson::common::Config& cfg,
    keelson::common::MapStrPointer dynamic_fields) {
  bool second_generation = false;
  if (cfg && cfg.HasField("type")) {
    auto type = cfg.String("type", -1);
    if (!type) return base::Unexpected(type.error());
    second_generation = !type->empty() && *type != "log" && *type != "syslog";
  }
  auto& f = second_generation ? v2_ : v1_;
  return f->Create(task_id, std::move(pipeline), cfg, std::move(dynamic_fields));
}

base::Status Crawler::Start(reload::ReloadableList& list) {
  logp::Info("Loading task: %v", tasks_.size());
  std::vector<reload::ConfigWithMeta> configs;
  for (const config::Task& t : tasks_) {
    if (!t.Enabled) continue;
    configs.push_back(reload::ConfigWithMeta{t.Input, t.Output, t.TaskID, {}});
  }
  // The outcome is the list's to report; later reloads go through it too.
  (void)list.Reload(configs);
  logp::Info("start task completed. Enabled : %v", LenInputRunner());
  return {};
}

void Crawler::Stop() {
  logp::Info("Stopping Crawler");
  logp::Info("Stopping %v task", LenInputRunner());
  {
    std::vector<std::jthread> stops;
    for (auto& [id, runner] : CopyInputRunnerList()) {
      stops.emplace_back([r = runner] {
        platform::SetThreadName("task-stop");
        r->Stop();
      });
    }
  }
  logp::Info("Crawler stopped");
}

namespace {

// A task's store: one memlog directory per task, its one store named
// "state_store".
class MarramStore final : public input::v2::StateStore {
 public:
  MarramStore(std::unique_ptr<keelson::statestore::Registry> reg, std::chrono::nanoseconds clean)
      : registry_(std::move(reg)), clean_interval_(clean) {}
  base::Result<std::unique_ptr<keelson::statestore::Store>> Access() override {
    return registry_->Get(kStoreName);
  }
  std::chrono::nanoseconds CleanupInterval() const override { return clean_interval_; }
  base::Status Close() override { return registry_->Close(); }

 private:
  static constexpr std::string_view kStoreName = "state_store";
  std::unique_ptr<keelson::statestore::Registry> registry_;
  std::chrono::nanoseconds clean_interval_;
};

}  // namespace

base::Result<std::shared_ptr<input::v2::StateStore>> StateStoreFactory::Create(std::string_view task_id) {
  // The ID becomes a directory name.
  if (auto st = keelson::common::CheckTaskID(task_id); !st) return base::Unexpected(st.error());
  const std::string root = keelson::paths::Resolve("data", cfg_.Path) + "/" + std::string(task_id);
  keelson::statestore::backend::memlog::Settings settings;
  settings.Root = root;
  // No state file is made group- or world-writable.
  settings.FileMode = platform::FileMode(static_cast<mode_t>(cfg_.Permissions));
  if (settings.FileMode == 0) settings.FileMode = 0600;
  auto backend = keelson::statestore::backend::memlog::Registry::New(logp::NewLogger("skerry"), std::move(settings));
  if (!backend) return base::Unexpected(backend.error());
  return std::make_shared<MarramStore>(std::make_unique<keelson::statestore::Registry>(std::move(*backend)),
                                       cfg_.CleanInterval);
}

namespace {

// What the start of task t would refuse, each failure added to errs; the
// input is checked and the output built and closed, nothing is started.
// Both sections are read as the start reads them.
void CheckTask(keelson::drift::Drift& d, const config::Task& t, const PluginFactory& plugins,
               std::vector<base::Error>& errs) {
  if (auto st = keelson::common::CheckTaskID(t.TaskID); !st) {
    errs.push_back(st.error());
    return;
  }
  auto inputFailed = [&](const base::Error& e) {
    errs.push_back(base::Error(base::Sprintf("input of task %s: %v", t.TaskID, e)));
  };
  auto in = keelson::publisher::pipeline::StartedInputSection(t.Input);
  if (!in) {
    inputFailed(in.error());
  } else if (auto st = input::CheckSettings(*in, input::CheckDepth::kBuild); !st) {
    inputFailed(st.error());
  } else {
    // The type goes where ComposeFactory would send it.
    std::string type = "log";
    if (in->HasField("type")) {
      if (auto v = in->String("type", -1); v) type = *v;
    }
    if (type.empty() || type == "log" || type == "syslog") {
      if (auto typed = input::CheckType(type.empty() ? "log" : type); !typed) inputFailed(typed.error());
    } else {
      auto log = logp::NewLogger("input");
      StateStoreFactory stores(registrar::Config{});
      auto loader = input::v2::Loader::New(log, plugins ? plugins(log, stores) : std::vector<input::v2::Plugin>{},
                                           "type", "journald");
      if (!loader) {
        inputFailed(loader.error());
      } else if (auto configured = loader->Configure(t.TaskID, *in); !configured) {
        inputFailed(configured.error());
      }
    }
  }

  auto outputFailed = [&](const base::Error& e) {
    errs.push_back(base::Error(base::Sprintf("output of task %s: %v", t.TaskID, e)));
  };
  auto copy = keelson::publisher::pipeline::StartedOutputSection(t.Output);
  if (!copy) return outputFailed(copy.error());
  keelson::common::ConfigNamespace ns;
  if (auto st = ns.Unpack(*copy); !st) return outputFailed(st.error());
  keelson::publisher::pipeline::Config settings;
  if (ns.IsSet()) {
    if (auto st = settings.Unpack(ns.Config()); !st) return outputFailed(st.error());
  }
  const keelson::drift::Info info = d.info;
  keelson::factory::OutputFactory load = [info](std::shared_ptr<keelson::outputs::Observer> observer,
                                                const keelson::common::ConfigNamespace& output,
                                                std::string_view task_id) {
    return keelson::outputs::Load(nullptr, info, std::move(observer), output.Name(), output.Config(),
                                  std::string(task_id));
  };
  if (auto st = keelson::publisher::pipeline::CheckOutput(t.TaskID, settings, load, ns); !st) {
    outputFailed(st.error());
  }
}

// The tasks a start hands to the task list, as it takes them: a task listed
// again with equal settings is the same task, with other settings it is
// refused.
std::vector<const config::Task*> TasksToStart(const std::vector<config::Task>& tasks, std::vector<base::Error>& errs) {
  std::vector<const config::Task*> out;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> seen;
  for (const config::Task& t : tasks) {
    if (!t.Enabled) continue;
    auto in = keelson::publisher::pipeline::HashConfig(t.Input, t.TaskID);
    auto output = keelson::publisher::pipeline::HashConfig(t.Output, t.TaskID);
    if (!in || !output) {
      errs.push_back(base::Error("Unable to hash given config", !in ? in.error() : output.error()));
      continue;
    }
    const std::pair hashes{*in, *output};
    if (auto it = seen.find(t.TaskID); it != seen.end()) {
      if (it->second != hashes) {
        errs.push_back(base::Error(base::Sprintf("task ID %q is listed more than once with different settings", t.TaskID)));
      }
      continue;
    }
    seen.emplace(t.TaskID, hashes);
    out.push_back(&t);
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Marram>> Marram::New(keelson::drift::Drift& d, PluginFactory plugins) {
  config::Config cfg = config::DefaultConfig();
  if (auto st = cfg.Unpack(d.drift_config); !st) {
    return base::Unexpected(base::Sprintf("Error reading config file: %v", st.error()));
  }
  if (d.in_test_cmd) {
    // The configuration test builds every task as its start would and
    // reports each failure. A run leaves that to each task's own start: a
    // task that fails to start does not stop the others.
    std::vector<base::Error> errs;
    for (const config::Task* t : TasksToStart(cfg.Tasks, errs)) CheckTask(d, *t, plugins, errs);
    // One failure reads on its own; more are joined.
    if (errs.size() == 1) return base::Unexpected(errs.front());
    if (!errs.empty()) return base::Unexpected(base::JoinErrors(errs));
  }
  const bool managed = d.config_manager && d.config_manager->Enabled();
  if (cfg.ListEnabledInputs().empty() && !managed) {
    if (!d.in_setup_cmd) {
      return base::Unexpected(
          "no modules or inputs enabled and configuration reloading disabled. What files do you want me to watch?");
    }
    logp::Warn("Setup called, but no modules enabled.");
  }
  auto m = std::shared_ptr<Marram>(new Marram(std::move(cfg), std::move(plugins)));
  if (auto st = keelson::drift::Register(m); !st) return base::Unexpected(st.error());
  return m;
}

base::Status Marram::Run(keelson::drift::Drift& d) {
  // Runs last of the on-return actions.
  struct Finished {
    keelson::common::chan::Chan<bool>& ch;
    ~Finished() { ch.Close(); }
  } finished{wait_finished_};

  registrar::RegistrarFactory registrars(config_.Registry);
  auto runners = std::make_shared<input::RunnerFactory>(std::move(registrars), done_);

  auto input_log = logp::NewLogger("input");
  StateStoreFactory stores(config_.Registry);
  std::vector<input::v2::Plugin> plugins = plugins_ ? plugins_(input_log, stores) : std::vector<input::v2::Plugin>{};
  auto loader = input::v2::Loader::New(input_log, std::move(plugins), "type", "journald");
  if (!loader) return base::Unexpected(loader.error());
  auto v2 = std::make_shared<input::v2::compat::Factory>(input_log, d.info, std::move(*loader));
  auto compose = std::make_shared<ComposeFactory>(runners, v2);

  std::shared_ptr<reload::ReloadableList> list = reload::Register().GetReloadableList(kTaskRunnerList);
  if (!list) return base::Unexpected(base::Sprintf("no reloadable list registered under %s", kTaskRunnerList));
  list->SetInputFactory(std::shared_ptr<factory::InputFactory>(compose));
  struct StopList {
    reload::ReloadableList& l;
    ~StopList() { l.Stop(); }
  } stop_list{*list};

  Crawler crawler(config_.Tasks);
  (void)crawler.Start(*list);

  std::shared_ptr<keelson::management::ConfigManager> manager = d.config_manager;
  if (manager) manager->Start();
  struct StopManager {
    std::shared_ptr<keelson::management::ConfigManager> m;
    ~StopManager() {
      if (m) m->Stop();
    }
  } stop_manager{manager};

  (void)done_.Recv();  // nothing is sent: returns once Stop closed it
  return {};
}

void Marram::Stop() {
  std::call_once(stop_once_, [this] {
    logp::Info("Stopping skerry");
    done_.Close();
  });
  (void)wait_finished_.Recv();
}

keelson::drift::Creator NewWithPlugin(PluginFactory plugins) {
  return [plugins = std::move(plugins)](keelson::drift::Drift& d)
             -> base::Result<std::shared_ptr<keelson::drift::Drifter>> {
    auto m = Marram::New(d, plugins);
    if (!m) return base::Unexpected(m.error());
    return std::shared_ptr<keelson::drift::Drifter>(*m);
  };
}

}  // namespace marram::drifter
