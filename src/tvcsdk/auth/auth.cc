/*
 * Computes the "Authorization" value of a request in two HMAC steps. The prefix (version, key id,
 * time, expiry) is hashed with the secret to give a signing key, and that key hashes the canonical
 * request built from the method, URI, query and selected headers. Sign must set the session token
 * header before it calls ComputeSignature, because that header is itself among the signed ones.
 * The credential factories turn empty values into errors before signing starts.
 */
#include "tvcsdk/auth/auth.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::auth {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  // An empty or all-blank value ends here; otherwise the subtraction below would work on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string CanonicalURI(std::string_view uri) {
  if (uri.empty()) return "/";
  // One leading slash is removed and put back, so "v1/a b" and "/v1/a b" both become "/v1/a%20b".
  if (uri.front() == '/') uri.remove_prefix(1);
  std::string out = "/";
  util::AppendUriEncoded(out, uri, false);
  return out;
}

std::string CanonicalQuery(const http::ParamMap& params) {
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [name, value] : params) {
    // Left out of the signature in any letter case, though the parameter stays in the request's
    // own map.
    if (util::EqualFoldASCII(name, "authorization")) continue;
    std::string item = util::UriEncode(name, true);
    item += '=';
    util::AppendUriEncoded(item, value, true);
    items.push_back(std::move(item));
  }
  // Whole encoded items are sorted, not names, so '=' takes part in the order: "a1=x" comes before
  // "a=y" because '1' sorts below '='.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '&';
    out += item;
  }
  return out;
}

}  // namespace

std::string TvcCredentials::String() const { return "ak: " + AccessKeyId; }

base::Result<TvcCredentials> NewTvcCredentials(std::string accessKeyId, std::string secretAccessKey) {
  if (accessKeyId.empty()) return base::Unexpected("accessKeyId should not be empty");
  if (secretAccessKey.empty()) return base::Unexpected("secretKey should not be empty");
  return TvcCredentials{std::move(accessKeyId), std::move(secretAccessKey), {}};
}

base::Result<TvcCredentials> NewSessionTvcCredentials(std::string accessKeyId, std::string secretAccessKey,
                                                      std::string sessionToken) {
  if (sessionToken.empty()) return base::Unexpected("sessionToken should not be empty");
  auto c = NewTvcCredentials(std::move(accessKeyId), std::move(secretAccessKey));
  if (!c) return c;
  c->SessionToken = std::move(sessionToken);
  return c;
}

std::string SignOptions::String() const {
  std::vector<std::string> names(HeadersToSign.begin(), HeadersToSign.end());
  return base::Sprintf("SignOptions [\n        HeadersToSign=%s;\n        Timestamp=%d;\n        ExpireSeconds=%d\n    ]",
                       names, Timestamp, ExpireSeconds);
}

const std::set<std::string, std::less<>>& DefaultHeadersToSign() {
  // Built once on first use, so the returned reference stays valid. Names must be lower case,
  // since ComputeSignature looks them up after lowering the request's header names.
  static const std::set<std::string, std::less<>> names = {Lower("Host"), Lower("Content-Length"),
                                                           Lower("Content-Type"), Lower("Content-Md5")};
  return names;
}

SignOptions DefaultSignOptions() { return SignOptions{DefaultHeadersToSign(), 0, kDefaultExpireSeconds}; }

Signature ComputeSignature(const http::Request& request, const TvcCredentials& credentials, const SignOptions& options) {
  Signature s;
  const std::string stamp =
      util::FormatISO8601Date(options.Timestamp != 0 ? options.Timestamp : util::NowUTCSeconds());
  // The prefix opens the final value and is also the message that derives the signing key, so a
  // changed time or expiry changes the signature too.
  s.prefix = base::Sprintf("%s/%s/%s/%d", kTvcAuthVersion, credentials.AccessKeyId, stamp, options.ExpireSeconds);
  s.signing_key = util::HmacSha256Hex(credentials.SecretAccessKey, s.prefix);

  std::vector<std::string> lines;
  std::vector<std::string> names;
  lines.reserve(request.Headers().size());
  names.reserve(request.Headers().size());
  for (const auto& [name, value] : request.Headers()) {
    std::string lower = Lower(name);
    // A request that was signed before still carries its old value; skipping it lets the same
    // request be signed again with the same result.
    if (lower == "authorization") continue;
    // A header is signed when its lower-case name is listed, or when it starts with "x-tvc-" and
    // is not the request id.
    const bool take = options.HeadersToSign.contains(lower) ||
                      (lower.starts_with("x-tvc-") && lower != "x-tvc-request-id");
    if (!take) continue;
    std::string line = util::UriEncode(lower, true);
    line += ':';
    // Blanks are trimmed before encoding: "  acc:=1 " is signed as "acc%3A%3D1".
    util::AppendUriEncoded(line, TrimSpace(value), true);
    lines.push_back(std::move(line));
    names.push_back(std::move(lower));
  }
  // Lines and names are sorted separately, and the ':' counts in the lines: "x-tvc-a-b:" sorts
  // before "x-tvc-a:", while the name "x-tvc-a" sorts before "x-tvc-a-b". Both orders are part of
  // the wire value.
  std::sort(lines.begin(), lines.end());
  std::sort(names.begin(), names.end());
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string headers;
  headers.reserve(total);
  for (const auto& l : lines) {
    if (!headers.empty()) headers += kSignJoiner;
    headers += l;
  }
  for (const auto& n : names) {
    if (!s.signed_headers.empty()) s.signed_headers += kSignHeaderJoiner;
    s.signed_headers += n;
  }

  const std::string uri = CanonicalURI(request.Uri());
  const std::string query = CanonicalQuery(request.Params());
  s.canonical_request.reserve(request.Method().size() + uri.size() + query.size() + headers.size() + 3);
  s.canonical_request = request.Method();
  s.canonical_request += kSignJoiner;
  s.canonical_request += uri;
  s.canonical_request += kSignJoiner;
  s.canonical_request += query;
  s.canonical_request += kSignJoiner;
  s.canonical_request += headers;

  // The key is the hex text of the first HMAC, not its raw bytes.
  const std::string signature = util::HmacSha256Hex(s.signing_key, s.canonical_request);
  s.authorization = s.prefix + "/" + s.signed_headers + "/" + signature;
  return s;
}

void TvcV1Signer::Sign(http::Request& request, const TvcCredentials& credentials, const SignOptions& options) const {
  if (!credentials.SessionToken.empty()) request.SetHeader("x-tvc-security-token", credentials.SessionToken);
  request.SetHeader("Authorization", ComputeSignature(request, credentials, options).authorization);
}

}  // namespace tvcsdk::auth
