#pragma once

// Agentkit's TLS settings, used by the Kafka output: TLS 1.3, the modes
// full/strict/certificate/none with a verification step of our own after the
// engine's handshake checks, CA public-key pins, a trusted CA fingerprint and
// PEM text written inline in the settings.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "platform/tls/tls.h"

namespace agentkit::transport::tlscommon {

// ---- value types ----

struct TLSVersionDetails {
  std::string Version;
  std::string Protocol;
  std::string Combined;
};

struct TLSVersion {
  std::uint16_t value = 0;
  base::Status Unpack(const std::string& text);
  std::string String() const;
  std::optional<TLSVersionDetails> Details() const;
  friend auto operator<=>(const TLSVersion&, const TLSVersion&) = default;
};
inline constexpr TLSVersion TLSVersion10{0x0301};
inline constexpr TLSVersion TLSVersion11{0x0302};
inline constexpr TLSVersion TLSVersion12{0x0303};
inline constexpr TLSVersion TLSVersion13{0x0304};
// TLS 1.1, TLS 1.2 and TLS 1.3.
const std::vector<TLSVersion>& TLSDefaultVersions();

struct TLSVerificationMode {
  std::uint8_t value = 0;
  base::Status Unpack(const base::Value& v);
  std::string String() const;
  base::Result<std::string> MarshalText() const;
  friend bool operator==(const TLSVerificationMode&, const TLSVerificationMode&) = default;
};
inline constexpr TLSVerificationMode VerifyFull{0};
inline constexpr TLSVerificationMode VerifyNone{1};
inline constexpr TLSVerificationMode VerifyCertificate{2};
inline constexpr TLSVerificationMode VerifyStrict{3};

struct CipherSuite {
  std::uint16_t value = 0;
  base::Status Unpack(const std::string& text);
  std::string String() const;
  friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
};

struct TLSCurveType {
  std::uint16_t value = 0;
  base::Status Unpack(const std::string& text);
  friend bool operator==(const TLSCurveType&, const TLSCurveType&) = default;
};

struct TLSRenegotiationSupport {
  int value = 0;
  base::Status Unpack(const std::string& text);
  std::string String() const;  // "<unknown>" for an unnamed value
  base::Result<std::string> MarshalYAML() const;
  friend bool operator==(const TLSRenegotiationSupport&, const TLSRenegotiationSupport&) = default;
};

struct TLSClientAuth {
  int value = 0;
  base::Status Unpack(const base::Value& v);
};

base::Result<TLSVersion> ParseTLSVersion(std::string_view text);
base::Result<TLSVerificationMode> ParseVerificationMode(const base::Value& v);
base::Result<CipherSuite> ParseCipherSuite(std::string_view text);
base::Result<TLSCurveType> ParseCurveType(std::string_view text);
base::Result<TLSRenegotiationSupport> ParseRenegotiation(std::string_view text);
base::Result<TLSClientAuth> ParseClientAuth(const base::Value& v);

// ---- errors ----

const base::Error& ErrKeyUnspecified();          // "key file not configured"
const base::Error& ErrCertificateUnspecified();  // "certificate file not configured"
const base::Error& ErrNotACertificate();         // "file is not a certificate"
const base::Error& ErrMissingPeerCertificate();  // "missing peer certificates"
const base::Error& ErrCAPinMissmatch();

// ---- settings ----

struct CertificateConfig {
  std::string Certificate;  // path or inline PEM
  std::string Key;          // path or inline PEM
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
  std::vector<TLSCurveType> CurveTypes;
  TLSRenegotiationSupport Renegotiation;
  std::vector<std::string> CASha256;
  std::string CATrustedFingerprint;

  // Logs the common-name notice once per process, then checks the pairing.
  base::Status Validate() const;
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
        base::Field("CASha256", &Config::CASha256).Config("ca_sha256"),
        base::Field("CATrustedFingerprint", &Config::CATrustedFingerprint).Config("ca_trusted_fingerprint"),
    };
  }
};

bool IsEnabled(const Config* c);

// The root pool shared by every connection of one settings record; the pool
// may be created and grown by trusted-fingerprint matches, under the lock.
struct SharedRoots {
  std::mutex mu;
  std::shared_ptr<platform::tls::CertPool> pool;
};

using Clock = std::function<std::int64_t()>;  // seconds since the epoch

struct TLSConfig {
  std::vector<TLSVersion> Versions;
  TLSVerificationMode Verification = VerifyFull;
  std::optional<platform::tls::Certificate> Certificates;
  std::shared_ptr<platform::tls::CertPool> RootCAs;
  std::shared_ptr<platform::tls::CertPool> ClientCAs;
  std::vector<std::uint16_t> CipherSuites;
  std::vector<std::uint16_t> CurvePreferences;
  TLSRenegotiationSupport Renegotiation;
  TLSClientAuth ClientAuth;
  std::vector<std::string> CASha256;
  std::string CATrustedFingerprint;
  Clock time;  // none: the current time
  std::shared_ptr<SharedRoots> roots = std::make_shared<SharedRoots>();

  // Platform client settings without a server name.
  platform::tls::Settings ToConfig() const;
  platform::tls::Settings BuildModuleClientConfig(std::string_view host) const;
  // The same client settings, with the mode's verification, for a context
  // that libcurl makes for a connection to host (platform/tls/curltls).
  platform::tls::ContextSettings ClientContext(std::string_view host) const;

  // The verification of a connection that another library made (the Kafka
  // client's certificate-verify callback): the mode's checks, pins and
  // trusted fingerprint over the chain the server sent, leaf first, as DER.
  base::Status VerifyPeer(std::string_view server_name, const std::vector<std::string>& der_chain) const;

  // The settings as PEM text, for clients that take them so: the root CAs
  // (empty without any), the client certificate with its chain (empty
  // without one) and its private key, decrypted (empty without one).
  std::string CAsPEM() const;
  std::string CertificatePEM() const;
  base::Result<std::string> KeyPEM() const;

 private:
  platform::tls::ContextOptions Options() const;
};

// Callable on absent settings: the mode-full check against the system roots.
platform::tls::Settings BuildModuleClientConfig(const TLSConfig* cfg, std::string_view host);

base::Result<std::shared_ptr<const TLSConfig>> LoadTLSConfig(const Config* cfg);

// A source of PEM text: a file, or the text of the setting itself when it
// begins (after white space) with "-".
class PEMReader {
 public:
  static base::Result<PEMReader> New(const std::string& setting);
  base::Result<std::string> Read();
  void Close() {}
  const std::string& String() const { return description_; }
  bool Inline() const { return inline_; }

 private:
  std::string setting_;
  std::string description_;
  bool inline_ = false;
};

base::Result<std::string> ReadPEMFile(const std::string& setting, std::string_view passphrase);
base::Result<std::optional<platform::tls::Certificate>> LoadCertificate(const CertificateConfig& cfg);
struct CALoad {
  std::shared_ptr<platform::tls::CertPool> pool;
  std::vector<base::Error> errors;
};
CALoad LoadCertificateAuthorities(const std::vector<std::string>& entries);

// Standard base64 of the SHA-256 digest of the certificate's public-key info.
std::string Fingerprint(X509* cert);
base::Status verifyCAPin(const std::vector<std::string>& pins,
                         const std::vector<std::vector<platform::tls::X509Ptr>>& chains);
base::Status verifyHostname(X509* leaf, std::string_view server_name);
bool matchHostnames(std::string_view pattern, std::string_view host);
bool validHostname(std::string_view name, bool is_pattern);

}  // namespace agentkit::transport::tlscommon
