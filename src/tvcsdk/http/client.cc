/*
 * Runs HTTP/1.1 exchanges through libcurl on the caller's thread and keeps finished connections
 * for reuse. Execute checks the request, takes a Conn from the process-wide Transport and hands it
 * to an Exchange, whose Run drives the transfer until the response headers are in. The Exchange
 * then serves as the body of the Response, so the caller's reads move the rest of the transfer. A
 * connection returns to the pool after a clean end and is closed otherwise. The pool is guarded by
 * a mutex, while an Exchange has no lock of its own.
 */
#include "tvcsdk/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "base/format.h"
#include "platform/curl/curl.h"
#include "platform/tls/curltls/curltls.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutSeconds = 30;
// Applied twice: Acquire drops older pooled connections, and Configure gives libcurl the same
// limit.
constexpr auto kMaxIdleAge = std::chrono::seconds(1200);
constexpr std::size_t kMaxIdlePerHost = 500;
// Body bytes held for a reader that has not taken them; beyond this the
// transfer pauses, so a large body never sits in memory whole.
constexpr std::size_t kBodyBufferLimit = 1 << 20;
// Response header lines together; libcurl bounds each line itself.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// How long one wait for the network lasts before the limits are checked.
constexpr int kPollMillis = 100;

const base::Error& ErrClosed() {
  static const base::Error e("http: read on closed response body");
  return e;
}

bool Fold(std::string_view a, std::string_view b) { return util::EqualFoldASCII(a, b); }

// "Post", as the failures of the platform clients name the method.
std::string Op(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The name the server's certificate must carry: the host without its port.
std::string ServerName(const std::string& host) {
  // A bracketed IPv6 host keeps its brackets and loses the port: "[::1]:8443" becomes "[::1]".
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  const auto colon = host.find(':');
  // Exactly one colon means a port follows: "h:8443" becomes "h". With two or more, the host is a
  // bare IPv6 address and is returned whole.
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) return host.substr(0, colon);
  return host;
}

// One connection to keep: a multi handle whose cache holds the connection
// of its one easy handle. Used by one thread at a time.
struct Conn {
  explicit Conn(std::string k) : key(std::move(k)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The pool key made by Acquire, kept so that Release can file the connection without the
  // request.
  std::string key;
  // Declared first, so it goes last: the connections' engine contexts
  // point at it.
  std::shared_ptr<const platform::tls::curltls::ContextFunction> tls;
  platform::curl::Handle handle;
  Clock::time_point idle_since;
  // libcurl holds this address during a transfer, so the buffer has to live as long as the handle.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The process-wide pool of idle connections, grouped by key, plus a DNS cache shared by all
// handles. mu_ guards idle_, roots_ and generation_; share_mu_ serves libcurl's share callbacks. A
// Conn is owned either by the pool or by one Exchange, never by both.
class Transport {
 public:
  static Transport& Get() {
    // Never destroyed: exchanges may still run while the process exits.
    static Transport* t = new Transport();
    return *t;
  }

  CURLSH* Share() const { return share_; }

  // Returns an idle connection with a matching key, or a new Conn that has not connected yet.
  std::unique_ptr<Conn> Acquire(const Request& req) {
    const std::string& protocol = req.Protocol();
    std::shared_ptr<platform::tls::CertPool> roots;
    std::string key;
    std::vector<std::unique_ptr<Conn>> stale_conns;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      // Roots and generation are read under one lock, so a key cannot name a generation whose
      // roots differ from those used for the new connection.
      roots = roots_;
      key = base::Sprintf("%s://%s|%s|%d|%d", protocol, req.Host(), req.ProxyUrl(), generation_,
                          reinterpret_cast<std::uintptr_t>(req.TLS().get()));
      auto it = idle_.find(key);
      if (it != idle_.end()) {
        auto& list = it->second;
        const auto now = Clock::now();
        // Oldest first: drop what has been idle too long, then take the
        // most recent.
        std::size_t stale = 0;
        while (stale < list.size() && now - list[stale]->idle_since > kMaxIdleAge) ++stale;
        // Release appends at the back. With idle times of 1500, 1300 and 10 seconds against the
        // limit of 1200, the first two move to stale_conns and the third is handed out.
        stale_conns.assign(std::make_move_iterator(list.begin()),
                           std::make_move_iterator(list.begin() + static_cast<long>(stale)));
        list.erase(list.begin(), list.begin() + static_cast<long>(stale));
        std::unique_ptr<Conn> c;
        if (!list.empty()) {
          c = std::move(list.back());
          list.pop_back();
        }
        // Dropping the empty list keeps the map from holding an entry for every key ever used.
        if (list.empty()) idle_.erase(it);
        if (c) return c;
      }
    }
    auto c = std::make_unique<Conn>(key);
    // A plain http connection keeps tls null, and Configure then installs nothing. For https the
    // request's own context wins; without one, a context is built that verifies the peer against
    // the roots and the host name.
    if (protocol == "https") {
      if (req.TLS()) {
        c->tls = req.TLS();
      } else {
        platform::tls::ContextSettings s;
        s.options.verify = platform::tls::PeerVerify::kEngine;
        s.options.roots = roots;  // null: the system roots
        s.server_name = ServerName(req.Host());
        s.check_host = true;
        c->tls = std::make_shared<platform::tls::curltls::ContextFunction>(std::move(s), nullptr);
      }
    }
    return c;
  }

  void Release(std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu_);
    auto& list = idle_[c->key];
    if (list.size() >= kMaxIdlePerHost) return;  // c closes outside the pool
    list.push_back(std::move(c));
  }

