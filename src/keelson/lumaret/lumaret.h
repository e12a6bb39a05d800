#pragma once

// The client of the dashboards application: JSON documents posted to its
// paths, dashboard exports, and any other request for its users. A user
// fills a Connection (at least URL, HTTP and Version) and uses it as a
// Client. No operation changes the Connection, so a Client serves several
// threads as far as its HTTP client does.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/common/version.h"
#include "keelson/mlimporter/mlimporter.h"

namespace keelson::lumaret {

using Values = mlimporter::Values;

// The application's anti-forgery header and its version header.
inline constexpr std::string_view kXSRFHeader = "lmr-xsrf";
inline constexpr std::string_view kVersionHeader = "lmr-version";
// Answers beyond this fail.
inline constexpr std::size_t kMaxResponseBody = 64 << 20;

struct HTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they go out
  std::optional<std::string> body;
};

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// Sends requests; owns connections, time-outs, proxy and TLS.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Do(const HTTPRequest& req) = 0;
};

struct HTTPSettings {
  std::chrono::milliseconds Timeout{90000};
  std::string Proxy;  // empty: libcurl's reading of the environment
  std::shared_ptr<const common::transport::tlscommon::TLSConfig> TLS;
  // Raised, it ends a request in flight and fails the later ones at once.
  std::stop_token Stop;
};
// A libcurl handle per request; the TLS settings apply to https URLs.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPSettings settings);

struct Connection {
  std::string URL;  // no trailing slash; paths are appended as they are
  std::string Username;
  std::string Password;
  std::shared_ptr<HTTPClient> HTTP;
  common::Version Version;

  base::Result<HTTPResponse> Send(std::string_view method, std::string_view path, const Values& params,
                                  const Values& headers, const std::string* body) const;
  // The status and body, with the answer's error document as the error;
  // the status itself never makes an error here.
  mlimporter::Reply Request(std::string_view method, std::string_view path, const Values& params,
                            const Values& headers, const std::string* body) const;
  base::Result<HTTPResponse> RoundTrip(const HTTPRequest& req) const;
};

class Client final : public mlimporter::MLSetupper {
 public:
  Client() = default;
  explicit Client(Connection c) : conn(std::move(c)) {}

  base::Status Close() { return {}; }
  base::Result<common::MapStr> GetDashboard(std::string_view id) const;
  common::Version GetVersion() const override { return conn.Version; }
  base::Status ImportJSON(std::string_view path, const Values& params, const base::ValueMap& body) const;
  mlimporter::Reply Request(std::string_view method, std::string_view path, const Values& params,
                            const Values& headers, const std::string* body) override {
    return conn.Request(method, path, params, headers, body);
  }
  base::Result<HTTPResponse> RoundTrip(const HTTPRequest& req) const { return conn.RoundTrip(req); }
  base::Result<HTTPResponse> Send(std::string_view method, std::string_view path, const Values& params,
                                  const Values& headers, const std::string* body) const {
    return conn.Send(method, path, params, headers, body);
  }
  // Fills Version from GET /api/status ("version.number").
  base::Status readVersion();

  Connection conn;
};

// url + path, and "?" with the parameters form-encoded (keys ascending,
// blanks as "+") when there are any.
std::string addToURL(std::string_view url, std::string_view path, const Values& params);
// The first non-empty message of the answer's error document.
std::optional<base::Error> extractError(std::string_view body);
// At most 250 code points, then "... (truncated)"; newlines as blanks.
std::string truncateString(std::string_view body);
// The export without its index patterns.
base::Result<common::MapStr> RemoveIndexPattern(std::string_view doc);

// Search-server field types to dashboard field types.
const std::map<std::string, std::string, std::less<>>& TypeMapping();
// The client's own default version, 6.4.0.
const common::Version& DefaultVersion();

}  // namespace keelson::lumaret
