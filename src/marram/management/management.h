#pragma once

// The agent manager: the agent's client of the central management service.
// Its worker registers the host, heartbeats every period with per-task
// figures, and carries out the command of each reply (new task lists, new
// session credentials and Kafka certificates, re-registering, scripts).
//
// What other threads may use: the session-token request queue
// (RequestSessionToken), the stored credentials' files (GetSessionToken,
// GetKafkaCertPath) and the kro-token table (outil::GetUserToken).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/common/reload/reload.h"
#include "keelson/logp/logp.h"
#include "keelson/management/agent_info.h"
#include "keelson/management/configmanager.h"
#include "keelson/outputs/outil/outil.h"

namespace platform::tls::curltls {
class ContextFunction;
}

namespace marram::management {

// The "management" section.
struct Config {
  bool Enabled = false;
  std::string Token;
  std::string KROServerAddress;
  std::string KROCAPath;
  std::vector<std::string> KROCAPaths;
  std::vector<std::string> TaskIds;
  std::vector<std::string> Tokens;
  std::chrono::nanoseconds Period = std::chrono::seconds(60);
  std::chrono::nanoseconds StsTokenExpiredTime = std::chrono::hours(20);

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &Config::Enabled).Config("enabled"),
        base::Field("Token", &Config::Token).Config("token"),
        base::Field("KROServerAddress", &Config::KROServerAddress).Config("kro_server_address"),
        base::Field("KROCAPath", &Config::KROCAPath).Config("kro_ca_path"),
        base::Field("KROCAPaths", &Config::KROCAPaths).Config("kro_ca_paths"),
        base::Field("TaskIds", &Config::TaskIds).Config("tasks"),
        base::Field("Tokens", &Config::Tokens).Config("token_list"),
        base::Field("Period", &Config::Period).Config("period"),
        base::Field("StsTokenExpiredTime", &Config::StsTokenExpiredTime).Config("sts_token_expired_time"),
    };
  }
};

// The defaults: the CA files ".kro_CA" and ".apigw_CA" of the program
// directory (SKERRY_INSTALL_DIR, else the executable's directory, fixed at
// the first call).
Config DefaultConfig();

// ---- Scripts ---------------------------------------------------------------

inline constexpr std::chrono::seconds kScriptLimit{180};

// Runs argv[0] (an absolute path) with argv in dir, in a process group of its
// own, stdin from /dev/null; the group is killed once limit has passed. A
// non-zero exit, a signal or reaching the limit is a failure.
base::Status RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                        std::chrono::milliseconds limit = kScriptLimit);

// Runs a script of the home directory as "/bin/sh <home>/bin/<name>" in
// home, refusing a script that is missing, not a regular file, or writable
// by group or others.
using ScriptRunner = std::function<base::Status(const std::string& home, const std::string& name)>;
base::Status RunHomeScript(const std::string& home, const std::string& name,
                           std::chrono::milliseconds limit = kScriptLimit);

// ---- Credentials -----------------------------------------------------------

struct SessionToken {
  std::string TaskID;
  std::string AccessKey;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string KROToken;
};

struct KafkaCert {
  std::string TaskID;
  std::string KafkaCaPem;  // bytes
  std::string KafkaClientPem;
  std::string KafkaClientKey;
};

// One waiting requester: it sends its request (only TaskID set) on the
// channel and receives the answer on it, none when the update held no token
// for its task.
using TokenReply = keelson::common::chan::Chan<std::optional<SessionToken>>;

// The process's request queue (room for 20 requesters).
keelson::common::chan::Chan<TokenReply>& SessionTokenReqCh();

// The requester's side: queues a reply channel, sends the request and waits
// for the answer of the next update that stores a token. Fails with
// "session token request stopped" once st is raised (the reply channel is
// closed, so the manager skips it).
base::Result<std::optional<SessionToken>> RequestSessionToken(std::string_view task_id, std::stop_token st);

// The stored session credentials of a task (TaskID and KROToken empty).
base::Result<SessionToken> GetSessionToken(std::string_view task_id);

struct KafkaCertPaths {
  std::string ca;
  std::string client_cert;
  std::string client_key;
};
// Where a task's Kafka material is kept, whether or not it exists.
base::Result<KafkaCertPaths> GetKafkaCertPath(std::string_view task_id);

// The task-to-kro-token table the agent manager installs.
class KroTokens final : public keelson::outputs::outil::KroTokenTable {
 public:
  std::string Lookup(std::string_view task_id) const override;
  void Replace(std::map<std::string, std::string, std::less<>> table);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> table_;
};

// The worker's token state: files, the requesters and the renewal flag.
class TokenStore {
 public:
  using Clock = std::chrono::system_clock;
  explicit TokenStore(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

  // Stores the tokens with an access key and serves the queued requesters.
  // A bad task ID refuses only its entry (the error names it, the others
  // are still stored); a file failure ends the call.
  base::Status UpdateSessionToken(const std::vector<SessionToken>& tokens, std::stop_token st = {});
  base::Status UpdateKafkaCerts(const std::vector<KafkaCert>& certs);
  // True when tokens were stored and are older than expiry.
  bool NeedRenewal(std::chrono::nanoseconds expiry) const;

 private:
  std::function<Clock::time_point()> now_;
  Clock::time_point last_update_{};
  bool need_update_ = false;
};

// ---- Heartbeat figures -----------------------------------------------------

struct TaskMetrics {
  std::string TaskID;
  std::uint64_t BytesWritten = 0;
  std::uint32_t OpenFiles = 0;
  std::string ErrorMessage;
};

struct SystemMetric {
  double Total = 0;
  double Process = 0;
  std::int64_t Memory = 0;
};

// Reads the figures from the monitoring registry (the heartbeat's read of
// the error texts empties them).
class MetricsReader {
 public:
  std::vector<TaskMetrics> GetTaskMetrics(const std::vector<std::string>& task_ids);
  SystemMetric GetSysMetric() const;
  // Forgets the counters of tasks outside keep.
  void Retain(const std::set<std::string, std::less<>>& keep);

