/*
 * Talks to a Lumaret server over HTTP to import JSON documents, export dashboards and read the
 * server's version. The Client methods go through Connection::Request, which calls Send to build
 * the URL and headers; Send hands the result to RoundTrip and so to the HTTPClient, here one built
 * on libcurl. Request folds transport failures and errors named inside the answer into the reply's
 * err, which callers check first. readVersion stores the version that Send adds to requests other
 * than GET, so it must run before imports that should carry the server's own version.
 */
#include "keelson/lumaret/lumaret.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/utf8.h"
#include "keelson/logp/logp.h"
#include "keelson/mlimporter/json.h"
#include "platform/curl/curl.h"
#include "platform/tls/curltls/curltls.h"
#include "platform/base64/base64.h"

namespace keelson::lumaret {
namespace {

using json = nlohmann::json;

// Counted in characters, not bytes; see truncateString.
constexpr std::size_t kTruncateAt = 250;

// Compares byte by byte, so only single-byte letters fold. The size check must come first, as
// std::equal reads as many bytes of b as a has. The casts matter because tolower is undefined for
// negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Looks for the exact key first, then for the first key that differs only in case. A missing key
// or a value that is not an object gives a shared null, so lookups can be nested without checks
// between them. The reference otherwise points into obj and lives no longer than it.
const json& Member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return *it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return *it;
  }
  return kNull;
}

// Form encoding, one byte at a time: "a b/é" becomes "a+b%2F%C3%A9". The loop variable is unsigned
// so that c >> 4 stays within 0 to 15 for bytes above 127.
void QueryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// An HTTP method is a token: letters, digits and a few marks.
bool IsToken(std::string_view s) {
  // An empty method is no token. Spaces and line ends fail the test below, so a method cannot
  // break up the request line.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Owns what one request needs. handle must be declared before h, which is initialised from it.
// libcurl does not copy the header list, so it is freed only when the whole object goes, after the
// transfer.
struct curlHandle {
  platform::curl::Handle handle;
  CURL* h = handle.Easy();
  curl_slist* headers = nullptr;
  ~curlHandle() { curl_slist_free_all(headers); }
};

// tooLarge tells a transfer stopped by OnBody from one that failed for another reason.
struct sink {
  std::string body;
  bool tooLarge = false;
};

// Called by libcurl for each piece of the body. Returning fewer bytes than were offered makes it
// stop the transfer, which Do then reports as a body that is too large. A body of exactly
// kMaxResponseBody bytes is still accepted.
std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* userp) {
  auto* s = static_cast<sink*>(userp);
  const std::size_t len = size * n;
  if (s->body.size() + len > kMaxResponseBody) {
    s->tooLarge = true;
    return 0;
  }
  s->body.append(p, len);
  return len;
}

