/*
 * Sends batches of events and single REST calls to a Sorvex server. Publish encodes the events
 * into encoder_, notes in encoded_ which ones made it, posts them to bulkURL_ and walks the answer
 * item by item to decide which events are done, dropped or handed back. The REST methods build a
 * path and let a reader copy what it needs out of the reply. A client has one curl handle, one
 * encoder and one answer buffer, so it carries one request at a time. Connect should come first,
 * because the version it stores selects document types and paths.
 */
#include "keelson/outputs/sorvex/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "keelson/common/url.h"
#include "keelson/common/util.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/transport/transport.h"
#include "tvcsdk/util/json.h"
#include "platform/base64/base64.h"

namespace keelson::outputs::sorvex {

namespace {

constexpr std::string_view kSelector = "sorvex";

using Clock = std::chrono::steady_clock;

// These errors are built on first use and live until the program ends; callers share one object by
// reference.
const base::Error& errTempBulkFailure() {
  static const base::Error e("temporary bulk send failure");
  return e;
}
const base::Error& errExpectedItemObject() {
  static const base::Error e("expected item response object");
  return e;
}
const base::Error& errEmptyObject() {
  static const base::Error e("empty object");
  return e;
}
const base::Error& errExpectedObjectEnd() {
  static const base::Error e("expected end of object");
  return e;
}
const base::Error& errExpectedStatusCode() {
  static const base::Error e("expected item status code");
  return e;
}
const base::Error& errTooLarge() {
  static const base::Error e("response body too large");
  return e;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is defined only for unsigned char values and EOF, so a char above 127 must not
    // reach it as a negative number.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// "Content-Type": the first letter and every letter after "-" upper case.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Capitals inside a word are lowered too: "x-API-key" gives "X-Api-Key".
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::string h(host);
  // An IPv6 host in a URL stands in brackets, which inet_pton does not accept, so they are cut off
  // first.
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  // s_addr is in network order; ntohl puts the first number on top, so 0x7F000001 shifted right by
  // 24 leaves 127. The whole 127 block counts as loopback.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign: "%40" gives 4 * 16 + 0 = 64, the character
    // "@". Anything else, such as "%zz" or a "%4" at the end, is copied as it stands, so decoding
    // cannot fail.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A query component in its standard form: blank as "+", every byte but
// letters, digits and "-_.~" as %XX.
void QueryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The byte 0x2F ("/") splits into 2 and 15 and comes out as "%2F". c is unsigned, which
      // keeps both halves within 0 to 15, the range of kHex.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// What the URL says of itself, through libcurl's parser.
struct parsedURL {
  std::string scheme, host, user, password;
  // hasUser is separate from user because NewClient lets user information in the URL replace the
  // configured pair even where a piece of it is empty.
  bool hasUser = false, hasPort = false;
  std::string port;
};

base::Result<parsedURL> ParseURL(const std::string& raw) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Unexpected("out of memory");
  // With this flag a scheme unknown to libcurl is no parse error.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return base::Unexpected(base::Sprintf("parse %q: %s", common::MaskURLPassword(raw), curl_url_strerror(rc)));
  }
  parsedURL out;
  // Copies one part out and frees libcurl's string. It returns false and leaves the target empty
  // when the URL lacks the part; since no default port is asked for, hasPort is true only for a
  // port written in the URL.
  auto part = [&](CURLUPart p, std::string& to, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) != CURLUE_OK || v == nullptr) return false;
    to = v;
    curl_free(v);
    return true;
  };
  part(CURLUPART_SCHEME, out.scheme);
  part(CURLUPART_HOST, out.host);
  out.hasPort = part(CURLUPART_PORT, out.port);
  curl_url_cleanup(u);
  // The user information as written, decoded here: libcurl would refuse
  // some bytes that are allowed in it.
  const common::UserInfoSpan a = common::FindUserInfo(raw);
  if (a.at != std::string_view::npos) {
    out.hasUser = true;
    const std::string_view info = std::string_view(raw).substr(a.begin, a.at - a.begin);
    // The first colon ends the name, so a password may hold more of them: "a:b:c" gives a and b:c.
    // Splitting comes before decoding, or an escaped colon (%3A) in the name would be taken for
    // the separator.
    const auto colon = info.find(':');
    out.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(info.substr(colon + 1));
  }
  return out;
}

// Cuts from the start of the user information through the "@": "user:pass@host/x" becomes
// "host/x", with the scheme in front unchanged.
std::string WithoutUserInfo(std::string_view url) {
  const common::UserInfoSpan a = common::FindUserInfo(url);
  if (a.at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, a.begin)) + std::string(url.substr(a.at + 1));
}

// "Post", as a transport failure names the method.
std::string Op(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Members of a decoded answer, names matched without regard to case.
using tvcsdk::util::FindField;
using tvcsdk::util::Json;

// Absent and null stay apart: a missing member gives empty text, a JSON null gives "null".
std::string RawJSON(const Json* v) { return v == nullptr ? std::string() : v->dump(); }

}  // namespace

// Picks the proxy that the environment names for one target. An https target reads the HTTPS pair
// of variables, any other scheme the HTTP pair, and a loopback host gets no proxy. The variables
// are read through the function passed in, so the result depends on the arguments alone.
envProxy environmentProxy(std::string_view scheme, std::string_view host,
                          const std::function<const char*(const char*)>& getenv) {
  envProxy out;
  if (IsLoopbackHost(host)) return out;
  auto read = [&](const char* upper, const char* lower) {
    const char* v = getenv(upper);
    // The upper-case name wins; a variable that is set but empty counts as unset.
    if (v == nullptr || *v == '\0') v = getenv(lower);
    return std::string(v ? v : "");
  };
  out.proxy = scheme == "https" ? read("HTTPS_PROXY", "https_proxy") : read("HTTP_PROXY", "http_proxy");
  if (!out.proxy.empty()) out.noProxy = read("NO_PROXY", "no_proxy");
  return out;
}

// The registry makes the key itself, normally from a new UUID. The caller must keep it, as
// Deregister takes nothing else.
std::string callbacksRegistry::Register(ConnectCallback cb) {
  auto id = common::UUID::NewV4();
  std::lock_guard lock(mutex_);
  std::string key = id ? id->String() : std::to_string(callbacks_.size());
  callbacks_[key] = std::move(cb);
  return key;
}

