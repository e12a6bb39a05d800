#pragma once

// Second-generation inputs: named input plug-ins, and the loader that picks
// the plug-in for a task's input section by its type key.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/drift/info.h"
#include "keelson/factory/factory.h"
#include "keelson/feature/feature.h"
#include "keelson/logp/logp.h"
#include "keelson/statestore/statestore.h"

namespace marram::input::v2 {

// "unknown input type"
const base::Error& ErrUnknownInput();
// "no input type configured"
const base::Error& ErrNoInputConfigured();
// "the plugin has no name"
const base::Error& ErrPluginWithoutName();

// Tells an input that it shall end.
class Canceler {
 public:
  virtual ~Canceler() = default;
  // Closed on cancellation.
  virtual keelson::common::chan::Chan<bool> Done() const = 0;
  virtual std::optional<base::Error> Err() const = 0;
};

struct Context {
  keelson::logp::Logger Logger;
  std::string ID;
  keelson::drift::Info Agent;
  std::shared_ptr<Canceler> Cancelation;
};

struct TestContext {
  keelson::logp::Logger Logger;
  keelson::drift::Info Agent;
  std::shared_ptr<Canceler> Cancelation;
};

// A task's key-value state store; no built-in input uses one yet.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // A handle on the task's store; the caller closes it.
  virtual base::Result<std::unique_ptr<keelson::statestore::Store>> Access() = 0;
  virtual std::chrono::nanoseconds CleanupInterval() const = 0;
  virtual base::Status Close() = 0;
};

// What the collector hands the plug-in list for the inputs' state stores.
class StateStoreFactory {
 public:
  virtual ~StateStoreFactory() = default;
  virtual std::chrono::nanoseconds CleanupInterval() const = 0;
  virtual base::Result<std::shared_ptr<StateStore>> Create(std::string_view task_id) = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  virtual std::shared_ptr<StateStore> GetStateStore() = 0;
  virtual std::string Name() const = 0;
  // Blocks while the input runs.
  virtual base::Status Run(const Context& ctx, std::shared_ptr<keelson::factory::Pipeline> pipeline) = 0;
  virtual void Stop() = 0;
  virtual base::Status Test(const TestContext& ctx) = 0;
};

class InputManager {
 public:
  virtual ~InputManager() = default;
  virtual base::Result<std::shared_ptr<Input>> Create(std::string_view task_id, const keelson::common::Config& cfg) = 0;
};

struct Plugin {
  std::string Name;
  keelson::feature::Stability Stability = keelson::feature::Stability::Undefined;
  bool Deprecated = false;
  std::string Info;
  std::string Doc;
  std::shared_ptr<InputManager> Manager;

  std::shared_ptr<keelson::feature::Details> Details() const;
};

// Reads "failed to load <name>: <reason>", or Message, or "<loader error>".
// The error value carries the LoadError as its detail and the reason as its
// identity, so callers can ask Is(ErrUnknownInput()).
struct LoadError {
  std::string Name;
  std::optional<base::Error> Reason;
  std::string Message;

  std::string Text() const;
  base::Error ToError() const;
};

// "invalid plugin setup found:" and one "\n\t<failure>" per failure.
struct SetupError {
  std::vector<base::Error> Fails;
  std::string Text() const;
};

class Loader {
 public:
  // Fails with a SetupError text for a list with unnamed, unstable-less,
  // manager-less or repeated plug-ins. An empty type field becomes "type".
  static base::Result<Loader> New(keelson::logp::Logger log, std::vector<Plugin> plugins, std::string type_field,
                                  std::string default_type);

  // The plug-in named by the settings' type field (or the default type)
  // makes the input.
  base::Result<std::shared_ptr<Input>> Configure(std::string_view task_id, const keelson::common::Config& cfg) const;

 private:
  keelson::logp::Logger log_;
  std::map<std::string, Plugin, std::less<>> registry_;
  std::string type_field_;
  std::string default_type_;
};

}  // namespace marram::input::v2
