#pragma once

// The "sorvex" output: a task's events shipped to sorvex search servers in
// bulk requests, one client per host entry (times worker), each behind the
// framework's back-off wrapper.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/common/config.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/drift/info.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"
#include "keelson/outputs/sorvex/client.h"

namespace keelson::outputs::sorvex {

inline constexpr int defaultPort = 9200;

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

struct sorvexConfig {
  std::string Protocol;
  std::string Path;
  Params Parameters;
  std::map<std::string, std::string> Headers;
  std::string Username;
  std::string Password;  // as configured: encrypted
  std::string ProxyURL;
  bool ProxyDisable = false;
  bool LoadBalance = true;
  int CompressionLevel = 0;
  bool EscapeHTML = false;
  std::optional<common::transport::tlscommon::Config> TLS;
  int BulkMaxSize = 0;
  int MaxRetries = -1;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(90);
  backoffConfig Backoff;

  // A proxy URL that is used must parse.
  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Protocol", &sorvexConfig::Protocol).Config("protocol"),
        base::Field("Path", &sorvexConfig::Path).Config("path"),
        base::Field("Parameters", &sorvexConfig::Parameters).Config("parameters"),
        base::Field("Headers", &sorvexConfig::Headers).Config("headers"),
        base::Field("Username", &sorvexConfig::Username).Config("username"),
        base::Field("Password", &sorvexConfig::Password).Config("password"),
        base::Field("ProxyURL", &sorvexConfig::ProxyURL).Config("proxy_url"),
        base::Field("ProxyDisable", &sorvexConfig::ProxyDisable).Config("proxy_disable"),
        base::Field("LoadBalance", &sorvexConfig::LoadBalance).Config("loadbalance"),
        base::Field("CompressionLevel", &sorvexConfig::CompressionLevel)
            .Config("compression_level")
            .Validate("min=0,max=9"),
        base::Field("EscapeHTML", &sorvexConfig::EscapeHTML).Config("escape_html"),
        base::Field("TLS", &sorvexConfig::TLS).Config("ssl"),
        base::Field("BulkMaxSize", &sorvexConfig::BulkMaxSize).Config("bulk_max_size"),
        base::Field("MaxRetries", &sorvexConfig::MaxRetries).Config("max_retries"),
        base::Field("Timeout", &sorvexConfig::Timeout).Config("timeout"),
        base::Field("Backoff", &sorvexConfig::Backoff).Config("backoff"),
    };
  }
};

inline sorvexConfig defaultConfig() { return sorvexConfig{}; }

// None for the empty text; text itself when it parses as a URL whose scheme
// begins with "http", else "http://" + text when that parses.
base::Result<std::optional<std::string>> parseProxyURL(const std::string& text);

// The factory registered as "sorvex"; sleeper stands in for the back-off's
// clock in tests.
base::Result<Group> makeSorvexWith(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                                   const std::shared_ptr<Observer>& observer, const common::Config& section,
                                   const std::string& taskID,
                                   common::backoff::Sleeper sleeper = common::backoff::SleepFor);
base::Result<Group> makeSorvex(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                               const std::shared_ptr<Observer>& observer, const common::Config& section,
                               const std::string& taskID);

// The connect callbacks of this output's clients.
callbacksRegistry& connectCallbackRegistry();

// True once "sorvex" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::sorvex