void callbacksRegistry::Deregister(const std::string& key) {
  std::lock_guard lock(mutex_);
  // An unknown key is ignored, so deregistering twice changes nothing.
  callbacks_.erase(key);
}

// Runs the callbacks one after another and stops at the first failure, leaving the later ones out.
// The lock is held throughout, so Register and Deregister on other threads wait until the run is
// over.
base::Status callbacksRegistry::Run(Client& c) {
  std::lock_guard lock(mutex_);
  for (auto& [key, cb] : callbacks_) {
    if (auto st = cb(c); !st) return st;
  }
  return {};
}

callbacksRegistry& globalCallbackRegistry() {
  // Not deleted, so the registry can be used from static initialisers and during exit.
  static callbacksRegistry* r = new callbacksRegistry();
  return *r;
}

// Joins index, type and id with slashes: ("logs", "doc", "7") gives "/logs/doc/7", ("logs", "",
// "_search") gives "/logs/_search", ("", "", "_bulk") gives "/_bulk", and three empty strings give
// "/". The parts go in as they are, without percent-escaping, so callers must pass text that
// already fits a URL path.
std::string makePath(std::string_view index, std::string_view docType, std::string_view id) {
  if (!docType.empty()) {
    if (!id.empty()) return base::Sprintf("/%s/%s/%s", index, docType, id);
    return base::Sprintf("/%s/%s", index, docType);
  }
  if (!id.empty()) {
    if (!index.empty()) return base::Sprintf("/%s/%s", index, id);
    return base::Sprintf("/%s", id);
  }
  return base::Sprintf("/%s", index);
}

// Merges the pipeline name into the query in front of the first greater key, which gives sorted
// output as long as params is iterated in ascending order. With a=1, z=2 and the pipeline p the
// result is "a=1&pipeline=p&z=2".
std::string urlEncode(std::string_view pipeline, const Params& params) {
  std::string out;
  bool first = true;
  auto pair = [&](std::string_view k, std::string_view v) {
    if (!first) out.push_back('&');
    first = false;
    QueryEscape(out, k);
    out.push_back('=');
    QueryEscape(out, v);
  };
  bool pipelineDone = pipeline.empty();
  for (const auto& [k, v] : params) {
    if (!pipelineDone && std::string_view("pipeline") < std::string_view(k)) {
      pair("pipeline", pipeline);
      pipelineDone = true;
    }
    pair(k, v);
  }
  // No key came after "pipeline", or there were no params: it goes last.
  if (!pipelineDone) pair("pipeline", pipeline);
  return out;
}

std::string addToURL(std::string_view url, std::string_view path, std::string_view pipeline, const Params& params) {
  // Where both sides bring a slash one is dropped: "host/" and "/_bulk" give "host/_bulk".
  if (!url.empty() && url.back() == '/' && !path.empty() && path.front() == '/') url.remove_suffix(1);
  std::string out = std::string(url) + std::string(path);
  if (params.empty() && pipeline.empty()) return out;
  out.push_back('?');
  out += urlEncode(pipeline, params);
  return out;
}

// Builds a client that is not yet connected. s is read piece by piece and moved into settings_
// only at the end, so code that needs a setting from s must come before that move. registry may be
// null and is not owned; it must outlive the client's last Connect.
base::Result<std::shared_ptr<Client>> NewClient(ClientSettings s, callbacksRegistry* registry) {
  std::shared_ptr<Client> c(new Client());
  // An empty selector is dropped, so that getPipeline can tell from the pointer alone that no
  // pipeline is configured.
  if (s.Pipeline && s.Pipeline->IsEmpty()) s.Pipeline.reset();
  auto u = ParseURL(s.URL);
  if (!u) return base::Unexpected(base::Sprintf("failed to parse sorvex URL: %v", u.error()));
  // From here on the URL carries no name or password, which keeps them out of log lines and
  // request URLs; they travel in the Authorization header instead.
  c->url_ = WithoutUserInfo(s.URL);
  // User information in the URL replaces both configured values: if it holds only a name, the
  // password is empty and not the one from the settings.
  if (u->hasUser) {
    c->username_ = u->user;
    c->password_ = u->password;
  } else {
    c->username_ = s.Username;
    c->password_ = s.Password;
  }
  logp::Info("Sorvex url: %s", c->url_);
  c->scheme_ = u->scheme;
  c->host_ = u->host;
  // Disabling wins over a configured proxy, and the environment is asked only when neither is
  // given.
  if (s.ProxyDisable) {
    c->proxy_.clear();
  } else if (!s.Proxy.empty()) {
    c->proxy_ = s.Proxy;
  } else {
    auto env = environmentProxy(u->scheme, u->host, [](const char* n) { return std::getenv(n); });
    c->proxy_ = std::move(env.proxy);
    c->noProxy_ = std::move(env.noProxy);
  }
  if (u->scheme == "https") {
    std::string name = u->host;
    // The TLS context gets the bare name, without the brackets of an IPv6 host.
    if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    c->tls_ = std::make_shared<platform::tls::curltls::ContextFunction>(
        common::transport::tlscommon::ClientContext(s.TLS.get(), name), s.TLS);
  }
  // Computed once, as it does not depend on the events: each event's pipeline goes into its bulk
  // meta data and not into this query.
  c->bulkURL_ = addToURL(c->url_, makePath("", "", "_bulk"), "", s.Parameters);
  if (s.CompressionLevel != 0) {
    auto enc = newGzipEncoder(s.CompressionLevel, s.EscapeHTML);
    if (!enc) return base::Unexpected(enc.error());
    c->encoder_ = std::move(*enc);
  } else {
    c->encoder_ = newJSONEncoder(s.EscapeHTML);
  }
  if (!c->handle_) return base::Unexpected("sorvex: cannot make an HTTP handle");
  c->registry_ = registry;
  c->settings_ = std::move(s);
  return c;
}

Client::~Client() = default;

// Stops a request in flight through the token that execHTTPRequest hands to Perform. A stop cannot
// be taken back, so later requests get a token that is already stopped, and a closed client cannot
// be reopened.
base::Status Client::Close() {
  closed_.request_stop();
  if (settings_.Observer) settings_.Observer->Cleanup();
  return {};
}

