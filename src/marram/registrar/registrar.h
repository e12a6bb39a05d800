#pragma once

// The per-task registrar: a writer thread that owns the task's persisted
// table of file states and keeps the registry file "data.json" (in the
// task's directory under the registry path) up to date. Acknowledged states
// arrive in lists on its input channel; after each successful write it tells
// its success logger how many state updates the write covered.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/chan/chan.h"
#include "keelson/logp/task.h"
#include "marram/input/file/state.h"

namespace keelson::common::file {
class Logger;
}  // namespace keelson::common::file

namespace marram::registrar {

using StateList = std::vector<input::file::State>;

// What the registrar's channel carries: acknowledged states in order and how
// many state updates they stand for. Consecutive updates of one harvester run
// arrive collapsed into the newest, so updates may exceed states.size().
struct StateUpdates {
  StateUpdates() = default;
  // Each state one update.
  StateUpdates(StateList s) : states(std::move(s)), updates(static_cast<std::int64_t>(states.size())) {}
  StateUpdates(StateList s, std::int64_t n) : states(std::move(s)), updates(n) {}

  StateList states;
  std::int64_t updates = 0;
};

// The "registry" settings.
struct Config {
  // Relative paths lie under the agent's data directory.
  std::string Path = "registry";
  std::uint32_t Permissions = 0644;
  std::chrono::nanoseconds FlushTimeout{0};
  // Read by the state store, not by the registrar.
  std::chrono::nanoseconds CleanInterval = std::chrono::minutes(5);

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Path", &Config::Path).Config("path"),
        base::Field("Permissions", &Config::Permissions).Config("file_permissions"),
        base::Field("FlushTimeout", &Config::FlushTimeout).Config("flush"),
        base::Field("CleanInterval", &Config::CleanInterval).Config("cleanup_interval"),
    };
  }
};

// Told how many state updates a successful write covered.
class SuccessLogger {
 public:
  virtual ~SuccessLogger() = default;
  virtual bool Published(int n) = 0;
};

struct Tick {};

// Seams for tests; the defaults are the real clock and timers.
struct Options {
  // Time stamp given to every received state. Default: local time.
  std::function<base::Timestamp()> now;
  // A one-shot timer: a channel that receives once d has passed. Default:
  // the writer loop waits with a deadline.
  std::function<keelson::common::chan::Chan<Tick>(std::chrono::nanoseconds d)> after;
  // How long a failed write waits for its retry when flush is 0.
  std::chrono::nanoseconds retry_after = std::chrono::seconds(1);
  // Directory that relative registry paths lie under. Default: the agent's
  // data directory.
  std::string data_dir;
};

class Registrar {
 public:
  // Builds the file path, then Init. On failure nothing is left running.
  static base::Result<std::unique_ptr<Registrar>> New(const Config& cfg, std::string_view task_id,
                                                      SuccessLogger* out, Options opts = {});
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Makes the directory (0750) and, when the file is missing, writes an
  // empty registry.
  base::Status Init();
  // Loads the registry file into the table and starts the writer thread.
  base::Status Start();
  // Ends the writer thread after its final write. Later calls do nothing.
  void Stop();
  // Stop, then Start again (which loads the file again).
  base::Status Reload();

  std::vector<input::file::State> GetStates() const { return states_.GetStates(); }
  void ResetStates() { states_.ResetStates(); }

  // The only input: one list of states per send; capacity 1.
  keelson::common::chan::Chan<StateUpdates> Channel() const { return channel_; }
  const std::string& RegistryFile() const { return registry_file_; }

 private:
  Registrar(std::string registry_file, const Config& cfg, SuccessLogger* out, Options opts);

  base::Status LoadStates();
  void Run();
  void OnEvents(const StateUpdates& updates);
  // True when the write succeeded.
  bool FlushRegistry();
  base::Status WriteRegistry();
  base::Status WriteTempFile(const std::string& tmp, const StateList& states);

  keelson::common::chan::Chan<StateUpdates> channel_{1};
  SuccessLogger* out_;
  keelson::common::chan::Chan<bool> done_{0};
  const std::string registry_file_;
  keelson::logp::TaskLog tlog_;
  keelson::logp::TaskLog debug_;  // "registrar"
  const std::uint32_t file_mode_;
  std::thread writer_;
  input::file::States states_;
  bool gc_required_ = false;
  bool gc_enabled_ = false;
  const std::chrono::nanoseconds flush_timeout_;
  std::int64_t buffered_state_updates_ = 0;
  Options opts_;
  // Warnings of the file replacement.
  std::shared_ptr<keelson::common::file::Logger> replace_log_;
};

class RegistrarFactory {
 public:
  explicit RegistrarFactory(Config cfg, Options opts = {}) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}
  base::Result<std::unique_ptr<Registrar>> Create(std::string_view task_id, SuccessLogger* out) const {
    return Registrar::New(cfg_, task_id, out, opts_);
  }
  const Config& Settings() const { return cfg_; }

 private:
  Config cfg_;
  Options opts_;
};

// The registry file's content for states: a compact JSON array and a line
// feed.
std::string EncodeStates(const StateList& states);
// The states of a registry file's content (one JSON value; null reads as no
// states).
base::Result<StateList> DecodeStates(std::string_view content);

}  // namespace marram::registrar
