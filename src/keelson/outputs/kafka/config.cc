/*
 * Turns the "kafka" output section into checked settings, then into librdkafka producer settings.
 * Data runs from readConfig, which unpacks the section over the defaults, to newProducerConfig,
 * which fills a library configuration object and keeps beside it what the library has no setting
 * for. Validate holds the rules that span several fields, and both it and newProducerConfig look
 * compression names up in one shared table. The library checks each value as it is set, but the
 * first refusal is only reported at the end of newProducerConfig.
 */
#include "keelson/outputs/kafka/config.h"

#include <cmath>
#include <map>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "platform/tls/tls.h"

namespace keelson::outputs::kafka {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged. The compression table
// has lower-case keys, so a name must go through here before a lookup.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The library's name of each accepted compression name.
const std::map<std::string, std::string, std::less<>>& compressionModes() {
  // Built once, on the first call, and only read afterwards, so callers may hold iterators into
  // it.
  static const std::map<std::string, std::string, std::less<>> m{
      {"none", "none"}, {"no", "none"}, {"off", "none"}, {"gzip", "gzip"}, {"snappy", "snappy"}, {"lz4", "lz4"}};
  return m;
}

// Cuts off toward zero: 1500 µs gives 1 and 999 µs gives 0. That is why several callers below put
// a lower bound on the result.
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string joinPEM(const std::string& a) { return a; }

}  // namespace

// Accepts any scalar and leaves the check of the name to Validate. True is kept as "true" and a
// number as its digits; neither is in the table, so the later error can quote what was written.
base::Status compressionName::Unpack(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kBool:
      value = v.AsBool() ? "true" : "none";
      return {};
    case base::Kind::kString:
      value = v.AsString();
      return {};
    case base::Kind::kInt:
    case base::Kind::kUint:
    case base::Kind::kFloat:
      value = base::ToText(v);
      return {};
    default:
      return base::Unexpected(base::Error("compression must be a name"));
  }
}

// Stops at the first broken rule, so the order decides which error a section with several mistakes
// gets.
base::Status kafkaConfig::Validate() const {
  if (Hosts.empty()) return base::Unexpected(base::Error("no hosts configured"));
  if (!compressionModes().contains(lower(Compression.value))) {
    return base::Unexpected(base::Error(base::Sprintf("compression mode '%v' unknown", Compression.value)));
  }
  if (auto st = Version.Validate(); !st) return st;
  // A password without a user name passes, because the user name alone switches SASL on.
  if (!Username.empty() && Password.empty()) {
    return base::Unexpected(base::Error("password must be set when username is configured"));
  }
  // -1000 stands for "no level chosen" and is exempt; newProducerConfig turns it into -1. The name
  // is compared as written, so "GZIP" with level 12 gets past this point and is refused there.
  if (Compression.value == "gzip" && CompressionLevel != -1000 && (CompressionLevel < 0 || CompressionLevel > 9)) {
    return base::Unexpected(base::Error("compression_level must be between 0 and 9"));
  }
  return {};
}

base::Result<kafkaConfig> readConfig(const common::Config& section) {
  kafkaConfig c;
  if (auto st = section.Unpack(&c); !st) return base::Unexpected(st.error());
  // Runs after unpacking, so it replaces even a configured limit: rate_limit 5 with "none" becomes
  // 10240. Only the exact text counts; "NONE" or a quoted "off" keeps the 5.
  if (c.Compression.value == "none") c.RateLimit = 10240;
  return c;
}

backoffFunc makeBackoffFunc(Duration init, Duration max, std::function<std::uint64_t()> rand) {
  int maxBackoffRetries = 0;
  if (init.count() > 0 && max > init) {
    // The number of retries that still double. For 1s and 60s, log2(60) is about 5.9, so it is 6:
    // retries 0 to 5 wait on 1s to 32s, later ones on 60s.
    maxBackoffRetries = static_cast<int>(
        std::ceil(std::log2(static_cast<double>(max.count()) / static_cast<double>(init.count()))));
  }
  if (!rand) {
    // Held by shared pointers because std::function needs a copyable callable and a mutex is not
    // one. All copies of the returned function draw from this one generator, hence the lock. A
    // rand passed in by the caller gets no lock here.
    auto gen = std::make_shared<std::mt19937_64>(newTopicRand());
    auto mu = std::make_shared<std::mutex>();
    rand = [gen, mu] {
      std::lock_guard lock(*mu);
      return (*gen)();
    };
  }
  return [=](int retries, int) -> Duration {
    if (init.count() <= 0) return Duration{0};
    Duration d = max;
    // The bound also protects the shift: below maxBackoffRetries the product stays under max, so
    // it can't overflow. A negative retry number falls back to max.
    if (retries >= 0 && retries < maxBackoffRetries) d = init * (std::int64_t{1} << retries);
    if (d.count() <= 0) return Duration{0};
    // For d = 5s, half is 2.5s and the draw adds 0 to 2.5s, both ends included. Taking d - half
    // rather than half again keeps the odd nanosecond: d = 5 gives 2 plus 0 to 3. The +1 also
    // keeps the modulus above zero.
    const std::int64_t half = d.count() / 2;
    const std::uint64_t span = static_cast<std::uint64_t>(d.count() - half) + 1;
    return Duration{half + static_cast<std::int64_t>(rand() % span)};
  };
}

