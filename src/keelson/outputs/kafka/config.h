#pragma once

// The "kafka" output's settings, their checks, and their translation into
// the client library's producer settings.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "agentkit/transport/tlscommon/tlscommon.h"
#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "keelson/common/fmtstr/fmtstr.h"
#include "keelson/common/kafka/kafka.h"
#include "keelson/outputs/codec/codec.h"
#include "keelson/outputs/kafka/partition.h"

namespace keelson::outputs::kafka {

using Duration = std::chrono::nanoseconds;

// A sub-section kept as it is, read by its own code later.
struct rawSection {
  common::Config cfg;
  base::Status Unpack(const vine::ConfigPtr& tree) {
    cfg = tree;
    return {};
  }
};

// The `compression` name. An unquoted off or no is YAML's false, which
// means no compression: it is read as "none".
struct compressionName {
  std::string value;
  base::Status Unpack(const base::Value& v);
};

struct metaRetryConfig {
  int Max = 3;
  Duration Backoff = std::chrono::milliseconds(250);
  static constexpr auto Fields() {
    return std::tuple{base::Field("Max", &metaRetryConfig::Max).Config("max").Validate("min=0"),
                      base::Field("Backoff", &metaRetryConfig::Backoff).Config("backoff").Validate("min=0")};
  }
};

struct metaConfig {
  metaRetryConfig Retry;
  Duration RefreshFreq = std::chrono::minutes(10);
  bool Full = false;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Retry", &metaConfig::Retry).Config("retry"),
                      base::Field("RefreshFreq", &metaConfig::RefreshFreq).Config("refresh_frequency").Validate("min=0"),
                      base::Field("Full", &metaConfig::Full).Config("full")};
  }
};

struct backoffConfig {
  Duration Init = std::chrono::seconds(1);
  Duration Max = std::chrono::seconds(60);
  static constexpr auto Fields() {
    return std::tuple{base::Field("Init", &backoffConfig::Init).Config("init"),
                      base::Field("Max", &backoffConfig::Max).Config("max")};
  }
};

struct header {
  std::string Key;
  std::string Value;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Key", &header::Key).Config("key"), base::Field("Value", &header::Value).Config("value")};
  }
};

struct kafkaConfig {
  std::vector<std::string> Hosts;
  rawSection TLS;
  Duration Timeout = std::chrono::seconds(30);
  metaConfig Metadata;
  common::fmtstr::EventFormatString Key;
  rawSection Partition;
  Duration KeepAlive{0};
  std::optional<std::int64_t> MaxMessageBytes;
  std::optional<std::int64_t> RequiredACKs;
  Duration BrokerTimeout = std::chrono::seconds(10);
  compressionName Compression{"gzip"};
  int CompressionLevel = 4;
  common::kafka::Version Version{"1.0.0"};
  int BulkMaxSize = 2048;
  Duration BulkFlushFrequency{0};
  int MaxRetries = -1;
  std::string ClientID = "skerry";
  int ChanBufferSize = 256;
  std::string Username;
  std::string Password;
  codec::Config Codec;
  std::string MessageKey;
  int RateLimit = 1024;
  std::vector<header> Headers;
  backoffConfig Backoff;
  common::kafka::SaslConfig Sasl;
  int KafkaType = 0;

  base::Status Validate() const;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Hosts", &kafkaConfig::Hosts).Config("hosts"),
        base::Field("TLS", &kafkaConfig::TLS).Config("ssl"),
        base::Field("Timeout", &kafkaConfig::Timeout).Config("timeout").Validate("min=1"),
        base::Field("Metadata", &kafkaConfig::Metadata).Config("metadata"),
        base::Field("Key", &kafkaConfig::Key).Config("key"),
        base::Field("Partition", &kafkaConfig::Partition).Config("partition"),
        base::Field("KeepAlive", &kafkaConfig::KeepAlive).Config("keep_alive").Validate("min=0"),
        base::Field("MaxMessageBytes", &kafkaConfig::MaxMessageBytes).Config("max_message_bytes").Validate("min=1"),
        base::Field("RequiredACKs", &kafkaConfig::RequiredACKs).Config("required_acks").Validate("min=-1"),
        base::Field("BrokerTimeout", &kafkaConfig::BrokerTimeout).Config("broker_timeout").Validate("min=1"),
        base::Field("Compression", &kafkaConfig::Compression).Config("compression"),
        base::Field("CompressionLevel", &kafkaConfig::CompressionLevel).Config("compression_level"),
        base::Field("Version", &kafkaConfig::Version).Config("version"),
        base::Field("BulkMaxSize", &kafkaConfig::BulkMaxSize).Config("bulk_max_size"),
        base::Field("BulkFlushFrequency", &kafkaConfig::BulkFlushFrequency).Config("bulk_flush_frequency"),
        base::Field("MaxRetries", &kafkaConfig::MaxRetries).Config("max_retries").Validate("min=-1,nonzero"),
        base::Field("ClientID", &kafkaConfig::ClientID).Config("client_id"),
        base::Field("ChanBufferSize", &kafkaConfig::ChanBufferSize).Config("channel_buffer_size").Validate("min=1"),
        base::Field("Username", &kafkaConfig::Username).Config("username"),
        base::Field("Password", &kafkaConfig::Password).Config("password"),
        base::Field("Codec", &kafkaConfig::Codec).Config("codec"),
        base::Field("MessageKey", &kafkaConfig::MessageKey).Config("message_key"),
        base::Field("RateLimit", &kafkaConfig::RateLimit).Config("rate_limit"),
        base::Field("Headers", &kafkaConfig::Headers).Config("headers"),
        base::Field("Backoff", &kafkaConfig::Backoff).Config("backoff"),
        base::Field("Sasl", &kafkaConfig::Sasl).Config("sasl"),
        base::Field("KafkaType", &kafkaConfig::KafkaType).Config("kafkaType"),
    };
  }
};

// The defaults, filled from the section; "none" compression lifts the rate
// limit to 10240 KiB/s.
base::Result<kafkaConfig> readConfig(const common::Config& section);

// The wait before the producer's retry r: init·2^r (max from
// ceil(log2(max/init)) retries on), halved plus up to as much again at
// random. No wait for init ≤ 0.
using backoffFunc = std::function<Duration(int retries, int maxRetries)>;
backoffFunc makeBackoffFunc(Duration init, Duration max, std::function<std::uint64_t()> rand = {});

struct confDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using confPtr = std::unique_ptr<rd_kafka_conf_t, confDeleter>;

// What the client needs to make producers: the library settings (without
// the callbacks, which belong to each producer), the protocol version, the
// partitioning strategy and the TLS settings for the verify callback.
struct producerConfig {
  confPtr conf;
  common::kafka::KafkaVersion version;
  PartitionStrategy partition;
  std::shared_ptr<const agentkit::transport::tlscommon::TLSConfig> tls;
  backoffFunc backoff;
  int bulkMaxSize = 0;
  Duration timeout{0};    // dial time-out of the self-test
  Duration keepAlive{0};  // TCP keep-alive period; 0 leaves it off

  // The setting as the library reads it back ("" when unknown).
  std::string Get(const char* name) const;
};

// Every library setting is checked as it is set; the first refusal is
// "Invalid kafka configuration: ..." (logged at error level).
base::Result<producerConfig> newProducerConfig(const kafkaConfig& cfg);

}  // namespace keelson::outputs::kafka
