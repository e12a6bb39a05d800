#pragma once

// The monitoring reporter to a search server: every metrics.period a
// snapshot of the "stats" namespace and every state.period one of "state",
// each as one monitoring document, through a publishing pipeline of its own
// (an in-memory queue of 20 events, its own sorvex clients behind fail-over
// and back-off). Filed as "sorvex" in the reporter factory table by
// Register(); nothing in start-up looks it up.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/drift/info.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/report/report.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/sorvex/client.h"
#include "keelson/publisher/pipeline/pipeline.h"

namespace keelson::monitoring::report::sorvex {

struct backoffConfig {
  std::chrono::nanoseconds Init = std::chrono::seconds(1);
  std::chrono::nanoseconds Max = std::chrono::seconds(60);
  static constexpr auto Fields() {
    return std::tuple{base::Field("Init", &backoffConfig::Init).Config("init"),
                      base::Field("Max", &backoffConfig::Max).Config("max")};
  }
};

struct periodConfig {
  std::chrono::nanoseconds Period{0};
  static constexpr auto Fields() { return std::tuple{base::Field("Period", &periodConfig::Period).Config("period")}; }
};

struct config {
  std::vector<std::string> Hosts;
  std::string Protocol = "http";
  std::map<std::string, std::string> Params;
  std::map<std::string, std::string> Headers;
  std::string Username = "drifts_system";
  std::string Password;
  std::string ProxyURL;
  int CompressionLevel = 0;
  std::optional<common::transport::tlscommon::Config> TLS;
  int MaxRetries = 3;  // accepted; a batch is never retried
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  periodConfig Metrics{std::chrono::seconds(10)};
  periodConfig State{std::chrono::seconds(60)};
  int BulkMaxSize = 50;
  int BufferSize = 50;  // accepted; the queue holds 20 events
  std::vector<std::string> Tags;
  backoffConfig Backoff;
  int Format = 1;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Hosts", &config::Hosts).Config("hosts"),
        base::Field("Protocol", &config::Protocol).Config("protocol"),
        base::Field("Params", &config::Params).Config("parameters"),
        base::Field("Headers", &config::Headers).Config("headers"),
        base::Field("Username", &config::Username).Config("username"),
        base::Field("Password", &config::Password).Config("password"),
        base::Field("ProxyURL", &config::ProxyURL).Config("proxy_url"),
        base::Field("CompressionLevel", &config::CompressionLevel).Config("compression_level").Validate("min=0,max=9"),
        base::Field("TLS", &config::TLS).Config("ssl"),
        base::Field("MaxRetries", &config::MaxRetries).Config("max_retries"),
        base::Field("Timeout", &config::Timeout).Config("timeout"),
        base::Field("Metrics", &config::Metrics).Config("metrics"),
        base::Field("State", &config::State).Config("state"),
        base::Field("BulkMaxSize", &config::BulkMaxSize).Config("bulk_max_size").Validate("min=0"),
        base::Field("BufferSize", &config::BufferSize).Config("buffer_size"),
        base::Field("Tags", &config::Tags).Config("tags"),
        base::Field("Backoff", &config::Backoff).Config("backoff"),
        base::Field("Format", &config::Format).Config("_format"),
    };
  }
};

// The defaults, then the settings' user name and format, then the section.
base::Result<config> readConfig(const Settings& settings, const common::Config& section);
// The pipeline's batch size: bulk_max_size - 1, at least 1.
inline int batchSize(const config& cfg) { return std::max(cfg.BulkMaxSize - 1, 1); }

// What tests replace: the clock, the waits (false when stopped first) and
// the random choice of a client to test.
struct Hooks {
  std::function<base::Timestamp()> now;
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> wait;
  std::function<std::size_t(std::size_t n)> pick;
};
Hooks DefaultHooks();

// ".monitoring-drifts-7-YYYY.MM.DD" of the local date at t.
std::string getMonitoringIndexName(const base::Timestamp& t);

class publishClient final : public outputs::NetworkClient {
 public:
  publishClient(std::shared_ptr<outputs::sorvex::Client> svx, outputs::sorvex::Params params, report::Format format,
                std::function<base::Timestamp()> now)
      : svx_(std::move(svx)), params_(std::move(params)), format_(format), now_(std::move(now)) {}

  // Connects and asks the server whether monitoring is on.
  base::Status Connect() override;
  base::Status Publish(publisher::Batch& batch) override;
  base::Status Close() override;
  std::string String() const override { return "publish(" + svx_->String() + ")"; }

  const outputs::sorvex::Client& svx() const { return *svx_; }

 private:
  base::Status publishQSuiteBulk(const outputs::sorvex::Params& params, const publisher::Event& event,
                                 const std::string& type);
  base::Status publishBulk(const publisher::Event& event, const std::string& type);

  std::shared_ptr<outputs::sorvex::Client> svx_;
  outputs::sorvex::Params params_;
  report::Format format_;
  std::function<base::Timestamp()> now_;
};

base::Result<std::shared_ptr<publishClient>> makeClient(const std::string& host, const outputs::sorvex::Params& params,
                                                        const std::string& proxy,
                                                        std::shared_ptr<const common::transport::tlscommon::TLSConfig> tls,
                                                        const config& cfg, std::function<base::Timestamp()> now);

// "qsuite monitoring not available".
const base::Error& errNoMonitoring();

class reporter final : public Reporter {
 public:
  ~reporter() override;
  // Ends the loops, joins every thread the reporter started, then closes
  // the pipeline's client and the pipeline.
  void Stop() override;

  // The clients the init loop tests, one per host entry, apart from the
  // pipeline's own.
  const std::vector<std::shared_ptr<publishClient>>& clients() const { return out_; }

 private:
  friend base::Result<std::unique_ptr<Reporter>> makeReporterWith(const drift::Info&, const Settings&,
                                                                  const common::Config&, Hooks);
  reporter() = default;
  void initLoop(config cfg);
  void snapshotLoop(const std::string& ns, const std::string& prefix, std::chrono::nanoseconds period);

  logp::Logger logger_;
  Hooks hooks_;
  std::chrono::nanoseconds checkRetry_ = std::chrono::seconds(30);
  common::MapStr driftMeta_;
  std::vector<std::string> tags_;
  std::shared_ptr<publisher::pipeline::Pipeline> pipeline_;
  std::unique_ptr<factory::Client> client_;
  std::vector<std::shared_ptr<publishClient>> out_;

  std::stop_source done_;
  std::once_flag stopOnce_;
  std::thread init_;
  std::mutex loopsMu_;  // the init thread adds the snapshot threads
  std::vector<std::thread> loops_;
};

base::Result<std::unique_ptr<Reporter>> makeReporterWith(const drift::Info& info, const Settings& settings,
                                                         const common::Config& section, Hooks hooks);
base::Result<std::unique_ptr<Reporter>> makeReporter(const drift::Info& info, const Settings& settings,
                                                     const common::Config& section);

// Files makeReporter as "sorvex"; once per process.
void Register();

}  // namespace keelson::monitoring::report::sorvex