// Asks the base URL for the server's version. A failed request or an answer that is no JSON is an
// error; an answer without a version.number string yields empty text, and Connect decides what to
// make of it.
base::Result<std::string> Client::Ping() {
  logp::Debug(kSelector, "SVX Ping(url=%v)", url_);
  reply r = execRequest("GET", url_, nullptr);
  if (r.err) {
    logp::Debug(kSelector, "Ping request failed with: %v", *r.err);
    return base::Unexpected(*r.err);
  }
  auto doc = tvcsdk::util::ParseJSON(r.body);
  if (!doc) return base::Unexpected(base::Sprintf("Failed to parse JSON response: %v", doc.error()));
  std::string number;
  if (const Json* version = FindField(*doc, "version"); version != nullptr) {
    if (const Json* n = FindField(*version, "number"); n != nullptr && n->is_string()) number = n->get<std::string>();
  }
  logp::Debug(kSelector, "Ping status code: %v", r.status);
  logp::Info("Attempting to connect to Sorvex version %s", number);
  return number;
}

// Stores the version first, then runs the global callbacks, then those of the client's own
// registry. The order matters because callbacks receive the client and may call methods that read
// version_. A version that cannot be parsed is only logged: an empty Version takes its place and
// connecting goes on.
base::Status Client::Connect() {
  auto text = Ping();
  if (!text) return base::Unexpected(text.error());
  if (auto v = common::NewVersion(*text); v) {
    version_ = std::move(*v);
  } else {
    logp::Err("Invalid version from Sorvex: %v", *text);
    version_ = common::Version();
  }
  auto hook = [&]() -> base::Status {
    if (auto st = globalCallbackRegistry().Run(*this); !st) return st;
    if (registry_ != nullptr) return registry_->Run(*this);
    return {};
  };
  if (auto st = hook(); !st) {
    return base::Unexpected(
        base::Sprintf("Connection marked as failed because the onConnect callback failed: %v", st.error()));
  }
  return {};
}

// libcurl calls this for each piece of the body. Returning less than it was given aborts the
// transfer, which is how an oversized answer is stopped; tooLarge_ lets execHTTPRequest tell this
// case from other write errors.
std::size_t Client::onBody(char* p, std::size_t size, std::size_t n, void* self) {
  auto* c = static_cast<Client*>(self);
  const std::size_t len = size * n;
  if (c->answerLen_ + len > kMaxResponseBody) {
    c->tooLarge_ = true;
    return 0;
  }
  const std::size_t need = c->answerLen_ + len;
  // The block is reused from request to request, but only while nobody else holds a reference.
  // Otherwise the bytes read so far move to a new block and the other holder keeps the old one
  // unchanged.
  if (!c->answer_ || !c->answer_.unique() || need > c->answer_->capacity()) {
    // A first piece of 10 KiB gets a block of 16 KiB; 8 KiB more need 18 KiB and get 32. The cap
    // at kMaxResponseBody cannot fall below need, since larger answers were turned away above.
    const std::size_t cap = std::max<std::size_t>({need, c->answer_ ? c->answer_->capacity() * 2 : 0, 16 << 10});
    auto grown = common::streambuf::BlockRef::Make(std::min(cap, kMaxResponseBody));
    // Copied before answer_ is replaced, as replacing it may free the old block.
    if (c->answerLen_ > 0) std::memcpy(grown->data(), c->answer_->data(), c->answerLen_);
    c->answer_ = std::move(grown);
  }
  std::memcpy(c->answer_->data() + c->answerLen_, p, len);
  c->answerLen_ += len;
  return len;
}

std::size_t Client::onHeader(char* p, std::size_t size, std::size_t n, void* self) {
  auto* c = static_cast<Client*>(self);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", and a line without a blank leaves nothing.
    // Several status lines can arrive for one request, for instance when a proxy answers a CONNECT
    // first; the last one stands.
    const auto sp = line.find(' ');
    c->statusText_ = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  // A smaller count would make libcurl abort the transfer.
  return size * n;
}

reply Client::encodeFailed(const base::Error& err) {
  logp::Warn("Failed to json encode body (%v): %v", err, "body");
  // Status 0 says that no answer came from the server, the case LoadJSONWithBody tests for.
  return reply{0, {}, base::Error("json encode failed")};
}

// hasBody serves the log line only; the URL is the same with and without a body.
std::string Client::requestURL(std::string_view method, std::string_view path, std::string_view pipeline,
                               const Params& params, bool hasBody) {
  std::string url = addToURL(url_, path, pipeline, params);
  logp::Debug(kSelector, "%s %s %s %v", method, url, pipeline, hasBody ? "<body>" : "<nil>");
  return url;
}

// A null body means no body at all, which is not the same as an empty one: only with a body does
// the encoder add its headers, and execHTTPRequest chooses the method options by the same pointer.
reply Client::execRequest(std::string_view method, const std::string& url, const std::string_view* body) {
  headerSet extra;
  if (body != nullptr) encoder_->AddHeader(extra);
  return execHTTPRequest(method, url, body, extra);
}

