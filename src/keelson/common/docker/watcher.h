#pragma once

// The Docker container watcher: a table of the containers of one daemon,
// filled by a listing at Start and kept up to date by the daemon's container
// events (start, update, die). A dead container stays in the table for a
// clean-up time-out after its death or its last look-up. Changes are also
// published on the private bus "docker" as start, stop and delete events,
// each holding the Container under "container".
//
// Threads: Start runs the listing on its caller's thread and starts the
// start-event publisher ("docker-publish"), the event loop ("docker-watch")
// and the clean-up thread ("docker-cleanup"); Stop raises their stop token
// and joins all three. Container and Containers may be called from any
// thread at any time.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/docker/client.h"
#include "keelson/conditions/conditions.h"

namespace keelson::common::docker {

inline constexpr std::size_t kShortIDLen = 12;
inline constexpr std::chrono::seconds kDockerRequestTimeout{10};
inline constexpr std::chrono::hours kDockerWatchRequestTimeout{1};
inline constexpr std::chrono::seconds kDockerEventsWatchPityTimerInterval{10};
inline constexpr std::chrono::seconds kDockerEventsWatchPityTimerTimeout{600};

// PEM files; empty means not used.
struct TLSConfig {
  std::string CA;
  std::string Certificate;
  std::string Key;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("CA", &TLSConfig::CA).Config("certificate_authority"),
        base::Field("Certificate", &TLSConfig::Certificate).Config("certificate"),
        base::Field("Key", &TLSConfig::Key).Config("key"),
    };
  }
};

struct Container {
  std::string ID;
  std::string Name;
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::vector<MountPoint> Mounts;
  std::string LogPath;
  std::string MergedDir;

  // Every field with its name ("%+v").
  std::string String() const;
};

using ContainerPtr = std::shared_ptr<const Container>;

// A Container inside a bus event.
class ContainerObject final : public base::Object {
 public:
  explicit ContainerObject(ContainerPtr c) : c_(std::move(c)) {}
  std::string TypeName() const override { return "*docker.Container"; }
  std::optional<std::string> Text() const override { return c_->String(); }
  const ContainerPtr& Get() const { return c_; }

 private:
  ContainerPtr c_;
};

// The container of a bus event's "container" value; null when it holds none.
ContainerPtr ContainerOf(const base::Value& v);

// Labels or environment variables offered to conditions: exact keys only,
// an absent one is "not exist".
class Fields final : public conditions::ValuesMap {
 public:
  explicit Fields(const std::map<std::string, std::string>& m) : m_(m) {}
  base::Result<base::Value> GetValue(std::string_view key) const override;

 private:
  const std::map<std::string, std::string>& m_;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The container under id (full, or its first 12 characters when short ids
  // are stored); null when unknown. Looking a dead container up keeps it.
  virtual ContainerPtr Container(std::string_view id) = 0;
  // Every container once, under its full id.
  virtual std::map<std::string, ContainerPtr> Containers() = 0;
  virtual std::shared_ptr<bus::Listener> ListenStart() = 0;
  virtual std::shared_ptr<bus::Listener> ListenStop() = 0;
  // Lists the running containers; fails, starting nothing, when that fails.
  virtual base::Status Start() = 0;
  // Stops and joins the watcher's threads; safe to call more than once.
  virtual void Stop() = 0;
};

// What tests change: the clock of time stamps and marks, the tick of the
// silence check, the pause before a new subscription and the period of the
// clean-up pass (default: the clean-up time-out).
struct WatcherOptions {
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds pity_interval = kDockerEventsWatchPityTimerInterval;
  std::chrono::milliseconds resubscribe_delay{1000};
  std::optional<std::chrono::milliseconds> cleanup_period;
};

// tls: null or all empty for a plain connection. The pod-label condition
// is accepted and not used.
base::Result<std::shared_ptr<Watcher>> NewWatcher(std::string_view host, const TLSConfig* tls,
                                                  std::chrono::milliseconds cleanup_timeout, bool short_id,
                                                  std::vector<std::string> label_filter,
                                                  conditions::ConditionPtr label_condition,
                                                  conditions::ConditionPtr pod_label_condition,
                                                  conditions::ConditionPtr env_condition);

base::Result<std::shared_ptr<Watcher>> NewWatcherWithClient(std::shared_ptr<Client> client,
                                                            std::chrono::milliseconds cleanup_timeout,
                                                            bool short_id, std::vector<std::string> label_filter,
                                                            conditions::ConditionPtr label_condition,
                                                            conditions::ConditionPtr env_condition,
                                                            WatcherOptions opts = {});

}  // namespace keelson::common::docker
