/*
 * Declares the two halves of the adapter: a factory that turns a task's settings into a runner,
 * and the runner that owns the thread on which the input blocks. Constructing a runner starts
 * nothing; Start launches the thread, and Stop, also called by the destructor, ends it.
 */
#pragma once

// Runs second-generation inputs where the task runner list expects an input
// runner: the loader makes the input, a runner thread runs it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keelson/common/chan/chan.h"
#include "keelson/drift/info.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "marram/input/acker.h"
#include "marram/input/v2/v2.h"

namespace marram::input::v2::compat {

class Factory final : public keelson::factory::InputFactory {
 public:
  Factory(keelson::logp::Logger log, keelson::drift::Info info, Loader loader)
      : log_(std::move(log)), info_(std::move(info)), loader_(std::move(loader)) {}

  base::Result<std::unique_ptr<keelson::factory::InputRunner>> Create(
      std::string_view task_id, std::shared_ptr<keelson::factory::Pipeline> pipeline,
      const keelson::common::Config& cfg, keelson::common::MapStrPointer dynamic_fields) override;

 private:
  keelson::logp::Logger log_;
  keelson::drift::Info info_;
  Loader loader_;
};

class Runner final : public keelson::factory::InputRunner {
 public:
  Runner(std::string id, keelson::logp::Logger log, keelson::drift::Info agent, std::shared_ptr<Input> input,
         std::shared_ptr<keelson::factory::Pipeline> connector, std::shared_ptr<EventCounter> counter);
  ~Runner() override;

  // Reports success without applying the settings; the running input keeps those it was created
  // with.
  base::Status Reload(const keelson::common::Config&) override { return {}; }
  void Start() override;
  void Stop() override;
  std::string String() const override { return input_->Name(); }

 private:
  // Defined in the source file; a shared_ptr member needs only this declaration here.
  class Cancel;

  std::string id_;
  keelson::logp::Logger log_;
  keelson::drift::Info agent_;
  // Shared with the input through its Context, so the signal lives as long as either side holds
  // it.
  std::shared_ptr<Cancel> sig_;
  std::shared_ptr<Input> input_;
  std::shared_ptr<keelson::factory::Pipeline> connector_;
  std::shared_ptr<EventCounter> counter_;
  std::thread thread_;
  // Lets an explicit Stop and the destructor's Stop run the shutdown once between them.
  std::once_flag stopped_;
};

}  // namespace marram::input::v2::compat