// Each Do makes its own curlHandle and changes no member, so requests share only the settings.
class curlClient final : public HTTPClient {
 public:
  explicit curlClient(HTTPSettings s) : s_(std::move(s)) {}

  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    curlHandle c;
    if (!c.handle) return base::Unexpected("libcurl: cannot make a handle");
    CURLU* u = curl_url();
    // The URL is taken apart up front because the TLS setup below needs the scheme and host.
    const bool parsed = u != nullptr && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK;
    std::string scheme, host;
    if (parsed) {
      char* part = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
      curl_free(part);
      // Reset so that a failed second lookup cannot lead to freeing the scheme's text again;
      // curl_free accepts null.
      part = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
      curl_free(part);
    }
    curl_url_cleanup(u);
    // Checked only after the cleanup, so the URL object is released on the failure path too.
    if (!parsed) return base::Unexpected(base::Sprintf("parse %q: invalid URL", req.url));
    // An IPv6 host comes back in its URL form: "[::1]" becomes "::1", the name without brackets
    // that TLS works with.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    sink out;
    // libcurl keeps pointers to this buffer and to out, so both must live until Perform returns.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c.h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &out);
    // libcurl takes zero to mean no time limit.
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(s_.Timeout.count()));
    // Other schemes that libcurl knows, such as file, are refused.
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!s_.Proxy.empty()) curl_easy_setopt(c.h, CURLOPT_PROXY, s_.Proxy.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the word that is sent. Without this option libcurl would
    // wait for a body that a HEAD answer does not have.
    if (req.method == "HEAD") curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
    if (req.body) {
      // libcurl reads the body straight from req, without a copy. The explicit size lets it
      // contain zero bytes. This option alone would make the request a POST, but the custom method
      // set above is what gets sent.
      curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    for (const auto& [k, v] : req.headers) c.headers = curl_slist_append(c.headers, (k + ": " + v).c_str());
    // A header with no value removes the one libcurl would add itself. With "Expect: 100-continue"
    // larger uploads would first wait for the server's go-ahead.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    // Declared outside the branch so that it lives through the transfer and can be asked for its
    // error afterwards.
    std::shared_ptr<platform::tls::curltls::ContextFunction> tls;
    if (scheme == "https") {
      tls = std::make_shared<platform::tls::curltls::ContextFunction>(
          common::transport::tlscommon::ClientContext(s_.TLS.get(), host), s_.TLS);
      if (auto st = tls->Install(c.h); !st) return base::Unexpected(st.error());
    }
    const CURLcode rc = c.handle.Perform(s_.Stop);
    // Both conditions are needed to call it a cancellation: the code alone says only that a
    // callback stopped the transfer.
    if (rc == CURLE_ABORTED_BY_CALLBACK && s_.Stop.stop_requested()) {
      return base::Unexpected(base::Sprintf("%s %q: request cancelled", req.method, req.url));
    }
    if (rc != CURLE_OK) {
      // Tested before the general text, since libcurl would describe this only as a failed write.
      if (out.tooLarge) return base::Unexpected(base::Sprintf("%s %q: response body too large", req.method, req.url));
      // The buffer holds the more exact message but may be empty. An error kept by the TLS check
      // replaces either text.
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (tls) {
        if (auto e = tls->LastError()) why = e->Text();
      }
      return base::Unexpected(base::Sprintf("%s %q: %s", req.method, req.url, why));
    }
    // Any status counts as success here, 404 and 500 included; judging it is left to the callers.
    // The variable is a long because curl_easy_getinfo writes one.
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    return HTTPResponse{static_cast<int>(status), std::move(out.body)};
  }

 private:
  HTTPSettings s_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPSettings settings) {
  return std::make_shared<curlClient>(std::move(settings));
}

// Maps field types to the broader types used for index patterns; an empty type counts as "string".
// The map is built on the first call and left allocated, so it stays usable while other static
// objects are destroyed at exit.
const std::map<std::string, std::string, std::less<>>& TypeMapping() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"binary", "binary"},     {"half_float", "number"}, {"scaled_float", "number"}, {"float", "number"},
      {"integer", "number"},    {"long", "number"},       {"short", "number"},        {"byte", "number"},
      {"text", "string"},       {"keyword", "string"},    {"", "string"},             {"geo_point", "geo_point"},
      {"date", "date"},         {"ip", "ip"},             {"boolean", "boolean"},
  };
  return *m;
}

const common::Version& DefaultVersion() {
  static const common::Version v = common::MustNewVersion("6.4.0");
  return v;
}

// Joins url and path as they are, without adding a slash or escaping; only keys and values are
// escaped. Path "/p" with a = [x, "y z"] ends in "/p?a=x&a=y+z". A key with an empty list adds no
// pair.
std::string addToURL(std::string_view url, std::string_view path, const Values& params) {
  std::string out(url);
  out += path;
  if (params.empty()) return out;
  out += '?';
  bool first = true;
  for (const auto& [k, vs] : params) {  // the map keeps the keys ascending
    for (const auto& v : vs) {
      if (!first) out += '&';
      first = false;
      QueryEscape(out, k);
      out += '=';
      QueryEscape(out, v);
    }
  }
  return out;
}

