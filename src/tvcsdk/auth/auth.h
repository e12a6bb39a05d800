#pragma once

// Credentials of a caller of the maker's cloud services and the v1 request
// signer. The services recompute the "Authorization" value on their side,
// so every byte of the canonical request is a wire format.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tvcsdk/http/request.h"

namespace tvcsdk::auth {

inline constexpr std::string_view kTvcAuthVersion = "tvc-auth-v1";
inline constexpr std::string_view kSignJoiner = "\n";
inline constexpr std::string_view kSignHeaderJoiner = ";";
inline constexpr int kDefaultExpireSeconds = 1800;

struct TvcCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;  // only ever an HMAC key: never sent, never logged
  std::string SessionToken;      // empty for long-term credentials

  // "ak: <access key id>".
  std::string String() const;
};

// Empty values fail with "accessKeyId should not be empty", then "secretKey
// should not be empty".
base::Result<TvcCredentials> NewTvcCredentials(std::string accessKeyId, std::string secretAccessKey);
// An empty token fails first with "sessionToken should not be empty".
base::Result<TvcCredentials> NewSessionTvcCredentials(std::string accessKeyId, std::string secretAccessKey,
                                                      std::string sessionToken);

struct SignOptions {
  // Lower-case names always signed when present.
  std::set<std::string, std::less<>> HeadersToSign;
  std::int64_t Timestamp = 0;  // seconds since the epoch; 0: the clock at signing
  int ExpireSeconds = kDefaultExpireSeconds;

  std::string String() const;
};

// "host", "content-length", "content-type", "content-md5".
const std::set<std::string, std::less<>>& DefaultHeadersToSign();
// What every client of the agent signs with.
SignOptions DefaultSignOptions();

// The pieces of a signature, for checks.
struct Signature {
  std::string prefix;             // "tvc-auth-v1/<ak>/<time>/<expire>"
  std::string signing_key;        // HMAC-SHA256(secret, prefix), hex
  std::string canonical_request;  // method, URI, query, header lines, joined by "\n"
  std::string signed_headers;     // "content-length;content-md5;host;x-tvc-date"
  std::string authorization;      // prefix/signed_headers/signature
};
// The signature of request as it stands (the session token header, when
// there is one, must already be set).
Signature ComputeSignature(const http::Request& request, const TvcCredentials& credentials, const SignOptions& options);

class Signer {
 public:
  virtual ~Signer() = default;
  virtual void Sign(http::Request& request, const TvcCredentials& credentials, const SignOptions& options) const = 0;
};

// Sets "x-tvc-security-token" when the credentials carry a token, then
// "Authorization". Never fails; logs nothing of the signature.
class TvcV1Signer final : public Signer {
 public:
  void Sign(http::Request& request, const TvcCredentials& credentials, const SignOptions& options) const override;
};

}  // namespace tvcsdk::auth
