#pragma once

// The "trevisa" output: a task's events to trevisa log servers over the
// lumberjack v2 protocol. Per host a transport client carries either the
// synchronous protocol client (pipelining 0), which waits for every
// window's ACKs, or the pipelined one, which writes on while its ACK thread
// collects them; the optional slow-start window keeps early windows small
// and grows them by half while they succeed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/drift/info.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"
#include "keelson/outputs/transport/transport.h"
#include "keelson/testing/driver.h"
#include "windlass/client/v2/client.h"

namespace keelson::outputs::trevisa {

namespace lj = windlass::client::v2;

inline constexpr int defaultPort = 5044;
inline constexpr int minWindowSize = 1;
inline constexpr int defaultStartMaxWindowSize = 10;

struct backoffConfig {
  std::chrono::nanoseconds Init = std::chrono::seconds(1);
  std::chrono::nanoseconds Max = std::chrono::seconds(60);
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Init", &backoffConfig::Init).Config("init"),
        base::Field("Max", &backoffConfig::Max).Config("max"),
    };
  }
};

struct Config {
  std::string Index;
  bool LoadBalance = false;
  int BulkMaxSize = 2048;
  bool SlowStart = false;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds TTL{0};
  int Pipelining = 2;
  int CompressionLevel = 3;
  int MaxRetries = 3;
  std::optional<common::transport::tlscommon::Config> TLS;
  transport::ProxyConfig Proxy;
  backoffConfig Backoff;
  bool EscapeHTML = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Index", &Config::Index).Config("index"),
        base::Field("LoadBalance", &Config::LoadBalance).Config("loadbalance"),
        base::Field("BulkMaxSize", &Config::BulkMaxSize).Config("bulk_max_size"),
        base::Field("SlowStart", &Config::SlowStart).Config("slow_start"),
        base::Field("Timeout", &Config::Timeout).Config("timeout"),
        base::Field("TTL", &Config::TTL).Config("ttl").Validate("min=0"),
        base::Field("Pipelining", &Config::Pipelining).Config("pipelining").Validate("min=0"),
        base::Field("CompressionLevel", &Config::CompressionLevel).Config("compression_level").Validate("min=0,max=9"),
        base::Field("MaxRetries", &Config::MaxRetries).Config("max_retries").Validate("min=-1"),
        base::Field("TLS", &Config::TLS).Config("ssl"),
        base::Field("Proxy", &Config::Proxy).Config(",inline"),
        base::Field("Backoff", &Config::Backoff).Config("backoff"),
        base::Field("EscapeHTML", &Config::EscapeHTML).Config("escape_html"),
    };
  }
};

inline Config defaultConfig() { return Config{}; }

// The section over the defaults; an empty index becomes the agent's
// index prefix.
base::Result<Config> readConfig(const common::Config& section, const drift::Info& info);

// The slow-start window: its size is read by the publishing thread and
// changed by whoever sees the window's outcome.
class window {
 public:
  void init(int start, int ceiling);
  int get() const { return windowSize_.load(std::memory_order_acquire); }
  void reset() { windowSize_.store(defaultStartMaxWindowSize, std::memory_order_release); }
  // After a window was acknowledged while batchSize events were waiting.
  void tryGrowWindow(int batchSize);
  // After a failure: halved, at least minWindowSize.
  void shrinkWindow();
  int maxOk() const { return maxOkWindowSize_; }

 private:
  std::atomic<std::int32_t> windowSize_{defaultStartMaxWindowSize};
  int maxOkWindowSize_ = 0;
  int maxWindowSize_ = 0;
};

// One json codec per client, shared by every protocol client it builds.
lj::jsonEncoder makeTrevisaEventEncoder(const drift::Info& info, bool escapeHTML, std::string index);

// The transport client as a connection of the protocol clients; closing
// it closes the transport's open connection, which can be dialled again.
platform::net::ConnPtr connOf(std::shared_ptr<transport::Client> c);

// What the synchronous client reads the ttl period from (tests step it).
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class syncClient final : public NetworkClient, public testing::Testable {
 public:
  static base::Result<std::shared_ptr<syncClient>> New(std::shared_ptr<transport::Client> conn,
                                                       std::shared_ptr<Observer> observer, const Config& cfg,
                                                       const drift::Info& info, Clock clock = {});
  base::Status Connect() override;
  base::Status Close() override;
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return conn_->String(); }
  void Test(testing::Driver& d) override { conn_->Test(d); }
  const window* win() const { return win_ ? &*win_ : nullptr; }

 private:
  syncClient() = default;
  bool ttlPassed();

  std::shared_ptr<transport::Client> conn_;
  std::shared_ptr<Observer> observer_;
  std::unique_ptr<lj::SyncClient> client_;
  std::optional<window> win_;
  std::chrono::nanoseconds ttl_{0};
  Clock clock_;
  std::chrono::steady_clock::time_point periodStart_{};
};

using clientFactory = std::function<base::Result<std::unique_ptr<lj::AsyncClient>>(platform::net::ConnPtr)>;
clientFactory makeClientFactory(std::size_t queueSize, std::chrono::nanoseconds timeout, lj::jsonEncoder encoder,
                                int compressionLevel);

class asyncClient final : public NetworkClient, public testing::Testable {
 public:
  static base::Result<std::shared_ptr<asyncClient>> New(std::shared_ptr<transport::Client> conn,
                                                        std::shared_ptr<Observer> observer, const Config& cfg,
                                                        const drift::Info& info);
  ~asyncClient() override;
  base::Status Connect() override;
  base::Status Close() override;
  // Returns once the batch's windows are written; the batch is finished by
  // the ACK thread when its last window has been answered.
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return "async(" + conn_->String() + ")"; }
  void Test(testing::Driver& d) override { conn_->Test(d); }
  const window* win() const { return win_.get(); }

 private:
  asyncClient() = default;
  std::shared_ptr<lj::AsyncClient> current();

  std::shared_ptr<transport::Client> conn_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<window> win_;
  clientFactory connect_;
  // The protocol client, swapped by Connect and Close while the worker may
  // be publishing through its own reference.
  std::mutex mu_;
  std::shared_ptr<lj::AsyncClient> client_;
};

// The factory registered as "trevisa".
base::Result<Group> makeTrevisa(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                                const std::shared_ptr<Observer>& observer, const common::Config& section,
                                const std::string& taskID);

// True once "trevisa" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::trevisa