// Returns the first non-empty error message among the answer's "objects", or nothing if there is
// none. An answer that is not a JSON object is an error in itself, whatever its HTTP status.
std::optional<base::Error> extractError(std::string_view body) {
  // The false argument makes the parser return a discarded value instead of throwing.
  const json j = json::parse(body, nullptr, false);
  std::optional<base::Error> bad;
  if (j.is_discarded()) {
    bad = base::Error(body.empty() ? "unexpected end of JSON input" : "invalid character: the answer is not JSON");
  } else if (!j.is_object()) {
    bad = base::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into the error document");
  }
  if (bad) return base::Error("parsing lumaret response", *bad);
  const json& objects = Member(j, "objects");
  if (!objects.is_array()) return std::nullopt;
  for (const auto& o : objects) {
    const json& msg = Member(Member(o, "error"), "message");
    if (msg.is_string() && !msg.get<std::string>().empty()) return base::Error(msg.get<std::string>());
  }
  return std::nullopt;
}

// Shortens an answer for use in an error message. It counts whole characters, so a multi-byte one
// is not cut in half: 250 letters stay as they are, while 251 give the first 250 and the mark.
std::string truncateString(std::string_view body) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < body.size() && count < kTruncateAt) {
    // At least one byte is taken each time, so the loop moves on even if no character can be
    // decoded.
    const std::size_t n = std::max<std::size_t>(base::DecodeRune(body, i), 1);
    out.append(body.substr(i, n));
    i += n;
    ++count;
  }
  if (i < body.size()) out += "... (truncated)";
  // Line feeds become spaces to keep the error on one line.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Drops the objects of type "index-pattern" from an export and keeps the others in their order.
// One entry that is not an object or has no type fails the whole export.
base::Result<common::MapStr> RemoveIndexPattern(std::string_view doc) {
  auto v = mlimporter::DecodeJSON(doc);
  if (!v) return base::Unexpected(v.error());
  if (!v->IsMap()) return base::Unexpected("json: cannot unmarshal the export: not an object");
  common::MapStr m(v->MapHandle());
  base::ValueList kept;
  if (auto it = m.Map().find("objects"); it != m.Map().end() && !it->second.IsNull()) {
    const base::ValueList* objects = it->second.IfList();
    if (objects == nullptr) return base::Unexpected("json: cannot unmarshal the export's objects: not a list");
    for (const auto& o : *objects) {
      const base::ValueMap* obj = o.IfMap();
      if (obj == nullptr) return base::Unexpected("json: cannot unmarshal an exported object: not an object");
      const auto t = obj->find("type");
      if (t == obj->end()) return base::Unexpected("type key not found or not string");
      if (auto s = t->second.IfString(); s != nullptr && *s == "index-pattern") continue;
      kept.push_back(o);
    }
  }
  // Set even when "objects" was missing or null, so the result has a list there in every case. The
  // kept entries were gathered separately, so the old list was not changed while being read.
  m.Map()["objects"] = base::Value(std::move(kept));
  return m;
}