std::string producerConfig::Get(const char* name) const {
  char buf[8192];
  size_t n = sizeof(buf);
  // An unknown name and a setting that is really empty both come back as "".
  if (rd_kafka_conf_get(conf.get(), name, buf, &n) != RD_KAFKA_CONF_OK) return "";
  return std::string(buf);
}

base::Result<producerConfig> newProducerConfig(const kafkaConfig& cfg) {
  producerConfig out;
  // Used for values refused as library settings: logs the cause and wraps it. Errors from the
  // partition, TLS and version steps are returned directly, without this log line.
  auto fail = [](const base::Error& e) {
    logp::L().Errorf("Invalid kafka configuration: %+v", e);
    return base::Unexpected(base::Error("Invalid kafka configuration", e));
  };

  auto strategy = initPartitionStrategy(cfg.Partition.cfg);
  if (!strategy) return base::Unexpected(strategy.error());
  out.partition = std::move(*strategy);

  // Owned by out from here on, so every early return below also frees it.
  out.conf.reset(rd_kafka_conf_new());
  std::string bad;
  // After one refusal the remaining calls do nothing, which keeps the first message. An early
  // return further down still wins over a refusal recorded here, since bad is only looked at last.
  auto set = [&](const char* name, const std::string& value) {
    if (!bad.empty()) return;
    char errstr[512];
    if (rd_kafka_conf_set(out.conf.get(), name, value.c_str(), errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
      bad = errstr;
    }
  };
  auto num = [](std::int64_t v) { return std::to_string(v); };

  set("socket.timeout.ms", num(std::max<std::int64_t>(10, millis(cfg.Timeout))));
  set("socket.connection.setup.timeout.ms", num(std::max<std::int64_t>(1000, millis(cfg.Timeout))));
  set("socket.keepalive.enable", cfg.KeepAlive.count() > 0 ? "true" : "false");
  set("request.timeout.ms", num(std::max<std::int64_t>(1, millis(cfg.BrokerTimeout))));

  const std::string comp = lower(cfg.Compression.value);
  // Looked up again so that a configuration that never went through Validate is still refused.
  const auto mode = compressionModes().find(comp);
  if (mode == compressionModes().end()) {
    return base::Unexpected(base::Error(base::Sprintf("Unknown compression mode: '%v'", cfg.Compression.value)));
  }
  set("compression.codec", mode->second);
  if (mode->second == "gzip") {
    // -1 asks the library for the codec's own default level.
    const int level = cfg.CompressionLevel == -1000 ? -1 : cfg.CompressionLevel;
    // The library takes up to 12 for every codec; gzip stops at 9.
    if (level < -1 || level > 9) {
      return fail(base::Error(base::Sprintf("compression_level %d out of range for gzip", cfg.CompressionLevel)));
    }
    set("compression.level", num(level));
  } else if (mode->second == "lz4") {
    set("compression.level", num(cfg.CompressionLevel == -1000 ? -1 : cfg.CompressionLevel));
  }

  // TLS: the pool, the chain and the key as PEM; pins and the mode's checks
  // run in the certificate-verify callback the client installs.
  agentkit::transport::tlscommon::Config tlsCfg;
  bool tlsOn = false;
  if (cfg.TLS.cfg) {
    if (auto st = cfg.TLS.cfg.Unpack(&tlsCfg); !st) return base::Unexpected(st.error());
    auto loaded = agentkit::transport::tlscommon::LoadTLSConfig(&tlsCfg);
    if (!loaded) return base::Unexpected(loaded.error());
    out.tls = *loaded;
    // A null result from the loader leaves TLS off even though the section is present.
    tlsOn = out.tls != nullptr;
  }
  // With TLS off, a user name gives "sasl_plaintext" and none gives "plaintext".
  const bool saslOn = !cfg.Username.empty();
  set("security.protocol", tlsOn ? (saslOn ? "sasl_ssl" : "ssl") : (saslOn ? "sasl_plaintext" : "plaintext"));
  if (tlsOn) {
    using agentkit::transport::tlscommon::VerifyNone;
    if (auto cas = out.tls->CAsPEM(); !cas.empty()) set("ssl.ca.pem", joinPEM(cas));
    // The key is read only alongside a certificate; a key on its own is not passed on.
    if (auto cert = out.tls->CertificatePEM(); !cert.empty()) {
      set("ssl.certificate.pem", cert);
      auto key = out.tls->KeyPEM();
      if (!key) return base::Unexpected(key.error());
      if (!key->empty()) set("ssl.key.pem", *key);
    }
    std::string ciphers;
    for (auto id : out.tls->CipherSuites) {
      auto n = platform::tls::EngineCipherName(id);
      if (n.empty()) continue;
      // OpenSSL takes the list separated by colons, with none before the first name.
      if (!ciphers.empty()) ciphers += ":";
      ciphers += n;
    }
    if (!ciphers.empty()) set("ssl.cipher.suites", ciphers);
    std::string curves;
    for (auto id : out.tls->CurvePreferences) {
      auto n = platform::tls::EngineCurveName(id);
      if (n.empty()) continue;
      if (!curves.empty()) curves += ":";
      curves += n;
    }
    if (!curves.empty()) set("ssl.curves.list", curves);
    if (out.tls->Verification == VerifyNone) {
      set("enable.ssl.certificate.verification", "false");
      set("ssl.endpoint.identification.algorithm", "none");
    } else {
      // Our callback runs the mode's checks (host name in full and strict
      // only), so the library's own name check stays off.
      set("enable.ssl.certificate.verification", "true");
      set("ssl.endpoint.identification.algorithm", "none");
    }
  }
  if (saslOn) {
    set("sasl.username", cfg.Username);
    set("sasl.password", cfg.Password);
    set("sasl.mechanisms", cfg.Sasl.Mechanism());
  }

  // Metadata: the library has no retry count of its own.
  set("topic.metadata.refresh.fast.interval.ms",
      num(std::clamp<std::int64_t>(millis(cfg.Metadata.Retry.Backoff), 1, 60000)));
  set("topic.metadata.refresh.interval.ms",
      cfg.Metadata.RefreshFreq.count() == 0 ? std::string("-1") : num(millis(cfg.Metadata.RefreshFreq)));
  set("topic.metadata.refresh.sparse", cfg.Metadata.Full ? "false" : "true");

  // Left unset, the library's own limit applies.
  if (cfg.MaxMessageBytes) set("message.max.bytes", num(*cfg.MaxMessageBytes));
  // The library's default is all replicas; ours the leader's acknowledgement.
  set("acks", num(cfg.RequiredACKs.value_or(1)));

  set("message.send.max.retries", num(cfg.MaxRetries >= 0 ? cfg.MaxRetries : 1000));
  // A fixed retry pause in this library version; the growing back-off
  // function is kept for when it offers a hook.
  set("retry.backoff.ms", num(std::clamp<std::int64_t>(millis(cfg.Backoff.Init), 1, 300000)));
  out.backoff = makeBackoffFunc(cfg.Backoff.Init, cfg.Backoff.Max);

  // channel_buffer_size is no message count limit here: the library's
  // queue would stall every batch at 256 messages; memory is bounded by size.
  set("queue.buffering.max.kbytes", num(256 * 1024));
  set("batch.num.messages", num(std::max(1, cfg.BulkMaxSize)));
  // Zero keeps the library's default linger, whereas a positive value under 1 ms is cut to 0 and
  // sets it to no wait.
  if (cfg.BulkFlushFrequency.count() > 0) set("linger.ms", num(std::max<std::int64_t>(0, millis(cfg.BulkFlushFrequency))));
  set("client.id", cfg.ClientID);
  // Our partitioner decides every message, keyless ones included.
  set("sticky.partitioning.linger.ms", "0");

  // The configured version may map to another protocol version: 2.4.1 yields 2.4.0, which is what
  // the fallback setting then receives.
  auto v = cfg.Version.Get();
  if (!v) return base::Unexpected(base::Error(base::Sprintf("Unknown/unsupported kafka version: %v", cfg.Version.String())));
  out.version = *v;
  if (v->IsAtLeast(common::kafka::V0_10_0_0)) {
    set("api.version.request", "true");
  } else {
    set("api.version.request", "false");
  }
  set("broker.version.fallback", v->String());

  set("statistics.interval.ms", "1000");
  set("log.queue", "true");
  // Passed on as configured: a bulk_max_size of 0 stays 0 here, while the library's batch size was
  // raised to 1.
  out.bulkMaxSize = cfg.BulkMaxSize;
  out.timeout = cfg.Timeout;
  out.keepAlive = cfg.KeepAlive;
  if (!bad.empty()) return fail(base::Error(bad));
  return out;
}

}  // namespace keelson::outputs::kafka
