#pragma once

// The "redis" input: a poller of Redis slow logs. Each Run starts one
// harvester per configured host that reads the whole slow log once
// ("SLOWLOG GET -1", nothing is reset on the server) and publishes the
// entries newer than the last one published for that host.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "keelson/common/util.h"
#include "keelson/drift/event.h"
#include "keelson/logp/logp.h"
#include "marram/channel/channel.h"
#include "marram/harvester/harvester.h"
#include "marram/input/input.h"

struct redisContext;

namespace marram::input::redis {

struct config {
  std::string Type = "redis";
  std::vector<std::string> Hosts;
  std::chrono::nanoseconds IdleTimeout{0};
  std::string Network = "tcp";
  std::int64_t MaxConn = 10;
  std::string Password;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Type", &config::Type).Config("type"),
        base::Field("Hosts", &config::Hosts).Config("hosts").Validate("required"),
        base::Field("IdleTimeout", &config::IdleTimeout).Config("idle_timeout"),
        base::Field("Network", &config::Network).Config("network"),
        base::Field("MaxConn", &config::MaxConn).Config("maxconn").Validate("min=1"),
        base::Field("Password", &config::Password).Config("password"),
    };
  }
};

// One slow-log entry.
struct log {
  std::int64_t id = 0;
  std::int64_t timestamp = 0;  // Unix seconds
  std::int64_t duration = 0;   // microseconds
  std::string cmd;
  std::string key;
  std::vector<std::string> args;
};

// The event of one entry; words are the logged command and its arguments.
keelson::drift::Event EntryEvent(const log& entry, const std::vector<std::string>& words);

// A connection to one server; AUTH is sent at once when password is set.
class Conn {
 public:
  // Dials network ("tcp": host is "host:port"; "unix": a socket path) with
  // timeout as connect, read and write time-out.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& host,
                                                  const std::string& password, std::chrono::nanoseconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Ends a blocked read from another thread.
  void Interrupt();
  redisContext* Context() const { return ctx_; }

 private:
  explicit Conn(redisContext* ctx) : ctx_(ctx) {}
  redisContext* ctx_;
  std::mutex mu_;
  bool interrupted_ = false;
};

// What the input keeps per host across polls: the highest entry id
// published, and a lock so that two polls of one host never overlap.
struct HostMark {
  std::mutex running;
  std::mutex mu;
  std::optional<std::int64_t> last;
};

class Harvester final : public harvester::Harvester {
 public:
  static base::Result<std::shared_ptr<Harvester>> NewHarvester(const config& cfg, std::string host,
                                                               harvester::Forwarder forwarder,
                                                               std::shared_ptr<HostMark> mark);
  keelson::common::UUID ID() const override { return id_; }
  base::Status Run() override;
  void Stop() override;

 private:
  Harvester() = default;

  keelson::common::UUID id_;
  config cfg_;
  std::string host_;
  harvester::Forwarder forwarder_;
  std::shared_ptr<HostMark> mark_;
  std::mutex mu_;
  bool done_ = false;
  Conn* conn_ = nullptr;
};

class Input final : public input::Input {
 public:
  static base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg,
                                                              channel::Connector connector, const Context& ctx);
  ~Input() override;
  // One poll: a harvester per host.
  void Run() override;
  // Stops the harvesters, waits for them, closes the outlet.
  void Stop() override;
  void Wait() override {}

 private:
  Input() = default;

  std::shared_ptr<channel::Outleter> outlet_;
  config config_;
  std::unique_ptr<harvester::Registry> registry_ = std::make_unique<harvester::Registry>();
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<HostMark>> marks_;
  std::once_flag stop_;
};

// Registers "redis" in the input registry.
base::Status RegisterInput();

}  // namespace marram::input::redis