 private:
  std::map<std::string, std::uint64_t, std::less<>> write_bytes_;
};

// ---- Protocol --------------------------------------------------------------

struct TaskConfig {
  std::string TaskID;
  base::Value Input;   // a map
  base::Value Output;  // a map

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("TaskID", &TaskConfig::TaskID).Config("task_id"),
        base::Field("Input", &TaskConfig::Input).Config("input"),
        base::Field("Output", &TaskConfig::Output).Config("output"),
    };
  }
};

// The snapshot of the task configurations last received, kept in
// "config_snapshot.yml" under the configuration path (0600, no ".old": it
// holds the tasks' passwords). Start-up does not read it back: after a
// restart the manager starts with none.
struct Cache {
  std::vector<TaskConfig> Tasks;

  // Writes the snapshot file whole and swaps it in.
  base::Status Save() const;
  // Reads the snapshot file back into Tasks: a missing file is no failure
  // and leaves them as they are; any other failure is returned.
  base::Status Load();
  bool HasConfig() const { return !Tasks.empty(); }

  static constexpr auto Fields() { return std::tuple{base::Field("Tasks", &Cache::Tasks).Config("tasks")}; }
};

struct HeartbeatReply {
  std::uint64_t ConfigVersion = 0;
  std::string Command;
  std::vector<TaskConfig> TaskConfigs;
  std::vector<SessionToken> SessionTokens;
  std::vector<KafkaCert> KafkaCerts;
};

// Decodes a reply; members matched without regard to case.
base::Result<HeartbeatReply> DecodeHeartbeatReply(std::string_view body);
// An answer as it may be logged: the first kShownReply bytes, with every
// text under a key that a log line masks (keelson::common::IsSecretPath),
// at any depth, replaced by "xxxxx". The text is scanned, not decoded, so a
// malformed answer is masked too; a longer one ends in "... (N bytes in
// all)".
inline constexpr std::size_t kShownReply = 4096;
std::string RedactReply(std::string_view body);
// The snapshot file's text.
std::string SnapshotYAML(const std::vector<TaskConfig>& tasks);

class AgentManager final : public keelson::management::ConfigManager {
 public:
  // Seams for tests; empty members take the real thing.
  struct Options {
    ScriptRunner run_script;
    std::shared_ptr<keelson::common::reload::ReloadableList> tasks;
  };

  AgentManager(Config cfg, keelson::management::AgentInfo info,
               std::shared_ptr<const platform::tls::curltls::ContextFunction> tls, Options opts);
  ~AgentManager() override;

  base::Status CheckRawConfig(const keelson::common::Config&) override { return {}; }
  bool Enabled() const override { return cfg_.Enabled; }
  void Start() override;
  // Aborts an exchange in flight, drops its reply, lets a running script
  // finish and joins the worker.
  void Stop() override;

  // One exchange each, on the caller's thread (the worker's, or a test's).
  base::Status TryRegister(std::stop_token st = {});
  base::Result<HeartbeatReply> SendHeartbeat(std::stop_token st = {});
  // Carries out the reply's command; true for re_register.
  bool HandleHeartbeatResponse(const HeartbeatReply& reply, std::stop_token st = {});

  bool Registered() const { return registered_; }
  std::uint64_t ConfigVersion() const { return config_version_; }
  const std::set<std::string, std::less<>>& TaskIDs() const { return task_ids_; }
  std::string HeartbeatBody();

 private:
  struct Target;
  void Worker(std::stop_token st);
  base::Result<std::string> Exchange(const std::string& path, std::string body, bool registering,
                                     std::stop_token st);
  base::Status StatusRules(int status, std::string_view body);
  base::Status ResetUUID();
  void ReloadConfig(const HeartbeatReply& reply, std::stop_token st);
  void StoreTokens(const HeartbeatReply& reply, std::stop_token st);
  void StoreCerts(const HeartbeatReply& reply);

  Config cfg_;
  keelson::management::AgentInfo info_;
  std::shared_ptr<const platform::tls::curltls::ContextFunction> tls_;
  Options opts_;
  keelson::logp::Logger log_;
  std::shared_ptr<keelson::common::reload::ReloadableList> reload_;
  bool registered_ = false;
  std::size_t answer_bytes_ = 0;  // of the last heartbeat answer read
  std::uint64_t config_version_ = 0;
  Cache cache_;
  std::set<std::string, std::less<>> task_ids_;
  TokenStore tokens_;
  MetricsReader metrics_;
  std::jthread worker_;
};

// The factory filed as "agent_manager".
base::Result<std::shared_ptr<keelson::management::ConfigManager>> NewAgentManager(
    const keelson::common::Config& section, const keelson::management::AgentInfo& info);
// The same with test seams.
base::Result<std::shared_ptr<AgentManager>> NewAgentManagerWith(const keelson::common::Config& section,
                                                                 const keelson::management::AgentInfo& info,
                                                                 AgentManager::Options opts);

// Files NewAgentManager with the configuration-manager hook and installs the
// process's kro-token table.
void Register();

// The process's kro-token table (installed by Register).
const std::shared_ptr<KroTokens>& ProcessKroTokens();

}  // namespace marram::management