// Performs one request and turns the outcome into a reply. The status is 0 if no answer came, and
// err is set for a transport failure, an oversized body or a status of 300 and above. The reply's
// body is a view into answer_ and holds only until the next request on this client, so a caller
// that keeps it must copy it.
reply Client::execHTTPRequest(std::string_view method, const std::string& url, const std::string_view* body,
                              const headerSet& extra) {
  // The reader lets go of the last answer, so its storage can be reused.
  json_.Init({}, 0);
  answerLen_ = 0;
  tooLarge_ = false;
  statusText_.clear();
  // libcurl writes here only when it has something to say, so text from the last request must go
  // first.
  errbuf_[0] = '\0';

  CURL* h = handle_.Easy();
  // Options go back to their defaults; the connections stay.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, since a signal concerns the whole process
  // and not just this thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnTimeout.count()));
  // One value bounds both the whole transfer and the connect phase: 90 s become 90000. Anything
  // below a millisecond is cut to 0, which libcurl takes as no limit for the transfer.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Timeout).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  // Set even when proxy_ is empty: an empty string tells libcurl to use no proxy, while an unset
  // option would make it read the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
  if (!noProxy_.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  // Must follow the reset, which puts TLS options back to their defaults as well. If it fails
  // nothing has been sent, and the status is 0.
  if (tls_) {
    if (auto st = tls_->Install(h); !st) return reply{0, {}, st.error()};
  }

  const std::string custom(method);
  if (method == "HEAD") {
    // With a mere custom "HEAD" libcurl would wait for a body that does not come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (method == "GET" && body == nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Covers PUT, DELETE and a GET with a body. The name must be set explicitly when there is a
    // body, since POSTFIELDS alone would turn the request into a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom.c_str());
  }
  if (body != nullptr) {
    // libcurl keeps this pointer and does not copy, so the bytes must stay untouched until Perform
    // returns. The size is given because a view need not end in a zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "POST" || method == "PUT") {
    // Makes libcurl send a length of 0. A POST without this would take its data from the read
    // callback, which reads stdin by default.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  // Only the headers this output sends: libcurl's own Accept, Expect and
  // form Content-Type are switched off.
  curl_slist* list = nullptr;
  std::vector<std::string> lines;
  // The 4 stands for the lines added here: Accept, Authorization, Expect and Content-Type.
  lines.reserve(extra.size() + settings_.Headers.size() + 4);
  lines.emplace_back("Accept: application/json");
  // One of the two is enough; a name without a password is encoded as the name followed by a
  // colon.
  if (!username_.empty() || !password_.empty()) {
    lines.push_back("Authorization: Basic " + platform::base64::Encode(username_ + ":" + password_));
  }
  bool contentType = false;
  for (const auto& [k, v] : extra) {
    if (EqualFold(k, "Content-Type")) contentType = true;
    lines.push_back(CanonicalHeaderKey(k) + ": " + v);
  }
  for (const auto& [k, v] : settings_.Headers) {
    // Each entry must stay one header line with one name. One that holds a line break, or a colon
    // in its name, is left out, and the rest still go.
    if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos) continue;
    if (EqualFold(k, "Content-Type")) contentType = true;
    lines.push_back(CanonicalHeaderKey(k) + ": " + v);
  }
  lines.emplace_back("Expect:");
  // Added only if neither the encoder nor the settings named a content type, as the bare name is
  // what takes the header away.
  if (!contentType) lines.emplace_back("Content-Type:");
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = handle_.Perform(closed_.get_token());
  // Freed only now, because libcurl uses the list during the transfer without copying it.
  curl_slist_free_all(list);

  // Counted before the outcome is looked at, so the bytes of failed requests are reported too.
  if (settings_.Observer) {
    long reqSize = 0, headerSize = 0;
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &reqSize);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerSize);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    const auto written = static_cast<std::uint64_t>(reqSize) + static_cast<std::uint64_t>(up);
    const auto read = static_cast<std::uint64_t>(headerSize) + static_cast<std::uint64_t>(down);
    if (written > 0) settings_.Observer->WriteBytes(written);
    if (read > 0) settings_.Observer->ReadBytes(read);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string_view answer =
      answer_ ? std::string_view(answer_->data(), answerLen_) : std::string_view();
  // Tested before rc, because the stop in onBody shows up there as a write error, which would hide
  // the real reason.
  if (tooLarge_) return reply{static_cast<int>(status), {}, errTooLarge()};
  if (rc != CURLE_OK) {
    // The reason is refined in steps: libcurl's detailed text or else its general one, then the
    // cancel message if Close caused the abort, then the TLS layer's own error for a failed
    // handshake or certificate check.
    std::string why = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK && closed_.stop_requested()) why = "request cancelled: the client is closed";
    if (tls_) {
      if (auto e = tls_->LastError(); e && (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION)) {
        why = e->Text();
      }
    }
    base::Error err(base::Sprintf("%s %q: %s", Op(method), common::MaskURLPassword(url), why));
    if (settings_.Observer) {
      // The observer hears only of failures while sending or receiving; refused connections,
      // timeouts and the like reach the caller alone.
      if (rc == CURLE_SEND_ERROR) settings_.Observer->WriteError(err);
      if (rc == CURLE_RECV_ERROR) settings_.Observer->ReadError(err);
    }
    // An answer cut off after its status still tells the status.
    return reply{static_cast<int>(status), {}, err};
  }
  // Redirects are not followed, so a 3xx is final and counts as a failure like 4xx and 5xx. The
  // body stays in the reply, because decoded quotes it and LoadJSONWithBody hands it on.
  if (status >= 300) {
    return reply{static_cast<int>(status), answer, base::Error(base::Sprintf("%v: %s", statusText_, answer))};
  }
  return reply{static_cast<int>(status), answer, std::nullopt};
}

// Sends what encoder_ holds, so encoding must be finished before the call. On failure the body is
// cleared; for a status of 300 or more its text is already part of the error.
reply Client::sendBulkRequest() {
  headerSet extra;
  encoder_->AddHeader(extra);
  const std::string_view body = encoder_->Reader();
  reply r = execHTTPRequest("POST", bulkURL_, &body, extra);
  if (r.err) r.body = {};
  return r;
}

// Settles the batch exactly once, either with the events to retry or as done. Events dropped for
// good, because they could not be encoded or the server refused them, are not in retry, so a batch
// left with nothing else is acknowledged too.
base::Status Client::Publish(publisher::Batch& batch) {
  auto events = batch.Events();
  publishResult r = publishEvents(events);
  if (!r.retry.empty()) {
    batch.RetryEvents(std::move(r.retry));
  } else {
    batch.ACK();
  }
  if (r.err) return base::Unexpected(*r.err);
  return {};
}

