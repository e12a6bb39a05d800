#pragma once

// The per-task factories the instance hands to the task runner list: the
// pipeline factory turns a task's output section into its pipeline, and the
// output factory, called while that pipeline loads, copies three settings of
// the management section into the output's settings before the output type
// is loaded.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/factory/factory.h"
#include "keelson/monitoring/registry.h"
#include "keelson/outputs/outputs.h"
#include "keelson/publisher/pipeline/tasks.h"

namespace keelson::cmd::instance {

// Copies mock_request (when true), mock_request_taken_mills (when above 0)
// and kro_router_address (blanks trimmed, when not empty) of the management
// section (none reads as empty) to the top level of the output type's
// settings. Read errors count as missing.
base::Status CopyManagementSettings(const common::Config& management, const common::ConfigNamespace& output);

// Loads the output type of a task's output section: (type name, settings,
// task ID) to the group of clients.
using OutputLoader = std::function<base::Result<outputs::Group>(
    std::string_view type, const common::Config& settings, std::string_view task_id)>;

// A task's output group from its output section, called while its pipeline
// loads.
using OutputFactory =
    std::function<base::Result<outputs::Group>(const common::ConfigNamespace& output, std::string_view task_id)>;

// Copies the management settings into the output section (read afresh on
// every call), then loads the output.
OutputFactory MakeOutputFactory(common::Config management, OutputLoader load);

// Builds one task's pipeline from the queue namespace and the output
// section, with the task's telemetry registry and the output factory.
using PipelineLoader = std::function<base::Result<std::shared_ptr<factory::Pipeline>>(
    std::string_view task_id, const common::ConfigNamespace& queue, const common::ConfigNamespace& output,
    const std::shared_ptr<monitoring::Registry>& telemetry, const OutputFactory& outputs)>;

// Files the pipeline loader that start-up uses; until one is set, starting
// a task fails with "no pipeline loader is available".
void SetPipelineLoader(PipelineLoader loader);

// Per task: unpacks the output settings' queue namespace (its error is
// returned as is), clears or creates the task's telemetry registry under
// telemetry_parent, then loads the pipeline.
publisher::pipeline::PipelineFactory MakePipelineFactory(std::shared_ptr<monitoring::Registry> telemetry_parent,
                                                         OutputFactory outputs, PipelineLoader loader);

// Files the output loader start-up uses; until one is set, loading an
// output fails with "output type %v undefined".
void SetOutputLoader(OutputLoader loader);

// The reload-list name of the task runner list.
inline constexpr std::string_view kTaskRunnerList = "tasks";

// Registers the process metrics under the agent's name, makes the task runner
// list with the pipeline factory and files it in the reload registry as
// "tasks"; a second filing is a programming error.
base::Status SetupTasks(std::string_view agent_name, const common::Config& management);

}  // namespace keelson::cmd::instance