  // Reaches pooled connections only; one that an Exchange holds at this moment is not in idle_ and
  // runs on.
  void CloseIdle() {
    decltype(idle_) old;
    {
      std::lock_guard lock(mu_);
      old.swap(idle_);
    }
    // The connections close here, outside the lock.
  }

  void SetRoots(std::shared_ptr<platform::tls::CertPool> roots) {
    {
      std::lock_guard lock(mu_);
      roots_ = std::move(roots);
      // A connection in use during the change comes back later under its old key. New requests ask
      // with the new number, so it is not handed to them.
      ++generation_;
    }
    CloseIdle();
  }

 private:
  // Shares the DNS cache and nothing else; open connections stay with their own Conn. The lock
  // callbacks are required because handles on different threads use the share at once.
  Transport() {
    platform::curl::GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // One mutex for each kind of shared data. The access mode is ignored, so shared access locks
    // exclusively as well.
    static_cast<Transport*>(self)->share_mu_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->share_mu_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> share_mu_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  std::shared_ptr<platform::tls::CertPool> roots_;
  std::uint64_t generation_ = 0;
};

}  // namespace

// One exchange on one connection, from the request to the end of the
// response body; the body reader of the Response is this object. The
// transfer runs on the caller's thread: Execute drives it until the
// response headers are in, Read drives it further as the body is taken.
class Exchange final : public ReadCloser, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Request& req, std::unique_ptr<Conn> conn) : req_(&req), conn_(std::move(conn)) {}
  // libcurl uses the header list without copying it, so the list is freed only after Abandon has
  // ended the transfer.
  ~Exchange() override {
    Abandon();
    curl_slist_free_all(headers_);
  }

  base::Result<Response> Run();

  base::IoResult Read(std::span<char> block) override;
  void Close() override { Abandon(); }
  // A deadline can only move closer, so a reader cannot extend the request's overall time limit.
  void SetReadDeadline(Clock::time_point t) override { deadline_ = std::min(deadline_, t); }

 private:
  base::Status Configure();
  // Drives the transfer until the response headers are in (or, once they
  // are, until body bytes are buffered), or it ends.
  void Pump(bool need_headers);
  void Finish();
  void Abandon();
  std::size_t Buffered() const { return buf_.size() - off_; }
  base::Error Failure() const;

  static std::size_t OnRead(char* p, std::size_t size, std::size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t OnWrite(char* p, std::size_t size, std::size_t n, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Request* req_;  // valid during Run only
  std::unique_ptr<Conn> conn_;
  std::string method_;
  std::string url_;
  curl_slist* headers_ = nullptr;
  std::stop_token stop_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds header_timeout_{};

  // The request body.
  BodyPtr upload_;
  std::int64_t length_ = 0;
  // Bytes still to send; negative for the whole upload when the length is unknown, which OnRead
  // uses to tell the two cases apart.
  std::int64_t upload_left_ = 0;
  std::optional<base::Error> upload_error_;
  // Set once the request is fully sent; the wait for response headers is measured from here.
  std::optional<Clock::time_point> sent_at_;

  // The response.
  Response resp_;
  bool headers_done_ = false;
  bool decode_gzip_ = false;  // libcurl decodes gzip bodies
  bool gzip_ = false;
  std::size_t header_bytes_ = 0;
  std::string buf_;
  std::size_t off_ = 0;
  bool paused_ = false;
  // The transfer has ended, well or badly; buf_ may still hold bytes for the reader.
  bool done_ = false;
  bool closed_ = false;
  bool reusable_ = true;
  CURLcode result_ = CURLE_OK;
  // A reason found on this side; Failure prefers it to libcurl's more general message.
  std::optional<std::string> abort_reason_;
  std::optional<base::Error> failure_;  // kept once the connection is gone
};

// Upper case at the start and after each '-', lower case elsewhere: "cONTENT-length" becomes
// "Content-Length". OnHeader relies on this form when it compares names exactly.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Finds a header whose name or value holds CR, LF or NUL. A line break inside a value would
// otherwise go out as a header line of its own.
std::string InvalidHeader(const HeaderMap& headers, const std::vector<std::pair<std::string, std::string>>& extra) {
  // The length 3 is written out because a view made from the literal alone would end before the
  // NUL.
  const auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  for (const auto& [name, value] : headers) {
    if (bad(name) || bad(value)) return name;
  }
  for (const auto& [name, value] : extra) {
    if (bad(name) || bad(value)) return name;
  }
  return {};
}

// The first match wins, and a missing header gives the same empty string as an empty one.
std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (Fold(n, name)) return v;
  }
  return {};
}