base::Result<HTTPResponse> Connection::Send(std::string_view method, std::string_view path, const Values& params,
                                            const Values& headers, const std::string* body) const {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = addToURL(URL, path, params);
  if (!IsToken(method)) {
    return base::Unexpected(
        base::Sprintf("fail to create the HTTP %s request: %+v", method, base::Errorf("invalid method %q", method)));
  }
  if (!HTTP) {
    return base::Unexpected(
        base::Sprintf("fail to create the HTTP %s request: %+v", method, base::Error("no HTTP client")));
  }
  if (body != nullptr) req.body = *body;
  // One of the two is enough: a user name with an empty password is still sent.
  if (!Username.empty() || !Password.empty()) {
    req.headers.emplace_back("Authorization", "Basic " + platform::base64::Encode(Username + ":" + Password));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back(std::string(kXSRFHeader), "1");
  if (method != "GET") req.headers.emplace_back(std::string(kVersionHeader), Version.String());
  // Added after the fixed headers, not in place of them, so a name used above would appear twice.
  for (const auto& [name, vs] : headers) {
    for (const auto& v : vs) req.headers.emplace_back(name, v);
  }
  return RoundTrip(req);
}

base::Result<HTTPResponse> Connection::RoundTrip(const HTTPRequest& req) const {
  if (!HTTP) return base::Unexpected("no HTTP client");
  return HTTP->Do(req);
}

// Turns every outcome into a Reply. Status 0 with err set means no answer was received; otherwise
// status and body are kept even when the body yields an error, so callers can quote them.
mlimporter::Reply Connection::Request(std::string_view method, std::string_view path, const Values& params,
                                      const Values& headers, const std::string* body) const {
  auto resp = Send(method, path, params, headers, body);
  if (!resp) return mlimporter::Reply{0, {}, base::Errorf("fail to execute the HTTP %s request: %v", method, resp.error())};
  mlimporter::Reply out{resp->status, std::move(resp->body), std::nullopt};
  out.err = extractError(out.body);
  return out;
}

base::Status Client::ImportJSON(std::string_view path, const Values& params, const base::ValueMap& body) const {
  const base::Value doc{base::ValueMap(body)};
  base::JSONOptions opts;
  opts.escape_html = false;
  auto encoded = base::ToJSON(doc, opts);
  if (!encoded) {
    logp::Err("Failed to json encode body (%v): %#v", encoded.error(), doc);
    return base::Unexpected(base::Sprintf("fail to marshal the json content: %v", encoded.error()));
  }
  const mlimporter::Reply r = conn.Request("POST", path, params, {}, &*encoded);
  // Comes before the status check because an answer can report a failed object under any status. A
  // bad status whose body names no error is caught by the next test.
  if (r.err) return base::Unexpected(base::Sprintf("%v. Response: %s", *r.err, truncateString(r.body)));
  if (r.status >= 300) {
    return base::Unexpected(base::Sprintf("returned %d to import file: %v. Response: %s", r.status, "<nil>", r.body));
  }
  return {};
}

base::Result<common::MapStr> Client::GetDashboard(std::string_view id) const {
  // The id may hold any characters, as addToURL escapes it in the query.
  const mlimporter::Reply r =
      conn.Request("GET", "/api/lumaret/dashboards/export", Values{{"dashboard", {std::string(id)}}}, {}, nullptr);
  if (r.err) return base::Unexpected(base::Sprintf("error exporting dashboard: %+v", *r.err));
  auto doc = RemoveIndexPattern(r.body);
  if (!doc) return base::Unexpected(base::Sprintf("error removing index pattern: %+v", doc.error()));
  return doc;
}

base::Status Client::readVersion() {
  const mlimporter::Reply r = conn.Request("GET", "/api/status", {}, {}, nullptr);
  if (r.err) return base::Unexpected(base::Sprintf("HTTP GET request to /api/status fails: %v", *r.err));
  if (r.status >= 300) return base::Unexpected(base::Sprintf("HTTP GET request to /api/status fails: status %d", r.status));
  // The body is known to be a JSON object here, since Request reports anything else through err. A
  // missing "version" or "number" ends as the shared null and fails the string check.
  const json j = json::parse(r.body, nullptr, false);
  const json& number = Member(Member(j, "version"), "number");
  if (!number.is_string()) return base::Unexpected("fail to read the application version: no version.number");
  auto v = common::NewVersion(number.get<std::string>());
  if (!v) return base::Unexpected(base::Sprintf("fail to parse the application version %q: %v", number.get<std::string>(), v.error()));
  // Assigned only after parsing succeeded, so a failure leaves the earlier version in place.
  conn.Version = std::move(*v);
  return {};
}

}  // namespace keelson::lumaret