// Sends one batch and returns the events to try again together with the reason. An error comes
// back only along with such events, which is why Publish can choose between RetryEvents and ACK by
// the list alone.
Client::publishResult Client::publishEvents(std::span<publisher::Event> events) {
  const auto begin = Clock::now();
  Observer* obs = settings_.Observer.get();
  if (obs != nullptr) obs->NewBatch(static_cast<std::int64_t>(events.size()));
  if (events.empty()) return {};
  encoder_->Reset();
  // Servers before 7 take a document type; no known version reads as 0.
  const std::string_view docType = version_.Major < 7 ? "doc" : "";
  bulkEncodePublishRequest(events, docType);
  const auto encoded = static_cast<std::int64_t>(encoded_.size());
  // Of 10 events with 8 encoded, 2 are reported as dropped and take no further part.
  if (encoded < static_cast<std::int64_t>(events.size()) && obs != nullptr) {
    obs->Dropped(static_cast<std::int64_t>(events.size()) - encoded);
  }
  // Nothing is left to send, and the empty result makes Publish acknowledge the batch.
  if (encoded_.empty()) return {};
  auto pick = [&](const std::vector<std::size_t>& at) {
    std::vector<publisher::Event> out;
    out.reserve(at.size());
    for (auto i : at) out.push_back(events[i]);
    return out;
  };

  reply r = sendBulkRequest();
  // Covers transport failures and statuses of 300 and above. No item can be judged, so all encoded
  // events go back, while those that failed to encode stay dropped.
  if (r.err) {
    logp::Err("Failed to perform any bulk index operations: %s", *r.err);
    return {pick(encoded_), r.err};
  }
  logp::Debug(kSelector, "PublishEvents: %d events have been published to sorvex in %v.", encoded,
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin));

  collected c;
  // Only a 200 has its items read; with any other status that gets this far every encoded event is
  // sent again.
  if (r.status == 200) {
    json_.Init(answer_, answerLen_);
    c = bulkCollectPublishFails(events);
  } else {
    c.failed = encoded_;
    c.stats.fails = encoded;
  }
  if (obs != nullptr) {
    const auto failed = static_cast<std::int64_t>(c.failed.size());
    // Of 10 encoded events with 2 failed, 1 not indexable and 3 duplicates, 4 count as
    // acknowledged. tooMany is not subtracted, since those events are already among the failed
    // ones.
    obs->Acked(encoded - failed - c.stats.nonIndexable - c.stats.duplicates);
    obs->Failed(failed);
    obs->Dropped(c.stats.nonIndexable);
    obs->Duplicate(c.stats.duplicates);
    obs->ErrTooMany(c.stats.tooMany);
  }
  if (c.failed.empty()) return {};
  // The general error steps in where the walk left none, so a retry list comes with a reason.
  return {pick(c.failed), c.err ? c.err : std::optional<base::Error>(errTempBulkFailure())};
}

// Fills encoder_ and encoded_ in step: if event 1 of 0 to 3 cannot be encoded, encoded_ is {0, 2,
// 3}, and item 1 of the answer speaks of event 2. A position may be added only after Add has
// succeeded, or later statuses would be credited to the wrong events.
void Client::bulkEncodePublishRequest(std::span<publisher::Event> events, std::string_view docType) {
  encoded_.clear();
  encoded_.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const drift::Event& ev = events[i].content;
    auto meta = createEventBulkMeta(ev, docType);
    if (!meta) {
      logp::Err("Failed to encode event meta data: %s", meta.error());
      continue;
    }
    base::Status st;
    // An event with an ID goes out as a create, so that a second send can come back as 409, which
    // bulkCollectPublishFails counts as a duplicate. Without an ID a repeated send cannot be
    // recognised.
    if (meta->ID.empty()) {
      st = encoder_->Add(bulkIndexAction{std::move(*meta)}, ev);
    } else {
      st = encoder_->Add(bulkCreateAction{std::move(*meta)}, ev);
    }
    if (!st) {
      logp::Err("Failed to encode event: %s", st.error());
      logp::Debug(kSelector, "Failed event: %v", ev.fields);
      continue;
    }
    encoded_.push_back(i);
  }
}

// Gathers pipeline, index, ID and type for one event. If the pipeline or index cannot be selected
// the event loses its place in the request, while an ID that is no string is only logged and the
// event goes out without one.
base::Result<bulkEventMeta> Client::createEventBulkMeta(const drift::Event& ev, std::string_view docType) const {
  bulkEventMeta m;
  auto pipeline = getPipeline(ev);
  if (!pipeline) return base::Unexpected(base::Sprintf("failed to select pipeline: %v", pipeline.error()));
  m.Pipeline = std::move(*pipeline);
  if (settings_.Index) {
    auto index = settings_.Index->Select(ev);
    if (!index) return base::Unexpected(base::Sprintf("failed to select event index: %v", index.error()));
    m.Index = std::move(*index);
  }
  if (!ev.meta.IsNull()) {
    const auto& meta = ev.meta.Map();
    if (auto it = meta.find("id"); it != meta.end()) {
      if (it->second.IsString()) {
        m.ID = it->second.AsString();
      } else {
        logp::Err("Event ID '%v' is no string value", it->second);
      }
    }
  }
  m.DocType = std::string(docType);
  return m;
}

// The event's own "pipeline" metadata comes before the configured selector, even if it is an empty
// string. A value of another type is an error and does not fall back to the selector.
base::Result<std::string> Client::getPipeline(const drift::Event& ev) const {
  if (!ev.meta.IsNull()) {
    const auto& meta = ev.meta.Map();
    if (auto it = meta.find("pipeline"); it != meta.end()) {
      if (!it->second.IsString()) return base::Unexpected("pipeline metadata is no string");
      return std::string(it->second.AsString());
    }
  }
  if (!settings_.Pipeline) return std::string();
  return settings_.Pipeline->Select(ev);
}

