/*
 * Sends a prepared request to the configured endpoint and, when the failure qualifies, once more
 * to the backup endpoint; the rest are the path, header and value rules that are applied before
 * and after a send. A call runs from NewRequest through the header and body setters to
 * SendRequest, which fills in the endpoint, drops the bucket from the path for CNAME hosts and
 * puts header names in canonical form. The setters may therefore write lower-case names.
 * SendRequest uses up the request's body: it is closed on return, whatever the outcome.
 */
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "tvcsdk/kiv/api/internal.h"

namespace tvcsdk::kiv::api {

namespace {

// Holds a body open across the first send and the resend to the backup
// endpoint; the client closes what it is handed.
class KeepOpen final : public http::ReadCloser {
 public:
  // Reading and rewinding reach the real body, but Close is not forwarded, so closing the wrapper
  // leaves inner_ open.
  explicit KeepOpen(http::BodyPtr inner) : inner_(std::move(inner)) {}
  base::IoResult Read(std::span<char> block) override { return inner_->Read(block); }
  bool CanRewind() const override { return inner_->CanRewind(); }
  bool Rewind() override { return inner_->Rewind(); }

 private:
  http::BodyPtr inner_;
};

// A client error, or a service error with 500, 502, 503 or a 400 coded Http400, allows the resend;
// a 404 does not.
bool QualifiesForBackup(const base::Error& err) {
  if (err.Detail<tvc::TvcClientError>()) return true;
  const auto* se = err.Detail<tvc::TvcServiceError>();
  if (!se) return false;
  if (se->StatusCode == 500 || se->StatusCode == 502 || se->StatusCode == 503) return true;
  return se->StatusCode == 400 && se->Code == "Http400";
}

void SetEndpoint(tvc::TvcRequest& req, const std::string& endpoint) {
  req.SetPort(0);  // a port of the previous endpoint must not stick
  req.SetEndpoint(endpoint);
}

}  // namespace

// The keys are matched with case; std::less<> lets validStorageClass look up a string_view without
// building a string.
const std::map<std::string, int, std::less<>>& VALID_STORAGE_CLASS_TYPE() {
  static const std::map<std::string, int, std::less<>> m = {
      {"STANDARD", 0}, {"STANDARD_IA", 1}, {"COLD", 2}, {"ARCHIVE", 3}};
  return m;
}

const std::set<std::string, std::less<>>& VALID_RESTORE_TIER() {
  static const std::set<std::string, std::less<>> s = {"Standard", "Expedited"};
  return s;
}

const std::set<std::string, std::less<>>& GET_OBJECT_ALLOWED_RESPONSE_HEADERS() {
  static const std::set<std::string, std::less<>> s = {"ContentDisposition", "ContentType",  "ContentLanguage",
                                                       "Expires",            "CacheControl", "ContentEncoding"};
  return s;
}

// The reference is writable. isCnameLikeHost lower-cases only the host, so a replacement suffix
// must itself be in lower case to match.
std::string& DEFAULT_CNAME_LIKE_LIST() {
  static std::string suffix = ".kivcdn.tvccloud.com";
  return suffix;
}

base::Status SendRequest(tvc::Client& cli, tvc::TvcRequest& req, tvc::TvcResponse& resp) {
  tvc::TvcClientConfiguration& conf = cli.GetTvcClientConfig();
  SetEndpoint(req, conf.Endpoint);
  // Keeps the path with its bucket, because the backup endpoint may need it even when the first
  // one did not.
  const std::string origin = req.Uri();
  if (conf.CnameEnabled || isCnameLikeHost(conf.Endpoint)) req.SetUri(getCnameUri(origin));

  // The service reads its own names in canonical form ("X-Tvc-Storage-Class");
  // the signer lower-cases them, so the signature does not change.
  http::HeaderMap& headers = req.MutableHeaders();
  // A map key cannot be changed in place, so the node is taken out and put back; it++ moves on
  // before the node leaves. If the canonical name is already present, the renamed entry's value
  // replaces it.
  for (auto it = headers.begin(); it != headers.end();) {
    std::string name = http::CanonicalHeaderKey(it->first);
    if (name == it->first) {
      ++it;
      continue;
    }
    auto node = headers.extract(it++);
    node.key() = std::move(name);
    headers.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
  }

  const http::BodyPtr body = req.Body();
  // Closes the caller's real body on every way out, including the early returns below.
  struct Closer {
    http::BodyPtr body;
    ~Closer() {
      if (body) body->Close();
    }
  } closer{body};
  const auto hold = body ? std::make_shared<KeepOpen>(body) : nullptr;
  // The qualified call bypasses TvcRequest's own SetBody, so the request only swaps its stream for
  // the wrapper.
  if (hold) req.http::Request::SetBody(hold);

  auto st = cli.SendRequest(req, resp);
  if (st || !QualifiesForBackup(st.error()) || conf.BackupEndpoint.empty()) return st;
  // The first attempt read the body; the backup gets it again from its start.
  if (body && req.Length() != 0 && !(body->CanRewind() && body->Rewind())) return st;
  if (hold) req.http::Request::SetBody(hold);
  SetEndpoint(req, conf.BackupEndpoint);
  // Starts from origin again, since cutting twice would lose the key: "/b/k" becomes "/k", and
  // "/k" would become "/".
  req.SetUri(conf.CnameEnabled || isCnameLikeHost(conf.BackupEndpoint) ? getCnameUri(origin) : origin);
  // Clears what the failed attempt left, so the caller sees only the backup's answer.
  resp = tvc::TvcResponse();
  return cli.SendRequest(req, resp);
}

std::string getBucketUri(std::string_view bucket) { return "/" + std::string(bucket); }

std::string getObjectUri(std::string_view bucket, std::string_view object) {
  return "/" + std::string(bucket) + "/" + std::string(object);
}

// Drops the first path segment: for "/bucket/a/b" the slash is found at 6 of "bucket/a/b", and the
// rest from 7 is "/a/b". A bare "/bucket" gives "/", and an empty path stays empty.
std::string getCnameUri(std::string_view path) {
  if (path.empty()) return std::string(path);
  const auto i = path.substr(1).find('/');
  if (i == std::string_view::npos) return "/";
  return std::string(path.substr(i + 1));
}

// The suffix begins with a dot, so a host needs a label before it; the size check keeps the
// subtraction from wrapping.
bool isCnameLikeHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string& suffix = DEFAULT_CNAME_LIKE_LIST();
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Raises the first lower-case letter at the start and after each hyphen: "content-type" gives
// "Content-Type". Other characters pass unchanged.
std::string toHttpHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = true;
  for (const char c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      upper = false;
      continue;
    }
    out.push_back(c);
    if (c == '-') upper = true;
  }
  return out;
}

