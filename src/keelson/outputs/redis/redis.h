#pragma once

// The "redis" output: each event, encoded by the output's codec, appended
// to a list (RPUSH) or published on a channel (PUBLISH) under a key chosen
// per event. With a constant key and a server of 2.4 or newer a batch is
// one RPUSH of all its values; otherwise the batch's commands are
// pipelined: written with one flush, their replies read in order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/drift/info.h"
#include "keelson/outputs/codec/codec.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outil/selector.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/redis/conn.h"
#include "keelson/outputs/registry.h"
#include "keelson/outputs/transport/transport.h"
#include "keelson/testing/driver.h"

namespace keelson::outputs::redis {

inline constexpr int defaultPort = 6379;
inline constexpr std::chrono::seconds defaultWaitRetry{1};
inline constexpr std::chrono::seconds defaultMaxWaitRetry{60};

enum redisDataType : std::uint16_t { redisListType = 0, redisChannelType = 1 };
enum failReason : std::uint8_t { failNone = 0, failRedis = 1, failOther = 2 };

struct backoff {
  std::chrono::nanoseconds Init = defaultWaitRetry;
  std::chrono::nanoseconds Max = defaultMaxWaitRetry;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Init", &backoff::Init).Config("init"),
        base::Field("Max", &backoff::Max).Config("max"),
    };
  }
};

struct redisConfig {
  std::string Password;
  int Db = 0;
  std::string Index;
  std::string DataType = "list";
  codec::Config Codec;
  bool LoadBalance = true;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  int BulkMaxSize = 2048;
  int MaxRetries = 3;
  std::optional<common::transport::tlscommon::Config> TLS;
  transport::ProxyConfig Proxy;
  backoff Backoff;

  // "redis data type %v not supported" for another than "", "list" and
  // "channel".
  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Password", &redisConfig::Password).Config("password"),
        base::Field("Db", &redisConfig::Db).Config("db"),
        base::Field("Index", &redisConfig::Index).Config("index"),
        base::Field("DataType", &redisConfig::DataType).Config("datatype"),
        base::Field("Codec", &redisConfig::Codec).Config("codec"),
        base::Field("LoadBalance", &redisConfig::LoadBalance).Config("loadbalance"),
        base::Field("Timeout", &redisConfig::Timeout).Config("timeout"),
        base::Field("BulkMaxSize", &redisConfig::BulkMaxSize).Config("bulk_max_size"),
        base::Field("MaxRetries", &redisConfig::MaxRetries).Config("max_retries"),
        base::Field("TLS", &redisConfig::TLS).Config("ssl"),
        base::Field("Proxy", &redisConfig::Proxy).Config(",inline"),
        base::Field("Backoff", &redisConfig::Backoff).Config("backoff"),
    };
  }
};

inline redisConfig defaultConfig() { return redisConfig{}; }

// The events to hand back (none: the batch went through), and the error.
struct publishResult {
  std::optional<std::vector<publisher::Event>> failed;
  std::optional<base::Error> err;
};

class client;
using publishFn = std::function<publishResult(client& c, const outil::Selector& key,
                                              std::span<publisher::Event> events)>;

class client final : public NetworkClient, public testing::Testable {
 public:
  client(std::shared_ptr<transport::Client> conn, std::shared_ptr<Observer> observer, std::string index,
         redisDataType dataType, int db, outil::Selector key, std::string password,
         std::shared_ptr<codec::Codec> codec, std::chrono::nanoseconds timeout);

  base::Status Connect() override;
  base::Status Close() override;
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return "redis(" + conn_->String() + ")"; }
  void Test(testing::Driver& d) override { conn_->Test(d); }

  // What Connect chose for the connection: "bulk" or "pipeline" (tests).
  const std::string& mode() const { return mode_; }

 private:
  friend publishFn publishEventsBulk(client&, std::string command);
  friend publishFn publishEventsPipeline(client&, std::string command);
  friend base::Result<publishFn> makePublishRPUSH(client&);
  friend base::Result<publishFn> makePublish(client&);

  // Encodes events into the client's buffer; kept_ lists the positions of
  // the events that could be encoded, values_ their bytes.
  void serializeEvents(std::span<publisher::Event> events);

  std::shared_ptr<transport::Client> conn_;
  std::shared_ptr<Observer> observer_;
  std::string index_;
  redisDataType dataType_;
  int db_;
  outil::Selector key_;
  std::string password_;
  std::shared_ptr<codec::Codec> codec_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<Conn> rc_;
  publishFn publish_;
  std::string mode_;

  std::string arena_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<std::size_t> kept_;
  std::vector<std::string_view> args_;
};

base::Status initRedisConn(Conn& c, const std::string& password, int db);
base::Result<publishFn> makePublish(client& c);
base::Result<publishFn> makePublishRPUSH(client& c);
publishFn publishEventsBulk(client& c, std::string command);
publishFn publishEventsPipeline(client& c, std::string command);

class backoffClient final : public NetworkClient, public testing::Testable {
 public:
  backoffClient(std::shared_ptr<client> c, std::chrono::nanoseconds init, std::chrono::nanoseconds max,
                common::backoff::Sleeper sleeper = common::backoff::SleepFor);
  base::Status Connect() override;
  base::Status Close() override;
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return client_->String(); }
  void Test(testing::Driver& d) override { client_->Test(d); }

  failReason reason() const { return reason_; }
  const std::shared_ptr<client>& inner() const { return client_; }

 private:
  void updateFailReason(const base::Error& err);

  std::shared_ptr<client> client_;
  failReason reason_ = failNone;
  std::stop_source done_;
  common::backoff::EqualJitterBackoff backoff_;
};

// The factory registered as "redis"; sleeper stands in for the back-off's
// clock in tests.
base::Result<Group> makeRedisWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                  const common::Config& section,
                                  common::backoff::Sleeper sleeper = common::backoff::SleepFor);
base::Result<Group> makeRedis(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                              const std::shared_ptr<Observer>& observer, const common::Config& section,
                              const std::string& taskID);

// True once "redis" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::redis