// Walks the answer in step with encoded_: item i belongs to events[encoded_[i]], so the answer
// must list its items in the order of the request. json_ must already be set to the answer. The
// result holds the positions to send again, the counts and the error.
Client::collected Client::bulkCollectPublishFails(std::span<publisher::Event> events) {
  collected c;
  outil::ErrorList errs;
  const std::size_t n = encoded_.size();
  // An answer that cannot be walked: what was read keeps its class, the
  // rest is sent again.
  auto stop = [&](std::size_t from, const std::string& msg) {
    // With 5 events sent and item 2 unreadable, from is 2: the last 3 go to failed and fails grows
    // by 3, while items 0 and 1 keep their outcome.
    logp::Err("%s", msg);
    for (std::size_t j = from; j < n; ++j) c.failed.push_back(encoded_[j]);
    c.stats.fails += static_cast<std::int64_t>(n - from);
    c.err = base::Error(msg);
    return c;
  };
  if (auto e = json_.expectDict()) return stop(0, "Failed to parse bulk response: expected JSON object");
  for (;;) {
    token t = json_.nextFieldName();
    if (t.err) return stop(0, base::Sprintf("Failed to parse bulk response: %v", *t.err));
    if (t.kind == entity::dictEnd) return stop(0, "Failed to parse bulk response: no 'items' field in response");
    if (t.bytes == "items") break;
    // Members in front of "items" are skipped whole, so it does not matter how many there are or
    // what they hold.
    if (auto skip = json_.ignoreNext(); !skip) {
      return stop(0, base::Sprintf("Failed to parse bulk response: %v", skip.error()));
    }
  }
  if (auto e = json_.expectArray()) return stop(0, "Failed to parse bulk response: expected items array");

  // Reads as many items as were sent. A shorter list stops at the first missing item, and anything
  // after the last one is not read.
  for (std::size_t i = 0; i < n; ++i) {
    auto item = itemStatus();
    if (!item) return stop(i, base::Sprintf("Failed to parse bulk response: %v", item.error()));
    const int status = item->status;
    if (status < 300) {
      ++c.stats.acked;
      continue;
    }
    // The ID is already stored, so the event is neither failed nor sent again.
    if (status == 409) {
      ++c.stats.duplicates;
      continue;
    }
    const drift::Event& ev = events[encoded_[i]].content;
    // 429 and 403 must be tested before the general branch below 500, because both fall through to
    // the retry, as 500 and above do. The codes left over, such as 400, drop the event for good.
    if (status == 429) {
      ++c.stats.tooMany;
    } else if (status == 403) {
      logp::Warn("Cannot index event %v (status=%v): %s", ev.fields, status, item->msg);
    } else if (status < 500) {
      logp::Warn("Cannot index event %v (status=%v): %s", ev.fields, status, item->msg);
      ++c.stats.nonIndexable;
      continue;
    }
    logp::Debug(kSelector, "Bulk item insert failed (i=%v, status=%v): %s", i, status, item->msg);
    c.failed.push_back(encoded_[i]);
    ++c.stats.fails;
    errs = outil::PutErrNX(std::move(errs),
                           base::Error(base::Sprintf("Bulk item insert failed (status=%v): %s", status, item->msg)));
  }
  c.err = errs.Err();
  return c;
}

bulkResultStats Client::walkAnswerForTesting(std::string_view answer, std::span<publisher::Event> events) {
  // Fills encoded_ as if each event had been encoded, so that item i speaks of event i.
  encoded_.resize(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) encoded_[i] = i;
  json_.InitCopy(answer);
  return bulkCollectPublishFails(events).stats;
}

// Reads one item of the form {"create":{"status":201}}. The outer name is the action and is not
// looked at. Exactly one member is allowed, as the token after it must close the object.
base::Result<Client::itemResult> Client::itemStatus() {
  if (auto e = json_.expectDict()) return base::Unexpected(errExpectedItemObject());
  auto logged = [](const base::Error& err) {
    logp::Err("Failed to parse bulk response item: %s", err);
    return base::Unexpected(err);
  };
  token t = json_.nextFieldName();
  if (t.err) return logged(*t.err);
  if (t.kind == entity::dictEnd) return logged(errEmptyObject());
  auto inner = itemStatusInner();
  if (!inner) return logged(inner.error());
  token end = json_.step();
  if (end.err) return logged(*end.err);
  if (end.kind != entity::dictEnd) return logged(errExpectedObjectEnd());
  return inner;
}

// Reads the inner object, whose members may come in any order. The text of "error" is kept for the
// messages and members with other names are skipped; if a name comes twice, the last value counts.
base::Result<Client::itemResult> Client::itemStatusInner() {
  if (auto e = json_.expectDict()) return base::Unexpected(errExpectedItemObject());
  itemResult r;
  for (;;) {
    token t = json_.nextFieldName();
    if (t.err) return base::Unexpected(*t.err);
    if (t.kind == entity::dictEnd) break;
    if (t.bytes == "status") {
      // A plain cast to int would let 4294967496, which is 2^32 + 200, pass as 200 and count as
      // stored. Clamped, it becomes 2147483647 and is retried, while -5 becomes -1 and is refused.
      auto v = json_.nextInt();
      if (!v) return base::Unexpected(v.error());
      // Out of range both ways it keeps its class: retried above, refused
      // below 0.
      r.status = static_cast<int>(std::clamp<std::int64_t>(*v, -1, std::numeric_limits<int>::max()));
    } else if (t.bytes == "error") {
      auto raw = json_.ignoreNext();
      if (!raw) return base::Unexpected(raw.error());
      r.msg = *raw;
    } else if (auto skip = json_.ignoreNext(); !skip) {
      return base::Unexpected(skip.error());
    }
  }
  if (r.status < 0) return base::Unexpected(errExpectedStatusCode());
  return r;
}

// REST calls.

base::Result<QueryResult> readQueryResult(std::string_view body) {
  // Only text that is no JSON is an error. A member that is missing or of another type leaves its
  // field at the default, so a default value does not prove that the server sent it.
  auto doc = tvcsdk::util::ParseJSON(body);
  if (!doc) return base::Unexpected(doc.error());
  QueryResult q;
  auto text = [&](std::string_view name, std::string& out) {
    if (const Json* v = FindField(*doc, name); v && v->is_string()) out = v->get<std::string>();
  };
  auto flag = [&](std::string_view name, bool& out) {
    if (const Json* v = FindField(*doc, name); v && v->is_boolean()) out = v->get<bool>();
  };
  flag("ok", q.Ok);
  text("_index", q.Index);
  text("_type", q.Type);
  text("_id", q.ID);
  q.Source = RawJSON(FindField(*doc, "_source"));
  if (const Json* v = FindField(*doc, "_version"); v && v->is_number_integer()) q.Version = v->get<std::int64_t>();
  flag("exists", q.Exists);
  flag("found", q.Found);
  flag("created", q.Created);
  text("result", q.Result);
  flag("acknowledged", q.Acknowledged);
  if (const Json* m = FindField(*doc, "matches"); m && m->is_array()) {
    for (const auto& e : *m) {
      // Entries that are no strings are passed over.
      if (e.is_string()) q.Matches.push_back(e.get<std::string>());
    }
  }
  return q;
}

// Accepts both shapes of a hit total: a bare 42 gives the value 42 with "eq", and
// {"value":10000,"relation":"gte"} gives its two members. Any other type is an error.
base::Result<Total> readTotal(std::string_view json) {
  auto doc = tvcsdk::util::ParseJSON(json);
  if (doc && doc->is_number_integer()) return Total{doc->get<std::int64_t>(), "eq"};
  if (doc && doc->is_object()) {
    Total t;
    if (const Json* v = FindField(*doc, "value"); v && v->is_number_integer()) t.Value = v->get<std::int64_t>();
    if (const Json* r = FindField(*doc, "relation"); r && r->is_string()) t.Relation = r->get<std::string>();
    return t;
  }
  return base::Unexpected(base::Sprintf("could not unmarshal JSON value '%s'", json));
}