// Names outside the list and empty values are skipped without an error; the match is
// case-sensitive.
void setOptionalNullHeaders(tvc::TvcRequest& req, const std::map<std::string, std::string>& headers) {
  static const std::set<std::string, std::less<>> kAllowed = {
      "Cache-Control",
      "Content-Disposition",
      "Content-Encoding",
      "Content-Md5",
      "Content-Range",
      "Content-Type",
      "Etag",
      "Expires",
      "Last-Modified",
      "x-tvc-content-crc32",
      "x-tvc-content-sha256",
      "x-tvc-copy-source-if-match",
      "x-tvc-copy-source-if-modified-since",
      "x-tvc-copy-source-if-none-match",
      "x-tvc-copy-source-if-unmodified-since",
      "x-tvc-copy-source-range",
      "x-tvc-next-append-offset",
      "x-tvc-object-type",
  };
  for (const auto& [name, value] : headers) {
    if (value.empty() || !kAllowed.contains(name)) continue;
    req.SetHeader(name, value);
  }
}

// Null means nothing to set. The size limit applies to each key and value pair without the prefix,
// and headers set before a failure stay on the request.
base::Status setUserMetadata(tvc::TvcRequest& req, const StringMap* meta) {
  if (!meta) return {};
  for (const auto& [key, value] : *meta) {
    if (key.empty()) continue;
    if (key.size() + value.size() > kMaxUserMetaSize) return base::Unexpected(tvc::NewTvcClientError("MetadataTooLarge"));
    req.SetHeader("x-tvc-meta-" + key, value);
  }
  return {};
}

bool validStorageClass(std::string_view v) { return VALID_STORAGE_CLASS_TYPE().contains(v); }
bool validCannedAcl(std::string_view v) { return v == "private" || v == "public-read" || v == "public-read-write"; }
bool validMetadataDirective(std::string_view v) { return v == "copy" || v == "replace"; }
bool validFetchMode(std::string_view v) { return v == "sync" || v == "async"; }

namespace internal {

tvc::TvcRequest NewRequest(std::string method, std::string uri) {
  tvc::TvcRequest r;
  r.SetMethod(std::move(method));
  r.SetUri(std::move(uri));
  return r;
}

void AttachBody(tvc::TvcRequest& req, const Body& body) {
  if (body.Size() >= THRESHOLD_100_CONTINUE) req.SetHeader("Expect", "100-continue");
  req.SetBody(body);
}

// An empty class is valid and sends no header.
base::Status SetStorageClass(tvc::TvcRequest& req, std::string_view storageClass) {
  if (storageClass.empty()) return {};
  if (!validStorageClass(storageClass)) {
    return base::Unexpected(tvc::NewTvcClientError("invalid storage class value: " + std::string(storageClass)));
  }
  req.SetHeader("x-tvc-storage-class", std::string(storageClass));
  return {};
}

void CloseBody(tvc::TvcResponse& resp) {
  if (const http::BodyPtr b = resp.Body()) http::DrainBody(*b, kDrainLimit, kDrainWait);
}

// Made after SendRequest has returned, so this client error does not set off a resend to the
// backup.
base::Error UnreadableAnswer(const tvc::TvcRequest& req, const base::Error& cause) {
  return tvc::NewTvcClientError(
      base::Sprintf("read the answer to %s %s failed, error: %v", req.Method(), req.Uri(), cause), cause);
}

base::Status SendAndClose(tvc::Client& cli, tvc::TvcRequest& req, tvc::TvcResponse& resp) {
  if (auto st = SendRequest(cli, req, resp); !st) return st;
  CloseBody(resp);
  return {};
}

// Strips every quote at both ends, not just one pair; a string of quotes alone becomes empty.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace internal

}  // namespace tvcsdk::kiv::api
