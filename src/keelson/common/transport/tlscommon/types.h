#pragma once

// The value types of an "ssl" section and their name tables. Each type offers
// Unpack (the configuration library's leaf hook) over the standalone parser
// of the same name.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace keelson::common::transport::tlscommon {

struct TLSVersion {
  std::uint16_t value = 0;
  base::Status Unpack(const std::string& text);
  // The name of the version, "unknown" for an unnamed number.
  std::string String() const;
  friend auto operator<=>(const TLSVersion&, const TLSVersion&) = default;
};

inline constexpr TLSVersion TLSVersionSSL30{0x0300};
inline constexpr TLSVersion TLSVersion10{0x0301};
inline constexpr TLSVersion TLSVersion11{0x0302};
inline constexpr TLSVersion TLSVersion12{0x0303};

// TLS 1.1 and TLS 1.2; SSLv3 and TLS 1.0 only when configured.
const std::vector<TLSVersion>& TLSDefaultVersions();

struct TLSVerificationMode {
  std::uint8_t value = 0;
  // Takes the raw value: absent means full, anything but text fails.
  base::Status Unpack(const base::Value& v);
  std::string String() const;
  base::Result<std::string> MarshalText() const;
  friend bool operator==(const TLSVerificationMode&, const TLSVerificationMode&) = default;
};
inline constexpr TLSVerificationMode VerifyFull{0};
inline constexpr TLSVerificationMode VerifyNone{1};

struct CipherSuite {
  std::uint16_t value = 0;
  base::Status Unpack(const std::string& text);
  std::string String() const;
  friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
};

struct CurveType {
  std::uint16_t value = 0;
  base::Status Unpack(const std::string& text);
  friend bool operator==(const CurveType&, const CurveType&) = default;
};

// The platform's renegotiation policy: 0 never, 1 once, 2 freely.
struct RenegotiationSupport {
  int value = 0;
  base::Status Unpack(const std::string& text);
  base::Result<std::string> MarshalText() const;
  friend bool operator==(const RenegotiationSupport&, const RenegotiationSupport&) = default;
};
inline constexpr RenegotiationSupport RenegotiateNever{0};
inline constexpr RenegotiationSupport RenegotiateOnce{1};
inline constexpr RenegotiationSupport RenegotiateFreely{2};

// The platform's client-authentication policy: 0 none, 3 optional, 4 required.
struct ClientAuth {
  int value = 0;
  // Takes the raw value: absent means required, anything but text fails.
  base::Status Unpack(const base::Value& v);
  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};
inline constexpr ClientAuth ClientAuthNone{0};
inline constexpr ClientAuth ClientAuthOptional{3};
inline constexpr ClientAuth ClientAuthRequired{4};

base::Result<TLSVersion> ParseTLSVersion(std::string_view text);
base::Result<TLSVerificationMode> ParseVerificationMode(const base::Value& v);
base::Result<CipherSuite> ParseCipherSuite(std::string_view text);
base::Result<CurveType> ParseCurveType(std::string_view text);
base::Result<RenegotiationSupport> ParseRenegotiation(std::string_view text);
base::Result<ClientAuth> ParseClientAuth(const base::Value& v);

}  // namespace keelson::common::transport::tlscommon
