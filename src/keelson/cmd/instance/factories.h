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
#include "keelson/drift/info.h"
#include "keelson/factory/factory.h"
#include "keelson/monitoring/registry.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"
#include "keelson/publisher/pipeline/pipeline.h"
#include "keelson/publisher/processing/processing.h"

namespace keelson::cmd::instance {

// Copies mock_request (when true), mock_request_taken_mills (when above 0)
// and kro_router_address (blanks trimmed, when not empty) of the management
// section (none reads as empty) to the top level of the output type's
// settings. Read errors count as missing.
base::Status CopyManagementSettings(const common::Config& management, const common::ConfigNamespace& output);

// Loads one output type for a task: (observer, type name, settings, task ID).
using OutputLoader = std::function<base::Result<outputs::Group>(
    std::shared_ptr<outputs::Observer> observer, std::string_view type, const common::Config& settings,
    std::string_view task_id)>;

// Copies the management settings into the output section, then loads the
// output; without a loader, the output registry's Load with the agent's
// info and index_manager (may be null).
factory::OutputFactory MakeOutputFactory(const drift::Info& info, common::Config management,
                                         std::shared_ptr<outputs::IndexManager> index_manager = nullptr,
                                         OutputLoader load = {});

// Loads one task's pipeline from its pipeline settings and output section;
// processing builds the chain of each of its clients (may be null: none).
using PipelineLoader = std::function<base::Result<std::shared_ptr<factory::Pipeline>>(
    std::string_view task_id, const publisher::pipeline::Config& settings, const common::ConfigNamespace& output,
    publisher::pipeline::Monitors monitors, std::shared_ptr<publisher::processing::Supporter> processing,
    const factory::OutputFactory& outputs)>;

// Per task: unpacks the pipeline settings (the queue namespace) from the
// output type's settings, its error returned as is; clears or creates the
// task's telemetry registry under telemetry_parent; then loads the
// pipeline with the instance's processing support, by default with the
// pipeline package's Load.
factory::PipelineFactory MakePipelineFactory(const drift::Info& info, std::shared_ptr<monitoring::Registry> metrics,
                                             std::shared_ptr<monitoring::Registry> telemetry_parent,
                                             factory::OutputFactory outputs,
                                             std::shared_ptr<publisher::processing::Supporter> processing,
                                             PipelineLoader load = {});

// The reload-list name of the task runner list.
inline constexpr std::string_view kTaskRunnerList = "tasks";

// Registers the process metrics under the agent's name, makes the task runner
// list with the pipeline factory (over processing) and the output factory
// (over index_manager) and files it in the reload registry as "tasks"; a
// list filed there by anyone else is a programming error. A repeated
// start-up in the same process keeps the first one's list.
base::Status SetupTasks(const drift::Info& info, const common::Config& management,
                        std::shared_ptr<outputs::IndexManager> index_manager,
                        std::shared_ptr<publisher::processing::Supporter> processing);

}  // namespace keelson::cmd::instance