base::Result<SearchResults> readSearchResults(std::string_view body) {
  auto doc = tvcsdk::util::ParseJSON(body);
  if (!doc) return base::Unexpected(doc.error());
  SearchResults s;
  if (const Json* v = FindField(*doc, "took"); v && v->is_number_integer()) s.Took = v->get<std::int64_t>();
  s.Shards = RawJSON(FindField(*doc, "_shards"));
  if (const Json* hits = FindField(*doc, "hits"); hits && hits->is_object()) {
    if (const Json* total = FindField(*hits, "total")) {
      // readTotal takes text, so the member is written out again. Unlike the other members, a
      // total that cannot be read fails the whole result.
      auto t = readTotal(total->dump());
      if (!t) return base::Unexpected(t.error());
      s.HitsTotal = *t;
    }
    if (const Json* list = FindField(*hits, "hits"); list && list->is_array()) {
      // Hits, like the aggregations below, are kept as JSON text of their own, so they do not
      // depend on the answer buffer.
      for (const auto& h : *list) s.Hits.push_back(h.dump());
    }
  }
  if (const Json* aggs = FindField(*doc, "aggregations"); aggs && aggs->is_object()) {
    for (auto it = aggs->begin(); it != aggs->end(); ++it) s.Aggregations[it.key()] = it.value().dump();
  }
  return s;
}

base::Result<CountResults> readCountResults(std::string_view body) {
  auto doc = tvcsdk::util::ParseJSON(body);
  if (!doc) return base::Unexpected(doc.error());
  CountResults c;
  if (const Json* v = FindField(*doc, "count"); v && v->is_number_integer()) c.Count = v->get<std::int64_t>();
  c.Shards = RawJSON(FindField(*doc, "_shards"));
  return c;
}

// Turns a reply into a typed result and keeps the status either way. The body is read at once,
// while it still belongs to this request; on failure it is quoted in the error.
template <class T>
callResult<T> Client::decoded(const reply& r, base::Result<T> (*read)(std::string_view)) {
  callResult<T> out;
  out.status = r.status;
  if (r.err) {
    out.value = base::Unexpected(base::Error::WithReason(base::Sprintf("Sorvex response: %s", r.body), *r.err));
    return out;
  }
  out.value = read(r.body);
  return out;
}

callResult<QueryResult> Client::Index(std::string_view index, std::string_view docType, std::string_view id,
                                      const Params& params, const base::Value* body) {
  // Without an id the document is posted to the path of its index or type; with one it is put at
  // its own path, such as /logs/doc/7.
  const std::string_view method = id.empty() ? "POST" : "PUT";
  return decoded(Request(method, makePath(index, docType, id), "", params, body), &readQueryResult);
}

callResult<QueryResult> Client::Ingest(std::string_view index, std::string_view docType, std::string_view pipeline,
                                       std::string_view id, const Params& params, const base::Value* body) {
  const std::string_view method = id.empty() ? "POST" : "PUT";
  return decoded(Request(method, makePath(index, docType, id), pipeline, params, body), &readQueryResult);
}

callResult<QueryResult> Client::Refresh(std::string_view index) {
  return decoded(Request("POST", makePath(index, "", "_refresh"), "", {}), &readQueryResult);
}

callResult<QueryResult> Client::CreateIndex(std::string_view index, const base::Value* body) {
  return decoded(Request("PUT", makePath(index, "", ""), "", {}, body), &readQueryResult);
}

// The value is true or an error, not false: a 404 comes back as an error with that status beside
// it, so callers must look at the status to recognise a missing index.
callResult<bool> Client::IndexExists(std::string_view index) {
  reply r = Request("HEAD", makePath(index, "", ""), "", {});
  callResult<bool> out;
  out.status = r.status;
  if (r.err) {
    out.value = base::Unexpected(*r.err);
  } else {
    out.value = true;
  }
  return out;
}

callResult<QueryResult> Client::Delete(std::string_view index, std::string_view docType, std::string_view id,
                                       const Params& params) {
  return decoded(Request("DELETE", makePath(index, docType, id), "", params), &readQueryResult);
}

callResult<bool> Client::PipelineExists(std::string_view id) {
  reply r = Request("GET", makePath("_ingest", "pipeline", id), "", {});
  callResult<bool> out;
  out.status = r.status;
  // Tested before r.err, because execHTTPRequest makes an error of a 404, which here is simply the
  // answer no.
  if (r.status == 404) {
    out.value = false;
  } else if (r.err) {
    out.value = base::Unexpected(*r.err);
  } else {
    out.value = r.status == 200;
  }
  return out;
}

callResult<QueryResult> Client::CreatePipeline(std::string_view id, const Params& params, const base::Value* body) {
  return decoded(Request("PUT", makePath("_ingest", "pipeline", id), "", params, body), &readQueryResult);
}

callResult<QueryResult> Client::DeletePipeline(std::string_view id, const Params& params) {
  return decoded(Request("DELETE", makePath("_ingest", "pipeline", id), "", params), &readQueryResult);
}

callResult<SearchResults> Client::SearchURI(std::string_view index, std::string_view docType, const Params& params) {
  return decoded(Request("GET", makePath(index, docType, "_search"), "", params), &readSearchResults);
}

callResult<SearchResults> Client::SearchURIWithBody(std::string_view index, std::string_view docType,
                                                    const Params& params, const base::Value* body) {
  // From version 8.0.0 on the type is left out: /logs/_search instead of /logs/doc/_search. An
  // unknown version reads as 0 and keeps it.
  if (!version_.LessThan(common::MustNewVersion("8.0.0"))) docType = "";
  return decoded(Request("GET", makePath(index, docType, "_search"), "", params, body), &readSearchResults);
}

callResult<CountResults> Client::CountSearchURI(std::string_view index, std::string_view docType,
                                                const Params& params) {
  return decoded(Request("GET", makePath(index, docType, "_count"), "", params), &readCountResults);
}

base::Result<std::string> Client::LoadJSON(std::string_view path, const base::Value& json) {
  auto r = LoadJSONWithBody(path, json);
  if (r.err) return base::Unexpected(*r.err);
  return std::move(r.body);
}

