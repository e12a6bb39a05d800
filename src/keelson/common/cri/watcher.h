#pragma once

// The polling container watcher: every fetch period it lists the node's
// containers through the runtime service, examines the new ones (label,
// environment and pod-label conditions, the container's status, its pod's
// facts) and tells its handler which keys appeared (OnAdd) and which
// vanished (OnDelete). A key is the pod uid, "_" and the container's name,
// or the runtime id for a container without both labels. A known key is not
// examined again, unless a running container lists it under a new runtime
// id (a restart within the pod), which is reported as new.
//
// Threads: Start makes the first pass on its caller's thread, then polls on
// "cri-watch"; Stop raises the stop token (aborting a call in flight), joins
// the polling thread, then closes the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "keelson/common/cri/client.h"
#include "keelson/common/cri/pod_informer.h"
#include "keelson/conditions/conditions.h"
#include "keelson/logp/logp.h"

namespace keelson::common::cri {

inline constexpr std::chrono::seconds kNotRunningGrace{120};

struct Resource {
  std::string ID;
  std::string Image;
  std::string ContainerName;
  std::string PodID;
  std::string PodName;
  std::string Namespace;
  std::map<std::string, std::string> Labels;
  std::optional<std::map<std::string, std::string>> EnvMap;
  std::map<std::string, std::string> Mounts;
  std::string LogPath;

  std::string String() const;
};

// The structural hash of a record: equal content, equal hash; maps hashed
// without regard to order.
std::uint64_t HashResource(const Resource& r);

class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const Resource& r) = 0;
  virtual void OnDelete(const std::string& key) = 0;
};

struct ResourceEventHandlerFuncs final : ResourceEventHandler {
  std::function<void(const Resource&)> AddFunc;
  std::function<void(const std::string&)> DeleteFunc;
  void OnAdd(const Resource& r) override {
    if (AddFunc) AddFunc(r);
  }
  void OnDelete(const std::string& key) override {
    if (DeleteFunc) DeleteFunc(key);
  }
};

// Label or environment texts offered to conditions: exact keys only, an
// absent one is "not exist".
class ValueMap final : public conditions::ValuesMap {
 public:
  explicit ValueMap(const std::map<std::string, std::string>& m) : m_(m) {}
  base::Result<base::Value> GetValue(std::string_view key) const override;

 private:
  const std::map<std::string, std::string>& m_;
};

struct WatchOptions {
  std::chrono::milliseconds SyncTimeout{60000};
  std::chrono::milliseconds FetchPeriod{5000};
  conditions::ConditionPtr LabelCondition;
  conditions::ConditionPtr PodLabelCondition;
  conditions::ConditionPtr EnvCondition;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Watcher {
 public:
  // Over a connected client and a synced informer; now is the clock of the
  // 120-s rule (default: the system clock).
  Watcher(WatchOptions opts, std::shared_ptr<Client> client, std::shared_ptr<PodInformer> informer, Clock now = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Before Start.
  void AddEventHandler(std::shared_ptr<ResourceEventHandler> handler);
  // The first pass here; on failure the watcher is stopped.
  base::Status Start();
  void Stop();

  // One pass (Start and the polling thread call it; tests and benchmarks
  // too, never beside a running polling thread).
  base::Status SyncOnce();

 private:
  struct Known {
    std::uint64_t hash;
    std::string runtime_id;
    std::uint64_t seen = 0;  // the last pass that listed the key
  };
  void watch(std::stop_token stop);

  WatchOptions opts_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<PodInformer> informer_;
  Clock now_;
  std::shared_ptr<ResourceEventHandler> handler_;
  std::unordered_map<std::string, Known> resource_ids_;
  std::uint64_t pass_ = 0;
  std::string key_;  // reused for every listed container
  logp::Logger logger_;
  std::stop_source stop_;
  std::mutex life_;
  bool stopped_ = false;
  std::thread thread_;
};

struct WatcherConnection {
  ConnectOptions runtime;
  PodInformerOptions pods;
};

// Connects to the runtime and fills the pod cache (bounded by the pod
// options' sync_timeout).
base::Result<std::shared_ptr<Watcher>> NewWatcher(WatchOptions opts, const WatcherConnection& conn = {});

}  // namespace keelson::common::cri
