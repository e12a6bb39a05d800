#pragma once

// TLS settings: the "ssl" section of clients and servers, loading of
// certificates, keys and authorities, and the platform settings of one
// connection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/transport/tlscommon/types.h"
#include "platform/tls/tls.h"
#include "vine/config.h"

namespace keelson::common::transport::tlscommon {

const base::Error& ErrNotACertificate();   // "file is not a certificate"
const base::Error& ErrCertificateNoKey();  // "key file not configured"
const base::Error& ErrKeyNoCertificate();  // "certificate file not configured"


struct CertificateConfig {
  std::string Certificate;
  std::string Key;
  std::string Passphrase;

  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Certificate", &CertificateConfig::Certificate).Config("certificate"),
        base::Field("Key", &CertificateConfig::Key).Config("key"),
        base::Field("Passphrase", &CertificateConfig::Passphrase).Config("key_passphrase"),
    };
  }
};

struct Config {
  std::optional<bool> Enabled;
  TLSVerificationMode VerificationMode = VerifyFull;
  std::vector<TLSVersion> Versions;
  std::vector<CipherSuite> CipherSuites;
  std::vector<std::string> CAs;
  CertificateConfig Certificate;
  std::vector<CurveType> CurveTypes;
  RenegotiationSupport Renegotiation = RenegotiateNever;

  base::Status Validate() const { return Certificate.Validate(); }
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &Config::Enabled).Config("enabled"),
        base::Field("VerificationMode", &Config::VerificationMode).Config("verification_mode"),
        base::Field("Versions", &Config::Versions).Config("supported_protocols"),
        base::Field("CipherSuites", &Config::CipherSuites).Config("cipher_suites"),
        base::Field("CAs", &Config::CAs).Config("certificate_authorities"),
        base::Field("Certificate", &Config::Certificate).Config(",inline"),
        base::Field("CurveTypes", &Config::CurveTypes).Config("curve_types"),
        base::Field("Renegotiation", &Config::Renegotiation).Config("renegotiation"),
    };
  }
};

// False for an absent section, the value of enabled when set, else true.
bool IsEnabled(const Config* c);

// What a server section says about client authentication without saying
// its mode: the section is looked at as a whole (never fails), the mode
// itself is unpacked as a setting of its own.
struct clientAuthDefault {
  bool required = false;  // certificate_authorities without client_authentication, or the key without a value

  base::Status Unpack(const vine::ConfigPtr& section);
  static constexpr auto Fields() { return std::tuple{}; }
};

// The server section "ssl" (the TCP input). Client certificates default to
// none; a section with certificate_authorities (even an empty list) and
// without client_authentication requires them, and so does a
// client_authentication key without a value.
struct ServerConfig {
  std::optional<bool> Enabled;
  TLSVerificationMode VerificationMode = VerifyFull;
  std::vector<TLSVersion> Versions;
  std::vector<CipherSuite> CipherSuites;
  std::vector<std::string> CAs;
  CertificateConfig Certificate;
  std::vector<CurveType> CurveTypes;
  tlscommon::ClientAuth ClientAuth = ClientAuthNone;
  clientAuthDefault authDefault;

  // Run by the configuration library once the section is unpacked: settles
  // the client-authentication default, then checks the certificate pairing.
  base::Status Validate();
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &ServerConfig::Enabled).Config("enabled"),
        base::Field("VerificationMode", &ServerConfig::VerificationMode).Config("verification_mode"),
        base::Field("Versions", &ServerConfig::Versions).Config("supported_protocols"),
        base::Field("CipherSuites", &ServerConfig::CipherSuites).Config("cipher_suites"),
        base::Field("CAs", &ServerConfig::CAs).Config("certificate_authorities"),
        base::Field("Certificate", &ServerConfig::Certificate).Config(",inline"),
        base::Field("CurveTypes", &ServerConfig::CurveTypes).Config("curve_types"),
        base::Field("ClientAuth", &ServerConfig::ClientAuth).Config("client_authentication"),
        base::Field("authDefault", &ServerConfig::authDefault).Config(",inline"),
    };
  }
};

bool IsEnabled(const ServerConfig* c);

// Loaded settings, read-only once loaded.
struct TLSConfig {
  std::vector<TLSVersion> Versions;
  TLSVerificationMode Verification = VerifyFull;
  std::optional<platform::tls::Certificate> Certificates;
  std::shared_ptr<platform::tls::CertPool> RootCAs;    // null: the system roots
  std::shared_ptr<platform::tls::CertPool> ClientCAs;  // server side
  std::vector<std::uint16_t> CipherSuites;
  std::vector<std::uint16_t> CurvePreferences;
  RenegotiationSupport Renegotiation = RenegotiateNever;
  tlscommon::ClientAuth ClientAuth = ClientAuthNone;
  bool server = false;

  // The platform settings of a connection to host.
  platform::tls::Settings BuildModuleConfig(std::string_view host) const;
  // The same client settings for a context that libcurl makes for a
  // connection to host (platform/tls/curltls applies them).
  platform::tls::ContextSettings ClientContext(std::string_view host) const;
};

// Callable on absent settings: then only the server name is set and the
// platform's defaults verify chain and host name against the system roots.
platform::tls::Settings BuildModuleConfig(const TLSConfig* cfg, std::string_view host);
platform::tls::ContextSettings ClientContext(const TLSConfig* cfg, std::string_view host);

// Null without error: plain connections.
base::Result<std::shared_ptr<const TLSConfig>> LoadTLSConfig(const Config* cfg);
base::Result<std::shared_ptr<const TLSConfig>> LoadTLSServerConfig(const ServerConfig* cfg);

base::Result<std::optional<platform::tls::Certificate>> LoadCertificate(const CertificateConfig& cfg);
base::Result<std::string> ReadPEMFile(const std::string& path, std::string_view passphrase);
struct CALoad {
  std::shared_ptr<platform::tls::CertPool> pool;  // null for an empty list
  std::vector<base::Error> errors;
};
CALoad LoadCertificateAuthorities(const std::vector<std::string>& paths);

}  // namespace keelson::common::transport::tlscommon
