#include "keelson/cmd/instance/factories.h"

#include <mutex>

#include "base/format.h"

#include "keelson/cmd/instance/metrics.h"
#include "keelson/common/reload/reload.h"
#include "keelson/monitoring/namespace.h"

namespace keelson::cmd::instance {

namespace {

std::mutex loader_mu;
PipelineLoader& Loader() {
  static auto* l = new PipelineLoader();
  return *l;
}

OutputLoader& OutLoader() {
  static auto* l = new OutputLoader();
  return *l;
}

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Status CopyManagementSettings(const common::Config& management, const common::ConfigNamespace& output) {
  if (!management || !output.IsSet()) return {};
  const common::Config& settings = output.Config();
  if (auto v = management.Bool("mock_request", -1); v && *v) {
    if (auto st = settings.SetBool("mock_request", -1, true); !st) return st;
  }
  if (auto v = management.Int("mock_request_taken_mills", -1); v && *v > 0) {
    if (auto st = settings.SetInt("mock_request_taken_mills", -1, *v); !st) return st;
  }
  if (auto v = management.String("kro_router_address", -1); v) {
    if (std::string addr = TrimBlanks(*v); !addr.empty()) {
      if (auto st = settings.SetString("kro_router_address", -1, std::move(addr)); !st) return st;
    }
  }
  return {};
}

void SetOutputLoader(OutputLoader loader) {
  std::lock_guard lock(loader_mu);
  OutLoader() = std::move(loader);
}

OutputFactory MakeOutputFactory(common::Config management, OutputLoader load) {
  return [management = std::move(management), load = std::move(load)](
             const common::ConfigNamespace& output, std::string_view task_id) -> base::Result<outputs::Group> {
    // Read errors are ignored: the copy only adds what could be read.
    (void)CopyManagementSettings(management, output);
    OutputLoader l = load;
    if (!l) {
      std::lock_guard lock(loader_mu);
      l = OutLoader();
    }
    if (!l) return base::Unexpected(base::Sprintf("output type %v undefined", output.Name()));
    return l(output.Name(), output.Config(), task_id);
  };
}

void SetPipelineLoader(PipelineLoader loader) {
  std::lock_guard lock(loader_mu);
  Loader() = std::move(loader);
}

publisher::pipeline::PipelineFactory MakePipelineFactory(std::shared_ptr<monitoring::Registry> telemetry_parent,
                                                         OutputFactory outputs, PipelineLoader loader) {
  return [telemetry_parent = std::move(telemetry_parent), outputs = std::move(outputs), loader = std::move(loader)](
             std::string_view task_id,
             const common::ConfigNamespace& output) -> base::Result<std::shared_ptr<factory::Pipeline>> {
    struct Settings {
      common::ConfigNamespace queue;
    } settings;
    if (output.IsSet()) {
      if (auto has = output.Config().Has("queue", -1); has && *has) {
        auto q = output.Config().Child("queue", -1);
        if (!q) return base::Unexpected(q.error());
        if (auto st = settings.queue.Unpack(*q); !st) return base::Unexpected(st.error());
      }
    }
    // A restarted task starts with empty telemetry.
    std::shared_ptr<monitoring::Registry> telemetry = telemetry_parent->GetRegistry(task_id);
    if (telemetry) {
      (void)telemetry->Clear();
    } else {
      telemetry = telemetry_parent->GetOrNewRegistry(task_id);
    }
    PipelineLoader load = loader;
    if (!load) {
      std::lock_guard lock(loader_mu);
      load = Loader();
    }
    if (!load) return base::Unexpected("no pipeline loader is available");
    return load(task_id, settings.queue, output, telemetry, outputs);
  };
}

base::Status SetupTasks(std::string_view agent_name, const common::Config& management) {
  if (auto st = SetupMetrics(agent_name); !st) return st;
  auto state = monitoring::GetNamespace("state").GetRegistry();
  auto list = std::make_shared<publisher::pipeline::TaskRunnerList>("centralmgmt", MakePipelineFactory(state, MakeOutputFactory(management, {}), {}));
  if (auto st = common::reload::Register().RegisterList(kTaskRunnerList, list); !st) {
    base::Panic(st.error().Text());
  }
  return {};
}

}  // namespace keelson::cmd::instance
