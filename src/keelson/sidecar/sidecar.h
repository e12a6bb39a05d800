#pragma once

// Ends the agent when the workload it runs beside stops: the workload keeps
// rewriting files holding the Unix time in a shared marker directory, and
// once every followed file has stopped advancing the stop function runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "keelson/logp/logp.h"

namespace keelson::sidecar {

inline constexpr std::string_view kMarkerDir = "/plinth_log_container_drifts";

struct Options {
  std::chrono::milliseconds poll_period = std::chrono::seconds(10);
  // How far the lag may grow past its first reading, and how long a file
  // may stay unreadable, before the file counts as stale.
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  // The agent's clock in Unix seconds.
  std::function<std::int64_t()> unix_now;
};

// Reads a timestamp file: a decimal signed 64-bit number, blanks around it
// ignored, at most 64 bytes.
base::Result<std::int64_t> ReadTimestamp(const std::string& path);

// The followed files and their staleness, without threads or clocks of its
// own: the watcher feeds it.
class AliveTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  AliveTracker(Options opts, logp::Logger log);

  // Starts following path unless it is followed already; false then.
  bool Follow(const std::string& path, TimePoint now);
  // Checks every file whose tick is due; gives the paths found stale, which
  // are followed no more.
  std::vector<std::string> Check(TimePoint now);
  // The earliest due tick; none when nothing is followed.
  std::optional<TimePoint> NextCheck() const;
  std::size_t Followed() const { return files_.size(); }

 private:
  struct File {
    TimePoint next_check;
    TimePoint last_good;  // last good read, or the start of following
    std::optional<std::int64_t> baseline;
  };
  Options opts_;
  logp::Logger log_;
  std::map<std::string, File> files_;
};

class Watcher {
 public:
  Watcher(std::string dir, std::function<void()> stop, Options opts);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends and joins the threads. Must not be called from the stop function.
  void Stop();
  // Whether the stop function has run.
  bool Fired() const;

 private:
  void Watch(std::stop_token st);
  void Monitor(std::stop_token st);
  void Follow(const std::string& path);

  const std::string dir_;
  const std::function<void()> stop_;
  const Options opts_;
  const logp::Logger log_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  AliveTracker tracker_;
  std::int64_t pending_ = 0;  // the wait group: followed and not yet stale
  bool waiting_ = false;      // the wait group exists
  bool fired_ = false;
  int wake_fd_ = -1;
  std::jthread monitor_;
  std::jthread watch_;
};

// Starts watching dir in the background. A missing directory logs "%s not
// exist, container alive watcher exit" and gives no watcher and no error;
// another failure to look the path up is "container alive watcher err: %w".
base::Result<std::unique_ptr<Watcher>> ContainerAliveWatch(const std::string& dir, std::function<void()> stop,
                                                           Options opts = {});

}  // namespace keelson::sidecar
