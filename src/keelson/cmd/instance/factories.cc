#include "keelson/cmd/instance/factories.h"

#include <mutex>

#include "base/format.h"
#include "keelson/cmd/instance/metrics.h"
#include "keelson/common/reload/reload.h"
#include "keelson/logp/task.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/outputs/registry.h"
#include "keelson/publisher/pipeline/tasks.h"

namespace keelson::cmd::instance {

namespace {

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

factory::OutputFactory MakeOutputFactory(const drift::Info& info, common::Config management,
                                         std::shared_ptr<outputs::IndexManager> index_manager, OutputLoader load) {
  if (!load) {
    load = [info, index_manager = std::move(index_manager)](std::shared_ptr<outputs::Observer> observer,
                                                            std::string_view type, const common::Config& settings,
                                                            std::string_view task_id) {
      return outputs::Load(index_manager, info, std::move(observer), type, settings, std::string(task_id));
    };
  }
  return [management = std::move(management), load = std::move(load)](
             std::shared_ptr<outputs::Observer> observer, const common::ConfigNamespace& output,
             std::string_view task_id) -> base::Result<outputs::Group> {
    // Read errors are ignored: the copy only adds what could be read.
    (void)CopyManagementSettings(management, output);
    return load(std::move(observer), output.Name(), output.Config(), task_id);
  };
}

factory::PipelineFactory MakePipelineFactory(const drift::Info& info, std::shared_ptr<monitoring::Registry> metrics,
                                             std::shared_ptr<monitoring::Registry> telemetry_parent,
                                             factory::OutputFactory outputs,
                                             std::shared_ptr<publisher::processing::Supporter> processing,
                                             PipelineLoader load) {
  if (!load) {
    load = [info](std::string_view task_id, const publisher::pipeline::Config& settings,
                  const common::ConfigNamespace& output, publisher::pipeline::Monitors monitors,
                  std::shared_ptr<publisher::processing::Supporter> support,
                  const factory::OutputFactory& outs) -> base::Result<std::shared_ptr<factory::Pipeline>> {
      auto p = publisher::pipeline::Load(std::string(task_id), info, std::move(monitors), settings, std::move(support),
                                         outs, output);
      if (!p) return base::Unexpected(p.error());
      return std::shared_ptr<factory::Pipeline>(*p);
    };
  }
  return [metrics = std::move(metrics), telemetry_parent = std::move(telemetry_parent), outputs = std::move(outputs),
          processing = std::move(processing), load = std::move(load)](std::string_view task_id,
                                  const common::ConfigNamespace& output) -> base::Result<std::shared_ptr<factory::Pipeline>> {
    publisher::pipeline::Config settings;
    if (output.IsSet()) {
      if (auto st = settings.Unpack(output.Config()); !st) return base::Unexpected(st.error());
    }
    // A restarted task starts with empty telemetry.
    std::shared_ptr<monitoring::Registry> telemetry = telemetry_parent->GetRegistry(task_id);
    if (telemetry) {
      (void)telemetry->Clear();
    } else {
      telemetry = telemetry_parent->GetOrNewRegistry(task_id);
    }
    publisher::pipeline::Monitors monitors{metrics, telemetry,
                                           logp::NewLogger("publisher").With(std::string(logp::kTaskIDField),
                                                                             std::string(task_id))};
    return load(task_id, settings, output, std::move(monitors), processing, outputs);
  };
}

base::Status SetupTasks(const drift::Info& info, const common::Config& management,
                        std::shared_ptr<outputs::IndexManager> index_manager,
                        std::shared_ptr<publisher::processing::Supporter> processing) {
  // Start-up runs once per process, except in tests that start the agent
  // several times: the metrics and the filed list of the first start-up
  // serve the later ones.
  static std::mutex mu;
  static std::shared_ptr<publisher::pipeline::TaskRunnerList> filed;
  std::lock_guard lock(mu);
  if (auto st = SetupMetrics(); !st) return st;
  if (filed && common::reload::Register().GetReloadableList(kTaskRunnerList) == filed) return {};
  auto metrics = monitoring::Default().GetOrNewRegistry("keelson");
  auto state = monitoring::GetNamespace("state").GetRegistry();
  auto list = std::make_shared<publisher::pipeline::TaskRunnerList>(
      "centralmgmt", MakePipelineFactory(info, metrics, state, MakeOutputFactory(info, management, std::move(index_manager)),
                                           std::move(processing)));
  if (auto st = common::reload::Register().RegisterList(kTaskRunnerList, list); !st) {
    base::Panic(st.error().Text());
  }
  filed = list;
  return {};
}

}  // namespace keelson::cmd::instance