std::map<std::string, std::string> Response::GetHeaders() const {
  std::map<std::string, std::string> out;
  // emplace keeps the first value of a repeated name, so two Set-Cookie lines yield one entry
  // here.
  for (const auto& [n, v] : headers_) out.emplace(n, v);
  return out;
}

base::Status Exchange::Configure() {
  CURL* h = conn_->handle.Easy();
  // A pooled handle still has the options of its last exchange, including pointers to that
  // Exchange and its header list. The reset clears them and must come before any option is set;
  // live connections survive it.
  curl_easy_reset(h);
  conn_->errbuf[0] = '\0';

  const bool head = req_->Method() == "HEAD";
  // A length of 0 counts as no body, a negative one as a body of unknown size, and HEAD sends none
  // in either case.
  const bool has_body = req_->Body() && req_->Length() != 0 && !head;
  if (has_body) {
    upload_ = req_->Body();
    length_ = req_->Length();
    upload_left_ = length_;
  }

  bool has_accept = false, has_expect = false, has_encoding = false;
  std::string host = req_->Host();
  for (const auto& [name, value] : req_->Headers()) {
    if (Fold(name, "Host")) {
      // Changes the Host line only; the URL, and with it the place to connect to, still comes from
      // the request's Host().
      host = value;
      continue;
    }
    // The length is written further down from the body's own length, so a second line cannot
    // contradict it.
    if (Fold(name, "Content-Length")) continue;
    has_accept = has_accept || Fold(name, "Accept");
    has_expect = has_expect || Fold(name, "Expect");
    has_encoding = has_encoding || Fold(name, "Accept-Encoding");
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  for (const auto& [name, value] : req_->ExtraHeaderLines()) {
    has_accept = has_accept || Fold(name, "Accept");
    has_expect = has_expect || Fold(name, "Expect");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  headers_ = curl_slist_append(headers_, ("Host: " + host).c_str());
  const std::string& m = req_->Method();
  // A body of unknown length gets no such line, and libcurl then sends it chunked over HTTP/1.1.
  if (has_body && length_ > 0) {
    headers_ = curl_slist_append(headers_, ("Content-Length: " + std::to_string(length_)).c_str());
  } else if (!has_body && (m == "POST" || m == "PUT" || m == "PATCH")) {
    // These methods announce an empty body explicitly; others without a body, such as GET, send no
    // length.
    headers_ = curl_slist_append(headers_, "Content-Length: 0");
  }
  if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
  if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, Transport::Get().Share());
  // Keeps libcurl from using signals for its timeouts, which would not work in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, conn_->errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; the caller gets the 3xx response itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as the signature saw it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Negative values are raised to 0, which libcurl takes as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(std::max(req_->Timeout(), 0)));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req_->StallTimeout().count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kMaxIdleAge.count()));
  if (!req_->KeepAlive()) {
    // Both sides have to know: the option makes libcurl close the connection, and reusable_ keeps
    // Finish from pooling it.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    reusable_ = false;
  }
  // "" keeps libcurl from reading the proxy variables of the environment;
  // an empty no-proxy list keeps it from reading that one.
  curl_easy_setopt(h, CURLOPT_PROXY, req_->ProxyUrl().c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // When the caller sets Accept-Encoding in Headers(), the body is passed on as it was sent.
  // Otherwise libcurl asks for gzip and decodes it, and OnHeader has to adjust the headers to
  // match.
  decode_gzip_ = !has_encoding && req_->AcceptGzip();
  if (decode_gzip_) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    // This replaces the method word only; whether a body goes out is decided by the upload options
    // below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length_ > 0 ? length_ : -1));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // Progress calls are off by default, and the header timeout in OnProgress depends on them.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  if (conn_->tls) {
    if (auto st = conn_->tls->Install(h); !st) return st;
  }
  return {};
}

// Returns as soon as the headers are in, possibly with the body still on its way. A failure before
// that closes the connection and empties the pool.
base::Result<Response> Exchange::Run() {
  // Method, URL, stop token and limits are copied because later reads need them after req_ has
  // been cleared.
  method_ = req_->Method();
  stop_ = req_->StopToken();
  // The deadline stays in force during Read, so the limit covers the body as well; without a limit
  // it remains at the maximum.
  if (req_->TimeLimit().count() > 0) deadline_ = Clock::now() + req_->TimeLimit();
  header_timeout_ = req_->ResponseHeaderTimeout();
  // Gives the path a leading slash, so "" becomes "/" and "v1/x" becomes "/v1/x". It must match
  // the path form that CanonicalURI signs in auth.cc.
  std::string path = req_->Uri().empty() || req_->Uri()[0] != '/' ? "/" + req_->Uri() : req_->Uri();
  url_ = req_->Protocol() + "://" + req_->Host() + util::UriEncode(path, false);
  if (const std::string q = req_->QueryString(); !q.empty()) url_ += "?" + q;

  if (auto st = Configure(); !st) {
    return base::Unexpected(base::Error(base::Sprintf("%s %q", Op(method_), url_), st.error()));
  }
  const auto start = Clock::now();
  conn_->handle.Start();
  Pump(true);
  // The request's body belongs to the caller again once it is sent.
  if (done_ && !headers_done_) {
    // libcurl may report success although no final response arrived, so this case needs its own
    // error.
    if (result_ == CURLE_OK) {
      failure_ = base::Error(base::Sprintf("%s %q: the connection ended before the response", Op(method_), url_))
                     .WithDetail(TransportError{static_cast<int>(CURLE_GOT_NOTHING)});
    } else {
      failure_ = Failure();
    }
    const base::Error err = *failure_;
    Abandon();
    // Drops the idle connections of all hosts, so the next request starts on a new one.
    Transport::Get().CloseIdle();
    return base::Unexpected(err);
  }
  resp_.elapsed_ = Clock::now() - start;
  if (resp_.status_code_ >= 400 && (method_ == "PUT" || method_ == "POST")) {
    // Has to happen before Finish below, which would otherwise pool this connection. The method is
    // compared exactly, in upper case.
    reusable_ = false;
    Transport::Get().CloseIdle();
  }
  // A short response may be complete already. The connection then goes back now, while the reader
  // takes the body from buf_.
  if (done_) Finish();
  req_ = nullptr;
  Response out = resp_;
  // The body reference is set on the copy only. In resp_ it would make the Exchange own itself,
  // and it would never be destroyed.
  out.body_ = shared_from_this();
  return out;
}

void Exchange::Pump(bool need_headers) {
  if (!conn_) return;
  const auto ready = [&] { return need_headers ? headers_done_ : Buffered() > 0; };
  for (;;) {
    // Short turns, so the limits the progress callback checks are looked
    // at often.
    const auto turn = std::min(deadline_, Clock::now() + std::chrono::milliseconds(kPollMillis));
    switch (conn_->handle.Run(stop_, turn, ready)) {
      case platform::curl::Progress::kReady:
        return;
      case platform::curl::Progress::kDone:
        done_ = true;
        result_ = conn_->handle.Result();
        // An error of the multi handle takes the place of the transfer's own reason and rules out
        // reuse.
        if (const char* e = conn_->handle.MultiError()) {
          abort_reason_ = e;
          reusable_ = false;
        }
        return;
      case platform::curl::Progress::kStopped:
        abort_reason_ = "request cancelled";
        // libcurl has given no result for the unfinished transfer, so one is set by hand; Finish
        // would otherwise see CURLE_OK.
        result_ = CURLE_ABORTED_BY_CALLBACK;
        done_ = true;
        reusable_ = false;
        return;
      case platform::curl::Progress::kDeadline:
        // This also reports the end of a short turn. The break leaves only the switch, and the
        // loop waits again until the real deadline has passed.
        if (Clock::now() < deadline_) break;
        abort_reason_ = "deadline exceeded";
        result_ = CURLE_OPERATION_TIMEDOUT;
        done_ = true;
        reusable_ = false;
        return;
    }
  }
}

// The transfer ended: the connection goes back to the pool when it can
// serve another exchange.
void Exchange::Finish() {
  // Later calls find no connection and do nothing, so Read, Close and the destructor may each end
  // up here.
  if (!conn_) return;
  // Must run while conn_ is still held, because Failure reads its error buffer and TLS error.
  if (result_ != CURLE_OK && !failure_) failure_ = Failure();
  conn_->handle.Detach();
  if (result_ == CURLE_OK && reusable_) {
    Transport::Get().Release(std::move(conn_));
  } else {
    conn_.reset();
  }
  upload_.reset();
}

// Ends the exchange from any state and may be called repeatedly. A transfer that is done goes
// through Finish, so its connection can still be pooled even if the reader left bytes unread.
void Exchange::Abandon() {
  if (done_) {
    Finish();
  } else if (conn_) {
    // Removing an unfinished transfer closes its connection.
    conn_.reset();
    upload_.reset();
    done_ = true;
    if (!failure_) failure_ = ErrClosed();
  }
  closed_ = true;
  buf_.clear();
  off_ = 0;
}

// Picks the most specific reason there is: one set on this side, then the upload's error, the TLS
// error, libcurl's error buffer, and last the general text of the result code. The TLS error
// counts only for TLS result codes, so it is not given for an unrelated failure.
base::Error Exchange::Failure() const {
  std::string reason;
  if (abort_reason_) {
    reason = *abort_reason_;
  } else if (upload_error_) {
    reason = upload_error_->Text();
  } else if (conn_ && conn_->tls && conn_->tls->LastError() &&
             (result_ == CURLE_SSL_CONNECT_ERROR || result_ == CURLE_PEER_FAILED_VERIFICATION ||
              result_ == CURLE_SSL_CERTPROBLEM)) {
    reason = conn_->tls->LastError()->Text();
  } else if (conn_ && conn_->errbuf[0] != '\0') {
    reason = conn_->errbuf;
  } else {
    reason = curl_easy_strerror(result_);
  }
  return base::Error(base::Sprintf("%s %q: %s", Op(method_), url_, reason))
      .WithDetail(TransportError{static_cast<int>(result_)});
}

// Hands out buffered bytes first and drives the transfer only when there are none. A failure or
// the end of the body is therefore reported after the data that came before it, with a count of 0.
base::IoResult Exchange::Read(std::span<char> block) {
  if (closed_) return {0, ErrClosed()};
  while (Buffered() == 0 && !done_) {
    if (paused_) {
      paused_ = false;
      // Resuming can call OnWrite at once from inside this call, so the buffer is checked again
      // before waiting on the network.
      curl_easy_pause(conn_->handle.Easy(), CURLPAUSE_CONT);
      if (Buffered() > 0) break;
    }
    Pump(false);
  }
  if (Buffered() > 0) {
    const std::size_t n = std::min(block.size(), Buffered());
    std::memcpy(block.data(), buf_.data() + off_, n);
    off_ += n;
    // Once all is taken the buffer starts over at offset 0.
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return {n, std::nullopt};
  }
  Finish();
  if (failure_) return {0, *failure_};
  return {0, base::ErrEOF()};
}

std::size_t Exchange::OnRead(char* p, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  // For a known length the upload ends here without asking the body for more; returning 0 tells
  // libcurl that the data is complete.
  if (x->upload_left_ == 0) return 0;
  std::size_t want = size * n;
  // Never asks for more than was announced: with 10 bytes left and room for 16384, the body is
  // asked for 10.
  if (x->upload_left_ > 0) want = static_cast<std::size_t>(std::min<std::int64_t>(x->upload_left_, want));
  base::IoResult r = x->upload_->Read(std::span<char>(p, want));
  if (r.n > 0) {
    if (x->upload_left_ > 0) {
      x->upload_left_ -= static_cast<std::int64_t>(r.n);
      if (x->upload_left_ == 0) x->sent_at_ = Clock::now();
    }
    return r.n;
  }
  if (x->upload_left_ < 0 && (!r.err || r.err->Is(base::ErrEOF()))) {
    x->sent_at_ = Clock::now();
    return 0;  // a stream of unknown length ends
  }
  if (r.err && !r.err->Is(base::ErrEOF())) {
    x->upload_error_ = *r.err;
  } else {
    // A body of known length ended early. With 10 announced and 7 read, 3 are left and the message
    // gives 10 and 7.
    x->upload_error_ = base::Errorf("http: ContentLength=%d with Body length %d", x->length_, x->length_ - x->upload_left_);
  }
  // Aborting is needed here, since a return of 0 would pass for a regular end.
  return CURL_READFUNC_ABORT;
}

// Lets libcurl send the body again from the start, as when a reused connection turns out to be
// closed. Only a full rewind is supported; the byte count and the sent time start over with it.
int Exchange::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(self);
  if (offset != 0 || origin != SEEK_SET || !x->upload_->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  x->upload_left_ = x->length_;
  x->sent_at_.reset();
  return CURL_SEEKFUNC_OK;
}

std::size_t Exchange::OnHeader(char* p, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const std::size_t total = size * n;
  // Counted over all header blocks of the exchange, interim responses included.
  x->header_bytes_ += total;
  if (x->header_bytes_ > kMaxHeaderBytes) {
    x->abort_reason_ = base::Sprintf("response headers exceed %d bytes", kMaxHeaderBytes);
    // A return value other than the number of bytes given makes libcurl abort the transfer.
    return 0;
  }
  std::string_view line(p, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = x->resp_;
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue, say): forget the last.
    const auto sp = line.find(' ');
    r.protocol_ = std::string(line.substr(0, sp));
    // For "HTTP/1.1 404 Not Found" the text is "404 Not Found", and the loop below reads 404 from
    // its first three digits.
    r.status_text_ = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    while (!r.status_text_.empty() && r.status_text_[0] == ' ') r.status_text_.erase(0, 1);
    r.status_code_ = 0;
    for (std::size_t i = 0; i < r.status_text_.size() && i < 3 && std::isdigit(static_cast<unsigned char>(r.status_text_[i])); ++i) {
      r.status_code_ = r.status_code_ * 10 + (r.status_text_[i] - '0');
    }
    r.headers_.clear();
    r.content_length_ = -1;
    x->gzip_ = false;
    return total;
  }
  if (line.empty()) {
    // The blank line ends a header block. After an interim 1xx block the wait goes on until the
    // final response.
    if (r.status_code_ >= 200) {
      x->headers_done_ = true;
      if (x->gzip_) {
        // libcurl hands the body over decoded: its length and coding no
        // longer describe what the reader gets.
        std::erase_if(r.headers_, [](const auto& h) { return h.first == "Content-Length" || h.first == "Content-Encoding"; });
        r.content_length_ = -1;
      }
    }
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name = CanonicalHeaderKey(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "Content-Length") {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be a number; "12, 12" stops at the comma and leaves the length at -1,
    // meaning unknown.
    if (ec == std::errc() && end == value.data() + value.size()) r.content_length_ = v;
  }
  if (name == "Content-Encoding" && x->decode_gzip_ && Fold(value, "gzip")) x->gzip_ = true;
  r.headers_.emplace_back(std::move(name), std::string(value));
  return total;
}

std::size_t Exchange::OnWrite(char* p, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  if (x->Buffered() >= kBodyBufferLimit) {
    // Pausing takes none of this chunk; libcurl delivers it again after Read resumes the transfer.
    // As the limit is checked before appending, the buffer can pass it by one chunk.
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Moves the rest to the front only when at least half has been read, so the copying stays in
  // proportion to the reading. With 600 of 1000 bytes read, 400 are moved; with 300 read, nothing
  // is.
  if (x->off_ > 0 && x->off_ >= x->buf_.size() / 2) {
    x->buf_.erase(0, x->off_);
    x->off_ = 0;
  }
  x->buf_.append(p, size * n);
  return size * n;
}

// Called by libcurl during the transfer; a non-zero return aborts it, and abort_reason_ then
// supplies the message.
int Exchange::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(self);
  if (x->stop_.stop_requested()) {
    x->abort_reason_ = "request cancelled";
    return 1;
  }
  // The header timeout ends with the headers; a slow body falls under the stall limit and the
  // deadline.
  if (x->headers_done_) return 0;
  const auto now = Clock::now();
  if (!x->sent_at_ && !x->upload_) {
    // Without a body the request is written once the connection is ready.
    curl_off_t pre = 0;
    if (curl_easy_getinfo(x->conn_->handle.Easy(), CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) x->sent_at_ = now;
  }
  // While a body is still being uploaded sent_at_ is empty, so a long upload does not use up this
  // timeout.
  if (x->sent_at_ && now - *x->sent_at_ > x->header_timeout_) {
    x->abort_reason_ = "timeout awaiting response headers";
    return 1;
  }
  return 0;
}

// Rejects bad headers, schemes and proxy URLs before a connection is taken. The request must stay
// alive during the call but is not read afterwards.
base::Result<Response> Execute(Request& request) {
  if (const std::string bad = InvalidHeader(request.Headers(), request.ExtraHeaderLines()); !bad.empty()) {
    return base::Unexpected(base::Errorf("http: header %q holds a CR, LF or NUL character", bad));
  }
  if (request.Protocol() != "http" && request.Protocol() != "https") {
    return base::Unexpected(base::Errorf("unsupported protocol scheme %q", request.Protocol()));
  }
  if (!request.ProxyUrl().empty()) {
    CURLU* u = curl_url();
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, request.ProxyUrl().c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return base::Unexpected(base::Errorf("parse proxy URL %q: %s", request.ProxyUrl(), curl_url_strerror(rc)));
    }
  }
  auto conn = Transport::Get().Acquire(request);
  // Shared ownership is required because Run calls shared_from_this to make the Exchange the
  // response's body.
  auto x = std::make_shared<Exchange>(request, std::move(conn));
  return x->Run();
}

void CloseIdleConnections() { Transport::Get().CloseIdle(); }

void SetTrustedRootsForTesting(std::shared_ptr<platform::tls::CertPool> roots) {
  Transport::Get().SetRoots(std::move(roots));
}

// Reads away the rest of a body so that its connection can be pooled, within limits of size and
// time. If either limit is hit first, Close drops the unfinished transfer together with its
// connection.
void DrainBody(ReadCloser& body, std::size_t limit, std::chrono::milliseconds wait) {
  body.SetReadDeadline(Clock::now() + wait);
  std::array<char, 16 * 1024> chunk;
  std::size_t total = 0;
  for (;;) {
    const base::IoResult r = body.Read(chunk);
    total += r.n;
    if (r.err || total > limit) break;
  }
  body.Close();
}

// Collects the whole body and closes it on each return. The announced length only serves to refuse
// early and to reserve space; the limit is enforced on the bytes that arrive.
base::Result<std::string> ReadBody(ReadCloser& body, std::size_t limit, std::int64_t announced) {
  std::string out;
  if (announced > 0) {
    if (static_cast<std::uint64_t>(announced) > limit) {
      body.Close();
      return base::Unexpected(base::Errorf("http: body exceeds %d bytes", limit));
    }
    out.reserve(static_cast<std::size_t>(announced));
  }
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    base::IoResult r = body.Read(chunk);
    // Checked before appending, so exactly limit bytes are accepted and one more fails.
    if (out.size() + r.n > limit) {
      body.Close();
      return base::Unexpected(base::Errorf("http: body exceeds %d bytes", limit));
    }
    out.append(chunk.data(), r.n);
    if (r.err) {
      body.Close();
      // Only a regular end returns the text; after another error the part already read is
      // discarded.
      if (r.err->Is(base::ErrEOF())) return out;
      return base::Unexpected(*r.err);
    }
  }
}

}  // namespace tvcsdk::http
