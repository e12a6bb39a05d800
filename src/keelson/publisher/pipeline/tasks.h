#pragma once

// The agent's running collection tasks. Every task owns one pipeline, made
// from its output section, and one input runner over that pipeline, made
// from its input section; both are filed under the task ID in process-wide
// registries. Reload compares 64-bit hashes of each task's settings with
// those it was started with and stops, restarts and starts tasks, one
// thread per task.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/reload/reload.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"

namespace keelson::publisher::pipeline {

// Task IDs become directory names, metric names and labels: only
// [A-Za-z0-9_-]{1,128} is accepted.
bool ValidTaskID(std::string_view id);

// A structural hash of the section read as a generic map; a non-empty
// task ID is entered as "taskId" first, so equal settings of two tasks hash
// differently. Key order does not matter, list order and value types do.
base::Result<std::uint64_t> HashConfig(const common::Config& config, std::string_view task_id);
// The same over a generic value.
base::Result<std::uint64_t> HashValue(const base::Value& v);

// One error of several: "1 error: A", "2 errors: A; B".
base::Error JoinErrors(const std::vector<base::Error>& errors);

// The copies of a task's sections that its start reads, so that what the
// start changes leaves the task's settings alone; the configuration test
// reads them through these too. The input stands alone: references to
// settings outside it do not resolve and errors name paths within it. The
// output stays in its place, so its errors name their whole path. A missing
// section reads as an empty one.
base::Result<common::Config> StartedInputSection(const common::Config& input);
base::Result<common::Config> StartedOutputSection(const common::Config& output);

class TaskRunnerList final : public common::reload::ReloadableList {
 public:
  TaskRunnerList(std::string_view name, factory::PipelineFactory pipeline_factory);
  ~TaskRunnerList() override;

  // Takes a std::shared_ptr<factory::InputFactory>; any other value is a
  // programming error.
  void SetInputFactory(std::any factory) override;
  // configs is the complete list of tasks that shall run from now on.
  base::Status Reload(const std::vector<common::reload::ConfigWithMeta>& configs) override;
  // Stops every running task; the list stays usable.
  void Stop() override;

  // Number of running tasks.
  std::size_t Running() const;

 private:
  struct Hashes {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    friend bool operator==(const Hashes&, const Hashes&) = default;
  };
  struct Entry {
    common::reload::ConfigWithMeta config;
    Hashes hashes;
  };

  void StopTask(const std::string& id);
  void StartTask(const Entry& e, bool reload);
  base::Status StartPipeline(const common::reload::ConfigWithMeta& c);
  base::Status StartInput(const common::reload::ConfigWithMeta& c);
  void StopInput(const std::string& id);
  void StopPipeline(const std::string& id);
  void AddError(base::Error e);
  // The list's logger with the task's ID as the field "task_id".
  logp::Logger TaskLogger(std::string_view id) const;
  // Runs body; a fault it raises is logged for task id and written to
  // standard error.
  void Guarded(std::string_view id, const std::function<void()>& body) const;

  // Held for a whole Reload or Stop.
  std::mutex mutex_;
  // Guards running_tasks_ and errors_ while workers update them.
  mutable std::mutex state_mu_;
  std::map<std::string, Hashes, std::less<>> running_tasks_;
  std::vector<base::Error> errors_;
  factory::PipelineFactory pipeline_factory_;
  std::shared_ptr<factory::InputFactory> input_factory_;
  logp::Logger logger_;
};

// The process-wide registries of running tasks. A second registration and a
// look-up of a missing name are programming errors, raised as
// base::ProgrammingError: Reload never lets them happen.
void RegisterPipeline(std::string_view name, std::shared_ptr<factory::Pipeline> pipeline);
std::shared_ptr<factory::Pipeline> GetPipeline(std::string_view name);
void UnregisterPipeline(std::string_view name);
void RegisterInputRunner(std::string_view name, std::shared_ptr<factory::InputRunner> input);
std::shared_ptr<factory::InputRunner> GetInputRunner(std::string_view name);
void UnregisterInputRunner(std::string_view name);
std::size_t LenInputRunner();
std::map<std::string, std::shared_ptr<factory::InputRunner>> CopyInputRunnerList();

// Drops what the pipeline language registered for a task when its pipeline
// stops; set once at start-up by the package that keeps those resources.
void SetTaskResourceRelease(std::function<void(std::string_view task_id)> release);

}  // namespace keelson::publisher::pipeline