Client::loadResult Client::LoadJSONWithBody(std::string_view path, const base::Value& json) {
  reply r = Request("PUT", path, "", {}, &json);
  // Copied, because r.body is a view into the buffer that the next request overwrites.
  loadResult out{std::string(r.body), std::nullopt};
  if (r.err && r.status == 0) {
    out.err = base::Errorf("couldn't load json. Error: %s", *r.err);
  } else if (r.status > 300) {
    out.err = base::Errorf("couldn't load json. Status: %v", r.status);
  }
  return out;
}

// Sends the given documents in one bulk request and reads the answer as a single QueryResult. It
// fills the same encoder_ and answer buffer as Publish, so the two must not overlap. No documents
// or an empty answer give an empty optional, not an error.
base::Result<std::optional<QueryResult>> Client::BulkWith(std::string_view index, std::string_view docType,
                                                           const Params& params, const MetaBuilder* metaBuilder,
                                                           std::span<const base::Value> docs) {
  if (docs.empty()) return std::optional<QueryResult>();
  encoder_->Reset();
  for (const auto& doc : docs) {
    if (metaBuilder != nullptr) {
      // With a metaBuilder a document that fails to encode is dropped and the others still go;
      // without one the first failure ends the call before anything is sent.
      if (auto st = encoder_->Add((*metaBuilder)(doc), doc); !st) {
        logp::Debug(kSelector, "Failed to encode event (dropping event): %s", st.error());
      }
    } else if (auto st = encoder_->AddRaw(doc); !st) {
      logp::Debug(kSelector, "Failed to encode message: %s", st.error());
      return base::Unexpected(st.error());
    }
  }
  headerSet extra;
  encoder_->AddHeader(extra);
  // A view of the encoder's content, which must not be reset or added to until the request is
  // done.
  const std::string_view body = encoder_->Reader();
  reply r = execHTTPRequest("POST", addToURL(url_, makePath(index, docType, "_bulk"), "", params), &body, extra);
  if (r.err) return base::Unexpected(*r.err);
  if (r.body.empty()) return std::optional<QueryResult>();
  auto q = readQueryResult(r.body);
  if (!q) return base::Unexpected(q.error());
  return std::optional<QueryResult>(std::move(*q));
}

base::Result<std::optional<QueryResult>> Client::SendMonitoringBulk(const Params& params,
                                                                     std::span<const base::Value> docs) {
  if (docs.empty()) return std::optional<QueryResult>();
  // The path depends on the version, so a client without one connects first. This must happen
  // before the encoder is filled: Connect runs callbacks that may use this client, and BulkWith,
  // for one, resets the encoder.
  if (!version_.IsValid()) {
    if (auto st = Connect(); !st) return base::Unexpected(st.error());
  }
  encoder_->Reset();
  for (const auto& doc : docs) {
    if (auto st = encoder_->AddRaw(doc); !st) {
      logp::Debug(kSelector, "Failed to encode message: %s", st.error());
      return base::Unexpected(st.error());
    }
  }
  // Version 7 and later get /_monitoring/bulk, older ones /_qsuite/monitoring/_bulk.
  const std::string path =
      version_.Major > 6 ? makePath("_monitoring", "bulk", "") : makePath("_qsuite", "monitoring", "_bulk");
  headerSet extra;
  encoder_->AddHeader(extra);
  const std::string_view body = encoder_->Reader();
  reply r = execHTTPRequest("POST", addToURL(url_, path, "", params), &body, extra);
  if (r.err) return base::Unexpected(*r.err);
  if (r.body.empty()) return std::optional<QueryResult>();
  auto q = readQueryResult(r.body);
  if (!q) return base::Unexpected(q.error());
  return std::optional<QueryResult>(std::move(*q));
}

// Makes a second client that is not yet connected. url_ has lost its user information, so the name
// and password in effect are passed on separately. Having no registry, the clone runs only the
// global callbacks in Connect; Parameters, EscapeHTML and Observer keep their defaults.
base::Result<std::shared_ptr<Client>> Client::Clone() const {
  ClientSettings s;
  s.URL = url_;
  s.Index = settings_.Index;
  s.Pipeline = settings_.Pipeline;
  s.Proxy = settings_.Proxy;
  s.ProxyDisable = settings_.Proxy.empty();
  s.TLS = settings_.TLS;
  s.Username = username_;
  s.Password = password_;
  s.Headers = settings_.Headers;
  s.Timeout = settings_.Timeout;
  s.CompressionLevel = settings_.CompressionLevel;
  return NewClient(std::move(s), nullptr);
}

// Tries the link layer by layer, first a plain connection, then TLS for an https URL, then Connect
// with its callbacks, so the report shows how far the client gets.
void Client::Test(testing::Driver& d) {
  d.Run("sorvex: " + url_, [&](testing::Driver& d) {
    // Parsed again because host_ holds the host without its port.
    auto u = ParseURL(url_);
    if (!u) {
      d.Fatal("parse url", u.error());
      return;
    }
    std::string host = u->host;
    if (u->hasPort) host += ":" + u->port;
    d.Run("connection", [&](testing::Driver& d) {
      auto c = transport::TestNetDialer(&d, settings_.Timeout)->Dial("tcp", host);
      if (!c) {
        d.Fatal("dial up", c.error());
        return;
      }
      (void)(*c)->Close();
    });
    if (u->scheme != "https") {
      d.Warn("TLS", "secure connection disabled");
    } else {
      d.Run("TLS", [&](testing::Driver& d) {
        auto dialer = transport::TestTLSDialer(&d, transport::TestNetDialer(&testing::NullDriver(), settings_.Timeout),
                                               settings_.TLS, settings_.Timeout);
        // A dialer that could not be made becomes the same kind of result as a failed dial, so one
        // check handles both.
        auto c = dialer ? (*dialer)->Dial("tcp", host) : base::Result<transport::ConnPtr>(base::Unexpected(dialer.error()));
        if (!c) {
          d.Fatal("dial up", c.error());
          return;
        }
        (void)(*c)->Close();
      });
    }
    // Connect also stores the version that is reported next.
    if (auto st = Connect(); !st) {
      d.Fatal("talk to server", st.error());
      return;
    }
    d.Info("version", version_.String());
  });
}

}  // namespace keelson::outputs::sorvex
